"""The official MCP TypeScript SDK client talks to the server."""
import json
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from mcp_client import binary

SDK = Path(__file__).resolve().parent / "sdk"


@pytest.mark.skipif(not (SDK / "node_modules").is_dir() or shutil.which("node") is None,
                    reason="the SDK is installed by the test script (npm ci in tests/e2e/sdk)")
def test_sdk_client_session(env_dirs):
    r = subprocess.run(["node", str(SDK / "sdk_check.mjs"), binary()], capture_output=True, text=True,
                       env=env_dirs["env"], timeout=60)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    assert summary["server"] == {"name": "kestrune", "title": "Kestrune", "version": "2.1.2-unstable"}
    assert summary["instructions"] > 0
    assert [x["uri"] for x in summary["read"]][-1] == "kestrune://help/rpc"
    assert all(x["length"] > 0 for x in summary["read"])
    assert len(summary["read"]) == 8
    assert summary["unknownTool"]["code"] == -32602
    assert "Unknown tool: no_such_tool" in summary["unknownTool"]["message"]


def serve_projects(host, name_length):
    """project_open answers with a project whose name is `name_length` long for 'large.krp'."""
    @host.method("ProjectEditor/open")
    def _open(call, params):
        return {"obj": 1 if params["path"] == "large.krp" else 2}

    @host.method("ProjectEditor/get")
    def _get(call, params):
        name = "x" * name_length if params["obj"] == 1 else "Small"
        return {"name": name, "path": "/p", "version": "1", "sheets": [], "boards": []}


TOO_LARGE = ("The result is too large to return ({} bytes; MCP clients read at most 10 MiB in one message). Ask for "
             "less: a smaller region, a filter, or a lower 'max_chars'.")


@pytest.mark.skipif(not (SDK / "node_modules").is_dir() or shutil.which("node") is None,
                    reason="the SDK is installed by the test script (npm ci in tests/e2e/sdk)")
def test_sdk_client_survives_a_result_too_large_for_it(env_dirs, host):
    serve_projects(host, 10_500_000)
    r = subprocess.run(["node", str(SDK / "sdk_large.mjs"), binary()], capture_output=True, text=True,
                       env=env_dirs["env"], timeout=90)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    assert summary["closedBefore"] is False
    large = summary["large"]
    assert large["isError"] is True, str(large)[:300]
    assert [c["type"] for c in large["content"]] == ["text"]
    size = int(large["content"][0]["text"].split("(")[1].split(" ")[0])
    assert large["content"][0]["text"] == TOO_LARGE.format(size) and size > 10_500_000
    assert summary["next"]["isError"] is False
    assert json.loads(summary["next"]["content"][0]["text"])["name"] == "Small"


def test_a_result_too_large_keeps_the_pending_note_first(env_dirs, host):
    from mcp_client import Mcp
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        # Exactly at the limit the answer goes out whole; one byte more and it is refused.
        serve_projects(host, 0)
        small = m.call("project_open", {"path": "large.krp"})
        limit_name = 10_000_000 - len(json.dumps({"id": 99, "jsonrpc": "2.0", "result": small},
                                                 separators=(",", ":")))
        for extra, whole in ((0, True), (1, False)):
            serve_projects(host, limit_name + extra)
            m.send({"jsonrpc": "2.0", "id": 99, "method": "tools/call",
                    "params": {"name": "project_open", "arguments": {"path": "large.krp"}}})
            line = m.read_line(30)
            assert len(line) - 1 == (10_000_000 if whole else 254)
            assert ('"isError":false' in line[-30:]) is whole, (extra, len(line))

        host.drop_connections()
        time.sleep(1.0)
        r = m.request("tools/call", {"name": "project_open", "arguments": {"path": "large.krp"}}, id=99)["result"]
        assert r["isError"] is True
        assert r["content"][0]["text"].startswith("Note: The connection to Kestrune was lost")
        # The size counts the note item that the line would have carried.
        assert r["content"][1]["text"] == TOO_LARGE.format(
            10_000_001 + len(json.dumps(r["content"][0], separators=(",", ":"))) + 1)
        assert len(r["content"]) == 2
    finally:
        m.stop()
