"""run_checks as an agent uses it: which document is checked with what, and
the compact form of the application's messages."""
from khost.model_general import state
from khost.model_sexpr import child, children
from mcp_client import err, ok

NM = 1000000


def checks(host):
    return [e.params for e in host.requests("RuleCheck/run")]


SPARE = ("Net 'SPARE' has a manual name but no net label or supply symbol, so the name is not visible: add a label "
         "(schematic_connect style 'label' at one pin) or give it an automatic name (net_rename with new_name '').")
VCC_LABEL = ("Sheet 'Main': Net label 'VCC' at [20.32, 40.64]: supply nets use supply symbols only (schematic_connect "
             "style 'supply'), remove the label.")


def test_messages_in_short(mcp, host, demo):
    state(host.model).messages[demo.project] = [
        {"severity": "warning", "message": "Approved 1", "approved": True},
        {"severity": "error", "message": "Net N1 unconnected", "approved": False, "description": "Long text",
         "locations": [[[1 * NM, 2 * NM], [3 * NM, 2 * NM]], "not a location", [[2 * NM, 2.5 * NM]]]},
        {"severity": "warning", "message": "Approved 2", "approved": True, "locations": [[[0, 0]]]},
        {"message": {"text": "odd"}, "approved": "true", "description": None, "locations": [[[1234, -1]]]},
        {"severity": "hint", "locations": [[[-1000, -1000], [1000, -3000], "x"]]},
    ]
    host.clear_log()
    r = ok(mcp.call("run_checks", {"check": "erc", "quick": True, "board": 9}))
    assert checks(host) == [{"obj": demo.project}]
    # The demo labels its supply net VCC on sheet Main, and its net SPARE has a name nothing shows.
    assert r.pop("guideline_warnings") == [VCC_LABEL, SPARE]
    assert r == {
        "approved_hidden": 2,
        "counts": {"error": 1, "?": 1, "hint": 1},
        "messages": [
            {"severity": "error", "message": "Net N1 unconnected",
             "location": {"center": [2.0, 2.25], "size": [2.0, 0.5]}},
            {"severity": "?", "message": {"text": "odd"}, "location": {"center": [0.001, 0.0], "size": [0.0, 0.0]}},
            # [1000, -3000] nm and [-1000, -1000]; "x" is the point [0, 0].
            {"severity": "hint", "message": None, "location": {"center": [0.0, -0.002], "size": [0.002, 0.003]}},
        ]}

    r = ok(mcp.call("run_checks", {"check": "erc", "include_approved": True, "details": True}))
    assert r["approved_hidden"] == 0 and r["counts"] == {"warning": 2, "error": 1, "?": 1, "hint": 1}
    assert [(m["message"], m.get("approved"), m.get("description")) for m in r["messages"]] == [
        ("Approved 1", True, None), ("Net N1 unconnected", None, "Long text"), ("Approved 2", True, None),
        ({"text": "odd"}, None, None), (None, None, None)]
    assert "location" not in r["messages"][0]
    assert "description" not in r["messages"][3]

    state(host.model).messages[demo.project] = []
    assert ok(mcp.call("run_checks", {"check": "erc"})) == {"approved_hidden": 0, "counts": {}, "messages": [],
                                                            "guideline_warnings": [VCC_LABEL, SPARE]}


def test_each_check_and_its_document(mcp, host, demo):
    board = demo.boards["default"]
    state(host.model).messages[board] = [{"severity": "error", "message": "Clearance"}]
    host.clear_log()
    assert ok(mcp.call("run_checks", {"check": "drc", "quick": True}))["counts"] == {"error": 1}
    assert ok(mcp.call("run_checks", {"check": "drc", "quick": False, "board": "DEFAULT"}))["counts"] == {"error": 1}
    assert checks(host) == [{"obj": board, "quick": True}, {"obj": board}]

    # A wrong 'quick' stops before the check, a wrong 'details' after it.
    host.clear_log()
    assert err(mcp.call("run_checks", {"check": "drc", "quick": "yes"})) == "Argument 'quick' must be a boolean."
    assert checks(host) == []
    assert err(mcp.call("run_checks", {"check": "drc", "details": "yes"})) == "Argument 'details' must be a boolean."
    assert err(mcp.call("run_checks", {"check": "erc", "include_approved": 1})) == (
        "Argument 'include_approved' must be a boolean.")
    assert len(checks(host)) == 2

    # Library elements: the editor named, opened when needed; any other check word is taken the same way.
    r = ok(mcp.call("run_checks", {"check": "library", "element": "Body Aligned", "type": "symbol", "quick": "x"}))
    assert r == {"approved_hidden": 0, "counts": {}, "messages": []}
    editor = next(iter(host.model.editors))
    assert checks(host)[-1] == {"obj": editor}
    # Even the names of other documents: "board" checks the editor, not the board.
    for word in ("LIBRARY", "board", "schematic"):
        host.clear_log()
        ok(mcp.call("run_checks", {"check": word}))
        assert checks(host) == [{"obj": editor}], word
    with host.model.lock:
        host.model.call("LibraryElementEditor/close", {"obj": editor})
    for word in ("bogus", "board"):
        assert err(mcp.call("run_checks", {"check": word})) == (
            "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element.")


