"""Creating library elements as an agent does: the target library, the run
from a new editor to the saved element, symbols, and saving open editors."""
import pytest

from khost import model_general
from khost.model_sexpr import children, first_atom, val
from mcp_client import err, ok

AGENT_DESC = "Library elements created by AI agents (Kestrune MCP server)."
BODY = {"body_from": [-5.08, 5.08], "body_to": [5.08, -5.08]}


def requests(host):
    return [e for e in host.requests() if e.method not in ("initialize", "authenticate")]


def methods(host):
    return [e.method for e in requests(host)]


def ws(host):
    return host.model.workspace


def change(host, fn):
    with host.model.lock:
        return fn(host.model)


class Every(dict):
    """Rule check messages for whatever element is checked."""

    def __init__(self, messages):
        super().__init__()
        self.messages = messages

    def get(self, key, default=None):
        return list(self.messages)


def check_messages(host, messages):
    change(host, lambda m: setattr(model_general.state(m), "messages", Every(messages)))


def symbol(name="Sym", pins=None, **more):
    return {"name": name, "pins": [{"name": "A", "position": [-7.62, 0], "rotation": 0}] if pins is None else pins,
            **BODY, **more}


def agent_library(host):
    return change(host, lambda m: m.workspace.library_by_path("local/Agent_Library.klib"))


# ---- the first creation makes the default library ---------------------------

def test_first_symbol_creates_the_agent_library(mcp, host):
    e = host.model.elements
    check_messages(host, [{"severity": "warning", "message": "No categories set.", "approved": False},
                          {"severity": "hint", "message": "Old news", "approved": True}])
    host.clear_log()
    r = ok(mcp.call("symbol_create", symbol("Amp", pins=[
        {"name": "IN", "position": [-7.62, 0], "rotation": 0},
        {"name": "OUT", "position": [7.6, 0], "rotation": 180}])))
    assert methods(host) == [
        "WorkspaceDb/query_sql", "WorkspaceDb/query_sql", "Library/create", "WorkspaceDb/wait",
        "SymbolEditor/create", "SymbolEditor/edit", "RuleCheck/run", "LibraryElementEditor/save",
        "WorkspaceDb/wait", "LibraryElementEditor/close"]
    assert host.params("Library/create") == {"dependencies": [e.base], "description": AGENT_DESC,
                                             "name": "Agent Library"}
    assert host.params("SymbolEditor/create") == {"library": "local/Agent_Library.klib", "name": "Amp"}
    obj = host.params("SymbolEditor/edit")["obj"]
    add = host.params("SymbolEditor/edit")["add"]
    assert [i[0] for i in add] == ["pin", "pin", "polygon", "text", "text"]
    assert len({i[1] for i in add}) == 5  # every item its own UUID
    assert host.params("LibraryElementEditor/close") == {"obj": obj}
    saved = change(host, lambda m: m.workspace.get("symbol", r["uuid"]))
    assert r == {"check": ["warning: No categories set.", r["check"][1]], "editor_open": False, "name": "Amp",
                 "path": saved["path"], "saved": True, "uuid": r["uuid"],
                 "snapped": ["pin OUT: [7.6, 0.0] snapped to the 2.54 mm grid: [7.62, 0.0]"]}
    assert r["check"][1].startswith("hint: set categories")

    host.clear_log()
    r = ok(mcp.call("symbol_create", symbol("Amp 2")))
    assert "Library/create" not in methods(host) and "snapped" not in r
    found = ok(mcp.call("library_search", {"type": "symbol", "query": "amp"}))["results"]
    assert sorted(h["name"] for h in found if h["library"] == "Agent Library") == ["Amp", "Amp 2"]


def test_agent_library_without_base_has_no_dependency(mcp, host):
    change(host, lambda m: m.workspace.remove_library(m.elements.base))
    ok(mcp.call("symbol_create", symbol()))
    assert host.params("Library/create")["dependencies"] == []


@pytest.mark.parametrize("setup, message", [
    (lambda m: [m.call("Library/create", {"name": n, "dependencies": []}) for n in ("Agent Library", "agent library")],
     "Several libraries match 'Agent Library', use the UUID."),
    (lambda m: m.workspace.add_library("Agent Library"),
     "Library 'Agent Library' is not a local library (remote libraries are read-only). Create one with "
     "library_create."),
])
def test_default_library_is_created_only_when_none_exists(mcp, host, setup, message):
    def prepare(m):
        setup(m)
        m.call("WorkspaceDb/wait")
    change(host, prepare)
    host.clear_log()
    assert err(mcp.call("symbol_create", symbol())) == message
    assert methods(host) == ["WorkspaceDb/query_sql"]


def test_default_library_lookup_failure_creates_nothing(mcp, host):
    host.script("WorkspaceDb/query_sql", fail_nth=1, message="database locked")
    assert err(mcp.call("symbol_create", symbol())) == "Kestrune error in WorkspaceDb.query_sql: database locked"
    assert methods(host) == ["WorkspaceDb/query_sql"]


