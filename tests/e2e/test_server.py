"""The server as an MCP client sees it: command line, protocol and help resources."""
import os
import resource
import subprocess
import time

import pytest

from mcp_client import Mcp, binary

VERSION = "2.1.2-unstable"


@pytest.fixture
def server(env_dirs):
    s = Mcp(env=env_dirs["env"])
    yield s
    s.stop()


def run(args, env=None, stdin=b""):
    return subprocess.run([binary(), *args], input=stdin, capture_output=True, env=env, timeout=20)


# Command line

def test_version_and_help(env_dirs):
    r = run(["-V"], env_dirs["env"])
    assert (r.returncode, r.stdout, r.stderr) == (0, f"Kestrune MCP Server {VERSION}\n".encode(), b"")
    for args in (["-h"], ["--help"], ["-h", "--bogus"]):
        r = run(args, env_dirs["env"])
        assert r.returncode == 0
        assert r.stdout.startswith(b"Usage: kestrune-mcp [OPTIONS]\n\n")
        assert b"Options:" in r.stdout and b"Environment variables:" in r.stdout
        assert r.stdout.endswith(b"\n") and not r.stdout.endswith(b"\n\n")
    # Nothing was touched: an option ends the program before the key file.
    assert not any(env_dirs["config"].iterdir())


@pytest.mark.parametrize("arg", ["--Help", "-help", "-hV", "", "serve"])
def test_unknown_first_argument(env_dirs, arg):
    r = run([arg, "-V"], env_dirs["env"])
    usage = run(["-h"], env_dirs["env"]).stdout
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == f"ERROR: Unknown argument '{arg}'.\n\n".encode() + usage


