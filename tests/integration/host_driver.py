"""Runs the simulated application for the C++ integration tests.

    host_driver.py --tmpdir DIR [--session S] [--version V] [--scenario NAME]

Prints one JSON line {"port", "instance", "session"} once serving, then reads
one JSON command per line from stdin and answers each with one JSON line:

    {"cmd": "handshake", "set": {field: value}}   Handshake switches
    {"cmd": "script", "method": M, ...}          Host.script keywords
    {"cmd": "echo", "method": M, "result": {...}} M answers {"params": params} plus result
    {"cmd": "clear"}                              scripts and handshake reset
    {"cmd": "log"}                                {"log": [message, ...]} as received
    {"cmd": "auth"}                               the last authenticate check
    {"cmd": "drop"}                               close client connections
    {"cmd": "restart", "session": S}              a new instance in place of this one

With --scenario model the application's project model is served (seeded
workspace libraries, no open project), and three more commands reach it:

    {"cmd": "demo", "name": N}                    build_demo: {"project", "path", "sheets", ...}
    {"cmd": "call", "method": M, "params": {...}} {"result": ...} or {"error": {"code", "message"}}
    {"cmd": "set", "attr": A, "value": V}         current_project or current_editor of the model

The host stops when stdin closes.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))

from khost import BadStr, Host, Map  # noqa: E402

SCENARIOS = {
    "plain": {},
    "interactive": {"ask_user": "accept", "ask_delay": 1.0},
    "deny": {"ask_user": "deny"},
    "wrong-proof": {"wrong_proof": True},
    "protocol-2": {"protocol": 2},
    "no-nonce": {"nonce": None},
    "model": {},
}


def to_json(v):
    """The faithful view as JSON: maps keep their order, binary becomes hex."""
    if isinstance(v, Map):
        if all(isinstance(k, str) for k, _ in v):
            return {k: to_json(x) for k, x in v}
        return {"pairs": [[to_json(k), to_json(x)] for k, x in v]}
    if isinstance(v, dict):
        return {str(k): to_json(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [to_json(x) for x in v]
    if isinstance(v, (bytes, BadStr)):
        return {"bin": bytes(v).hex()}
    return v


def start(args, session=None):
    host = Host(args.tmpdir, session=session or args.session, version=args.version,
                install_model=args.scenario == "model")
    for k, v in SCENARIOS[args.scenario].items():
        setattr(host.handshake, k, v)
    return host.start()


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def info(host):
    return {"port": host.port, "instance": str(host.instance_path), "session": host.session}


def demo(model, c):
    from khost.model_demo import build_demo
    d = build_demo(model, name=c.get("name", "Demo"))
    elements = {k: v for k, v in d.elements.__dict__.items() if isinstance(v, str)}
    return {"project": d.project, "path": d.path, "sheets": d.sheets, "boards": d.boards, "parts": d.parts,
            "nets": d.nets, "symbols": d.symbols, "elements": elements}


def call(model, c):
    from khost import RpcError
    try:
        return {"result": to_json(model.call(c["method"], c.get("params")))}
    except RpcError as e:
        return {"error": {"code": e.code, "message": e.message}}


def set_attr(model, c):
    if c["attr"] not in ("current_project", "current_editor"):
        return {"error": "not settable: " + c["attr"]}
    setattr(model, c["attr"], c["value"])
    return {"ok": True}


MODEL_COMMANDS = {"demo": demo, "call": call, "set": set_attr}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tmpdir", required=True)
    ap.add_argument("--session", default=None)
    ap.add_argument("--version", default="9.8.7")
    ap.add_argument("--scenario", default="plain", choices=sorted(SCENARIOS))
    args = ap.parse_args()

    host = start(args)
    say(info(host))
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            c = json.loads(line)
            cmd = c.pop("cmd")
            if cmd == "handshake":
                for k, v in c["set"].items():
                    setattr(host.handshake, k, tuple(v) if isinstance(v, list) else v)
                say({"ok": True})
            elif cmd == "script":
                host.script(c.pop("method"), **c)
                say({"ok": True})
            elif cmd == "echo":
                extra = c.get("result", {})
                host.method(c["method"])(lambda call, params, extra=extra: dict({"params": params}, **extra))
                say({"ok": True})
            elif cmd == "clear":
                host.clear_scripts()
                host.reset_handshake()
                say({"ok": True})
            elif cmd == "log":
                with host._lock:
                    entries = list(host.log)
                say({"log": [to_json(e.msg) for e in entries if e.msg is not None]})
            elif cmd == "auth":
                a = host.last_auth or {}
                say({"proof_ok": a.get("proof_ok"), "signature_ok": a.get("signature_ok"),
                     "params": to_json(a.get("params"))})
            elif cmd == "drop":
                host.drop_connections()
                say({"ok": True})
            elif cmd == "restart":
                host.stop()
                host = start(args, c.get("session"))
                say(info(host))
            elif cmd in MODEL_COMMANDS and host.model is not None:
                with host.model.lock:
                    say(MODEL_COMMANDS[cmd](host.model, c))
            else:
                say({"error": "unknown command " + cmd})
    finally:
        host.stop()


if __name__ == "__main__":
    main()