def test_library_argument(mcp, host):
    ok(mcp.call("library_create", {"name": "Mine"}))
    ok(mcp.call("symbol_create", symbol(library="MINE")))
    assert host.params("SymbolEditor/create")["library"] == "local/Mine.klib"
    ok(mcp.call("symbol_create", symbol("Other", library="local/Mine.klib")))
    assert host.params("SymbolEditor/create")["library"] == "local/Mine.klib"
    host.clear_log()
    assert err(mcp.call("symbol_create", symbol(library="Kestrune Base"))) == (
        "Library 'Kestrune Base' is not a local library (remote libraries are read-only). Create one with "
        "library_create.")
    assert err(mcp.call("symbol_create", symbol(library="Nowhere"))) == \
        "No library 'Nowhere' found in the workspace (library_search with type 'library')."
    assert methods(host) == ["WorkspaceDb/query_sql", "WorkspaceDb/query_sql"]


# ---- arguments are checked before anything is sent -----------------------------

@pytest.mark.parametrize("args, message", [
    (symbol(keep_open="yes"), "Argument 'keep_open' must be a boolean."),
    (symbol(description=1), "Argument 'description' must be a string."),
    (symbol(keywords=[]), "Argument 'keywords' must be a string."),
    (symbol(categories="Resistors"), "'categories' must be an array."),
    (symbol(categories=None), "'categories' must be an array."),
    (symbol(library=3), "Argument 'library' must be a string."),
    (symbol(name=3), "Argument 'name' must be a string."),
    (symbol(pins=[{"name": "A", "position": [0, 0]}, {"name": "A", "position": [0, 2.54]}]), "Duplicate pin name 'A'."),
    (symbol(pins=[{"name": "A", "position": [0]}]), "'position' must be a point [x, y] in mm."),
    (symbol(pins=[{"name": "A"}]), "'position' must be a point [x, y] in mm."),
    (symbol(pins=[{"name": "A", "position": [0, 0], "rotation": "90"}]), "Argument 'rotation' must be a number."),
    (symbol(pins=[{"name": "A", "position": [0, 0], "length": True}]), "Argument 'length' must be a number."),
    (symbol(pins=[{"position": [0, 0]}]), "Missing argument 'name'."),
    (symbol(pins=["A"]), "Missing argument 'name'."),
    (symbol(pins={"name": "A"}), "Argument 'pins' must be an array."),
    (symbol(body_from=[1, "2"]), "'body_from' must be a point [x, y] in mm."),
])
def test_symbol_refusals_send_nothing(mcp, host, args, message):
    assert err(mcp.call("symbol_create", args)) == message
    assert requests(host) == []


def test_save_close_argument_is_read_first(mcp, host):
    assert err(mcp.call("library_element_save", {"close": "yes"})) == "Argument 'close' must be a boolean."
    assert requests(host) == []


# ---- the editor after a failure --------------------------------------------

@pytest.mark.parametrize("method", ["SymbolEditor/edit", "RuleCheck/run", "LibraryElementEditor/save"])
def test_failure_before_the_save_closes_the_editor_unsaved(mcp, host, method):
    host.script(method, code=40, message="refused")
    assert err(mcp.call("symbol_create", symbol())).startswith("Kestrune error in %s: refused" % method.replace("/", "."))
    assert methods(host)[-1] == "LibraryElementEditor/close"
    assert host.model.editors == {}
    assert ok(mcp.call("library_search", {"type": "symbol", "query": "Sym"}))["results"] == []


def test_failing_wait_after_the_save_keeps_the_symbol(mcp, host):
    ok(mcp.call("library_create", {"name": "Agent Library"}))
    host.script("WorkspaceDb/wait", fail_nth=1, message="busy")
    assert err(mcp.call("symbol_create", symbol())).startswith("Kestrune error in WorkspaceDb.wait: busy")
    assert methods(host)[-3:] == ["LibraryElementEditor/save", "WorkspaceDb/wait", "LibraryElementEditor/close"]
    change(host, lambda m: m.call("WorkspaceDb/wait"))
    assert ok(mcp.call("library_search", {"type": "symbol", "query": "Sym"}))["results"][0]["name"] == "Sym"


def test_failing_close_changes_nothing_and_keep_open_sends_none(mcp, host):
    host.script("LibraryElementEditor/close", code=100, message="busy")
    r = ok(mcp.call("symbol_create", symbol()))
    assert r["saved"] is True and r["editor_open"] is False
    host.clear_scripts()
    host.clear_log()
    r = ok(mcp.call("symbol_create", symbol("Kept", keep_open=True)))
    assert r["editor_open"] is True and "LibraryElementEditor/close" not in methods(host)


def test_cancelled_creation_closes_its_editor(mcp, host):
    ok(mcp.call("library_create", {"name": "Agent Library"}))
    host.script("SymbolEditor/edit", delay=5)
    mcp.send({"jsonrpc": "2.0", "id": 77, "method": "tools/call",
              "params": {"name": "symbol_create", "arguments": symbol()}})
    assert host.wait_for(lambda: host.requests("SymbolEditor/edit"))
    mcp.notify("notifications/cancelled", {"requestId": 77})
    assert host.wait_for(lambda: host.requests("LibraryElementEditor/close"))
    assert mcp.no_output(0.5)
    assert host.requests("LibraryElementEditor/save") == []


def test_create_reply_without_type_sets_symbol_properties(mcp, host):
    e = host.model.elements
    change(host, lambda m: setattr(__import__("khost.model_workspace", fromlist=["x"]).switches(m),
                                   "create_without_type", True))
    ok(mcp.call("symbol_create", symbol(description="d", keywords="k", categories=["resistors"])))
    assert host.params("SymbolEditor/set") == {"categories": [e.cat_resistors], "description": "d", "keywords": "k",
                                               "obj": host.params("SymbolEditor/edit")["obj"]}


