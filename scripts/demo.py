"""A short MCP session through kestrune-mcp, as an agent would start one.

Uses the running Kestrune application when one has published itself in the
temporary folder; otherwise it starts the simulated application (tests/host)
with a demo project open.
"""
import fcntl
import json
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from mcp_client import Mcp, text_of  # noqa: E402


def live_instance(tmpdir):
    folder = Path(tmpdir) / "Kestrune" / "instances"
    for lock in folder.glob("*.json.lock") if folder.is_dir() else []:
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        finally:
            os.close(fd)
    return False


def show(title, value):
    text = value if isinstance(value, str) else json.dumps(value, indent=2)
    lines = text.splitlines()
    if len(lines) > 25:
        lines = lines[:25] + [f"... ({len(lines) - 25} more lines)"]
    print(f"\n== {title}\n" + "\n".join("   " + line for line in lines))


def main():
    binary = sys.argv[1]
    os.environ["KESTRUNE_MCP_BIN"] = os.path.abspath(binary)
    env = dict(os.environ)
    tmpdir = env.get("TMPDIR") or "/tmp"
    host = None
    if live_instance(tmpdir):
        print("A running Kestrune application was found: the demo talks to it.")
    else:
        from khost import Host
        demo_tmp = tempfile.mkdtemp(prefix="kestrune-demo-")
        host = Host(demo_tmp).start()
        try:
            from khost.model_demo import build_demo
            build_demo(host.model)
        except Exception as e:  # the demo project is optional
            print(f"(no demo project: {e})")
        env["TMPDIR"] = demo_tmp
        env.setdefault("KESTRUNE_MCP_CONFIG_DIR", str(Path(demo_tmp) / "config"))
        print(f"No Kestrune application is running: started the simulated one in {demo_tmp}.")

    mcp = Mcp(env=env)
    try:
        info = mcp.initialize()["result"]
        show("initialize", {k: info[k] for k in ("protocolVersion", "serverInfo", "capabilities")})
        tools = mcp.request("tools/list")["result"]["tools"]
        show(f"tools/list: {len(tools)} tools", ", ".join(t["name"] for t in tools) or "(none built yet)")
        index = mcp.request("resources/read", {"uri": "kestrune://help/rpc"})["result"]["contents"][0]["text"]
        show("resources/read kestrune://help/rpc", index)
        names = {t["name"] for t in tools}
        for tool, args in (("status", {}), ("parts_list", {}), ("netlist_get", {})):
            if tool in names:
                show(f"tools/call {tool}", text_of(mcp.call(tool, args)))
    finally:
        mcp.stop()
        print("\n== server's standard error\n" + "".join("   " + line for line in mcp.stderr_lines))
        if host:
            host.stop()


if __name__ == "__main__":
    main()
