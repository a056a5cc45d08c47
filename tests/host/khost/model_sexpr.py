"""Small helpers over S-expressions held as nested Python lists.

A node is either an atom (str) or a list whose first element is its name:
["net", "5f0c...", ["name", "GND"]]. This is also the wire form (nested
MessagePack arrays), so documents go out exactly as they are stored.
"""

import math
import uuid as _uuid
from decimal import Decimal, InvalidOperation, ROUND_HALF_UP

# Fixture UUIDs are derived from labels so that demo output stays the same
# from run to run.
_NS = _uuid.UUID("6b1f2d0e-9a57-4c1b-8d3e-2f0a7c5e4b91")


def fixed_uuid(label):
    return str(_uuid.uuid5(_NS, label))


def new_uuid():
    return str(_uuid.uuid4())


def is_list(node):
    return isinstance(node, list)


def name(node):
    return node[0] if is_list(node) and node else ""


def first_atom(node):
    if not is_list(node):
        return None
    for c in node[1:]:
        if isinstance(c, str):
            return c
    return None


def uuid_of(node):
    return first_atom(node) or ""


def child(node, nm):
    if is_list(node):
        for c in node[1:]:
            if is_list(c) and c and c[0] == nm:
                return c
    return None


def children(node, nm=None):
    if not is_list(node):
        return []
    return [c for c in node[1:] if is_list(c) and c and (nm is None or c[0] == nm)]


def val(node, nm, default=None):
    a = first_atom(child(node, nm))
    return default if a is None else a


def set_child(node, new):
    """Replace the first child named like `new`, or append it."""
    for i, c in enumerate(node[1:], 1):
        if is_list(c) and c and c[0] == new[0]:
            node[i] = new
            return
    node.append(new)


def set_val(node, nm, *atoms):
    set_child(node, [nm, *atoms])


def find_uuid(items, u):
    """Index of the top-level item whose UUID is `u`, or -1."""
    for i, c in enumerate(items):
        if is_list(c) and uuid_of(c) == u:
            return i
    return -1


def walk(node):
    if is_list(node):
        yield node
        for c in node[1:]:
            yield from walk(c)


class SexprError(ValueError):
    pass


def normalise(node, depth=0):
    """Incoming S-expression (MessagePack form) checked and copied.

    Atoms travel as strings, lists as arrays headed by their name; a number,
    boolean or anything else where an atom belongs is refused, so a client
    that sends typed values instead of file-format tokens is caught."""
    if depth > 200:
        raise SexprError("S-expression nested too deeply")
    if isinstance(node, str):
        return node
    if isinstance(node, list):
        if not node or not isinstance(node[0], str):
            raise SexprError("list without name")
        return [node[0]] + [normalise(c, depth + 1) for c in node[1:]]
    raise SexprError("unsupported value of type %s" % type(node).__name__)


def fmt(x):
    """Millimetres and degrees as the application writes them in files."""
    if isinstance(x, str):
        return x
    if not math.isfinite(x):
        raise SexprError("number is not finite")
    s = ("%.6f" % x).rstrip("0")
    if s.endswith("."):
        s += "0"
    return "0.0" if s in ("-0.0", "0.0") else s


def _dec(text):
    try:
        d = Decimal(str(text))
    except InvalidOperation:
        return None
    return d if d.is_finite() else None


def mm_to_nm(text):
    d = _dec(text)
    return 0 if d is None else int((d * 1000000).to_integral_value(ROUND_HALF_UP))


def deg_to_udeg(text):
    return mm_to_nm(text)


def nm_to_mm(v):
    return fmt(v / 1000000.0)


def rotate(x, y, deg):
    """Rotate a point counter-clockwise; exact for multiples of 90 degrees."""
    d = float(deg) % 360.0
    exact = {0.0: (1, 0), 90.0: (0, 1), 180.0: (-1, 0), 270.0: (0, -1)}
    c, s = exact.get(d, (math.cos(math.radians(d)), math.sin(math.radians(d))))
    return x * c - y * s, x * s + y * c