# ---- symbol items -----------------------------------------------------------

def pin_item(host, name):
    for it in host.params("SymbolEditor/edit")["add"]:
        if it[0] == "pin" and val(it, "name") == name:
            return it
    raise AssertionError(name)


@pytest.mark.parametrize("pin, position, rotation, length, name_position, note", [
    ({"position": [0, 2.54]}, ["0.0", "2.54"], "0.0", "2.54", "3.81", None),
    ({"position": [0, 0], "length": 5, "rotation": 45}, ["0.0", "0.0"], "45.0", "5.0", "6.27", None),
    ({"position": [1.27, -1.27], "rotation": None, "length": None}, ["2.54", "-2.54"], "0.0", "2.54", "3.81",
     "pin P: [1.27, -1.27] snapped to the 2.54 mm grid: [2.54, -2.54]"),
    ({"position": [2.5400004, 0]}, ["2.54", "0.0"], "0.0", "2.54", "3.81", None),
])
def test_pin_items(mcp, host, pin, position, rotation, length, name_position, note):
    r = ok(mcp.call("symbol_create", symbol(pins=[{"name": "P", **pin}])))
    item = pin_item(host, "P")
    assert item[2:] == [["name", "P"], ["position", *position], ["rotation", rotation], ["length", length],
                        ["name_position", name_position, "0.0"], ["name_rotation", "0.0"], ["name_height", "2.5"],
                        ["name_align", "left", "center"]]
    assert r.get("snapped") == ([note] if note else None)


def test_body_and_texts_from_either_corner_order(mcp, host):
    pins = [{"name": 'say "hi" \\o/', "position": [0, 0]}, {"name": "vcc", "position": [0, 2.54]},
            {"name": "VCC", "position": [0, 5.08]}]
    ok(mcp.call("symbol_create", {"name": "Box", "pins": pins, "body_from": [5.08, -7.6], "body_to": [-5.08, 7.62]}))
    add = host.params("SymbolEditor/edit")["add"]
    assert pin_item(host, 'say "hi" \\o/')[2] == ["name", 'say "hi" \\o/']
    body = [i for i in add if i[0] == "polygon"][0]
    assert [c[1][1:] for c in children(body, "vertex")] == [
        ["-5.08", "7.62"], ["5.08", "7.62"], ["5.08", "-7.6"], ["-5.08", "-7.6"], ["-5.08", "7.62"]]
    assert val(body, "layer") == "sym_outlines"
    texts = {val(t, "value"): t for t in add if t[0] == "text"}
    assert texts["{{NAME}}"][2:] == [["layer", "sym_names"], ["value", "{{NAME}}"], ["align", "left", "bottom"],
                                     ["height", "2.5"], ["position", "-5.08", "7.62"], ["rotation", "0.0"],
                                     ["lock", "false"]]
    assert val(texts["{{VALUE}}"], "layer") == "sym_values"
    assert children(texts["{{VALUE}}"], "position")[0][1:] == ["-5.08", "-7.6"]
    assert children(texts["{{VALUE}}"], "align")[0][1:] == ["left", "top"]

    ok(mcp.call("symbol_create", {"name": "Empty", "pins": [], **BODY}))
    assert [i[0] for i in host.params("SymbolEditor/edit")["add"]] == ["polygon", "text", "text"]


# ---- library_element_save ---------------------------------------------------

def test_save_open_editor(mcp, host):
    ok(mcp.call("symbol_create", symbol("Kept", keep_open=True)))
    host.clear_log()
    r = ok(mcp.call("library_element_save", {"element": "KEPT", "close": True}))
    assert methods(host) == ["LibraryElementEditor/list", "LibraryElementEditor/save", "WorkspaceDb/wait",
                             "LibraryElementEditor/close"]
    assert r["closed"] is True and r["saved"] is True and r["name"] == "Kept"
    assert sorted(r) == ["closed", "name", "path", "saved", "uuid"]

    ok(mcp.call("symbol_create", symbol("Kept 2", keep_open=True)))
    assert ok(mcp.call("library_element_save"))["closed"] is False
    assert len(host.model.editors) == 1
    host.script("LibraryElementEditor/close", code=100, message="busy")
    assert err(mcp.call("library_element_save", {"close": True})) == \
        "Kestrune error in LibraryElementEditor.close: busy"
    host.clear_scripts()
    change(host, lambda m: m.editors.clear())
    assert err(mcp.call("library_element_save")) == (
        "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element.")


# ---- package_create ---------------------------------------------------------

def strip_uuids(node):
    """Items with every UUID atom replaced by "U"."""
    import re
    if isinstance(node, list):
        return [strip_uuids(c) for c in node]
    return "U" if isinstance(node, str) and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}",
                                                           node) else node


def rect(layer, width, x0, y0, x1, y1):
    pts = [(x0, y1), (x1, y1), (x1, y0), (x0, y0), (x0, y1)]
    return ["polygon", "U", ["layer", layer], ["width", width], ["fill", "false"], ["grab_area", "false"],
            *[["vertex", ["position", x, y], ["angle", "0.0"]] for x, y in pts]]


