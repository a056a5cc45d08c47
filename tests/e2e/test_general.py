"""The general tools as an agent uses them: status, help, reading documents,
undo and redo, showing documents and raw calls."""
import time

from mcp_client import Mcp, err, ok, text_of

from khost import strict_equal
from khost.model_demo import build_demo


def edit(host, fn):
    with host.model.lock:
        return fn(host.model)


def methods(host):
    """The model methods received since the log was cleared, in order."""
    return [e.method for e in host.requests() if e.method not in ("initialize", "authenticate")]


def test_registry_entries(mcp):
    tools = {t["name"]: t for t in mcp.request("tools/list")["result"]["tools"]}
    schema = {name: t["inputSchema"] for name, t in tools.items()}
    assert schema["status"]["properties"] == {} and schema["status"]["required"] == []
    assert schema["help"]["required"] == ["topic"]
    assert schema["get_content"]["required"] == ["what"]
    assert schema["get_content"]["properties"]["types"] == {
        "type": "array", "items": {"type": "string", "description": ""},
        "description": "Only top-level items of these types, e.g. ['pin', 'polygon']"}
    assert schema["undo"]["required"] == [] and sorted(schema["undo"]["properties"]) == [
        "element", "project", "redo", "steps"]
    assert schema["show"]["properties"]["target"]["enum"] == ["schematic", "board", "board_3d"]
    assert schema["rpc_call"]["properties"]["params"] == {"type": "object", "description": "Named parameters"}
    assert schema["rpc_call"]["required"] == ["method"]
    assert tools["edit"]["annotations"]["readOnlyHint"] is False and schema["edit"]["required"] == ["target"]
    edit = schema["edit"]["properties"]
    assert list(edit) == sorted(["target", "project", "sheet", "board", "element", "type", "footprint", "variant",
                                 "device", "add", "update", "remove", "set"])
    assert edit["add"]["type"] == "string" and edit["update"]["type"] == "string"
    assert sorted(edit["set"]) == ["description", "type"] and edit["set"]["type"] == "object"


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
        r = ok(m.call("status"))
        # The connector may already be at work on the new request.
        assert r.pop("connection") in ("disconnected", "connecting")
        assert r == {"error": (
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


# get_content

def lines(mcp, args):
    return text(mcp.call("get_content", args))


def text(result):
    assert result["isError"] is False, text_of(result)
    return text_of(result)


def test_get_content_reads_each_document_with_one_call(mcp, host, demo):
    e = demo.elements
    cases = [
        ({"what": "schematic", "sheet": "power"}, "SchematicEditor/get", {"obj": demo.sheets["Power"]}, "(schematic "),
        ({"what": "board", "sheet": 7}, "BoardEditor/get", {"obj": demo.boards["default"]}, "(board "),
        ({"what": "circuit", "sheet": "x", "board": "y"}, "ProjectEditor/get_circuit", {"obj": demo.project},
         "(circuit\n"),
        ({"what": "project_library_element", "type": "device", "element": e.dev_custom},
         "ProjectEditor/get_library_element", {"obj": demo.project, "type": "device", "uuid": e.dev_custom},
         "(device " + e.dev_custom),
    ]
    for args, method, params, start in cases:
        host.clear_log()
        out = lines(mcp, args)
        assert out.startswith(start), args
        assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get", method], args
        assert host.params(method) == params

    # The editor is opened from the workspace and stays open.
    host.clear_log()
    out = lines(mcp, {"what": "library_element", "element": "Resistor", "type": "symbol"})
    assert out.startswith("(kestrune_symbol " + e.sym_resistor)
    assert methods(host) == ["LibraryElementEditor/list", "WorkspaceDb/query_sql", "LibraryElementEditor/open",
                             "LibraryElementEditor/get"]
    assert [x["content"][1] for x in host.model.editors.values()] == [e.sym_resistor]
    assert lines(mcp, {"what": "library_element"}) == out

    host.clear_log()
    assert err(mcp.call("get_content", {"what": "project_library_element", "element": e.dev_custom})) == (
        "Missing argument 'type'.")
    assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get"]
    assert err(mcp.call("get_content", {"what": "project_library_element", "type": "device"})) == (
        "Missing argument 'element'.")
    host.clear_log()
    assert err(mcp.call("get_content", {"what": "Schematic"})) == "Invalid 'what'."
    assert err(mcp.call("get_content", {"what": 1})) == "Argument 'what' must be a string."
    assert methods(host) == []


def test_get_content_filters(mcp, host, demo):
    main = edit(host, lambda m: m.call("SchematicEditor/get", {"obj": demo.sheets["Main"]})["content"])
    sheet_uuid = main[1]
    segs = [x for x in main if isinstance(x, list) and x[0] == "netsegment"]
    label = next(x for s in segs for x in s if isinstance(x, list) and x[0] == "label")
    line = next(x for x in segs[0] if isinstance(x, list) and x[0] == "line")

    out = lines(mcp, {"what": "schematic", "types": ["netsegment", 3, None]})
    assert out.count("(netsegment ") == len(segs) and "\n(symbol " not in out
    assert not out.startswith("(schematic")
    # Found at any depth, in the order asked, twice when asked twice; types then do not count.
    out = lines(mcp, {"what": "schematic", "uuids": [label[1], line[1], label[1]], "types": ["symbol"]})
    label_text = f"(label {label[1]} (position 20.32 40.64) (rotation 0.0) (mirror false))"
    assert out.startswith(f"{label_text}\n(line {line[1]}\n (width 0.158)\n") and out.endswith(")\n" + label_text)
    assert err(mcp.call("get_content", {"what": "schematic", "uuids": [sheet_uuid]})) == (
        f"No item with UUID {sheet_uuid} found.")
    assert lines(mcp, {"what": "schematic", "types": ["via"]}) == (
        "No items of the requested types exist. Item types present: name, netsegment, symbol.")
    # Checked only once the document was read.
    host.clear_log()
    assert err(mcp.call("get_content", {"what": "schematic", "types": "netsegment"})) == (
        "Argument 'types' must be an array.")
    assert methods(host)[-1] == "SchematicEditor/get"
    assert err(mcp.call("get_content", {"what": "schematic", "uuids": {"a": 1}})) == (
        "Argument 'uuids' must be an array.")


def test_get_content_length_limit(mcp, host, demo):
    edit(host, lambda m: m.call("SchematicEditor/create", {"obj": demo.project, "name": "Ωmega"}))
    full = lines(mcp, {"what": "schematic", "sheet": "Ωmega"})
    data = full.encode()
    at = data.index("Ω".encode())
    note = "\n... [truncated at {} characters; use 'types' or 'uuids' to get specific items]"
    cases = [
        (len(data), full),
        (len(data) - 1, data[:-1].decode() + note.format(len(data) - 1)),
        (at + 1, data[:at].decode() + note.format(at + 1)),  # inside the two bytes of the omega
        (at, data[:at].decode() + note.format(at)),
        (0, note.format(0)),
        (12.5, full), (-5, full), ("3", full), (None, full),
    ]
    for limit, want in cases:
        assert lines(mcp, {"what": "schematic", "sheet": "Ωmega", "max_chars": limit}) == want, limit


# undo

def add_nets(host, project, names):
    def go(m):
        for n in names:
            m.call("Net/add", {"obj": project, "name": n})
    edit(host, go)


def stack_calls(host):
    return [x for x in methods(host) if x.startswith("UndoStack/")]


def test_undo_steps_values(mcp, host, demo):
    add_nets(host, demo.project, ["N%03d" % i for i in range(120)])
    cases = [(None, 1), (0, 1), (1, 1), (3, 3), (-3, 1), (2.5, 1), (1e2, 1), ("2", 1), (True, 1), (250, 100)]
    for steps, want in cases:
        host.clear_log()
        args = {} if steps is None else {"steps": steps}
        r = ok(mcp.call("undo", args))
        assert r["undone"] == ["Add net"] * want and r["next_undo"] == "Add net" and r["next_redo"] == "Add net"
        # Read before every step and once at the end.
        assert stack_calls(host) == ["UndoStack/get", "UndoStack/undo"] * want + ["UndoStack/get"], steps


def test_undo_and_redo(mcp, host, demo):
    assert err(mcp.call("undo")) == "Nothing to undo."
    assert err(mcp.call("undo", {"redo": True})) == "Nothing to redo."
    host.clear_log()
    add_nets(host, demo.project, ["A"])
    edit(host, lambda m: m.call("ProjectEditor/set", {"obj": demo.project, "author": "me"}))
    # A shorter stack than asked for: both steps, then one more read finds the end.
    r = ok(mcp.call("undo", {"steps": 5}))
    assert r == {"undone": ["Modify project settings", "Add net"], "next_undo": None,
                 "next_redo": "Add net"}
    assert stack_calls(host) == ["UndoStack/get", "UndoStack/undo"] * 2 + ["UndoStack/get"] * 2
    assert ok(mcp.call("undo", {"redo": True, "project": "Demo"})) == {
        "redone": ["Add net"], "next_undo": "Add net", "next_redo": "Modify project settings"}
    assert ok(mcp.call("undo", {"redo": True, "steps": 3})) == {
        "redone": ["Modify project settings"], "next_undo": "Modify project settings", "next_redo": None}
    assert host.model.projects[demo.project].state["author"] == "me"

    # A wrong redo is refused before the stack is touched.
    host.clear_log()
    assert err(mcp.call("undo", {"redo": "yes"})) == "Argument 'redo' must be a boolean."
    assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get"]

    # A failing step ends the call with its message; the steps before stay undone.
    host.script("UndoStack/undo", fail_nth=2, message="Busy")
    assert err(mcp.call("undo", {"steps": 2})) == "Kestrune error in UndoStack.undo: Busy"
    host.clear_scripts()
    assert ok(mcp.call("status"))["projects"][0]["undo"] == "Add net"


def test_undo_of_a_library_element_editor(mcp, host, demo):
    from khost.model_editors import push_step

    def open_with_steps(m):
        s = m.call("LibraryElementEditor/open", {"type": "symbol", "uuid": m.elements.sym_resistor})
        e = m.editors[s["obj"]]
        original = list(e["content"])
        push_step(e, "Rename", original)
        e["content"] = e["content"] + [["keywords", "changed"]]
        return s["obj"], original
    editor, original = edit(host, open_with_steps)
    add_nets(host, demo.project, ["A"])

    assert ok(mcp.call("undo", {"element": "resistor"})) == {"undone": ["Rename"], "next_undo": None,
                                                              "next_redo": "Rename"}
    assert host.model.editors[editor]["content"] == original
    assert host.params("UndoStack/undo") == {"obj": editor}
    assert err(mcp.call("undo", {"element": "Resistor"})) == "Nothing to undo."
    # element null: the project's stack, which the editor's steps never touched.
    assert ok(mcp.call("undo", {"element": None}))["undone"] == ["Add net"]
    assert err(mcp.call("undo", {"element": "Op Amp"})) == (
        "No library element editor for 'Op Amp' is open. Pass 'type' to open it from the workspace libraries.")
    assert ok(mcp.call("undo", {"element": "Resistor", "redo": True, "project": "nope"}))["redone"] == ["Rename"]


# show

def test_show_documents_and_follow_mode(mcp, host, demo):
    other = edit(host, lambda m: m.call("BoardEditor/create", {"obj": demo.project, "name": "Second"}))["obj"]
    cases = [
        ({"target": "board"}, "BoardEditor/show", {"obj": demo.boards["default"]}),
        ({"target": "board_3d", "board": "second"}, "BoardEditor/show", {"obj": other, "view_3d": True}),
        ({"target": "schematic", "sheet": 1}, "SchematicEditor/show", {"obj": demo.sheets["Power"]}),
    ]
    for args, method, params in cases:
        host.clear_log()
        assert ok(mcp.call("show", args)) == {"shown": args["target"], "follow": True}
        assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get", method]
        assert host.params(method) == params

    host.clear_log()
    assert err(mcp.call("show")) == "Pass 'target' and/or 'follow'."
    assert err(mcp.call("show", {"target": None})) == "Pass 'target' and/or 'follow'."
    assert ok(mcp.call("show", {"follow": None})) == {"shown": None, "follow": True}
    assert methods(host) == []
    # Follow is set first and stays set when the rest fails.
    assert err(mcp.call("show", {"target": "Board", "follow": False})) == "Unknown target 'Board'."
    assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get"]
    assert ok(mcp.call("status"))["follow"] is False
    assert err(mcp.call("show", {"target": 3, "follow": True})) == "Argument 'target' must be a string."
    assert err(mcp.call("show", {"follow": "no"})) == "Argument 'follow' must be a boolean."
    assert ok(mcp.call("show", {"follow": False})) == {"shown": None, "follow": False}
    assert err(mcp.call("show", {"follow": True, "target": "board", "board": "nope"})) == (
        "No board named 'nope' found (available: 'default', 'Second').")
    assert ok(mcp.call("status"))["follow"] is True
    edit(host, lambda m: m.call("ProjectEditor/close", {"obj": demo.project}))
    assert err(mcp.call("show", {"target": "schematic", "follow": False})) == (
        "No project is open. Open one with project_open or create one with project_create.")
    assert ok(mcp.call("status"))["follow"] is False


def test_follow_mode_shows_edited_documents(mcp, host, demo):
    main, power = demo.sheets["Main"], demo.sheets["Power"]

    def edit_sheet(sheet):
        host.clear_log()
        ok(mcp.call("rpc_call", {"method": "SchematicEditor.edit", "params": {"obj": sheet, "add": []}}))
        return methods(host)

    assert ok(mcp.call("show", {"target": "schematic", "sheet": "Main"}))["shown"] == "schematic"
    assert edit_sheet(main) == ["SchematicEditor/edit"]
    assert edit_sheet(power) == ["SchematicEditor/show", "SchematicEditor/edit"]
    assert host.params("SchematicEditor/show") == {"obj": power}
    assert edit_sheet(power) == ["SchematicEditor/edit"]
    # A board shown in 3D counts as shown.
    ok(mcp.call("show", {"target": "board_3d"}))
    host.clear_log()
    ok(mcp.call("rpc_call", {"method": "BoardEditor.edit", "params": {"obj": demo.boards["default"]}}))
    assert methods(host) == ["BoardEditor/edit"]
    # Follow off: nothing is shown, creations included.
    ok(mcp.call("show", {"follow": False}))
    assert edit_sheet(main) == ["SchematicEditor/edit"]
    host.clear_log()
    ok(mcp.call("rpc_call", {"method": "SchematicEditor.create", "params": {"obj": demo.project, "name": "X"}}))
    assert host.params("SchematicEditor/create") == {"name": "X", "obj": demo.project, "show": False}
    assert ok(mcp.call("status"))["follow"] is False


# rpc_call

def test_rpc_call_passes_calls_through(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("rpc_call", {"method": "ProjectEditor.list"}))
    assert r == edit(host, lambda m: m.call("ProjectEditor/list"))
    assert host.params("ProjectEditor/list") == {}
    # Params go out as given; the application judges them.
    for params in (None, [1, 2]):
        host.clear_log()
        assert err(mcp.call("rpc_call", {"method": "ProjectEditor/list", "params": params})).startswith(
            "Kestrune error in ProjectEditor.list: Invalid request: params must be a map")
        assert host.params("ProjectEditor/list") == params
    hinted = err(mcp.call("rpc_call", {"method": "Foo.bar.baz"}))
    assert hinted.startswith("Kestrune error in Foo.bar.baz: Method not found")
    assert host.requests()[-1].method == "Foo/bar/baz"
    host.script("Thing/get", result={"data": b"\x00\x01\x02", "n": 1.5, "list": [None, True]})
    assert ok(mcp.call("rpc_call", {"method": "Thing.get", "params": {"obj": 1}})) == {
        "data": "<3 bytes of binary data>", "n": 1.5, "list": [None, True]}
    # Follow mode: a new board is shown.
    r = ok(mcp.call("rpc_call", {"method": "BoardEditor.create", "params": {"obj": demo.project, "name": "B"}}))
    assert host.params("BoardEditor/create") == {"name": "B", "obj": demo.project, "show": True}
    assert edit(host, lambda m: m.projects[demo.project].current_board) == r["obj"]
    assert err(mcp.call("rpc_call", {"method": 5})) == "Argument 'method' must be a string."
    assert err(mcp.call("rpc_call", {"params": {}})) == "Missing required argument 'method'."


def test_rpc_call_sends_each_number_with_its_kind(mcp, host, demo):
    # A float that holds a whole number stays a float on the wire, and -0.0 keeps its sign.
    host.script("Thing/get", result={})
    sent = {"a": 1.0, "b": -0.0, "h": [2.0, 0.0], "i": 1, "n": -4, "u": 18446744073709551615}
    ok(mcp.call("rpc_call", {"method": "Thing.get", "params": sent}))
    assert strict_equal(host.params("Thing/get"), sent)
    assert not strict_equal(host.params("Thing/get"), dict(sent, b=0.0))
