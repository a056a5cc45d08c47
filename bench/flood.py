"""An application that floods requests without reading: the time until its connection is dropped.

Usage: /usr/bin/python3 bench/flood.py BEFORE_BINARY NEW_BINARY [runs] [requests]
For each binary, `runs` times (3 by default): starts the simulated application and
the server, calls project_open, and when the application receives the open request
it stops reading and sends up to `requests` requests of its own (2,000,000 by
default). Times the first flooding request to the server's answer that the
connection was lost, and reads the server's peak resident memory from /proc.
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from khost import Host  # noqa: E402
import mcp_client  # noqa: E402

LOST = "Connection lost: Kestrune sends requests but does not read the answers"


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def one(binary, requests):
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {name: os.path.join(tmp, name) for name in ("tmp", "home", "config")}
        for d in dirs.values():
            os.mkdir(d)
        env = dict(os.environ, TMPDIR=dirs["tmp"], HOME=dirs["home"], KESTRUNE_MCP_CONFIG_DIR=dirs["config"])
        env.pop("KESTRUNE_INSTANCE", None)
        host = Host(dirs["tmp"]).start()
        started = []

        @host.method("ProjectEditor/open")
        def _open(call, params):
            started.append(time.perf_counter())
            host.flood(call.conn, count=requests)
            call.silent = True

        os.environ["KESTRUNE_MCP_BIN"] = binary
        m = mcp_client.Mcp(env=env)
        try:
            m.initialize()
            r = m.call("project_open", {"path": "x.krp"}, timeout=600)
            elapsed = time.perf_counter() - started[0]
            text = r["content"][-1]["text"]
            if not text.startswith(LOST):
                raise SystemExit(f"{binary}: unexpected answer {text!r}")
            return elapsed, peak_mib(m.proc.pid)
        finally:
            m.stop()
            host.stop()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binaries = sys.argv[1:3]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    requests = int(sys.argv[4]) if len(sys.argv) > 4 else 2_000_000
    print(f"flood of up to {requests} requests, {runs} runs each")
    for label, binary in zip(("before", "new"), binaries):
        results = [one(binary, requests) for _ in range(runs)]
        times = [r[0] for r in results]
        print(f"{label:6} {binary}: to lost connection median {statistics.median(times):.3f} s "
              f"(min {min(times):.3f}, max {max(times):.3f}); peak memory {max(r[1] for r in results):.1f} MB")


if __name__ == "__main__":
    main()