def test_failures(mcp, host, demo):
    host.script("RuleCheck/run", code=41, message="Invalid object handle")
    assert err(mcp.call("run_checks", {"check": "erc"})).startswith("Kestrune error in RuleCheck.run: Invalid object")
    host.clear_scripts()
    # The project is chosen again for the guideline warnings; when that fails, so does the tool.
    host.script("ProjectEditor/list", fail_nth=2, message="Busy")
    assert err(mcp.call("run_checks", {"check": "erc"})).startswith("Kestrune error in ProjectEditor.list: Busy")
    host.script("ProjectEditor/get", fail_nth=2, message="Busy")
    assert err(mcp.call("run_checks", {"check": "drc"})).startswith("Kestrune error in ProjectEditor.get: Busy")
    assert len(checks(host)) == 3
    host.clear_scripts()
    assert err(mcp.call("run_checks", {"check": "drc", "board": "Nope"})) == (
        "No board named 'Nope' found (available: 'default').")


def test_guideline_warnings(mcp, host, demo):
    e = demo.elements
    r = ok(mcp.call("run_checks", {"check": "library", "element": e.sym_probe_body, "type": "symbol"}))
    assert r["guideline_warnings"] == [
        "Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library conventions), "
        "not at [-5.08, -10.16] with 'left top'."]
    # Elements that follow the conventions, or are no symbols, get none.
    for element, type_ in ((e.sym_aligned_body, "symbol"), (e.cmp_resistor, "component")):
        assert "guideline_warnings" not in ok(mcp.call("run_checks", {"check": "library", "element": element,
                                                                     "type": type_}))
    # A symbol new in its editor is held to the same conventions.
    ok(mcp.call("symbol_create", {"name": "Fresh", "pins": [], "body_from": [-2.54, 2.54], "body_to": [2.54, -2.54],
                                  "keep_open": True}))
    fresh = {"check": "library", "element": "Fresh", "type": "symbol"}
    assert "guideline_warnings" not in ok(mcp.call("run_checks", fresh))
    with host.model.lock:
        content = next(x["content"] for x in host.model.editors.values() if child(x["content"], "name")[1] == "Fresh")
        name_text = next(t for t in children(content, "text") if child(t, "value")[1] == "{{NAME}}")
        name_text[name_text.index(child(name_text, "position"))] = ["position", "0.0", "5.0"]
    assert ok(mcp.call("run_checks", fresh))["guideline_warnings"] == [
        "Text {{NAME}} should be at the body corner [-2.54, 2.54] with align 'left bottom' (library conventions), "
        "not at [0, 5] with 'left bottom'."]
    # A project in order has none; a sheet that cannot be read fails the check.
    with host.model.lock:
        host.model.new_project("Clean", "Clean/Clean.krp")
        host.model.add_sheet(host.model.projects[max(host.model.projects)], "Main")
    assert "guideline_warnings" not in ok(mcp.call("run_checks", {"check": "erc", "project": "Clean"}))
    # The label warnings of a project's only sheet come without the sheet's name (the demo's two sheets
    # name theirs).
    with host.model.lock:
        sheet = host.model.projects[max(host.model.projects)].state["sheets"][0]
        sheet["content"].append(["netsegment", "5e1f0c2a-0000-4000-8000-000000000001", ["net", "none"],
                                 ["label", "5e1f0c2a-0000-4000-8000-000000000002", ["position", "10", "20"],
                                  ["rotation", "90.0"], ["mirror", "false"]]])
    assert ok(mcp.call("run_checks", {"check": "erc", "project": "Clean"}))["guideline_warnings"] == [
        "Net label '' at [10, 20] is vertical: labels should be horizontal (schematic_connect adds a horizontal "
        "wire for them)."]
    host.script("SchematicEditor/get", code=100, message="Busy")
    assert err(mcp.call("run_checks", {"check": "erc"})).startswith("Kestrune error in SchematicEditor.get: Busy")
