"""The general tools as an agent uses them: status, help, reading documents,
undo and redo, showing documents and raw calls."""
import time

from mcp_client import Mcp, err, ok, text_of

from khost.model_demo import build_demo


def edit(host, fn):
    with host.model.lock:
        return fn(host.model)


def methods(host):
    """The model methods received since the log was cleared, in order."""
    return [e.method for e in host.requests() if e.method not in ("initialize", "authenticate")]


# status

def test_status_of_projects_and_editors(mcp, host, demo):
    other = edit(host, lambda m: build_demo(m, name="Other"))

    def arrange(m):
        p = m.projects[demo.project]
        p.current_sheet = demo.sheets["Main"]
        # A current board whose summary has no name.
        p.state["boards"][0]["content"] = [x for x in p.state["boards"][0]["content"]
                                           if not (isinstance(x, list) and x[0] == "name")]
        p.current_board = demo.boards["default"]
        m.call("Net/add", {"obj": demo.project, "name": "EXTRA"})
        m.call("Net/add", {"obj": demo.project, "name": "MORE"})
        m.call("UndoStack/undo", {"obj": demo.project})
        m.call("LibraryElementEditor/open", {"type": "symbol", "uuid": m.elements.sym_resistor})
    edit(host, arrange)
    host.script("UndoStack/get", fail_nth=2)
    host.clear_log()
    r = ok(mcp.call("status"))
    assert methods(host) == [
        "ProjectEditor/list", "ProjectEditor/get", "UndoStack/get", "ProjectEditor/get", "UndoStack/get",
        "LibraryElementEditor/list"]
    assert r["connection"] == "connected" and r["kestrune_version"] == "1.2.0" and r["follow"] is True
    assert r["projects"] == [
        {"name": "Demo", "path": demo.path, "version": "v1", "current": False, "unsaved_changes": True,
         "sheets": ["Main (current)", "Power"], "boards": [" (current)"], "undo": "Add net", "redo": "Add net"},
        # Its undo stack could not be read.
        {"name": "Other", "path": other.path, "version": "v1", "current": True, "unsaved_changes": False,
         "sheets": ["Main", "Power"], "boards": ["default"], "undo": None, "redo": None}]
    assert r["library_editors"] == [
        {"type": "symbol", "name": "Resistor", "uuid": host.model.elements.sym_resistor, "library": "Kestrune Base",
         "current": True, "unsaved_changes": False, "never_saved": False, "writable": True}]

    host.clear_scripts()
    for method in ("ProjectEditor/list", "ProjectEditor/get", "LibraryElementEditor/list"):
        host.script(method, code=100, message="Busy")
        assert err(mcp.call("status")) == f"Kestrune error in {method.replace('/', '.')}: Busy", method
        host.clear_scripts()


def test_status_with_nothing_open(mcp, host):
    assert ok(mcp.call("status")) == {"connection": "connected", "follow": True, "kestrune_version": "1.2.0",
                                      "library_editors": [], "projects": []}


def test_status_without_the_application(env_dirs):
    m = Mcp(env=env_dirs["env"])
    try:
        m.initialize()
        start = time.monotonic()
        r = ok(m.call("status"))
        assert time.monotonic() - start < 10
        assert sorted(r) == ["connection", "error"] and r["connection"] == "disconnected"
        assert r["error"].startswith("Cannot connect to Kestrune (")
    finally:
        m.stop()


def test_status_after_a_denial_asks_again(env_dirs, host):
    host.handshake.ask_user = "deny"
    m = Mcp(env=env_dirs["env"])
    try:
        deadline = time.monotonic() + 10
        while "Connection denied by Kestrune: The user denied the connection\n" not in m.stderr_lines:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        m.initialize()
        host.reset_handshake()
        asked = len(host.requests("authenticate"))
        # The denial at once, and the application shows a new connection request.
        assert ok(m.call("status")) == {"connection": "disconnected", "error": (
            "The user denied the connection request in Kestrune. A new connection request is now shown in "
            "Kestrune (in the 'RPC Clients' popup of the status bar). Ask the user to click 'Accept' if they want "
            "you to access Kestrune, then retry.")}
        assert ok(m.call("status"))["connection"] == "connected"
        assert len(host.requests("authenticate")) == asked + 1
    finally:
        m.stop()


# help

def help_text(mcp, topic):
    r = mcp.call("help", {"topic": topic})
    assert r["isError"] is False and len(r["content"]) == 1
    return text_of(r)


def resource(mcp, name):
    return mcp.request("resources/read", {"uri": "kestrune://help/" + name})["result"]["contents"][0]["text"]


def test_help_topics(mcp):
    for name in ("strategy", "workflow-project", "workflow-library", "library-conventions", "sexpr", "layers",
                 "conventions", "rpc"):
        assert help_text(mcp, name) == resource(mcp, name), name
    assert help_text(mcp, "  sexpr\n") == resource(mcp, "sexpr")
    assert help_text(mcp, "rpc:BoardEditor") == resource(mcp, "rpc:BoardEditor")
    assert help_text(mcp, "rpc:types") == resource(mcp, "rpc:types")
    assert err(mcp.call("help", {"topic": "nope"})).startswith("Unknown help topic 'nope'. Topics: ")
    assert err(mcp.call("help", {"topic": "rpc:Nope"})) == "Unknown RPC class 'Nope', see help('rpc')."
    assert err(mcp.call("help", {"topic": 3})) == "Argument 'topic' must be a string."
    assert err(mcp.call("help", {})) == "Missing required argument 'topic'."
