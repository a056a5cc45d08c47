"""MessagePack framing and the two views of a received message.

The faithful view keeps what the peer sent: map pairs in order (duplicates
included) as `Map`, str vs bin, int vs float, and strings whose bytes are not
UTF-8 as `BadStr`. Handlers get the friendly view: dicts with the first of
duplicate keys, lists, plain scalars.
"""

import math

import msgpack

MAX_MESSAGE = 32 * 1024 * 1024
CHUNK = 64 * 1024


class Map(list):
    """A MessagePack map as the ordered list of its (key, value) pairs.

    Equality with a dict compares the pairs in order, so a test that writes
    the expected map as a dict also pins key order and the absence of
    duplicates.
    """

    def __init__(self, pairs=()):
        super().__init__(tuple(p) for p in pairs)

    def get(self, key, default=None):
        for k, v in self:
            if k == key and type(k) is type(key):
                return v
        return default

    def __getitem__(self, key):
        if isinstance(key, (int, slice)) and not isinstance(key, bool):
            return list.__getitem__(self, key)
        missing = object()
        v = self.get(key, missing)
        if v is missing:
            raise KeyError(key)
        return v

    def __contains__(self, key):
        return any(k == key and type(k) is type(key) for k, _ in self)

    def keys(self):
        return [k for k, _ in self]

    def values(self):
        return [v for _, v in self]

    def items(self):
        return list(self)

    def __eq__(self, other):
        if isinstance(other, dict):
            other = list(other.items())
        return list.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None

    def __repr__(self):
        return "Map(%s)" % list.__repr__(self)


class BadStr(bytes):
    """The bytes of a MessagePack str that are not valid UTF-8."""

    def __repr__(self):
        return "BadStr(%s)" % bytes.__repr__(self)


class F32(float):
    """A float that arrived as a MessagePack 32-bit float (0xca)."""

    def __repr__(self):
        return "F32(%s)" % float.__repr__(self)


def _decode_exact(data):
    """One value with 32-bit floats kept apart; msgpack widens them silently."""
    import struct
    pos = 0

    def take(n):
        nonlocal pos
        out = data[pos:pos + n]
        if len(out) != n:
            raise ValueError("value cut short")
        pos += n
        return out

    def uint(n):
        return int.from_bytes(take(n), "big")

    def text(n):
        return take(n).decode("utf-8", "surrogateescape")

    def seq(n):
        return [value() for _ in range(n)]

    def pairs(n):
        return Map((value(), value()) for _ in range(n))

    fixed = {0xc0: lambda: None, 0xc2: lambda: False, 0xc3: lambda: True,
             0xc4: lambda: take(uint(1)), 0xc5: lambda: take(uint(2)), 0xc6: lambda: take(uint(4)),
             0xca: lambda: F32(struct.unpack(">f", take(4))[0]),
             0xcb: lambda: struct.unpack(">d", take(8))[0],
             0xcc: lambda: uint(1), 0xcd: lambda: uint(2), 0xce: lambda: uint(4), 0xcf: lambda: uint(8),
             0xd0: lambda: int.from_bytes(take(1), "big", signed=True),
             0xd1: lambda: int.from_bytes(take(2), "big", signed=True),
             0xd2: lambda: int.from_bytes(take(4), "big", signed=True),
             0xd3: lambda: int.from_bytes(take(8), "big", signed=True),
             0xd9: lambda: text(uint(1)), 0xda: lambda: text(uint(2)), 0xdb: lambda: text(uint(4)),
             0xdc: lambda: seq(uint(2)), 0xdd: lambda: seq(uint(4)),
             0xde: lambda: pairs(uint(2)), 0xdf: lambda: pairs(uint(4))}
    ext_sizes = {0xd4: 1, 0xd5: 2, 0xd6: 4, 0xd7: 8, 0xd8: 16}

    def ext(n):
        code = int.from_bytes(take(1), "big", signed=True)
        return msgpack.ExtType(code, take(n))

    def value():
        b = uint(1)
        if b <= 0x7f:
            return b
        if b >= 0xe0:
            return b - 0x100
        if 0x80 <= b <= 0x8f:
            return pairs(b & 0x0f)
        if 0x90 <= b <= 0x9f:
            return seq(b & 0x0f)
        if 0xa0 <= b <= 0xbf:
            return text(b & 0x1f)
        if b in ext_sizes:
            return ext(ext_sizes[b])
        if b in (0xc7, 0xc8, 0xc9):
            return ext(uint({0xc7: 1, 0xc8: 2, 0xc9: 4}[b]))
        return fixed[b]()

    return value()


def _rebuild(obj, is_map, leaf, make_map):
    """A copy of a decoded value, maps rebuilt by make_map(pairs) and other
    values by leaf(). Walks with its own stack: the decoder lets values nest
    about 1,000 levels deep, deeper than Python's recursion goes."""
    def opened(x):
        if is_map(x):
            return [True, [e for pair in x for e in pair], 0, []]
        if isinstance(x, list):
            return [False, x, 0, []]
        return None

    top = opened(obj)
    if top is None:
        return leaf(obj)
    stack = [top]
    while True:
        frame = stack[-1]
        is_pairs, elems, i, out = frame
        if i < len(elems):
            frame[2] = i + 1
            inner = opened(elems[i])
            if inner is None:
                out.append(leaf(elems[i]))
            else:
                stack.append(inner)
            continue
        stack.pop()
        done = make_map(list(zip(out[::2], out[1::2]))) if is_pairs else out
        if not stack:
            return done
        stack[-1][3].append(done)


def _faithful_atom(obj):
    if type(obj) is str:
        try:
            obj.encode("utf-8")
            return obj
        except UnicodeEncodeError:
            return BadStr(obj.encode("utf-8", "surrogateescape"))
    return obj