def text(layer, align, y, value):
    return ["stroke_text", "U", ["layer", layer], ["height", "1.0"], ["stroke_width", "0.2"],
            ["letter_spacing", "auto"], ["line_spacing", "auto"], ["align", "center", align], ["position", "0.0", y],
            ["rotation", "0.0"], ["lock", "false"], ["auto_rotate", "true"], ["mirror", "false"], ["value", value]]


def smd(x, paste="auto", side="top", shape="roundrect", radius="0.5", size=("0.9", "0.95"), rotation="0.0", y="0.0"):
    return ["pad", "U", ["side", side], ["shape", shape], ["position", x, y], ["rotation", rotation],
            ["size", *size], ["radius", radius], ["stop_mask", "auto"], ["solder_paste", paste],
            ["clearance", "0.0"], ["function", "unspecified"], ["package_pad", "U"]]


def edits(host):
    return [x.params for x in host.requests("PackageEditor/edit")]


def test_package_golden(mcp, host):
    host.clear_log()
    r = ok(mcp.call("package_create", {
        "name": "R0805", "body": [1.6, 0.8], "legend": True,
        "pads": [{"name": "2", "position": [0.8, 0], "size": [0.9, 0.95]},
                 {"name": "1", "position": [-0.8, 0], "size": [0.9, 0.95]}]}))
    assert methods(host)[methods(host).index("PackageEditor/create"):] == [
        "PackageEditor/create", "PackageEditor/set", "LibraryElementEditor/get", "PackageEditor/edit",
        "PackageEditor/edit", "PackageEditor/edit", "RuleCheck/run", "LibraryElementEditor/save", "WorkspaceDb/wait",
        "LibraryElementEditor/close"]
    obj = host.params("PackageEditor/create") and host.params("LibraryElementEditor/get")["obj"]
    assert host.params("PackageEditor/set") == {"assembly_type": "smt", "obj": obj}
    new_fp, pads, items = edits(host)
    assert new_fp["obj"] == obj
    assert strip_uuids(new_fp["add"]) == [["footprint", "U", ["name", "default"], ["description", ""],
                                           ["3d_position", "0.0", "0.0", "0.0"], ["3d_rotation", "0.0", "0.0", "0.0"]]]
    assert [p[2] for p in pads["add"]] == [["name", "2"], ["name", "1"]]
    assert items["footprint"] == new_fp["add"][0][1] and [k for k, _ in items] == ["obj", "add", "footprint"]
    # Footprint pads carry their package pads' UUIDs.
    assert [(p[1], p[-1][1]) for p in items["add"][:2]] == [(p[1], p[1]) for p in pads["add"]]
    assert strip_uuids(items["add"]) == [
        smd("0.8"), smd("-0.8"),
        rect("top_package_outlines", "0.0", "-0.8", "-0.4", "0.8", "0.4"),
        rect("top_courtyard", "0.0", "-1.45", "-0.675", "1.45", "0.675"),
        text("top_names", "bottom", "0.875", "{{NAME}}"), text("top_values", "top", "-0.875", "{{VALUE}}"),
        rect("top_legend", "0.15", "-0.95", "-0.55", "0.95", "0.55"),
        ["circle", "U", ["layer", "top_legend"], ["width", "0.0"], ["fill", "true"], ["grab_area", "false"],
         ["diameter", "0.4"], ["position", "-1.35", "0.95"]]]
    assert r["assembly_type"] == "smt" and r["courtyard"] == [[-1.45, -0.675], [1.45, 0.675]]
    assert r["saved"] is True


def footprint_items(host):
    return strip_uuids(edits(host)[-1]["add"])


def pads_of(host):
    return [i for i in footprint_items(host) if i[0] == "pad"]


@pytest.mark.parametrize("pad, want", [
    ({"shape": "rect", "size": [1, 0.5]}, smd("0.0", shape="roundrect", radius="0.0", size=("1.0", "0.5"))),
    ({"shape": "round"}, smd("0.0", radius="1.0")),
    ({"shape": "roundrect", "size": [1, 1]}, smd("0.0", size=("1.0", "1.0"))),
    ({"shape": "roundrect", "size": [2, 1.5]}, smd("0.0", radius="0.33", size=("2.0", "1.5"))),
    ({"shape": "roundrect", "size": [3, 4]}, smd("0.0", radius="0.16", size=("3.0", "4.0"))),
    ({"shape": "octagon"}, smd("0.0", shape="octagon", radius="0.0")),
    ({"paste": False, "side": "bottom"}, smd("0.0", paste="off", side="bottom")),
    ({"shape": "custom", "vertices": [[0, 0], [1, 0], [1, 1]]},
     smd("0.0", shape="custom", radius="0.0") + [["vertex", ["position", x, y], ["angle", "0.0"]] for x, y in
                                                 [("0.0", "0.0"), ("1.0", "0.0"), ("1.0", "1.0"), ("0.0", "0.0")]]),
    ({"drill": 0.8, "paste": True}, smd("0.0", paste="off", radius="1.0") + [
        ["hole", "U", ["diameter", "0.8"], ["vertex", ["position", "0.0", "0.0"], ["angle", "0.0"]]]]),
    ({"drill": 1, "slot_length": 2, "paste": "ignored"}, smd("0.0", paste="off", radius="1.0") + [
        ["hole", "U", ["diameter", "1.0"], ["vertex", ["position", "-0.5", "0.0"], ["angle", "0.0"]],
         ["vertex", ["position", "0.5", "0.0"], ["angle", "0.0"]]]]),
])
def test_package_pad_forms(mcp, host, pad, want):
    r = ok(mcp.call("package_create", {"name": "P", "pads": [{"name": "1", "position": [0, 0], "size": [0.9, 0.95],
                                                              **pad}]}))
    assert pads_of(host) == [want]
    assert r["assembly_type"] == ("tht" if "drill" in pad else "smt")


