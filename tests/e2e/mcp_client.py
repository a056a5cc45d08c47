"""An MCP client as an agent's host program runs one: the server is a child
process spoken to in JSON lines on its standard input and output."""
import itertools
import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def binary():
    return os.environ.get("KESTRUNE_MCP_BIN", str(ROOT / "build" / "kestrune-mcp"))


class Mcp:
    def __init__(self, env=None, args=(), stdout=subprocess.PIPE, preexec_fn=None, read_output=True):
        self.proc = subprocess.Popen([binary(), *args], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.stderr_lines = []
        self._ids = itertools.count(1)
        self._pending = []
        if stdout == subprocess.PIPE and read_output:
            self.start_reading()
        threading.Thread(target=self._read_err, daemon=True).start()

    def start_reading(self):
        """Reads the server's output from now on (a client that is slow to read starts late)."""
        threading.Thread(target=self._read_out, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8"))
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode("utf-8", "replace"))

    # Writing
    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.send_raw(json.dumps(message).encode() + b"\n")

    def notify(self, method, params=None):
        m = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)

    def close_stdin(self):
        self.proc.stdin.close()

    # Reading
    def read_line(self, timeout=10.0):
        """The next raw output line (with its line feed), or None at end of output."""
        return self.lines.get(timeout=timeout)

    def read(self, timeout=10.0):
        line = self.read_line(timeout)
        assert line is not None, "server closed its output"
        return json.loads(line)

    def no_output(self, wait=0.3):
        try:
            line = self.lines.get(timeout=wait)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def response(self, id, timeout=10.0):
        """The answer to request `id`; other messages read meanwhile are kept."""
        for i, m in enumerate(self._pending):
            if "id" in m and m["id"] == id and "method" not in m:
                return self._pending.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            m = self.read(max(0.01, deadline - time.monotonic()))
            if "id" in m and m["id"] == id and "method" not in m:
                return m
            self._pending.append(m)

    def request(self, method, params=None, id=None, timeout=10.0):
        if id is None:
            id = next(self._ids)
        m = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)
        return self.response(id, timeout)

    def initialize(self, version="2025-11-25"):
        r = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                        "clientInfo": {"name": "test", "version": "0"}})
        self.notify("notifications/initialized")
        return r

    def call(self, name, arguments=None, timeout=60.0, **params):
        p = {"name": name, **params}
        if arguments is not None:
            p["arguments"] = arguments
        r = self.request("tools/call", p, timeout=timeout)
        assert "result" in r, r
        return r["result"]

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def text_of(result):
    """The text items of a tool result, joined."""
    return "\n".join(c["text"] for c in result["content"] if c["type"] == "text")


def ok(result):
    """The JSON value of a successful tool result."""
    assert result["isError"] is False, text_of(result)
    return json.loads(text_of(result))


def err(result):
    """The message of a failed tool result."""
    assert result["isError"] is True, text_of(result)
    return text_of(result)