def faithful(obj):
    """Turns a value decoded with surrogateescape into the faithful view."""
    return _rebuild(obj, lambda x: type(x) is Map, _faithful_atom, Map)


def _hashable(key):
    if isinstance(key, list):
        return tuple(_hashable(k) for k in key)
    if isinstance(key, dict):
        return tuple((_hashable(k), _hashable(v)) for k, v in key.items())
    return key


def _first_wins(pairs):
    out = {}
    for k, v in pairs:
        k = _hashable(k)
        if k not in out:
            out[k] = v
    return out


def friendly(obj):
    """Faithful view -> plain Python values; the first of duplicate keys wins,
    as in the product's own member look-up."""
    return _rebuild(obj, lambda x: isinstance(x, Map), lambda x: x, _first_wins)


def strict_equal(got, want):
    """Equality that also tells int from float from bool, str from bytes, 0.0
    from -0.0, and map key order (a dict in `want` stands for a map with its
    pairs in order)."""
    if isinstance(want, dict):
        want = Map(want.items())
    if isinstance(want, Map) or isinstance(got, Map):
        if not (isinstance(want, Map) and isinstance(got, Map)) or len(got) != len(want):
            return False
        return all(strict_equal(gk, wk) and strict_equal(gv, wv)
                   for (gk, gv), (wk, wv) in zip(got, want))
    if isinstance(want, (list, tuple)):
        if not isinstance(got, (list, tuple)) or isinstance(got, Map) or len(got) != len(want):
            return False
        return all(strict_equal(g, w) for g, w in zip(got, want))
    if type(got) is not type(want):
        return False
    if isinstance(want, float) and math.copysign(1.0, got) != math.copysign(1.0, want):
        return False
    return got == want


def _pack_default(obj):
    if isinstance(obj, tuple):
        return list(obj)
    raise TypeError("cannot send %r" % type(obj).__name__)


def pack(obj):
    if isinstance(obj, Map):
        raise TypeError("send plain dicts, not Map")
    return msgpack.packb(obj, use_bin_type=True, default=_pack_default)


def unpack_faithful(data):
    """One complete value, faithful view (for tests and the client)."""
    return faithful(msgpack.unpackb(data, raw=False, strict_map_key=False,
                                    unicode_errors="surrogateescape",
                                    object_pairs_hook=Map))


class WireError(Exception):
    """The stream cannot go on; `msg_id` is the request id when it could be
    read from the start of the offending message."""

    def __init__(self, code, text, msg_id=None, raw=b""):
        super().__init__(text)
        self.code = code
        self.text = text
        self.msg_id = msg_id
        self.raw = raw


def _read_uint(buf, pos):
    """An unsigned integer at pos: (value, next pos), or None."""
    if pos >= len(buf):
        return None
    b = buf[pos]
    if b <= 0x7F:
        return b, pos + 1
    width = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8}.get(b)
    if width is None or pos + 1 + width > len(buf):
        return None
    return int.from_bytes(buf[pos + 1:pos + 1 + width], "big"), pos + 1 + width


def _skip_int(buf, pos):
    if pos >= len(buf):
        return None
    b = buf[pos]
    if b <= 0x7F or b >= 0xE0:
        return pos + 1
    width = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8,
             0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8}.get(b)
    return None if width is None else pos + 1 + width


def peek_id(buf):
    """The id of a message from its first bytes, even when the rest is broken."""
    buf = bytes(buf[:32])
    if not buf:
        return None
    b = buf[0]
    if 0x90 <= b <= 0x9F:
        pos, count = 1, b & 0x0F
    elif b == 0xDC:
        pos, count = 3, int.from_bytes(buf[1:3], "big")
    elif b == 0xDD:
        pos, count = 5, int.from_bytes(buf[1:5], "big")
    else:
        return None
    if count < 2:
        return None
    pos = _skip_int(buf, pos)
    if pos is None:
        return None
    got = _read_uint(buf, pos)
    return None if got is None else got[0]


class Decoder:
    """Incremental decoder of back-to-back messages on one connection."""

    def __init__(self, limit=MAX_MESSAGE):
        self.limit = limit
        self._unp = msgpack.Unpacker(
            raw=False, strict_map_key=False, unicode_errors="surrogateescape",
            object_pairs_hook=Map, max_buffer_size=limit + 4 * CHUNK)
        self._buf = bytearray()   # bytes of the message being received
        self._base = 0            # stream offset of _buf[0]

    def _too_large(self):
        return WireError(11, "Message too large", peek_id(self._buf), bytes(self._buf[:64]))

    def feed(self, data):
        """Returns ([(faithful value, raw bytes), ...], WireError or None)."""
        out = []
        self._unp.feed(data)
        self._buf += data
        while True:
            try:
                obj = self._unp.unpack()
            except msgpack.OutOfData:
                break
            except Exception as e:  # format, stack, length-limit errors of the decoder
                text = str(e) or type(e).__name__
                if "exceeds max" in text:
                    return out, self._too_large()
                return out, WireError(10, "Undecodable message: " + text,
                                      peek_id(self._buf), bytes(self._buf))
            end = self._unp.tell()
            n = end - self._base
            raw = bytes(self._buf[:n])
            del self._buf[:n]
            self._base = end
            if n > self.limit:
                return out, WireError(11, "Message too large", peek_id(raw), raw[:64])
            if b"\xca" in raw:
                try:
                    obj = _decode_exact(raw)
                except RecursionError:
                    pass  # nested deeper than the exact reader goes: floats stay widened
            out.append((faithful(obj), raw))
        if len(self._buf) > self.limit:
            return out, self._too_large()
        return out, None
