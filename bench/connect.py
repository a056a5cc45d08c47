"""schematic_connect on large sheets: the server's CPU time, two binaries side by side.

Usage: /usr/bin/python3 bench/connect.py BEFORE AFTER [sizes...]

Per size (200, 500, 1,000 and 2,000 parts by default) the simulated
application gets a fresh project of one sheet: resistors in rows, each wired to
its neighbours (a third of the nets named by hand and labelled) except at the
50 places where one schematic_connect call then connects two neighbouring
pins: wires, every fifth with a net name
(so its label decision reads the whole project), every seventh as a label
connection of two pins instead. Each binary is started fresh for each size; its
CPU time (utime + stime of /proc/PID/stat) is read before and after the call.
The requests the application received and the answer must be the same for
both binaries once the UUIDs are replaced by their order of appearance.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))

from khost import Host  # noqa: E402

SIZES = [200, 500, 1000, 2000]
CONNECTIONS = 50
PER_ROW = 40
TICK = os.sysconf("SC_CLK_TCK")
UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")


def build(m, parts):
    """The project of `parts` resistors; returns the connections to make."""
    p = m.new_project("Big", "Big/Big.krp")
    sheet = m.add_sheet(p, "Main")
    e = m.elements
    # Pin 2 of part i and pin 1 of part i + 1 form pair i. The pairs that the
    # call connects are free; every other pair is wired on its own net.
    todo = list(range(2, parts - 1, 4))[:: max(1, (parts - 1) // 4 // CONNECTIONS)][:CONNECTIONS]
    free = set(todo)
    nets = {i: m.add_net(p, f"N{i}" if i % 3 == 0 else None)[1] for i in range(parts - 1) if i not in free}

    def at(i):
        return 20.32 + (i % PER_ROW) * 15.24, 20.32 + (i // PER_ROW) * 12.7

    syms = []
    for i in range(parts):
        wired = {}
        if i in nets:
            wired["2"] = nets[i]
        if i - 1 in nets:
            wired["1"] = nets[i - 1]
        comp = m.add_part(p, f"R{i + 1}", e.cmp_resistor, value="1k", nets=wired)
        syms.append(m.place_symbol(p, sheet, comp, "", *at(i)))
    for i, net in nets.items():
        label = (at(i)[0] + 7.62, at(i)[1]) if i % 3 == 0 else None
        m.connect_on_sheet(p, sheet, net, [(syms[i], "2"), (syms[i + 1], "1")], label=label)
    m.save_state(p)
    conns = []
    for n, i in enumerate(todo):
        c = {"pins": [f"R{i + 1}.2", f"R{i + 2}.1"], "style": "wire"}
        if n % 5 == 0:
            c["net"] = f"W{n}"
        if n % 7 == 3:
            c = {"pins": [f"R{i + 1}.2", f"R{i + 2}.1"], "net": f"L{n}"}
        conns.append(c)
    return conns


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def normalized(text, seen):
    def sub(match):
        return "U%d" % seen.setdefault(match.group(0).lower(), len(seen))
    return UUID.sub(sub, text)


def run(binary, parts, tmp):
    """One fresh application and server; (CPU seconds, normalized requests and answer)."""
    host = Host(tmp).start()
    env = dict(os.environ, TMPDIR=tmp, HOME=tmp, KESTRUNE_MCP_CONFIG_DIR=os.path.join(tmp, "config"))
    env.pop("KESTRUNE_INSTANCE", None)
    try:
        with host.model.lock:
            conns = build(host.model, parts)
        server = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)

        def call(i, method, params):
            line = {"jsonrpc": "2.0", "id": i, "method": method, "params": params}
            server.stdin.write(json.dumps(line).encode() + b"\n")
            server.stdin.flush()
            return json.loads(server.stdout.readline())

        call(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "0"}})
        # Connected and warm before the measured call.
        call(2, "tools/call", {"name": "status", "arguments": {}})
        host.clear_log()
        t0 = cpu_seconds(server.pid)
        answer = call(3, "tools/call", {"name": "schematic_connect", "arguments": {"connections": conns}})
        cpu = cpu_seconds(server.pid) - t0
        server.stdin.close()
        server.wait()
        result = answer["result"]
        assert result["isError"] is False, result["content"][0]["text"][:300]
        seen = {}
        requests = [normalized(f"{e.method} {e.params!r}", seen) for e in host.requests()]
        return cpu, requests, normalized(result["content"][0]["text"], seen)
    finally:
        host.stop()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    before, after = sys.argv[1], sys.argv[2]
    sizes = [int(s) for s in sys.argv[3:]] or SIZES
    print(f"{'parts':>6} {'before s':>9} {'after s':>8} {'ratio':>6} {'requests':>9}  same")
    for parts in sizes:
        with tempfile.TemporaryDirectory() as t1, tempfile.TemporaryDirectory() as t2:
            b_cpu, b_req, b_out = run(before, parts, t1)
            a_cpu, a_req, a_out = run(after, parts, t2)
        same = b_req == a_req and b_out == a_out
        print(f"{parts:>6} {b_cpu:>9.2f} {a_cpu:>8.2f} {b_cpu / max(a_cpu, 0.01):>6.1f} {len(a_req):>9}  "
              f"{'yes' if same else 'NO'}")
        if not same:
            for i, (x, y) in enumerate(zip(b_req, a_req)):
                if x != y:
                    print(f"  first different request #{i}:\n  before {x[:300]}\n  after  {y[:300]}")
                    break
            else:
                print(f"  requests: {len(b_req)} before, {len(a_req)} after; answers same: {b_out == a_out}")
            sys.exit(1)


if __name__ == "__main__":
    main()
