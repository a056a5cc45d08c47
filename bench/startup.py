"""Process start to the initialize answer, and idle resident memory.

Usage: /usr/bin/python3 bench/startup.py [path/to/kestrune-mcp] [runs]
Starts the server `runs` times (20 by default) with a fresh config folder and
no application running, sends initialize at once and times the answer; then
reads VmRSS from /proc once the server is idle.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def one(binary, env):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env)
    p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}\n')
    p.stdin.flush()
    p.stdout.readline()
    elapsed = time.perf_counter() - t0
    time.sleep(0.2)
    with open(f"/proc/{p.pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    p.stdin.close()
    p.wait()
    return elapsed * 1000, rss / 1024


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/kestrune-mcp"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp, KESTRUNE_MCP_CONFIG_DIR=os.path.join(tmp, "config"))
        results = [one(binary, env) for _ in range(runs)]
    times = [r[0] for r in results]
    rss = [r[1] for r in results]
    print(f"runs: {runs}")
    print(f"start to initialize answer: median {statistics.median(times):.2f} ms, "
          f"min {min(times):.2f} ms, max {max(times):.2f} ms")
    print(f"idle resident memory: median {statistics.median(rss):.2f} MB, max {max(rss):.2f} MB")


if __name__ == "__main__":
    main()