@pytest.mark.parametrize("config,home", [(None, None), (None, "relative/home"), ("relative", None), ("", "")])
def test_no_configuration_folder(env_dirs, config, home):
    env = {k: v for k, v in env_dirs["env"].items() if k not in ("HOME", "KESTRUNE_MCP_CONFIG_DIR")}
    if config is not None:
        env["KESTRUNE_MCP_CONFIG_DIR"] = config
    if home is not None:
        env["HOME"] = home
    r = run([], env, stdin=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == b"ERROR: Could not determine the configuration directory, set KESTRUNE_MCP_CONFIG_DIR.\n"


def test_start_line_and_exit_at_end_of_input(env_dirs):
    r = run([], env_dirs["env"])
    assert r.returncode == 0
    assert b"Kestrune MCP server started (MCP over stdio).\n" in r.stderr


# Protocol

@pytest.mark.parametrize("asked,answered", [
    ("2025-11-25", "2025-11-25"), ("2025-06-18", "2025-06-18"), ("2025-03-26", "2025-03-26"),
    ("2024-11-05", "2024-11-05"), ("2099-01-01", "2025-11-25"), (20250618, "2025-11-25"), (None, "2025-11-25")])
def test_initialize(server, asked, answered):
    params = None if asked is None else {"protocolVersion": asked}
    r = server.request("initialize", params, id=1)
    res = r["result"]
    assert res["protocolVersion"] == answered
    assert res["capabilities"] == {"resources": {}, "tools": {}}
    assert res["serverInfo"] == {"name": "kestrune", "title": "Kestrune", "version": VERSION}
    for part in ("Connection:", "Permissions:", "Conventions:", "workflow-project", "`status`", "`rpc_call`"):
        assert part in res["instructions"]


def test_answers_are_compact_lines_with_sorted_keys(server):
    server.send_raw(b'{"method":"ping","jsonrpc":"2.0","id":{"z":1,"a":[1.0,-2,18446744073709551615]}}\n')
    line = server.read_line()
    assert line == '{"id":{"a":[1.0,-2,18446744073709551615],"z":1},"jsonrpc":"2.0","result":{}}\n'


def test_requests_notifications_and_faults(server):
    send = server.send_raw
    send(b"   \n")                                   # blank: nothing
    send(" \u00a0\u3000\n".encode())                 # Unicode blanks: nothing
    send(b'{"jsonrpc":"2.0","method":"ping"}\n')     # notification: nothing
    send(b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n')  # batch: nothing
    send(b'"just a string"\n')
    send(b"{\n")
    assert server.read() == {"error": {"code": -32700, "message": "Parse error"}, "id": None, "jsonrpc": "2.0"}
    send(b'{"jsonrpc":"2.0","id":null,"method":"ping"}\r\n')
    assert server.read() == {"id": None, "jsonrpc": "2.0", "result": {}}
    send(b'{"jsonrpc":"2.0","id":2,"method":7}\n')
    assert server.read()["error"] == {"code": -32601, "message": "Method not found: "}
    send(b'{"jsonrpc":"2.0","id":3,"method":"sampling/createMessage"}\n')
    assert server.read()["error"] == {"code": -32601, "message": "Method not found: sampling/createMessage"}
    send(b'{"jsonrpc":"2.0","id":4,"method":"ping"} x\n')
    assert server.read()["error"]["code"] == -32700
    assert server.no_output()


def test_bad_bytes_and_deep_nesting_do_not_stop_the_server(server):
    server.send_raw(b'{"jsonrpc":"2.0","id":1,"method":"\xff\xfe"}\n')
    assert server.read() == {"error": {"code": -32700, "message": "Parse error"}, "id": None, "jsonrpc": "2.0"}
    server.send_raw(b'{"id":' + b"[" * 100000 + b"]" * 100000 + b',"method":"ping"}\n')
    assert server.read()["error"]["code"] == -32700
    big = "x" * (8 << 20)
    r = server.request("ping", {"padding": big}, id="big")
    assert r["result"] == {}
    assert server.request("ping", id=5)["result"] == {}


# The whole tool list in registration order, with the read-only ones marked.
ALL_TOOLS = [
    ("status", True), ("help", True), ("library_search", True), ("library_get", True),
    ("library_list_remote", True), ("library_install", False), ("library_create", False),
    ("symbol_create", False), ("package_create", False), ("component_create", False), ("device_create", False),
    ("library_element_save", False), ("project_create", False), ("project_open", False), ("project_save", False),
    ("project_close", False), ("project_set", False), ("parts_list", True), ("netlist_get", True),
    ("net_rename", False), ("parts_info", True), ("parts_add", False), ("parts_modify", False),
    ("schematic_connect", False), ("board_setup", False), ("board_place", False), ("board_route", False),
    ("board_unroute", False), ("board_items", True), ("board_status", True), ("board_order", False),
    ("get_content", True), ("edit", False), ("undo", False), ("run_checks", False), ("render", True),
    ("show", False), ("output_jobs_run", False), ("rpc_call", False)]


def test_lists(server):
    tools = server.request("tools/list", {"cursor": "x"})["result"]["tools"]
    listed = [(t["name"], t["annotations"]["readOnlyHint"]) for t in tools]
    # The tools built so far, in the order of the whole list.
    assert listed == [t for t in ALL_TOOLS if t[0] in {name for name, _ in listed}]
    for t in tools:
        assert sorted(t) == ["annotations", "description", "inputSchema", "name"]
        schema = t["inputSchema"]
        assert schema["type"] == "object" and schema["additionalProperties"] is False
        assert t["description"]
    assert server.request("prompts/list")["result"] == {"prompts": []}
    assert server.request("resources/templates/list")["result"] == {"resourceTemplates": []}
    resources = server.request("resources/list")["result"]["resources"]
    assert [r["name"] for r in resources] == ["workflow-project", "strategy", "workflow-library", "sexpr",
                                              "library-conventions", "layers", "conventions", "rpc"]
    for r in resources:
        assert r == {"mimeType": "text/markdown", "name": r["name"], "title": r["title"],
                     "uri": "kestrune://help/" + r["name"]}


def test_read_resources(server):
    uri = "kestrune://help/layers"
    contents = server.request("resources/read", {"uri": uri})["result"]["contents"]
    assert len(contents) == 1 and contents[0]["uri"] == uri and contents[0]["mimeType"] == "text/markdown"
    assert contents[0]["text"].strip()
    index = server.request("resources/read", {"uri": "kestrune://help/rpc"})["result"]["contents"][0]["text"]
    assert "\nWorkspaceDb: wait query_sql get\n" in index
    net = server.request("resources/read", {"uri": "kestrune://help/rpc:Net"})["result"]["contents"][0]["text"]
    assert net.startswith("## Class Net ")
    err = server.request("resources/read", {"uri": "kestrune://help/nope"})["error"]
    assert err["code"] == -32002 and err["message"].startswith("Unknown help topic 'nope'. Topics: workflow-project,")
    err = server.request("resources/read", {"uri": "file:///etc/passwd"})["error"]
    assert err["message"].startswith("Unknown help topic ''.")


def test_unknown_tool(server):
    for params in ({"name": "no_such_tool"}, {"name": 5}, {}):
        r = server.request("tools/call", params)
        name = params.get("name") if isinstance(params.get("name"), str) else ""
        assert r["error"] == {"code": -32602, "message": f"Unknown tool: {name}"}


def test_write_failures_are_reported_and_reading_goes_on(env_dirs):
    r, w = os.pipe()
    os.close(r)
    proc = subprocess.Popen([binary()], stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE,
                            env=env_dirs["env"])
    os.close(w)
    out, err = proc.communicate(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
                                b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n', timeout=20)
    assert proc.returncode == 0
    assert err.decode().count("Failed to write to stdout.\n") == 2


def memory(proc, field):
    """A memory figure of the process from /proc, in MiB."""
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(field)


def test_over_long_lines_are_refused_without_being_held(env_dirs):
    # A small allocator quarantine under the address sanitizer, so that freed memory shows as freed.
    env = dict(env_dirs["env"], ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
    s = Mcp(env=env)
    try:
        assert s.request("ping", id=0)["result"] == {}
        base = memory(s.proc, "VmHWM")
        # 80 MiB in one line, written in pieces as a client would.
        piece = b"[" + b"1," * (512 * 1024)
        for _ in range(80):
            s.send_raw(piece)
        s.send_raw(b"1]\n")
        assert s.read(30) == {"error": {"code": -32700, "message": "Parse error"}, "id": None, "jsonrpc": "2.0"}
        assert s.request("ping", id=1)["result"] == {}
        # Never more than the 64 MiB allowed were held (twice that while the buffer grows), and nothing parsed.
        assert memory(s.proc, "VmHWM") - base < 160

        # 20 MiB of numbers in a line that is read whole; afterwards its buffer is given back.
        s.send_raw(b"[" + b"1," * (10 << 20) + b"1]\n")
        assert s.request("ping", id=2, timeout=60)["result"] == {}
        assert memory(s.proc, "VmRSS") - base < 40
    finally:
        s.stop()
    assert s.proc.returncode == 0


def test_a_tool_call_whose_worker_cannot_start_is_answered(env_dirs):
    def huge_thread_stacks():
        # Every new thread then asks for more memory than there is, and fails to start.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 40, 1 << 40))
    s = Mcp(env=env_dirs["env"], preexec_fn=huge_thread_stacks)
    try:
        s.initialize()
        r = s.call("parts_list")
        assert r == {"content": [{"text": "Too many tool calls are running; retry when some have finished.",
                                  "type": "text"}], "isError": True}
        assert s.request("ping")["result"] == {}
        s.close_stdin()
        assert s.wait() == 0
    finally:
        s.stop()
