"""board_route at scale through the server, two builds side by side.

Usage: /usr/bin/python3 bench/route.py BEFORE_BINARY AFTER_BINARY [case ...]

Cases (all by default): traces:1000 traces:2000 traces:4000 points:16000
points:32000 points:64000 points:100000.

traces:N routes N traces in one call on the demo board, grown to 400 x 120 mm:
chains of four traces of one net between free points, each piece diagonal so
that it gets a corner, each trace after a chain's first starting on the
junction its predecessor ended on, and every second chain starting on the
last trace of the chain before (of the same net), which cuts that trace. points:N routes one trace through N corner
points: a zigzag at 45 degrees in rows across the board, every tenth piece
steeper so that it gets a corner too.

For each case the board is put back as it was, each binary is started as an
MCP client starts it, connected by a first small call, and then the one
board_route call is timed by the server's own CPU time (user + system, from
/proc/PID/stat). The answers and the requests the application received must be
the same for both builds once each fresh UUID is replaced by the number of its
first appearance.
"""
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))

from khost import Host  # noqa: E402
from khost.model_board import polygon, set_outline  # noqa: E402
from khost.model_demo import build_demo  # noqa: E402

CASES = ["traces:1000", "traces:2000", "traces:4000", "points:16000", "points:32000", "points:64000",
         "points:100000"]
NETS = ["VCC", "GND", "VOUT", "SPARE"]
TICK = os.sysconf("SC_CLK_TCK")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime and stime


def traces_args(n):
    traces = []
    cols = 30
    for k in range(n):
        chain, j = divmod(k, 4)
        x0, y0 = 60 + 11 * (chain % cols), 45 + 1.5 * (chain // cols)
        def at(i):
            return [round(x0 + 2 * i, 3), round(y0 + (0.5 if i % 2 else 0), 3)]
        start = at(j)
        if j == 0 and chain % 2:  # on the straight piece of the last trace of the chain before
            start = [round(x0 - 11 + 6.75, 3), round(y0 + 0.5, 3)]
        traces.append({"from": start, "to": at(j + 1), "layer": "top", "width": 0.2,
                       "net": NETS[chain // 2 % len(NETS)]})
    return {"traces": traces}


def points_args(n):
    per_row, pts = 1400, []
    x = 60.0
    for k in range(n):
        row, i = divmod(k, per_row)
        if i == 0:
            x = 60.0
        else:
            x += 0.3 if i % 10 == 0 else 0.2
        pts.append([round(x, 3), round(45 + 1.0 * row + (0.2 if i % 2 else 0), 3)])
    return {"traces": [{"from": [59.0, 45.0], "to": [59.0, 45.0 + 1.0 * (n // per_row + 1)], "points": pts,
                        "layer": "top", "width": 0.15, "net": "VCC"}]}


def args_of(case):
    kind, n = case.split(":")
    return traces_args(int(n)) if kind == "traces" else points_args(int(n))


def canonical(text):
    seen = {}
    return UUID.sub(lambda m: "#%d" % seen.setdefault(m.group(0), len(seen)), text)


class Server:
    def __init__(self, binary, env):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env)
        self.ids = 0
        self.call("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "0"}})

    def call(self, method, params):
        self.ids += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.ids, "method": method,
                                       "params": params}).encode() + b"\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def tool(self, name, arguments):
        return self.call("tools/call", {"name": name, "arguments": arguments})["result"]

    def stop(self):
        self.p.stdin.close()
        self.p.wait()


def run(binary, env, host, project, pristine, args):
    with host.model.lock:
        project.state["boards"][0]["content"] = copy.deepcopy(pristine)
    server = Server(binary, env)
    server.tool("board_status", {})  # connection up, board read once
    host.clear_log()
    before = cpu_seconds(server.p.pid)
    result = server.tool("board_route", args)
    cpu = cpu_seconds(server.p.pid) - before
    server.stop()
    assert not result["isError"], result["content"][0]["text"][:500]
    seen = [(e.method, e.params) for e in host.requests()]
    return cpu, canonical(json.dumps(result, sort_keys=True) + repr(seen)), result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    before_bin, after_bin = sys.argv[1], sys.argv[2]
    cases = sys.argv[3:] or CASES
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp, KESTRUNE_MCP_CONFIG_DIR=os.path.join(tmp, "config"))
        env.pop("KESTRUNE_INSTANCE", None)
        host = Host(tmp).start()
        try:
            with host.model.lock:
                demo = build_demo(host.model)
                project = host.model.projects[demo.project]
                board = project.state["boards"][0]
                set_outline(board, polygon([(0, 0), (400, 0), (400, 120), (0, 120)]))
                pristine = copy.deepcopy(board["content"])
            print(f"{'case':>14} {'before s':>9} {'after s':>9} {'items':>7}  same")
            for case in cases:
                args = args_of(case)
                t0, a, result = run(before_bin, env, host, project, pristine, args)
                t1, b, _ = run(after_bin, env, host, project, pristine, args)
                items = json.loads(result["content"][0]["text"])["net_traces_added"]
                print(f"{case:>14} {t0:>9.2f} {t1:>9.2f} {items:>7}  {'yes' if a == b else 'NO'}", flush=True)
                if a != b:
                    sys.exit(f"{case}: the two builds answered or asked differently")
        finally:
            host.stop()


if __name__ == "__main__":
    main()
