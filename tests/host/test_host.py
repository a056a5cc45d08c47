import fcntl
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from khost import (CLIENT_PROOF_LABEL, F32, BadStr, Host, Map, RpcError, can_chown, plant_fifo, plant_foreign,
                   plant_symlink, publish, strict_equal, mac)
from khost.client import Client, connect

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def core(tmp_path):
    """A host without the model, so these tests pin the core alone."""
    h = Host(str(tmp_path), version="9.8.7", install_model=False).start()
    yield h
    h.stop()


def held_by_someone(path):
    fd = os.open(path, os.O_WRONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def test_publishes_instance_file_and_holds_lock_until_stop(tmp_path):
    h = Host(str(tmp_path), session="S-1", install_model=False).start()
    path = h.instance_path
    assert path.parent == tmp_path / "Kestrune" / "instances" and path.suffix == ".json"
    assert json.loads(path.read_text()) == {
        "session": "S-1", "rpc_port": h.port, "secret": h.secret.hex()}
    assert held_by_someone(str(path) + ".lock")
    h.stop()
    assert not path.exists() and not os.path.exists(str(path) + ".lock")


def test_publish_setups_for_discovery(tmp_path):
    live = publish(str(tmp_path), name="a", session="A", port=1, mtime=1000)
    stale = publish(str(tmp_path), name="b", held=False, mtime=2000)
    try:
        assert held_by_someone(live.lock_path)
        assert not held_by_someone(stale.lock_path)
        assert os.stat(live.lock_path).st_mtime == 1000
        assert os.stat(stale.lock_path).st_mtime == 2000
        live.release()
        assert not held_by_someone(live.lock_path) and live.path.exists()
    finally:
        live.remove()
        stale.remove()


def test_decoys(tmp_path):
    live = publish(str(tmp_path), name="live")
    link = plant_symlink(str(tmp_path), "link", live.path, lock_target=live.lock_path)
    fifo, fifo_lock = plant_fifo(str(tmp_path), "fifo", held_lock=True)
    try:
        assert link.is_symlink() and held_by_someone(str(link) + ".lock")
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and held_by_someone(fifo_lock.lock_path)
        if can_chown():
            other = plant_foreign(str(tmp_path), "other", uid=4242, gid=4242)
            assert os.stat(other.path).st_uid == 4242 == os.stat(other.lock_path).st_uid
            other.remove()
    finally:
        fifo_lock.release()
        live.remove()


def test_handshake_proves_both_sides_and_then_serves(core):
    c = Client(core.port)
    status, result, partials = c.handshake(core.secret)
    assert status == 0
    assert partials == [{"result": {"proof": c.expected_server_proof}}]
    assert result == {"proof": c.expected_server_proof, "session": core.session,
                      "version": "9.8.7"}
    assert core.last_auth["proof_ok"] and core.last_auth["signature_ok"]
    # the request log keeps the client's member order
    assert core.params("authenticate").keys() == ["name", "nonce", "proof", "pubkey", "signature"]
    assert c.request("ping") == (0, {})
    c.close()


@pytest.mark.parametrize("kw, field", [
    ({"proof_secret": b"not the secret"}, "proof_ok"),
    ({"sign_with": Ed25519PrivateKey.generate()}, "signature_ok"),
])
def test_refuses_wrong_proof_or_signature(core, kw, field):
    c = Client(core.port)
    status, result, partials = c.handshake(core.secret, **kw)
    assert status == 33 and partials == []   # no server proof for an impostor
    assert core.last_auth[field] is False
    assert c.request("ping")[0] == 30
    c.close()


def test_server_nonce_is_signed_as_its_text(core):
    # a nonce that looks like hex must still be used as its characters
    core.handshake.nonce = "abc"
    c = Client(core.port)
    assert c.handshake(core.secret)[0] == 0
    assert core.last_auth["proof_ok"] and core.last_auth["signature_ok"]
    c.close()


@pytest.mark.parametrize("switches, check", [
    ({"proof_in": "final"},
     lambda st, res, parts, c, h: st == 0 and parts == [] and res["proof"] == c.expected_server_proof),
    ({"proof_in": "partial"},
     lambda st, res, parts, c, h: st == 0 and "proof" not in res and len(parts) == 1),
    ({"wrong_proof": True},
     lambda st, res, parts, c, h: st == 0 and res["proof"] != c.expected_server_proof),
    ({"interactive_before_proof": True},
     lambda st, res, parts, c, h: parts[0] == {"interactive": True} and "result" in parts[1]),
    ({"ask_user": "accept", "ask_delay": 0.05},
     lambda st, res, parts, c, h: st == 0 and parts[1] == {"interactive": True}),
    ({"ask_user": "deny", "ask_delay": 0.05},
     lambda st, res, parts, c, h: st == 33 and parts[1] == {"interactive": True}),
    ({"after_proof": (40, "nope")},
     lambda st, res, parts, c, h: st == 40 and res == {"message": "nope"} and len(parts) == 1),
    ({"proof_text": str.upper},
     lambda st, res, parts, c, h: st == 0 and res["proof"] == c.expected_server_proof.upper()),
    ({"session": "OTHER"}, lambda st, res, parts, c, h: res["session"] == "OTHER"),
    ({"no_version": True}, lambda st, res, parts, c, h: st == 0 and "version" not in res),
], ids=["proof-final", "proof-partial", "wrong-proof", "interactive-first", "user-accepts",
        "user-denies", "error-after-proof", "upper-case-proof", "other-session", "no-version"])
def test_handshake_switches(core, switches, check):
    for k, v in switches.items():
        setattr(core.handshake, k, v)
    c = Client(core.port)
    st, res, parts = c.handshake(core.secret)
    assert check(st, res, parts, c, core), (st, res, parts)
    c.close()


@pytest.mark.parametrize("switches, want, has_nonce", [
    ({"protocol": 2}, {"protocol": 2}, True),
    ({"protocol": None}, {}, True),
    ({"nonce": None}, {"protocol": 1}, False),
])
def test_initialize_switches(core, switches, want, has_nonce):
    for k, v in switches.items():
        setattr(core.handshake, k, v)
    c = Client(core.port)
    st, res = c.request("initialize", {"protocol": 1})
    assert isinstance(res.pop("nonce", None), str) == has_nonce
    assert (st, res) == (0, want)
    c.close()


def _authenticate_params(c, core, **changes):
    key = Ed25519PrivateKey.generate()
    nonce = c.call("initialize", {"protocol": 1})["nonce"].encode()
    params = {"name": "t", "nonce": "ab" * 32,
              "proof": mac(core.secret, CLIENT_PROOF_LABEL, nonce).hex(),
              "pubkey": key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex(),
              "signature": key.sign(nonce).hex()}
    for k, v in changes.items():
        if v is None:
            del params[k]
        else:
            params[k] = v(params[k]) if callable(v) else v
    return params


@pytest.mark.parametrize("changes", [
    {}, {"name": None}, {"name": 5}, {"nonce": str.upper}, {"nonce": lambda v: v[:62]},
    {"proof": str.upper}, {"pubkey": lambda v: v + "00"}, {"signature": lambda v: v.encode()},
], ids=["valid", "no-name", "name-not-text", "nonce-upper", "nonce-short", "proof-upper",
        "pubkey-long", "signature-bin"])
def test_authenticate_wants_every_member_in_its_form(core, changes):
    c = Client(core.port)
    st, res = c.request("authenticate", _authenticate_params(c, core, **changes))
    assert st == (0 if not changes else 40), res
    c.close()


def test_initialize_wants_a_protocol_number(core):
    c = Client(core.port)
    assert c.request("initialize", {})[0] == 40
    assert c.request("initialize", {"protocol": "1"})[0] == 40
    c.close()


def test_scripted_handshake_failures(core):
    core.script("initialize", code=33, message="go away")
    c = Client(core.port)
    assert c.request("initialize") == (33, {"message": "go away"})
    core.script("initialize", drop=True)
    c.send([0, 9, "initialize", {"protocol": 1}])
    assert c.recv() is None
    c.close()


def test_requests_need_authentication_and_known_methods(core):
    c = Client(core.port)
    assert c.request("ping") == (30, {"message": "Connection not authenticated"})
    assert c.handshake(core.secret)[0] == 0
    assert c.request("No/such") == (31, {"message": "Method not found"})
    c.close()


def test_stale_handle_is_refused(core):
    live = set()

    @core.method("Thing/open")
    def _open(call, params):
        h = call.host.new_handle()
        live.add(h)
        return {"obj": h}

    @core.method("Thing/close")
    def _close(call, params):
        if params["obj"] not in live:
            raise RpcError(41, "Invalid object handle")
        live.discard(params["obj"])
        return {}

    c = connect(core)
    a, b = c.call("Thing/open")["obj"], c.call("Thing/open")["obj"]
    assert a != b
    assert c.request("Thing/close", {"obj": a}) == (0, {})
    assert c.request("Thing/close", {"obj": a}) == (41, {"message": "Invalid object handle"})
    c.close()


def test_partials_delay_cancel_and_nth_failure(core):
    c = connect(core)
    core.script("Job/run", partials=[{"progress": 12.5, "message": "M"}, {"result": [1]}],
                result=[2])
    seen = []
    assert c.request("Job/run", on_partial=seen.append) == (0, [2])
    assert seen == [{"progress": 12.5, "message": "M"}, {"result": [1]}]

    core.script("Job/run", delay=5)
    started = time.monotonic()
    c.send([0, 77, "Job/run", {}])
    time.sleep(0.1)
    c.send([3, 77])
    assert c.wait(77) == (99, {"message": "Request cancelled"})
    assert time.monotonic() - started < 2

    core.script("Job/run", fail_nth=2, code=50, message="busy")
    assert [c.request("Job/run")[0] for _ in range(3)] == [0, 50, 0]
    c.close()


def test_cancel_reaches_waiting_work_but_not_work_under_way(core):
    done = []

    @core.method("Job/apply")
    def _apply(call, params):
        time.sleep(0.3)           # busy, not listening for a cancel
        done.append(call.id)
        return {"applied": True}

    c = connect(core)
    c.send([0, 40, "Job/apply", {}])
    time.sleep(0.1)
    c.send([3, 40])
    assert c.wait(40) == (0, {"applied": True}) and done == [40]

    # cancelled while it still waits: 99 and the handler never runs
    core.script("Job/apply", delay=5)
    c.send([0, 41, "Job/apply", {}])
    time.sleep(0.1)
    c.send([3, 41])
    assert c.wait(41) == (99, {"message": "Request cancelled"})
    time.sleep(0.1)
    assert done == [40]
    c.close()


@pytest.mark.parametrize("msg", [
    [0, 8, "ping"], [0, 8, "ping", {}, 1], [0, 8, 5, {}], [0, 8, "ping", []], [0, 8, "ping", None],
    [0, 0, "ping", {}], [0, 1 << 32, "ping", {}],
], ids=["no-params", "extra-element", "method-not-text", "params-array", "params-nil",
        "id-zero", "id-beyond-32-bits"])
def test_malformed_requests_get_20(core, msg):
    c = connect(core)
    c.send(msg)
    assert c.wait(msg[1])[0] == 20
    assert c.request("ping") == (0, {})   # the connection stays usable
    c.close()


def test_cancel_after_the_work_is_done_changes_nothing(core):
    c = connect(core)
    core.script("Job/run", result={"done": True})
    c.send([0, 5, "Job/run", {}])
    assert c.wait(5) == (0, {"done": True})
    # The answer is out: a late cancel gets no 99, and the link goes on.
    c.send([3, 5])
    c.send([0, 6, "Job/run", {}])
    assert c.recv() == [1, 6, 0, {"done": True}]
    c.close()


def test_host_request_gets_the_clients_answer(core):
    c = connect(core)
    core.script("Job/run", delay=0.5, result={})
    answer = {}
    t = threading.Thread(target=lambda: answer.update(
        m=core.send_request(core.connections[0], "Client/do", {"x": 1})))
    c.send([0, 3, "Job/run", {}])
    t.start()
    assert c.wait(3) == (0, {})
    t.join()
    assert answer["m"] == [1, 1, 31, {"message": "Method not found"}]
    c.close()


def test_log_keeps_the_message_as_sent(core):
    got = {}
    core.method("Echo/x")(lambda call, params: got.setdefault("p", params) and {})
    c = connect(core)
    raw = (b"\x94\x00\x07\xa6Echo/x"          # [0, 7, "Echo/x", {...}]
           b"\x86\xa1b\x01\xa1a\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00"  # "b": 1, "a": 1.0
           b"\xa1b\x02"                        # duplicate "b": 2
           b"\xa1s\xc4\x02hi"                  # "s": bin
           b"\xa1u\xa2\xff\xfe"                # "u": str that is not UTF-8
           b"\xa1f\xca\x3f\xc0\x00\x00")       # "f": 32-bit float 1.5
    c.send_raw(raw)
    assert c.wait(7)[0] == 0
    entry = core.requests("Echo/x")[-1]
    assert entry.raw == raw
    want = [("b", 1), ("a", 1.0), ("b", 2), ("s", b"hi"), ("u", BadStr(b"\xff\xfe"))]
    assert strict_equal(entry.params, Map(want + [("f", F32(1.5))]))
    assert not strict_equal(entry.params, Map(want + [("f", 1.5)]))
    assert not strict_equal(entry.params, {"b": 1, "a": 1, "s": b"hi"})
    assert got["p"] == {"b": 1, "a": 1.0, "s": b"hi", "u": b"\xff\xfe", "f": 1.5}
    c.close()


def nested(depth, inner):
    """`inner` inside depth - 1 one-element arrays and maps, taking turns."""
    for level in range(depth - 1):
        inner = (b"\x91" if level % 2 else b"\x81\xa1k") + inner
    return inner


@pytest.mark.parametrize("depth, inner", [(500, b"\x01"), (1020, b"\xa1s"), (600, b"\xca\x3f\xc0\x00\x00")],
                         ids=["500", "near-the-limit", "with-a-32-bit-float"])
def test_deeply_nested_params_are_served(core, depth, inner):
    # The message array and the params map are two of the decoder's levels.
    core.method("Echo/x")(lambda call, params: {"depth": depth})
    c = connect(core)
    c.send_raw(b"\x94\x00\x07\xa6Echo/x\x81\xa1d" + nested(depth - 2, inner))
    assert c.wait(7) == (0, {"depth": depth})
    assert c.request("ping") == (0, {})
    c.close()


def big_array(n_items):
    # array32 of positive fixints: decodes element by element, so only the
    # byte count shows that it is too large
    return b"\x94\x00\x06\xa1m\xdd" + n_items.to_bytes(4, "big") + b"\x01" * n_items


@pytest.mark.parametrize("make, answer", [
    (lambda: b"\x94\x00\x05\xa1m\xc1", [1, 5, 10]),     # 0xc1 is never valid
    (lambda: b"\xc1", None),                             # no id to answer with
    (lambda: big_array((32 << 20) + 16), [1, 6, 11]),
], ids=["undecodable", "undecodable-without-id", "too-large"])
def test_bad_input_is_answered_if_possible_then_closes(core, make, answer):
    c = Client(core.port, timeout=20)
    try:
        c.send_raw(make())
    except (BrokenPipeError, ConnectionResetError):
        pass  # the host may hang up before the whole message is written
    msg = c.recv()
    if answer is None:
        assert msg is None
    else:
        assert msg[:3] == answer and isinstance(msg[3]["message"], str)
        assert c.recv() is None
    assert core.log[-1].error
    c.close()


def test_command_line_publishes_and_stops_on_sigterm(tmp_path):
    p = subprocess.Popen([sys.executable, os.path.join(HERE, "khost"), "--tmpdir",
                          str(tmp_path), "--session", "cli-session"],
                         stdout=subprocess.PIPE, text=True)
    try:
        words = p.stdout.readline().split()
        assert words[0] == "instance" and words[2] == "port"
        content = json.loads(open(words[1]).read())
        assert content["session"] == "cli-session" and content["rpc_port"] == int(words[3])
        c = Client(int(words[3]))
        assert c.handshake(bytes.fromhex(content["secret"]))[0] == 0
        c.close()
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 0
    assert not os.path.exists(words[1])
