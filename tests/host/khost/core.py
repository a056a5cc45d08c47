"""The simulated application's RPC server: transport, handshake, request
log and scripting. The stateful model registers its methods on top."""

import hashlib
import importlib
import importlib.util
import hmac
import itertools
import re
import secrets
import socket
import threading
import time
import traceback
import uuid
from dataclasses import dataclass, field
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from . import publish as _publish
from .wire import CHUNK, Decoder, Map, friendly, pack

# Must equal the labels of the real application's RPC server.
CLIENT_PROOF_LABEL = b"kestrune.rpc.cli"
SERVER_PROOF_LABEL = b"kestrune.rpc.srv"

PROTOCOL_VERSION = 1
HANDSHAKE_METHODS = ("initialize", "authenticate")

_UNSET = object()


class RpcError(Exception):
    """Raised by a handler to answer with a non-zero status."""

    def __init__(self, code: int, message: str, extra: dict | None = None):
        super().__init__("%s (RPC error %d)" % (message, code))
        self.code = code
        self.message = message
        self.extra = extra

    def payload(self):
        out = {"message": self.message}
        out.update(self.extra or {})
        return out


def mac(secret, label, data):
    return hmac.new(secret, label + data, hashlib.sha256).digest()


@dataclass
class Handshake:
    """Switches for how the host behaves in `initialize`/`authenticate`.

    Errors before the server proof, a dropped connection or silence on either
    method are made with `Host.script` on "initialize"/"authenticate"; the
    fields here cover what only the handshake itself can do.
    """
    protocol: Any = PROTOCOL_VERSION     # None: member left out
    nonce: Any = _UNSET                  # _UNSET: fresh random text; None: left out
    proof_in: str = "both"               # "partial", "final" or "both"
    wrong_proof: bool = False
    interactive_before_proof: bool = False
    ask_user: str | None = None          # None, "accept" or "deny"
    ask_delay: float = 0.2
    after_proof: Any = None              # None, "drop", "silent" or (code, message)
    session: str | None = None           # reported instead of the instance's
    proof_text: Any = None               # maps the proof's hex text, e.g. str.upper
    no_version: bool = False
    check_client: bool = True            # False: accept any proof and signature


@dataclass
class Script:
    fail_nth: int | None = None
    code: int | None = None
    message: str = "Command failed"
    delay: float = 0.0
    partials: list = field(default_factory=list)
    result: Any = _UNSET
    drop: bool = False
    no_answer: Any = False
    ignore_cancel: bool = False
    endless: Any = None
    endless_limit: int | None = None
    calls: int = 0

    def silent(self, n):
        if self.no_answer is True:
            return True
        return type(self.no_answer) is int and self.no_answer == n

    def fails(self, n):
        if self.fail_nth is not None:
            return n == self.fail_nth
        return self.code is not None


class LogEntry:
    """One message as received on connection `conn` (0-based accept order).

    `msg` is the faithful view (None when undecodable, then `error` says why),
    `raw` the exact bytes.
    """

    def __init__(self, conn, msg, raw, error=None):
        self.conn = conn
        self.msg = msg
        self.raw = raw
        self.error = error
        self.time = time.monotonic()

    def _at(self, i):
        if isinstance(self.msg, list) and not isinstance(self.msg, Map) and len(self.msg) > i:
            return self.msg[i]
        return None

    @property
    def kind(self):
        return self._at(0)

    @property
    def id(self):
        return self._at(1)

    @property
    def method(self):
        return self._at(2) if self.kind == 0 else None

    @property
    def params(self):
        """Faithful params of a request."""
        return self._at(3) if self.kind == 0 else None

    def __repr__(self):
        return "LogEntry(conn=%r, msg=%r%s)" % (
            self.conn, self.msg, ", error=%r" % self.error if self.error else "")


