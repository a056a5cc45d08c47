"""A minimal RPC client that speaks to the host as the product does, for the
host's own tests and for checking model methods without the product."""

import secrets
import socket

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from .core import CLIENT_PROOF_LABEL, SERVER_PROOF_LABEL, mac
from .wire import Decoder, friendly, pack


class Client:
    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self._dec = Decoder()
        self._queue = []
        self._ids = iter(range(1, 1 << 32))
        self.closed = False

    def close(self):
        self.sock.close()

    def send(self, msg):
        self.sock.sendall(pack(msg))

    def send_raw(self, data):
        self.sock.sendall(data)

    def next_id(self):
        return next(self._ids)

    def recv(self):
        """Next message from the host (faithful view), or None at end of stream."""
        while not self._queue:
            data = self.sock.recv(65536)
            if not data:
                self.closed = True
                return None
            msgs, err = self._dec.feed(data)
            self._queue.extend(m for m, _ in msgs)
            if err is not None:
                raise ValueError(err.text)
        return self._queue.pop(0)

    def request(self, method, params=None, on_partial=None, msg_id=None):
        """Sends one request and waits for its final answer.

        Returns (status, payload) with the payload in the friendly view;
        partial payloads go to on_partial. Host requests are answered 31.
        """
        msg_id = self.next_id() if msg_id is None else msg_id
        self.send([0, msg_id, method, {} if params is None else params])
        return self.wait(msg_id, on_partial)

    def wait(self, msg_id, on_partial=None):
        while True:
            msg = self.recv()
            if msg is None:
                raise ConnectionError("closed by server")
            if msg[0] == 0:
                self.send([1, msg[1], 31, {"message": "Method not found"}])
            elif msg[1] != msg_id:
                continue
            elif msg[0] == 2:
                if on_partial is not None:
                    on_partial(friendly(msg[2]))
            elif msg[0] == 1:
                return msg[2], friendly(msg[3] if len(msg) > 3 else None)

    def call(self, method, params=None):
        """The result of a request; raises on a non-zero status."""
        status, payload = self.request(method, params)
        if status != 0:
            raise RuntimeError("%s (RPC error %d)" % (payload.get("message"), status))
        return payload

    def handshake(self, secret, key=None, *, proof_secret=None, sign_with=None):
        """initialize + authenticate; returns (status, result, partials).

        proof_secret and sign_with let a test send a wrong proof or a
        signature by another key than the one announced.
        """
        key = key or Ed25519PrivateKey.generate()
        status, init = self.request("initialize", {"protocol": 1})
        if status != 0:
            return status, init, []
        server_nonce = init["nonce"].encode("utf-8")
        client_nonce = secrets.token_bytes(32).hex()
        pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        params = {
            "name": "khost test client",
            "nonce": client_nonce,
            "proof": mac(secret if proof_secret is None else proof_secret,
                         CLIENT_PROOF_LABEL, server_nonce).hex(),
            "pubkey": pub.hex(),
            "signature": (sign_with or key).sign(server_nonce).hex(),
        }
        partials = []
        status, result = self.request("authenticate", params, partials.append)
        self.client_nonce = client_nonce
        self.expected_server_proof = mac(secret, SERVER_PROOF_LABEL,
                                         client_nonce.encode("ascii")).hex()
        return status, result, partials


def connect(host, **kw):
    """A client connected and authenticated to a started Host."""
    c = Client(host.port)
    status, result, _ = c.handshake(host.secret, **kw)
    if status != 0:
        raise RuntimeError("handshake failed: %r" % (result,))
    return c
