"""component_create with many gates: the server's CPU time and peak memory.

Usage: /usr/bin/python3 bench/component_create.py BEFORE AFTER [gates ...]

Per gate count (8,000 and 100,000 by default) each binary is started fresh
against the simulated application with the demo library, and asked once to
create a component whose gates all show the two-pin "Resistor" symbol with the
suffixes 0, 1, 2, ... (the 100,000-gate request is about 4.2 MB). After the
answer the server's user+system CPU time is read from /proc/PID/stat and its
peak resident memory from VmHWM in /proc/PID/status. The requests the
application received and the answer are compared between the binaries, with
every UUID replaced by the number of its first appearance (new UUIDs are
random).
"""
import hashlib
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
from khost.model_demo import build_demo  # noqa: E402

UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
TICKS = os.sysconf("SC_CLK_TCK")


def canonical(chunks):
    """A digest of the byte strings with each UUID numbered by first appearance."""
    seen = {}
    digest = hashlib.sha256()
    for chunk in chunks:
        digest.update(UUID.sub(lambda m: b"#%d" % seen.setdefault(m.group(0), len(seen)), chunk))
        digest.update(b"\0")
    return digest.hexdigest()[:16]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime


def hwm_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def run(binary, tmp, gates):
    env = dict(os.environ, TMPDIR=tmp, HOME=tmp, KESTRUNE_MCP_CONFIG_DIR=os.path.join(tmp, "config"))
    env.pop("KESTRUNE_INSTANCE", None)
    host = Host(tmp).start()
    try:
        with host.model.lock:
            build_demo(host.model)
        return measure(binary, env, host, gates)
    finally:
        host.stop()


def measure(binary, env, host, gates):
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)

    def call(i, method, params):
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}).encode() + b"\n")
        p.stdin.flush()
        return p.stdout.readline()

    call(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                           "clientInfo": {"name": "bench", "version": "0"}})
    call(2, "tools/call", {"name": "status", "arguments": {}})  # connected before the clock starts
    host.clear_log()
    args = {"name": f"Bank {gates}", "prefix": "R",
            "gates": [{"symbol": "Resistor", "suffix": str(i)} for i in range(gates)]}
    cpu0 = cpu_seconds(p.pid)
    t0 = time.perf_counter()
    answer = call(3, "tools/call", {"name": "component_create", "arguments": args})
    wall = time.perf_counter() - t0
    cpu = cpu_seconds(p.pid) - cpu0
    hwm = hwm_mb(p.pid)
    p.stdin.close()
    p.wait()
    result = json.loads(answer)["result"]
    text = result["content"][0]["text"]
    sent = [e.raw for e in host.requests()] + [e.raw for e in host.log if e.error]
    return {"cpu": cpu, "wall": wall, "hwm": hwm, "error": result["isError"], "text": text,
            "digest": canonical(sent + [text.encode()]), "request_mb": len(json.dumps(args)) / 1e6,
            "largest_mb": max(len(r) for r in sent) / 1e6}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binaries = {"before": sys.argv[1], "after": sys.argv[2]}
    sizes = [int(a) for a in sys.argv[3:]] or [8_000, 100_000]
    print(f"{'gates':>8} {'request MB':>10} {'largest RPC MB':>14} {'binary':>7} {'CPU s':>7} {'wall s':>7} "
          f"{'peak MB':>8}  answer")
    for gates in sizes:
        digests = set()
        for label, binary in binaries.items():
            with tempfile.TemporaryDirectory() as tmp:
                r = run(binary, tmp, gates)
            digests.add(r["digest"])
            outcome = r["text"][:70] if r["error"] else "ok"
            print(f"{gates:>8} {r['request_mb']:>10.1f} {r['largest_mb']:>14.1f} {label:>7} {r['cpu']:>7.2f} "
                  f"{r['wall']:>7.2f} {r['hwm']:>8.1f}  {outcome}", flush=True)
        print(f"{'':>8} same requests and answers: {'yes' if len(digests) == 1 else 'NO'}", flush=True)

if __name__ == "__main__":
    main()
