"""render through the server with large images, beside a naive baseline.

Usage: /usr/bin/python3 bench/render.py [path/to/kestrune-mcp] [runs]

The simulated application answers GraphicsExport/run with one incompressible
file of about 1, 4 and 7 MB. Per size, a fresh server is started as an MCP
client starts it; after one small render (connection up, buffers warm) its
VmHWM is read, then `runs` renders of the large file are timed from writing
the tools/call line to reading the whole answer line, and VmHWM is read again.
The baseline fetches the same bytes over the same RPC link with the simulated
application's small client, Base64-encodes them and writes them as one JSON
line to a pipe. An 8 MB file must be refused at once.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))

from khost import Host  # noqa: E402
from khost.client import connect  # noqa: E402
from khost.model_demo import build_demo  # noqa: E402
from khost.model_general import state  # noqa: E402

SIZES = [1_000_000, 4_000_000, 7_000_000]


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


class Server:
    def __init__(self, binary, env):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env)
        self.ids = 0
        self.call("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "0"}})

    def call(self, method, params):
        self.ids += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.ids, "method": method, "params": params}).encode() + b"\n"
        t0 = time.perf_counter()
        self.p.stdin.write(line)
        self.p.stdin.flush()
        answer = self.p.stdout.readline()
        return time.perf_counter() - t0, answer

    def render(self):
        return self.call("tools/call", {"name": "render", "arguments": {"target": "board"}})

    def stop(self):
        self.p.stdin.close()
        self.p.wait()


def baseline(host, data_len):
    """Fetch, Base64, one JSON line to a pipe: the least any server must do."""
    rd, wr = os.pipe()
    drain = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(rd, 1 << 20), b"")])
    drain.start()
    c = connect(host)
    board = next(iter(host.model.projects.values())).state["boards"][0]["obj"]
    params = {"obj": board, "format": "png", "dpi": 300, "max_size": 1500, "background": "#000000", "flip": False,
              "realistic": False}
    t0 = time.perf_counter()
    status, result = c.request("GraphicsExport/run", params)
    data = result["files"][0]
    line = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"content": [
        {"type": "image", "mimeType": "image/png", "data": base64.b64encode(data).decode("ascii")}]}}).encode() + b"\n"
    view = memoryview(line)
    while view:
        view = view[os.write(wr, view):]
    elapsed = time.perf_counter() - t0
    os.close(wr)
    drain.join()
    os.close(rd)
    c.close()
    assert status == 0 and len(data) == data_len
    return elapsed


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "kestrune-mcp")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp, KESTRUNE_MCP_CONFIG_DIR=os.path.join(tmp, "config"))
        env.pop("KESTRUNE_INSTANCE", None)
        host = Host(tmp).start()
        try:
            with host.model.lock:
                build_demo(host.model)
            g = state(host.model)
            g.regions = []
            print(f"{'size':>10} {'render ms':>10} {'baseline ms':>12} {'ratio':>6} {'extra peak MB':>14} "
                  f"{'x size':>7}")
            for size in SIZES:
                data = os.urandom(size)
                server = Server(binary, env)
                g.files = [b"\x89PNG small"]
                server.render()
                before = hwm_kib(server.p.pid)
                g.files = [data]
                times = []
                for _ in range(runs):
                    elapsed, answer = server.render()
                    assert b'"isError":false' in answer and len(answer) > size, answer[:200]
                    times.append(elapsed)
                extra = (hwm_kib(server.p.pid) - before) * 1024
                server.stop()
                base = [baseline(host, size) for _ in range(runs)]
                t, b = statistics.median(times), statistics.median(base)
                print(f"{size:>10} {t * 1000:>10.1f} {b * 1000:>12.1f} {t / b:>6.2f} {extra / 1e6:>14.1f} "
                      f"{extra / size:>7.2f}")
            server = Server(binary, env)
            g.files = [os.urandom(8_000_000)]
            elapsed, answer = server.render()
            server.stop()
            assert b"too large to return" in answer
            print(f"8 MB refused in {elapsed * 1000:.1f} ms")
        finally:
            host.stop()


if __name__ == "__main__":
    main()