def test_package_extents_courtyard_and_assembly(mcp, host):
    # A pad rotated by 90 degrees: 2 x 1 stands upright.
    r = ok(mcp.call("package_create", {"name": "Rot", "pads": [
        {"name": "1", "position": [0, 0], "size": [2, 1], "rotation": 90}]}))
    assert r["courtyard"] == [[-0.7, -1.2], [0.7, 1.2]]
    # The body smaller than the pads: outline by the body, courtyard around both; THT margin 0.4.
    r = ok(mcp.call("package_create", {"name": "Mixed", "body": [1, 1], "pads": [
        {"name": "1", "position": [-2, 0], "size": [1, 1], "drill": 0.5},
        {"name": "2", "position": [2, 0], "size": [1, 1]}]}))
    assert r["assembly_type"] == "mixed" and r["courtyard"] == [[-2.9, -0.9], [2.9, 0.9]]
    assert rect("top_package_outlines", "0.0", "-0.5", "-0.5", "0.5", "0.5") in footprint_items(host)
    # A corner of -0.0004 is reported as 0.
    r = ok(mcp.call("package_create", {"name": "Tiny", "courtyard_margin": 0.0004, "pads": [
        {"name": "1", "position": [0, 0.5], "size": [1, 1]}]}))
    assert r["courtyard"][0][1] == 0 and str(r["courtyard"][0][1]) == "0.0"

    # Holes only: no outline or courtyard polygons, texts still placed, marker lower left.
    r = ok(mcp.call("package_create", {"name": "Peg", "pads": [], "legend": True, "holes": [{"position": [0, 0], "diameter": 2}]}))
    items = footprint_items(host)
    assert r["assembly_type"] == "none" and r["courtyard"] == [[-1.2, -1.2], [1.2, 1.2]]
    assert [i[0] for i in items] == ["hole", "stroke_text", "stroke_text", "polygon", "circle"]
    assert items[0] == ["hole", "U", ["diameter", "2.0"], ["stop_mask", "auto"],
                        ["vertex", ["position", "0.0", "0.0"], ["angle", "0.0"]]]
    assert items[-1][-1] == ["position", "-1.55", "-1.55"]
    assert edits(host)[-2]["add"] == []  # no package pads, the edit is sent all the same

    r = ok(mcp.call("package_create", {"name": "Logo", "assembly_type": "none", "pads": [
        {"name": "1", "position": [0, 0], "size": [1, 1]}]}))
    assert [i[0] for i in footprint_items(host)] == ["pad", "stroke_text", "stroke_text"]


def test_package_keepouts(mcp, host):
    area = [[0, 0], [1, 0], [1, 1]]
    ok(mcp.call("package_create", {"name": "K", "pads": [{"name": "1", "position": [0, 0], "size": [1, 1]}],
                                   "keepouts": [{"vertices": area}, {"vertices": area, "rules": [], "layers": "all"},
                                                {"vertices": area, "rules": ["no_devices"], "layers": "bottom"}]}))
    zones = [i for i in footprint_items(host) if i[0] == "zone"]
    flags = [[f[1] for f in z[2:9]] for z in zones]
    assert flags == [["true", "true", "false", "false", "true", "false", "false"],
                     ["false", "false", "false", "false", "true", "true", "true"],
                     ["false", "false", "false", "true", "false", "false", "true"]]
    assert len([c for c in zones[0] if c[0] == "vertex"]) == 4  # closed


def test_package_footprint_already_present(mcp, host):
    change(host, lambda m: setattr(__import__("khost.model_workspace", fromlist=["x"]).switches(m),
                                   "package_with_footprint", True))
    host.clear_log()
    ok(mcp.call("package_create", {"name": "F", "pads": [{"name": "1", "position": [0, 0], "size": [1, 1]}]}))
    pads, items = edits(host)
    assert "footprint" not in pads and items["footprint"] and items["add"][0][0] == "pad"


PAD = {"name": "1", "position": [0, 0], "size": [1, 1]}


