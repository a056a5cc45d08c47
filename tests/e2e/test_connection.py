"""Start-up against the simulated application: the client key and the connection."""
import os
import stat
import subprocess
import time

from mcp_client import Mcp, binary

CONNECTED = "Connected to Kestrune 1.2.0.\n"


def wait_stderr(mcp, line, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if line in mcp.stderr_lines:
            return True
        time.sleep(0.05)
    return False


def key_file(env_dirs):
    return env_dirs["config"] / "rpc-client-key"


def test_first_start_creates_the_key_and_connects(env_dirs, host):
    env = dict(env_dirs["env"], KESTRUNE_MCP_CONFIG_DIR=str(env_dirs["config"] / "new" / "folder"))
    m = Mcp(env=env)
    try:
        assert wait_stderr(m, CONNECTED), m.stderr_lines
        assert "Kestrune MCP server started (MCP over stdio).\n" in m.stderr_lines
        key = env_dirs["config"] / "new" / "folder" / "rpc-client-key"
        text = key.read_text()
        assert len(text) == 64 and all(c in "0123456789abcdef" for c in text)
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        assert host.last_auth["proof_ok"] and host.last_auth["signature_ok"]
        first_key = host.last_auth["params"]["pubkey"]
    finally:
        m.stop()
    # The next start presents the same public key.
    m = Mcp(env=env)
    try:
        assert wait_stderr(m, CONNECTED)
        assert host.last_auth["params"]["pubkey"] == first_key
    finally:
        m.stop()


def test_key_file_forms(env_dirs, host):
    key = key_file(env_dirs)
    seed = "0123456789ABCDEF" * 4
    key.write_text(" " + seed + "\n")
    key.chmod(0o644)
    m = Mcp(env=env_dirs["env"])
    try:
        assert wait_stderr(m, CONNECTED)
    finally:
        m.stop()
    # A valid key is used as it stands: not rewritten.
    assert key.read_text() == " " + seed + "\n"
    assert stat.S_IMODE(key.stat().st_mode) == 0o644

    for bad in ("", "abc", seed[:63], seed + "0", "g" * 64):
        key.write_text(bad)
        key.chmod(0o644)
        m = Mcp(env=env_dirs["env"])
        try:
            assert wait_stderr(m, CONNECTED)
            assert f"Invalid key file {key}, creating a new one.\n" in m.stderr_lines, bad
        finally:
            m.stop()
        new = key.read_text()
        assert len(new) == 64 and new != bad
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        # Written beside it and renamed into place: nothing else is left in the folder.
        assert sorted(p.name for p in env_dirs["config"].iterdir()) == ["rpc-client-key"]


def test_key_that_cannot_be_stored_ends_the_program(env_dirs, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    cases = [
        (str(blocker / "config"), "ERROR: Failed to create " + str(blocker / "config") + ": "),
    ]
    as_dir = tmp_path / "dir-config"
    (as_dir / "rpc-client-key").mkdir(parents=True)
    cases.append((str(as_dir), "ERROR: Failed to write " + str(as_dir / "rpc-client-key") + ": "))
    for config, start in cases:
        env = dict(env_dirs["env"], KESTRUNE_MCP_CONFIG_DIR=config)
        r = subprocess.run([binary()], input=b"", capture_output=True, env=env, timeout=20)
        assert r.returncode == 1
        assert r.stdout == b""
        err = r.stderr.decode()
        assert err.startswith(start) and err.endswith("\n") and err.count("\n") == 1, err


def test_relative_config_folder_falls_back_to_home(env_dirs, host):
    env = dict(env_dirs["env"], KESTRUNE_MCP_CONFIG_DIR="relative/dir")
    m = Mcp(env=env)
    try:
        assert wait_stderr(m, CONNECTED)
    finally:
        m.stop()
    key = env_dirs["home"] / "Library" / "Preferences" / "Kestrune" / "kestrune-mcp" / "rpc-client-key"
    assert key.is_file()
    assert not os.path.exists("relative")


def test_no_application_is_not_an_error_at_start(env_dirs):
    m = Mcp(env=env_dirs["env"])
    try:
        assert m.initialize()["result"]["serverInfo"]["name"] == "kestrune"
        time.sleep(0.5)
        assert not any("Connected" in line for line in m.stderr_lines)
    finally:
        m.stop()
    assert m.proc.returncode == 0


def test_instance_choice(env_dirs):
    """The newest live instance is chosen, stale ones are ignored, and
    KESTRUNE_INSTANCE picks one by session in any letter case."""
    from khost import Host, publish
    tmp = str(env_dirs["tmpdir"])
    older, newer = Host(tmp, session="older-SESSION").start(), Host(tmp, session="newer-session").start()
    try:
        now = time.time()
        older.set_started(now - 100)
        newer.set_started(now - 50)
        # A stale instance, newest of all, whose lock nobody holds.
        stale = publish(tmp, session="stale", port=newer.port, held=False)
        stale.set_mtime(now)
        for instance, chosen in ((None, newer), ("OLDER-session", older)):
            env = dict(env_dirs["env"])
            if instance:
                env["KESTRUNE_INSTANCE"] = instance
            older.last_auth = newer.last_auth = None
            m = Mcp(env=env)
            try:
                assert wait_stderr(m, CONNECTED)
                assert chosen.last_auth and chosen.last_auth["proof_ok"]
                other = older if chosen is newer else newer
                assert other.last_auth is None
            finally:
                m.stop()
    finally:
        older.stop()
        newer.stop()


NO_INSTANCE = ("Cannot connect to Kestrune (no running Kestrune instance with enabled RPC server found). Ask the "
               "user to start the Kestrune application and to enable the RPC server in its workspace settings "
               "('Enable RPC Server'), then retry.")
LOST = ("Note: The connection to Kestrune was lost in the meantime (the application was closed or the RPC server "
        "was disabled).")
RESTARTED = ("Note: Kestrune was restarted since the last tool call. Projects and editors may have been closed; "
             "re-check with 'status'.")


def test_agent_sees_why_there_is_no_connection(env_dirs):
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        t0 = time.monotonic()
        result = m.call("parts_list")
        assert result["isError"] is True
        assert [c["text"] for c in result["content"]] == [NO_INSTANCE]
        assert time.monotonic() - t0 < 8
    finally:
        m.stop()


def test_lost_connection_and_restart_notes(env_dirs, host, demo):
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        assert m.call("parts_list")["isError"] is False
        # The application drops the connection: the next answer says so first, once.
        host.drop_connections()
        time.sleep(1.0)
        first = m.call("parts_list")
        assert first["isError"] is False
        assert first["content"][0]["text"] == LOST
        assert all(c["text"] != LOST for c in m.call("parts_list")["content"])
        # A new instance of the application (another session) replaces it.
        host.stop()
        from khost import Host
        again = Host(str(env_dirs["tmpdir"])).start()
        try:
            time.sleep(1.0)
            result = m.call("parts_list")
            texts = [c["text"] for c in result["content"]]
            assert texts[0] == RESTARTED
            assert LOST not in texts
        finally:
            again.stop()
    finally:
        m.stop()


CANNOT = ("Cannot connect to Kestrune ({}). Ask the user to start the Kestrune application and to enable the RPC "
          "server in its workspace settings ('Enable RPC Server'), then retry.")


def test_handshake_failures_as_the_agent_sees_them(env_dirs, host):
    cases = [
        ({"wrong_proof": True}, CANNOT.format("Protocol error: the server could not prove its identity")),
        ({"protocol": 2}, CANNOT.format("Protocol error: unsupported protocol version 2")),
        ({"session": host.session.upper()}, CANNOT.format("Protocol error: unexpected session of the server")),
    ]
    for switches, text in cases:
        host.reset_handshake()
        for k, v in switches.items():
            setattr(host.handshake, k, v)
        m = Mcp(env=env_dirs["env"])
        try:
            result = m.call("parts_list")
            assert (result["isError"], result["content"][0]["text"]) == (True, text), switches
        finally:
            m.stop()


def test_denied_by_the_user(env_dirs, host):
    host.handshake.ask_user = "deny"
    m = Mcp(env=env_dirs["env"])
    try:
        assert wait_stderr(m, "Connection denied by Kestrune: The user denied the connection\n")
        # Found denied: at once the long text, and a new request is shown in Kestrune.
        first = m.call("parts_list")
        assert first["content"][0]["text"].startswith(
            "The user denied the connection request in Kestrune. A new connection request is now shown")
        # Denied again while waiting: the short text.
        assert m.call("parts_list")["content"][0]["text"] == "The user denied the connection request in Kestrune."
        host.reset_handshake()
        host.handshake.ask_user = "accept"
        again = m.call("parts_list")
        assert again["content"][0]["text"].startswith("The user denied the connection request in Kestrune. A new")
        assert m.call("parts_list")["content"][0]["text"] == (
            "No project is open. Open one with project_open or create one with project_create.")
    finally:
        m.stop()


def test_a_call_cancelled_while_the_user_is_asked_sends_nothing(env_dirs, host):
    host.handshake.ask_user = "accept"
    host.handshake.ask_delay = 1.5
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        m.send({"jsonrpc": "2.0", "id": "c1", "method": "tools/call",
                "params": {"name": "project_create", "arguments": {"name": "Amp"}}})
        time.sleep(0.3)
        m.notify("notifications/cancelled", {"requestId": "c1"})
        assert wait_stderr(m, CONNECTED)
        # No answer, and the application never heard of the project.
        assert m.no_output(1.0)
        assert not [e for e in host.requests() if e.method == "ProjectEditor/create"]
        # So the retry finds an empty directory.
        r = m.call("project_create", {"name": "Amp"})
        assert r["isError"] is False, r
    finally:
        m.stop()


def test_a_cancelled_call_the_application_never_answers_frees_the_next_one(env_dirs, host, demo):
    host.script("SchematicEditor/create", no_answer=1)
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        m.send({"jsonrpc": "2.0", "id": "hung", "method": "tools/call",
                "params": {"name": "project_set", "arguments": {"add_sheets": ["Hung"]}}})
        assert host.wait_for(lambda: host.requests("SchematicEditor/create"))
        m.notify("notifications/cancelled", {"requestId": "hung"})
        start = time.monotonic()
        # The next modifying call runs once the cancelled one has waited its 10 s for an answer.
        r = m.call("project_set", {"add_sheets": ["Next"]}, timeout=40)
        assert r["isError"] is False, r
        assert 9 < time.monotonic() - start < 20
        assert [e.kind for e in host.log if e.kind == 3] == [3]
        assert m.no_output(0.2)
    finally:
        m.stop()


def test_an_oversized_instance_file_is_passed_over(env_dirs, host):
    from khost import Host
    # Newer than `host`, valid JSON, but padded beyond what an instance file can be.
    big = Host(str(env_dirs["tmpdir"]), instance_size=64 * 1024 + 1).start()
    try:
        big.set_started(time.time() + 100)
        m = Mcp(env=env_dirs["env"])
        try:
            assert wait_stderr(m, CONNECTED)
            assert host.requests("authenticate") and not big.requests()
        finally:
            m.stop()
    finally:
        big.stop()


def test_an_application_that_stops_reading_loses_its_connection_not_the_server(env_dirs, host, demo):
    @host.method("ProjectEditor/open")
    def _open(call, params):
        # Floods the client with requests of its own and reads nothing more.
        host.flood(call.conn)
        call.silent = True

    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        r = m.call("project_open", {"path": "x.krp"}, timeout=60)
        assert r["isError"] is True
        assert r["content"][-1]["text"].startswith(
            "Connection lost: Kestrune sends requests but does not read the answers. Kestrune was probably closed")
        again = m.call("parts_list")
        assert again["isError"] is False, again
    finally:
        m.stop()


def small_quarantine(env_dirs):
    """The environment, with a small allocator quarantine under the address sanitizer, so that memory
    freed by the server shows as freed."""
    return dict(env_dirs["env"], ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")


def peak_mib(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def test_an_answer_that_never_ends_fails_the_call_not_the_connection(env_dirs, host, demo):
    # 400 MiB of partial results, then the final answer: more than one answer may hold.
    host.script("ProjectEditor/open", endless={"result": ["x" * (1 << 20)]}, endless_limit=400 << 20,
                result={"obj": 1})
    m = Mcp(env=small_quarantine(env_dirs))
    try:
        m.initialize()
        assert m.call("parts_list")["isError"] is False
        base = peak_mib(m.proc)
        r = m.call("project_open", {"path": "x.krp"}, timeout=120)
        assert (r["isError"], [c["text"] for c in r["content"]]) == (
            True, ["Kestrune's answer to ProjectEditor.open is too large."])
        # At most the 256 MiB one answer may hold, with the copies of merging.
        assert peak_mib(m.proc) - base < 700
        # The same connection serves the next call: no note of a lost connection.
        again = m.call("parts_list")
        assert again["isError"] is False and len(again["content"]) == 1
        assert len(host.connections) == 1
    finally:
        m.stop()
    assert m.proc.returncode == 0


def test_a_flood_of_progress_keeps_only_the_newest_unread(env_dirs, host, demo):
    # Millions of progress messages while the client does not read the server's output.
    host.script("ProjectEditor/open", endless={"message": "Loading", "progress": 50}, endless_limit=25 << 20,
                result={"obj": 1})
    m = Mcp(env=small_quarantine(env_dirs), read_output=False)
    try:
        m.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "parts_list", "arguments": {}}})
        time.sleep(1.0)
        base = peak_mib(m.proc)
        m.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                "params": {"name": "project_open", "arguments": {"path": "x.krp"}, "_meta": {"progressToken": "p"}}})
        assert host.wait_for(lambda: any(e.method == "ProjectEditor/open" for e in host.requests()))
        time.sleep(5.0)
        m.start_reading()
        r = m.response(2, timeout=120)
        assert r["result"]["isError"] is False, r
        # Each progress message replaced the one before it while nobody read them.
        assert peak_mib(m.proc) - base < 60
    finally:
        m.stop()