class Call:
    """One request being served; handlers get it as their first argument.

    A cancel is answered 99 at once only while the call waits (before its
    handler runs, or inside `wait_cancel`): work that is under way finishes
    and its normal result goes out, as the application does once a change
    has been applied.
    """

    def __init__(self, conn, msg_id, method, raw_params):
        self.conn = conn
        self.id = msg_id
        self.method = method
        self.raw_params = raw_params
        self.params = friendly(raw_params)
        self._cancel = threading.Event()
        self._lock = threading.Lock()
        self._answered = False
        self._working = False
        self.silent = False
        self.ignore_cancel = False

    @property
    def host(self):
        return self.conn.host

    @property
    def cancelled(self):
        return self._cancel.is_set()

    def wait_cancel(self, seconds):
        """Sleeps up to `seconds`; True as soon as the client cancelled (the
        99 has then been sent unless cancels are ignored)."""
        if self.ignore_cancel:
            time.sleep(seconds)
            return self.cancelled
        with self._lock:
            self._working = False
            if self._cancel.is_set():
                self._answer_cancel()
        try:
            return self._cancel.wait(seconds)
        finally:
            with self._lock:
                self._working = True

    def _start_work(self):
        """False when a cancel already ended the call."""
        with self._lock:
            if self._answered or self.silent:
                return False
            self._working = True
            return True

    def partial(self, payload):
        with self._lock:
            if not self._answered and not self.silent:
                self.conn.send([2, self.id, payload])

    def finish(self, status, payload):
        """Sends the one final answer; False if one was already sent."""
        with self._lock:
            return self._finish(status, payload)

    def _finish(self, status, payload):
        if self._answered or self.silent:
            return False
        self._answered = True
        self.conn.calls.pop(self.id, None)
        self.conn.send([1, self.id, status, payload])
        return True

    def _answer_cancel(self):
        if not self.ignore_cancel:
            self._finish(99, {"message": "Request cancelled"})

    def _on_cancel(self):
        with self._lock:
            self._cancel.set()
            if not self._working:
                self._answer_cancel()


class Conn:
    """One client connection."""

    def __init__(self, host, sock, index):
        self.host = host
        self.sock = sock
        self.index = index
        self.authenticated = False
        self.server_nonce = None
        self.calls = {}
        self.outgoing = {}
        self._wlock = threading.Lock()
        self.closed = threading.Event()
        self.reading = threading.Event()
        self.reading.set()

    def send(self, msg):
        data = pack(msg)
        with self._wlock:
            if self.closed.is_set():
                return False
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()
                return False
        with self.host._lock:
            self.host.sent.append((self.index, msg))
        return True

    def send_raw(self, data):
        """Bytes as they are, not logged in `sent` (for floods of messages)."""
        with self._wlock:
            if self.closed.is_set():
                return False
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()
                return False
        return True

    def close(self):
        if self.closed.is_set():
            return
        self.closed.set()
        self.reading.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for ev in list(self.outgoing.values()):
            ev.set()

    def _reader(self):
        dec = Decoder()
        try:
            while not self.closed.is_set():
                self.reading.wait()
                try:
                    data = self.sock.recv(CHUNK)
                except OSError:
                    break
                if not data:
                    break
                msgs, err = dec.feed(data)
                for obj, raw in msgs:
                    self.host._on_message(self, obj, raw)
                if err is not None:
                    self.host._record(LogEntry(self.index, None, err.raw, err.text))
                    if err.msg_id is not None:
                        self.send([1, err.msg_id, err.code, {"message": err.text}])
                    break
        finally:
            self.close()