@pytest.mark.parametrize("args, message", [
    ({"pads": [PAD, PAD]}, "Duplicate pad name '1'."),
    ({"pads": [{**PAD, "size": [0, 1]}]}, "Pad '1': size must be positive."),
    ({"pads": [{**PAD, "shape": "oval"}]}, "Pad '1': invalid shape 'oval'."),
    ({"pads": [{**PAD, "drill": 1, "slot_length": 1}]}, "Pad '1': 'slot_length' must be larger than 'drill'."),
    ({"pads": [{"name": "1", "size": [1, 1]}]}, "'position' must be a point [x, y] in mm."),
    ({"pads": []}, "A package needs at least one pad (or hole)."),
    ({"pads": [], "holes": [{"position": [0, 0]}]}, "Hole: missing 'diameter'."),
    ({"pads": [PAD], "legend": "yes"}, "Argument 'legend' must be a boolean."),
    ({"pads": [{**PAD, "side": "middle"}]}, "Pad '1': invalid side 'middle' (use top or bottom)."),
    ({"pads": [{**PAD, "side": "TOP"}]}, "Pad '1': invalid side 'TOP' (use top or bottom)."),
    ({"pads": [{**PAD, "side": "top) (solder_paste on"}]},
     "Pad '1': invalid side 'top) (solder_paste on' (use top or bottom)."),
    ({"pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1, 0], [1, 1]], "layers": "Top"}]},
     "Keep-out: invalid layers 'Top' (use top, bottom, inner or all)."),
    ({"pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1, 0], [1, 1]], "layers": "middle"}]},
     "Keep-out: invalid layers 'middle' (use top, bottom, inner or all)."),
    ({"pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1, 0], [1, 1]], "rules": ["no_copper", "no_vias"]}]},
     "Keep-out: invalid rule 'no_vias' (use no_copper, no_planes, no_exposure or no_devices)."),
    ({"pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1, 0], [1, 1]], "rules": [1]}]},
     "Keep-out: invalid rule '1' (use no_copper, no_planes, no_exposure or no_devices)."),
    ({"pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1, 0], [1, 1]], "rules": "no_copper"}]},
     "Argument 'rules' must be an array."),
    ({"pads": [PAD], "keep_open": 1}, "Argument 'keep_open' must be a boolean."),
])
def test_package_refusals_send_nothing(mcp, host, args, message):
    assert err(mcp.call("package_create", {"name": "P", **args})) == message
    assert requests(host) == []


# ---- component_create -------------------------------------------------------

def component_edits(host):
    return [x.params for x in host.requests("ComponentEditor/edit")]


def signals_sent(host):
    return {val(s, "name"): (s[1], val(s, "role"), val(s, "required")) for s in component_edits(host)[0]["add"]}


def test_component_with_gates(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("component_create", {
        "name": "Quad", "prefix": "U", "signals": {"OUT_A": {"role": "output", "required": True},
                                                   "V+": {"required": "yes"}},
        "gates": [{"symbol": "op amp half", "suffix": "A"}, {"symbol": e.sym_half, "suffix": "B", "position": [2, 1]},
                  {"symbol": "Op Amp Supply", "suffix": "P", "position": [0, -10]}]}))
    sent = methods(host)
    assert sent[:6] == ["WorkspaceDb/query_sql", "WorkspaceDb/get"] * 3
    assert sent[sent.index("ComponentEditor/create"):] == [
        "ComponentEditor/create", "ComponentEditor/set", "ComponentEditor/edit", "LibraryElementEditor/get",
        "ComponentEditor/edit", "ComponentEditor/edit", "RuleCheck/run", "LibraryElementEditor/save",
        "WorkspaceDb/wait", "LibraryElementEditor/close"]
    obj = host.params("LibraryElementEditor/get")["obj"]
    assert host.params("ComponentEditor/set") == {"default_value": "{{MPN or DEVICE}}", "obj": obj, "prefix": "U"}
    sigs = signals_sent(host)
    assert list(sigs) == ["IN+_A", "IN-_A", "OUT_A", "IN+_B", "IN-_B", "OUT_B", "V+", "V-"]
    assert sigs["OUT_A"][1:] == ("output", "true") and sigs["V+"][1:] == ("passive", "false")
    variant_edit, gates_edit = component_edits(host)[1:]
    variant = variant_edit["add"][0]
    assert strip_uuids(variant) == ["variant", "U", ["norm", ""], ["name", "default"], ["description", ""]]
    assert [k for k, _ in gates_edit] == ["obj", "add", "variant"] and gates_edit["variant"] == variant[1]
    gates = gates_edit["add"]
    assert [(val(g, "symbol"), val(g, "suffix"), children(g, "position")[0][1:]) for g in gates] == [
        (e.sym_half, "A", ["0.0", "0.0"]), (e.sym_half, "B", ["2.54", "0.0"]), (e.sym_supply, "P", ["0.0", "-10.16"])]
    pin = gates[1][7]
    assert pin == ["pin", first_atom(pin), ["signal", sigs["IN+_B"][0]], ["text", "pin"]]
    assert r["signals"] == sorted(sigs) and "snapped" not in r


def test_component_pins_of_one_name_and_existing_variant(mcp, host):
    e = host.model.elements
    change(host, lambda m: setattr(__import__("khost.model_workspace", fromlist=["x"]).switches(m),
                                   "component_with_variant", True))
    host.clear_log()
    r = ok(mcp.call("component_create", {"name": "Twin", "prefix": "J", "symbol": "Twin Ground",
                                         "default_value": "", "schematic_only": True}))
    assert host.params("ComponentEditor/set")["schematic_only"] is True
    assert host.params("ComponentEditor/set")["default_value"] == ""
    assert len(component_edits(host)) == 2  # the variant was there
    gate = component_edits(host)[1]["add"][0]
    assert r["signals"] == ["GND"] and len({p[2][1] for p in children(gate, "pin")}) == 1
    ok(mcp.call("component_create", {"name": "Odd", "prefix": "X", "symbol": e.sym_odd}))
    assert children(component_edits(host)[-1]["add"][0], "pin")[0][1] == "odd pin) (name Y"


def test_component_without_type_in_the_create_reply(mcp, host):
    change(host, lambda m: setattr(__import__("khost.model_workspace", fromlist=["x"]).switches(m),
                                   "create_without_type", True))
    ok(mcp.call("component_create", {"name": "C", "prefix": "U", "symbol": "Op Amp Half"}))
    assert [k for k, _ in host.params("ComponentEditor/set")] == ["default_value", "obj", "prefix"]


def test_component_lookup_refusals_open_no_editor(mcp, host):
    msg = err(mcp.call("component_create", {"name": "C", "prefix": "U", "gates": [
        {"symbol": "Op Amp Half", "suffix": "A"}, {"symbol": "Op Amp Half", "suffix": "B"}], "signals": {"OUT": {}}}))
    assert msg.startswith("'signals' contains unknown signal 'OUT'. Signals: [")
    assert sorted(msg[msg.index("[") + 1:-1].split(", ")) == sorted(
        '"%s"' % n for n in ["IN+_A", "IN-_A", "OUT_A", "IN+_B", "IN-_B", "OUT_B"])
    assert err(mcp.call("component_create", {"name": "C", "prefix": "U", "symbol": "Nothing"})).startswith(
        "No symbol named 'Nothing' found")
    assert err(mcp.call("component_create", {"name": "C", "prefix": "U", "symbol": "Op Amp%"})).startswith(
        "Several symbols named 'Op Amp%' exist")
    assert "ComponentEditor/create" not in methods(host)


@pytest.mark.parametrize("args, message", [
    ({"symbol": "Op Amp Half", "gates": [{"symbol": "Op Amp Half", "suffix": ""}]}, "Duplicate gate suffix ''."),
    ({"gates": [{"symbol": "S", "suffix": "A"}, {"symbol": "S", "suffix": "A"}]}, "Duplicate gate suffix 'A'."),
    ({"symbol": "S", "signals": {"V": {"role": "supply"}}},
     "Signal 'V': invalid role 'supply' (use passive, power, input, output, inout or opendrain)."),
    ({"symbol": "S", "signals": {"V": {"role": "Power"}}},
     "Signal 'V': invalid role 'Power' (use passive, power, input, output, inout or opendrain)."),
    ({"symbol": "S", "signals": {"V": {"role": "power) (required true"}}},
     "Signal 'V': invalid role 'power) (required true' (use passive, power, input, output, inout or opendrain)."),
    ({}, "Pass 'symbol' (single gate) or 'gates'."),
    ({"symbol": "S", "prefix": 1}, "Argument 'prefix' must be a string."),
    ({"symbol": "S", "default_value": 1}, "Argument 'default_value' must be a string."),
    ({"symbol": "S", "schematic_only": "no"}, "Argument 'schematic_only' must be a boolean."),
    ({"symbol": 5}, "Argument 'symbol' must be a string."),
    ({"gates": {"symbol": "S"}}, "Argument 'gates' must be an array."),
    ({"gates": [{"symbol": "S"}]}, "Missing argument 'suffix'."),
    ({"symbol": "S", "library": 1}, "Argument 'library' must be a string."),
])
def test_component_refusals_send_nothing(mcp, host, args, message):
    assert err(mcp.call("component_create", {"name": "C", "prefix": "U", **args})) == message
    assert requests(host) == []


# ---- device_create ----------------------------------------------------------

def test_device_with_pinout(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("device_create", {"name": "Amp DIP", "component": "Dual Op Amp", "package": "DIP-8",
                                      "pinout": {"1": "out1", "2": "IN1-", "3": None},
                                      "parts": [{"mpn": "X1", "manufacturer": "Acme"}, {"mpn": "X2"}]}))
    sent = methods(host)
    assert sent[:4] == ["WorkspaceDb/query_sql", "WorkspaceDb/query_sql", "WorkspaceDb/get", "WorkspaceDb/get"]
    assert sent[sent.index("DeviceEditor/create"):] == [
        "DeviceEditor/create", "DeviceEditor/set", "DeviceEditor/set", "RuleCheck/run", "LibraryElementEditor/save",
        "WorkspaceDb/wait", "LibraryElementEditor/close"]
    first, second = [x.params for x in host.requests("DeviceEditor/set")]
    assert [k for k, _ in first] == ["component", "obj", "package"]
    assert (first["component"], first["package"]) == (e.cmp_opamp, e.pkg_dip8)
    assert [k for k, _ in second] == ["obj", "parts", "pinout"]
    pad = lambda n: __import__("khost.model_sexpr", fromlist=["x"]).fixed_uuid("%s:pad:%s" % (e.pkg_dip8, n))
    sig = lambda n: __import__("khost.model_sexpr", fromlist=["x"]).fixed_uuid("%s:signal:%s" % (e.cmp_opamp, n))
    assert second["pinout"] == [{"pad": pad("1"), "signal": sig("OUT1")}, {"pad": pad("2"), "signal": sig("IN1-")}] + \
        [{"pad": pad(str(n)), "signal": None} for n in range(3, 9)]
    assert second["parts"] == [["part", "X1", ["manufacturer", "Acme"]], ["part", "X2", ["manufacturer", ""]]]
    assert r["unconnected_pads"] == ["3", "4", "5", "6", "7", "8"]
    assert r["unused_signals"] == ["IN1+", "IN2+", "IN2-", "OUT2", "V+", "V-"]


def test_device_default_pinout_and_no_parts(mcp, host):
    ok(mcp.call("device_create", {"name": "R", "component": "Resistor", "package": "R0603", "parts": []}))
    second = host.params("DeviceEditor/set")
    assert "parts" not in second and all(entry["signal"] for entry in second["pinout"])


@pytest.mark.parametrize("args, message", [
    ({"pinout": {"1": 5}}, "Pinout values must be signal names or null."),
    ({"pinout": {"1": "NOPE"}}, "Pinout: unknown signal 'NOPE' (signals: 1, 2)."),
    ({"pinout": {"9": "1"}}, "Pinout: the package has no pad '9'."),
])
def test_device_pinout_refusals_open_no_editor(mcp, host, args, message):
    assert err(mcp.call("device_create", {"name": "D", "component": "Resistor", "package": "R0603", **args})) == message
    assert "DeviceEditor/create" not in methods(host)


@pytest.mark.parametrize("args, message", [
    ({"parts": "X1"}, "Argument 'parts' must be an array."),
    ({"parts": [{"manufacturer": "Acme"}]}, "Missing argument 'mpn'."),
    ({"parts": [{"mpn": "X1", "manufacturer": 3}]}, "Argument 'manufacturer' must be a string."),
    ({"component": 1}, "Argument 'component' must be a string."),
    ({"package": ["R0603"]}, "Argument 'package' must be a string."),
    ({"keywords": 1}, "Argument 'keywords' must be a string."),
])
def test_device_refusals_send_nothing(mcp, host, args, message):
    assert err(mcp.call("device_create", {"name": "D", "component": "Resistor", "package": "R0603", **args})) == message
    assert requests(host) == []


def test_the_chain_from_symbol_to_device(mcp, host):
    ok(mcp.call("symbol_create", {"name": "Reg", "pins": [
        {"name": "VIN", "position": [-7.62, 0], "rotation": 0}, {"name": "VOUT", "position": [7.62, 0], "rotation": 180},
        {"name": "GND", "position": [0, -7.62], "rotation": 90}], **BODY}))
    ok(mcp.call("package_create", {"name": "SOT-23", "pads": [
        {"name": "1", "position": [-0.95, -1.1], "size": [0.6, 0.7]}, {"name": "2", "position": [0.95, -1.1],
                                                                      "size": [0.6, 0.7]},
        {"name": "3", "position": [0, 1.1], "size": [0.6, 0.7]}]}))
    ok(mcp.call("component_create", {"name": "Reg", "prefix": "U", "symbol": "Reg",
                                     "signals": {"GND": {"role": "power", "required": True}}}))
    r = ok(mcp.call("device_create", {"name": "Reg SOT-23", "component": "Reg", "package": "SOT-23",
                                      "pinout": {"1": "GND", "2": "VOUT", "3": "VIN"},
                                      "parts": [{"mpn": "LDO-33X", "manufacturer": "Acme"}]}))
    assert r["unconnected_pads"] == [] and r["unused_signals"] == []
    got = ok(mcp.call("library_get", {"type": "device", "element": "Reg SOT-23"}))
    assert got["pinout"] == {"1": "GND", "2": "VOUT", "3": "VIN"}
    assert got["parts"] == [{"mpn": "LDO-33X", "manufacturer": "Acme"}]
    assert (got["component"], got["package"]) == ("Reg", "SOT-23")
    found = ok(mcp.call("library_search", {"type": "device", "query": "ldo-33"}))["results"]
    assert [h["name"] for h in found] == ["Reg SOT-23"]


def test_listed_after_the_library_tools(mcp):
    tools = mcp.request("tools/list")["result"]["tools"]
    assert [(t["name"], t["annotations"]["readOnlyHint"]) for t in tools[6:12]] == [
        ("library_create", False), ("symbol_create", False), ("package_create", False), ("component_create", False),
        ("device_create", False), ("library_element_save", False)]
    common = ["categories", "description", "keep_open", "keywords", "library", "name"]
    props = {t["name"]: t["inputSchema"]["properties"] for t in tools[7:11]}
    assert all(set(common) <= set(p) for p in props.values())
    assert props["package_create"]["name"]["description"] == "Package name"
    assert props["symbol_create"]["pins"]["items"]["required"] == ["name", "position", "rotation"]
    assert props["component_create"]["signals"]["additionalProperties"]["properties"]["required"] == {
        "type": "boolean", "description": ""}
    assert props["device_create"]["pinout"]["additionalProperties"] == {"type": ["string", "null"]}
    assert [t["inputSchema"]["required"] for t in tools[7:11]] == [
        ["name", "pins", "body_from", "body_to"], ["name", "pads"], ["name", "prefix"], ["name", "component", "package"]]


def test_texts_with_quotes_and_parentheses_stay_single_atoms(mcp, host):
    odd = 'P (1) "x" \\'
    ok(mcp.call("package_create", {"name": "Q", "pads": [{"name": odd, "position": [0, 0], "size": [1, 1]}]}))
    assert edits(host)[-2]["add"][0][2] == ["name", odd]
    ok(mcp.call("symbol_create", {"name": "Odd Sym", "pins": [{"name": odd, "position": [0, 0]}], **BODY}))
    ok(mcp.call("component_create", {"name": "Odd Comp", "prefix": "U", "gates": [
        {"symbol": "Odd Sym", "suffix": "A) (b"}, {"symbol": "Odd Sym", "suffix": '"B"\\'}]}))
    signals, _, gates = component_edits(host)
    assert [s[2] for s in signals["add"]] == [["name", odd + "_A) (b"], ["name", odd + '_"B"\\']]
    assert [g[6] for g in gates["add"]] == [["suffix", "A) (b"], ["suffix", '"B"\\']]
