"""The official MCP TypeScript SDK client talks to the server."""
import json
import shutil
import subprocess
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