class Host:
    """The simulated application. See the package README for the switches."""

    def __init__(self, tmpdir=None, session=None, secret=None, version="1.2.0", *,
                 name=None, port=0, install_model=True, instance_size=None):
        self.tmpdir = tmpdir or _publish.default_tmpdir()
        self.session = session if session is not None else str(uuid.uuid4())
        self.secret = secret if secret is not None else secrets.token_bytes(32)
        self.version = version
        self.name = name
        self.port = None
        self._want_port = port
        self._instance_size = instance_size
        self.instance_path = None
        self.model = None
        self.log = []
        self.sent = []
        self.errors = []           # handler exceptions (answered 39)
        self.connections = []
        self.handshake = Handshake()
        self.last_auth = None      # {"conn", "proof_ok", "signature_ok", "params"}
        self._handlers = {}
        self._scripts = {}
        self._lock = threading.Lock()
        self._handles = itertools.count(1)
        self._out_ids = itertools.count(1)
        self._listener = None
        self._published = None
        self._threads = []
        self._stopping = False
        self.method("initialize")(self._initialize)
        self.method("authenticate")(self._authenticate)
        self.method("ping")(lambda call, params: {})
        if install_model:
            _install_model(self)

    # --- registration and scripting -------------------------------------

    def method(self, name):
        def register(fn):
            self._handlers[name] = fn
            return fn
        return register

    def new_handle(self):
        with self._lock:
            return next(self._handles)

    def script(self, method, *, fail_nth=None, code=None, message="Command failed",
               delay=0.0, partials=(), result=_UNSET, drop=False, no_answer=False,
               ignore_cancel=False, endless=None, endless_limit=None):
        """Changes how `method` is answered until `clear_scripts`.

        fail_nth: fail only the Nth call from now (1-based) with code (default
        100) and message; code without fail_nth fails every call. partials:
        payloads sent first, in order; a number among them sleeps that many
        seconds (cut short by a cancel). delay: sleep before the answer.
        result: answer this instead of calling the handler. drop: close the
        connection instead of answering. no_answer: never answer, not even a
        cancel (an int N: only the Nth call from now). ignore_cancel: a cancel
        gets no 99; the work goes on. endless: a partial payload sent again and
        again, whatever the client does, until the connection ends or
        `endless_limit` bytes went out; then the call is answered as scripted.
        """
        if fail_nth is not None and code is None:
            code = 100
        s = Script(fail_nth=fail_nth, code=code, message=message, delay=delay,
                   partials=list(partials), result=result, drop=drop,
                   no_answer=no_answer, ignore_cancel=ignore_cancel, endless=endless,
                   endless_limit=endless_limit)
        with self._lock:
            self._scripts[method] = s
        return s

    def clear_scripts(self, method=None):
        with self._lock:
            if method is None:
                self._scripts.clear()
            else:
                self._scripts.pop(method, None)

    def reset_handshake(self):
        self.handshake = Handshake()

    # --- log helpers ------------------------------------------------------

    def requests(self, method=None, conn=None):
        with self._lock:
            entries = list(self.log)
        return [e for e in entries if e.kind == 0
                and (method is None or e.method == method)
                and (conn is None or e.conn == conn)]

    def params(self, method, n=-1):
        """Faithful params of the nth request of `method` (default: the last)."""
        return self.requests(method)[n].params

    def clear_log(self):
        with self._lock:
            self.log.clear()
            self.sent.clear()

    def wait_for(self, predicate, timeout=5.0):
        """Polls predicate() until true; returns its last value."""
        end = time.monotonic() + timeout
        while True:
            v = predicate()
            if v or time.monotonic() > end:
                return v
            time.sleep(0.01)

    # --- lifecycle ----------------------------------------------------------

    def start(self):
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind(("127.0.0.1", self._want_port))
        lst.listen(16)
        self._listener = lst
        self.port = lst.getsockname()[1]
        self._published = _publish.publish(
            self.tmpdir, name=self.name, session=self.session, port=self.port,
            secret=self.secret, size=self._instance_size)
        self.instance_path = self._published.path
        self._spawn(self._accept_loop, "khost-accept")
        return self

    def set_started(self, mtime):
        """Sets the lock file's modification time: the product orders live
        instances by it, newest first."""
        self._published.set_mtime(mtime)

    def stop(self):
        self._stopping = True
        lst, self._listener = self._listener, None
        if lst is not None:
            try:
                lst.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            lst.close()
        for c in list(self.connections):
            c.close()
        if self._published is not None:
            self._published.remove()
            self._published = None
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=2)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def drop_connections(self):
        """Closes every client connection but keeps serving."""
        for c in list(self.connections):
            c.close()

    def _spawn(self, fn, name, *args):
        t = threading.Thread(target=fn, args=args, name=name, daemon=True)
        t.start()
        if name != "khost-call":
            self._threads.append(t)
        return t

    def _accept_loop(self):
        lst = self._listener
        while True:
            try:
                sock, _ = lst.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                conn = Conn(self, sock, len(self.connections))
                self.connections.append(conn)
            self._spawn(conn._reader, "khost-conn-%d" % conn.index)

    # --- messages -----------------------------------------------------------

    def _record(self, entry):
        with self._lock:
            self.log.append(entry)

    def _on_message(self, conn, msg, raw):
        self._record(LogEntry(conn.index, msg, raw))
        if not isinstance(msg, list) or isinstance(msg, Map) or len(msg) < 2:
            return
        kind, msg_id = msg[0], msg[1]
        if type(kind) is not int:
            return
        # The client numbers its requests 1 to 2^32-1; anything else is a
        # fault of the client that must not pass unnoticed.
        id_ok = type(msg_id) is int and 0 < msg_id < 2 ** 32
        if kind == 0:
            if not id_ok:
                if type(msg_id) is int and 0 <= msg_id < 2 ** 64:
                    conn.send([1, msg_id, 20, {"message": "Invalid request: bad request id"}])
                return
            if len(msg) != 4 or type(msg[2]) is not str:
                conn.send([1, msg_id, 20, {"message": "Invalid request"}])
                return
            call = Call(conn, msg_id, msg[2], msg[3])
            with self._lock:
                script = self._scripts.get(call.method)
                call.ignore_cancel = script is not None and script.ignore_cancel
            conn.calls[msg_id] = call
            self._spawn(self._serve, "khost-call", call)
        elif kind == 3:
            call = conn.calls.get(msg_id)
            if call is not None:
                call._on_cancel()
        elif kind == 1:
            ev = conn.outgoing.get(msg_id)
            if ev is not None:
                ev.answer = msg
                ev.set()

    def _serve(self, call):
        conn = call.conn
        try:
            if not isinstance(call.raw_params, Map):
                raise RpcError(20, "Invalid request: params must be a map")
            if call.method not in HANDSHAKE_METHODS and not conn.authenticated:
                raise RpcError(30, "Connection not authenticated")
            with self._lock:
                script = self._scripts.get(call.method)
                if script is not None:
                    script.calls += 1
                    n = script.calls
            handler = self._handlers.get(call.method)
            if script is not None:
                if script.silent(n):
                    call.silent = True
                    return
                if script.endless is not None:
                    self._send_endless(call, script)
                if script.drop:
                    conn.close()
                    return
                for p in script.partials:
                    if isinstance(p, (int, float)) and not isinstance(p, bool):
                        call.wait_cancel(p)
                    else:
                        call.partial(p)
                if script.delay:
                    call.wait_cancel(script.delay)
                if not call._start_work():
                    return
                if script.fails(n):
                    raise RpcError(script.code, script.message)
                if script.result is not _UNSET:
                    call.finish(0, script.result)
                    return
                if handler is None:
                    call.finish(0, {})
                    return
            if handler is None:
                raise RpcError(31, "Method not found")
            if not call._start_work():
                return
            call.finish(0, handler(call, call.params))
        except RpcError as e:
            call.finish(e.code, e.payload())
        except Exception as e:
            with self._lock:
                self.errors.append((call.method, traceback.format_exc()))
            call.finish(39, {"message": "Internal error: %s" % e})

    def _send_endless(self, call, script):
        one = pack([2, call.id, script.endless])
        # Batched: a message per system call would be too slow to flood anyone.
        batch = one * max(1, (256 * 1024) // len(one))
        sent = 0
        while not call.conn.closed.is_set() and not self._stopping:
            if script.endless_limit is not None and sent >= script.endless_limit:
                return
            if not call.conn.send_raw(batch):
                return
            sent += len(batch)

    def flood(self, conn, count=None):
        """Stops reading `conn` and sends it requests of the host, `count` of
        them or until the connection ends: a client that answers each one
        with a blocking write stops reading in turn. Returns the thread."""
        def run():
            one = [pack([0, i, "Flood/x", {}]) for i in range(1, 1001)]
            batch = b"".join(one)
            sent = 0
            while (count is None or sent < count) and not conn.closed.is_set() and not self._stopping:
                if not conn.send_raw(batch):
                    return
                sent += len(one)
        conn.reading.clear()
        return self._spawn(run, "khost-flood")

    def send_request(self, conn, method, params, timeout=5.0):
        """Sends the host's own request and returns the client's answer
        (faithful message), or None when none came in time."""
        msg_id = next(self._out_ids)
        ev = threading.Event()
        ev.answer = None
        conn.outgoing[msg_id] = ev
        try:
            conn.send([0, msg_id, method, params])
            ev.wait(timeout)
            return ev.answer
        finally:
            conn.outgoing.pop(msg_id, None)

    # --- handshake ----------------------------------------------------------

    def _initialize(self, call, params):
        if type(params.get("protocol")) is not int:
            raise RpcError(40, "Invalid arguments: 'protocol' must be an integer")
        hs = self.handshake
        nonce = secrets.token_hex(16) if hs.nonce is _UNSET else hs.nonce
        call.conn.server_nonce = nonce
        out = {}
        if hs.protocol is not None:
            out["protocol"] = hs.protocol
        if nonce is not None:
            out["nonce"] = nonce
        return out

    def _authenticate(self, call, params):
        hs = self.handshake
        conn = call.conn
        if not isinstance(conn.server_nonce, str):
            raise RpcError(30, "Connection not initialized")
        bad = _bad_auth_params(params)
        if bad:
            raise RpcError(40, "Invalid arguments: " + bad)
        if hs.interactive_before_proof:
            call.partial({"interactive": True})

        proof_ok, sig_ok = _check_client(self.secret, conn.server_nonce, params)
        with self._lock:
            self.last_auth = {"conn": conn.index, "proof_ok": proof_ok,
                              "signature_ok": sig_ok, "params": call.raw_params}
        if hs.check_client and not proof_ok:
            raise RpcError(33, "Authentication failed: wrong proof")
        if hs.check_client and not sig_ok:
            raise RpcError(33, "Authentication failed: invalid signature")

        key = self.secret + b"x" if hs.wrong_proof else self.secret
        proof = mac(key, SERVER_PROOF_LABEL, params["nonce"].encode("ascii")).hex()
        if hs.proof_text is not None:
            proof = hs.proof_text(proof)
        if hs.proof_in in ("partial", "both"):
            call.partial({"result": {"proof": proof}})

        if hs.ask_user is not None:
            call.partial({"interactive": True})
            if call.wait_cancel(hs.ask_delay):
                return None
            if hs.ask_user == "deny":
                raise RpcError(33, "The user denied the connection")
        if hs.after_proof == "drop":
            conn.close()
            return None
        if hs.after_proof == "silent":
            call.silent = True
            return None
        if hs.after_proof is not None:
            raise RpcError(*hs.after_proof)

        conn.authenticated = True
        out = {}
        if hs.proof_in in ("final", "both"):
            out["proof"] = proof
        out["session"] = self.session if hs.session is None else hs.session
        if not hs.no_version:
            out["version"] = self.version
        return out


# authenticate's members: the client sends bytes as lower-case hex text.
_AUTH_HEX = (("nonce", 64), ("proof", 64), ("pubkey", 64), ("signature", 128))
_LOWER_HEX = re.compile(r"[0-9a-f]*\Z")


def _bad_auth_params(params):
    """What is wrong with authenticate's params, or None."""
    if not isinstance(params.get("name"), str):
        return "'name' must be a string"
    for key, length in _AUTH_HEX:
        v = params.get(key)
        if not isinstance(v, str) or len(v) != length or not _LOWER_HEX.match(v):
            return "'%s' must be %d lower-case hexadecimal digits" % (key, length)
    return None


def _check_client(secret, server_nonce, params):
    """(proof verified, signature verified) of authenticate's checked params."""
    data = server_nonce.encode("utf-8")
    proof, pub, sig = (bytes.fromhex(params[k]) for k in ("proof", "pubkey", "signature"))
    proof_ok = hmac.compare_digest(proof, mac(secret, CLIENT_PROOF_LABEL, data))
    sig_ok = False
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, data)
        sig_ok = True
    except (InvalidSignature, ValueError):
        pass
    return proof_ok, sig_ok


def _install_model(host):
    # The model lives in its own module and may not exist yet; an import
    # error inside an existing model is a bug and is not hidden.
    if importlib.util.find_spec(__package__ + ".model") is None:
        return
    model = importlib.import_module(__package__ + ".model")
    install = getattr(model, "install", None)
    if install is not None:
        install(host)
