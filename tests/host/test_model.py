"""The simulated application's project model, called without a transport."""

import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost.model import Model, install  # noqa: E402
from khost.model_demo import build_demo  # noqa: E402
from khost.model_sexpr import child, children, val  # noqa: E402
from khost.model_table import method  # noqa: E402


def err(m, method, params):
    with pytest.raises(Exception) as e:
        m.call(method, params)
    return e.value.code, e.value.message


def symbols(m, sheet):
    return {s["name"]: s for s in m.call("SymbolInstance/list", {"obj": sheet})["symbols"]}


def pin(sym, signal):
    return next(p for p in sym["pins"] if p["signal_name"] == signal)


def undo_id(m, demo):
    return m.call("UndoStack/get", {"obj": demo.project})["id"]


# ---- reading a project -------------------------------------------------------

def test_project_description_and_circuit(m, demo):
    info = m.call("ProjectEditor/get", {"obj": demo.project})
    assert (info["name"], info["path"], info["dirty"]) == ("Demo", "/workspace/projects/Demo/Demo.krp", False)
    assert [s["name"] for s in info["sheets"]] == ["Main", "Power"]
    assert [b["name"] for b in info["boards"]] == ["default"]
    handles = [info["obj"]] + [d["obj"] for d in info["sheets"] + info["boards"]]
    assert len(set(handles)) == len(handles)

    circuit = m.call("ProjectEditor/get_circuit", {"obj": demo.project})["content"]
    nets = {val(n, "name"): val(n, "auto") for n in children(circuit, "net")}
    assert nets == {"GND": "false", "VCC": "false", "VOUT": "false", "N1": "true", "N2": "true", "SPARE": "false"}
    comps = {val(c, "name"): c for c in children(circuit, "component")}
    assert sorted(comps) == ["#PWR1", "R1", "R10", "R2", "U1"]
    u1_device = child(comps["U1"], "device")
    assert u1_device[1] == demo.elements.dev_opamp
    assert (val(u1_device, "part"), val(child(u1_device, "part"), "manufacturer")) == ("LM358P", "Texas Instruments")
    attr = child(comps["R1"], "attribute")
    assert (attr[1], val(attr, "type"), val(attr, "unit"), val(attr, "value")) == ("RESISTANCE", "resistance", "kiloohm", "10")


def test_symbols_gates_pins_and_nets(m, demo):
    main, power = symbols(m, demo.sheets["Main"]), symbols(m, demo.sheets["Power"])
    assert sorted(main) == ["R1", "R2", "U1A"] and sorted(power) == ["#PWR1", "R10", "U1B"]
    assert main["U1A"]["component"] == power["U1B"]["component"] == demo.parts["U1"]
    # The shown value has its attribute placeholder filled in; R2's is plain text.
    assert (main["R1"]["value"], main["R2"]["value"]) == ("10kΩ", "4k7")
    # Pin positions follow the symbol's rotation (R1 turned by 90 degrees) and mirror (U1B).
    assert main["R1"]["rotation"] == 90000000
    assert pin(main["R1"], "1")["position"] == [20320000, 25400000]
    assert pin(power["U1B"], "IN2+")["position"] == [48260000, 27940000]
    # One signal on both gates; open pins have no net.
    assert pin(main["U1A"], "V+")["net"] == pin(power["U1B"], "V+")["net"] == demo.nets["VCC"]
    assert pin(main["U1A"], "IN1-")["net"] is None and pin(power["R10"], "2")["net"] is None
    assert pin(main["U1A"], "IN1+")["name"] == "IN+"


def test_nets_shown_by_labels_or_a_supply_symbol(m, demo):
    labelled = set()
    for sheet in demo.sheets.values():
        content = m.call("SchematicEditor/get", {"obj": sheet})["content"]
        labelled |= {val(s, "net") for s in children(content, "netsegment") if child(s, "label")}
    assert labelled == {demo.nets["VCC"], demo.nets["VOUT"]}
    # GND is shown only through #PWR1, whose library component forces its signal onto a net.
    circuit = m.call("ProjectEditor/get_circuit", {"obj": demo.project})["content"]
    pwr = next(c for c in children(circuit, "component") if val(c, "name") == "#PWR1")
    lcomp = m.call("ProjectEditor/get_library_element",
                   {"obj": demo.project, "type": "component", "uuid": val(pwr, "lib_component")})["content"]
    assert [val(s, "forced_net") for s in children(lcomp, "signal")] == ["GND"]
    assert [val(s, "net") for s in children(pwr, "signal")] == [demo.nets["GND"]]


def test_board_pads_sides_and_rotation(m, demo):
    pads = m.call("BoardEditor/get_pads", {"obj": demo.boards["default"]})["pads"]
    by = {(p["device"], p["name"]): p for p in pads}
    r1, r2, u1 = demo.parts["R1"], demo.parts["R2"], demo.parts["U1"]
    assert {d for d, _ in by} == {r1, r2, u1}  # R10 is not placed
    assert [g["layer"] for g in by[(r1, "1")]["geometries"]] == ["top_cu"]
    assert [g["layer"] for g in by[(r2, "1")]["geometries"]] == ["bot_cu"]
    assert [g["layer"] for g in by[(u1, "1")]["geometries"]] == ["top_cu", "bot_cu"]
    assert by[(r1, "1")]["geometries"][0]["outlines"][0][:2] == [[8750000, 9525000], [9650000, 9525000]]
    assert by[(r2, "1")]["position"] == [20800000, 10000000]  # mirrored by the flip
    assert by[(u1, "1")]["position"] == [31190000, 21190000]  # rotated by 90 degrees
    assert (by[(u1, "8")]["signal_name"], by[(u1, "8")]["net"]) == ("V+", demo.nets["VCC"])
    assert by[(u1, "2")]["net"] is None


def test_project_library_holds_a_device_the_workspace_lacks(m, demo):
    custom = demo.elements.dev_custom
    got = m.call("ProjectEditor/get_library_element", {"obj": demo.project, "type": "device", "uuid": custom})
    assert val(got["content"], "name") == "Resistor 0603 Custom"
    assert err(m, "WorkspaceDb/get", {"type": "device", "uuid": custom})[0] == 100
    other = demo.elements.cmp_obrien
    assert err(m, "ProjectEditor/get_library_element", {"obj": demo.project, "type": "component", "uuid": other})[0] == 100


# ---- handles and arguments ---------------------------------------------------

def test_stale_wrong_and_missing_handles(m, demo):
    sheet = demo.sheets["Main"]
    assert err(m, "SymbolInstance/list", {"obj": demo.project})[0] == 41  # a project is no sheet
    assert err(m, "ProjectEditor/get", {"obj": sheet})[0] == 41
    assert err(m, "ProjectEditor/get", {})[0] == 40
    for wrong in ([demo.project], float(demo.project), True):
        assert err(m, "ProjectEditor/get", {"obj": wrong})[0] == 41, wrong
    m.call("ProjectEditor/close", {"obj": demo.project})
    assert m.call("ProjectEditor/list")["projects"] == []
    for method, h in (("ProjectEditor/get", demo.project), ("SchematicEditor/get", sheet),
                      ("BoardEditor/get_pads", demo.boards["default"])):
        assert err(m, method, {"obj": h}) == (41, "Invalid object handle")
    # Reopening gives new handles; the old ones stay dead.
    again = m.call("ProjectEditor/open", {"path": "Demo/Demo.krp"})
    assert again["obj"] not in (demo.project, sheet)
    assert err(m, "ProjectEditor/get", {"obj": demo.project})[0] == 41


# ---- undo stack --------------------------------------------------------------

def test_undo_ids_come_back_and_failures_change_nothing(m, demo):
    p = {"obj": demo.project}
    ids = [undo_id(m, demo)]
    m.call("Net/add", {"obj": demo.project, "name": "SDA"})
    ids.append(undo_id(m, demo))
    m.call("SchematicEditor/create", {"obj": demo.project, "name": "IO"})
    ids.append(undo_id(m, demo))
    assert len(set(ids)) == 3
    assert m.call("ProjectEditor/get", p)["dirty"] is True
    assert m.call("UndoStack/get", p)["prev"] == "Add schematic sheet"

    assert err(m, "Net/add", {"obj": demo.project, "name": "SDA"})[0] == 100
    assert err(m, "SchematicEditor/edit", {"obj": demo.sheets["Main"], "add": [["label", "x"]],
                                           "remove": ["no-such-uuid"]})[0] == 100
    assert undo_id(m, demo) == ids[2]

    m.call("UndoStack/undo", p)
    assert undo_id(m, demo) == ids[1]
    assert [s["name"] for s in m.call("ProjectEditor/get", p)["sheets"]] == ["Main", "Power"]
    m.call("UndoStack/undo", p)
    assert undo_id(m, demo) == ids[0]
    assert m.call("ProjectEditor/get", p)["dirty"] is False
    assert err(m, "UndoStack/undo", p) == (100, "Nothing to undo.")
    m.call("UndoStack/redo", p)
    assert undo_id(m, demo) == ids[1]
    m.call("ProjectEditor/save", p)
    assert m.call("ProjectEditor/get", p)["dirty"] is False


def test_a_change_whose_answer_leaves_the_coordinate_range_is_refused_whole(host, client):
    with host.model.lock:
        demo = build_demo(host.model)
    main, power = demo.sheets["Main"], demo.sheets["Power"]
    low, high = -2 ** 63, 2 ** 63 - 1

    def move(sheet, name, position):
        return client.request("SymbolInstance/set", {"obj": sheet, "uuid": demo.symbols[name], "position": position})

    def state():
        undo = client.call("UndoStack/get", {"obj": demo.project})
        return undo, client.call("SymbolInstance/list", {"obj": main}), client.call("SymbolInstance/list",
                                                                                   {"obj": power})

    refused = (100, {"message": "A coordinate is out of range."})
    before = state()
    # R1 is turned by 90 degrees: its pins end 5.08 mm beyond the symbol, past either edge.
    for position in ([low, low], [0, low], [high, high]):
        assert move(main, "R1", position) == refused, position
    assert state() == before
    # A part moved close to the edge, then its supply symbol to the edge itself.
    status, moved = move(power, "U1B", [high - 10 ** 7, high - 10 ** 7])
    assert status == 0 and max(c for pin in moved["pins"] for c in pin["position"]) < high
    assert move(power, "#PWR1", [high, high]) == refused
    assert move(power, "#PWR1", [low, low])[0] == 0
    for _ in range(2):
        client.call("UndoStack/undo", {"obj": demo.project})
    assert state()[1:] == before[1:]


# ---- nets --------------------------------------------------------------------

def test_net_merge_moves_pins_pads_and_segments(m, demo):
    p = {"obj": demo.project}
    n1, vout = demo.nets["N1"], demo.nets["VOUT"]
    m.call("Net/merge", {"obj": demo.project, "uuid": n1, "into": vout})
    main = symbols(m, demo.sheets["Main"])
    assert pin(main["R1"], "2")["net"] == vout
    pads = m.call("BoardEditor/get_pads", {"obj": demo.boards["default"]})["pads"]
    assert not any(pd["net"] == n1 for pd in pads)
    sheet = m.call("SchematicEditor/get", {"obj": demo.sheets["Main"]})["content"]
    assert not any(val(s, "net") == n1 for s in children(sheet, "netsegment"))
    circuit = m.call("ProjectEditor/get_circuit", p)["content"]
    assert n1 not in [n[1] for n in children(circuit, "net")]

    m.call("UndoStack/undo", p)
    assert pin(symbols(m, demo.sheets["Main"])["R1"], "2")["net"] == n1
    assert err(m, "Net/merge", {"obj": demo.project, "uuid": vout, "into": vout})[0] == 100


def test_net_set_add_remove(m, demo):
    net, proj = demo.nets["N2"], demo.project
    assert m.call("Net/set", {"obj": proj, "uuid": net, "name": "SENSE"})["name"] == "SENSE"
    auto = m.call("Net/set", {"obj": proj, "uuid": net, "name": None})
    assert auto["name"] == "N2"  # the lowest free automatic name
    for name, code in (("VCC", 100), (" VCC ", 100), ("", 100), (5, 40)):
        assert err(m, "Net/set", {"obj": proj, "uuid": net, "name": name})[0] == code, name
    assert err(m, "Net/set", {"obj": proj, "uuid": net})[0] == 40
    assert err(m, "Net/set", {"obj": proj, "uuid": "nope", "name": "X"})[0] == 100

    new = m.call("Net/add", {"obj": proj, "name": "gnd"})  # names differ by case: allowed
    assert m.call("Net/remove", {"obj": proj, "uuid": new["uuid"]}) == {}
    assert err(m, "Net/remove", {"obj": proj, "uuid": demo.nets["GND"]})[0] == 100  # still in use
    assert m.call("Net/remove", {"obj": proj, "uuid": demo.nets["SPARE"]}) == {}


# ---- documents ---------------------------------------------------------------

def test_new_project_with_sheet_and_board_replacing_the_outline(m):
    res = m.call("ProjectEditor/create", {"path": "Amp/Amp.krp", "name": "Amp", "license": "CC0-1.0"})
    proj = res["obj"]
    assert res["path"] == "/workspace/projects/Amp/Amp.krp"
    m.call("SchematicEditor/create", {"obj": proj, "name": "Main", "show": True})
    board = m.call("BoardEditor/create", {"obj": proj, "name": "default", "show": True})["obj"]
    content = m.call("BoardEditor/get", {"obj": board})["content"]
    old = [val(pg, "layer") == "brd_outlines" and pg[1] for pg in children(content, "polygon")]
    assert len(old) == 1
    outline = ["polygon", "7b1c2a34-0000-4000-8000-000000000001", ["layer", "brd_outlines"], ["width", "0.0"],
               ["fill", "false"], ["vertex", ["position", "0.0", "30.0"], ["angle", "0.0"]]]
    m.call("BoardEditor/edit", {"obj": board, "add": [outline], "remove": old})
    polys = children(m.call("BoardEditor/get", {"obj": board})["content"], "polygon")
    assert [pg[1] for pg in polys] == [outline[1]]
    assert val(polys[0], "width") == "0.0" and val(polys[0], "fill") == "false"
    info = m.call("ProjectEditor/get", {"obj": proj})
    assert [(d["name"], d["current"]) for d in info["sheets"] + info["boards"]] == [("Main", True), ("default", True)]
    m.call("ProjectEditor/save", {"obj": proj})

    assert err(m, "ProjectEditor/create", {"path": "Amp/Amp.krp", "name": "Amp"})[0] == 100
    assert err(m, "ProjectEditor/create", {"path": "X/X.txt", "name": "X"})[0] == 40
    assert err(m, "BoardEditor/edit", {"obj": board, "add": [["polygon", outline[1]]]})[0] == 100
    # atoms travel as text; typed numbers or booleans in an item are refused
    for item in ([1, "x"], ["polygon", "u-1", ["width", 0.0]], ["polygon", "u-2", ["fill", False]]):
        assert err(m, "BoardEditor/edit", {"obj": board, "add": [item]})[0] == 40
    assert err(m, "BoardEditor/edit", {"obj": board, "add": None})[0] == 40
    assert err(m, "BoardEditor/create", {"obj": proj, "name": "b2", "show": 1})[0] == 40
    assert [b["name"] for b in m.call("ProjectEditor/get", {"obj": proj})["boards"]] == ["default"]


def test_sheet_edit_and_removal(m, demo):
    sheet, proj = demo.sheets["Power"], demo.project
    seg = ["netsegment", "0f6a1b2c-0000-4000-8000-00000000000a", ["net", demo.nets["N2"]],
           ["label", "0f6a1b2c-0000-4000-8000-00000000000b", ["position", "5.08", "2.54"]]]
    m.call("SchematicEditor/edit", {"obj": sheet, "add": [seg], "simplify": True})
    content = m.call("SchematicEditor/get", {"obj": sheet})["content"]
    assert children(content, "netsegment")[-1][3] == ["label", seg[3][1], ["position", "5.08", "2.54"]]
    off_grid = ["netsegment", "u3", ["net", demo.nets["N2"]], ["label", "u4", ["position", "1.27", "0"]]]
    assert err(m, "SchematicEditor/edit", {"obj": sheet, "add": [off_grid]})[0] == 40
    assert err(m, "SchematicEditor/edit", {"obj": sheet, "add": [["netsegment", "u2", ["net", "ghost"]]]})[0] == 100
    m.call("SchematicEditor/edit", {"obj": sheet, "remove": [seg[1]]})

    m.call("SchematicEditor/remove", {"obj": sheet})
    assert err(m, "SymbolInstance/list", {"obj": sheet})[0] == 41
    m.call("UndoStack/undo", {"obj": proj})
    assert sorted(symbols(m, sheet)) == ["#PWR1", "R10", "U1B"]


def test_board_edit_replaces_items_and_device_texts(m, demo):
    board, r1 = demo.boards["default"], demo.parts["R1"]
    seg = ["netsegment", "5e0c0000-0000-4000-8000-000000000001", ["net", demo.nets["VCC"]]]
    m.call("BoardEditor/edit", {"obj": board, "add": [seg]})
    # Removal comes first, so one call can replace an item under the same UUID.
    m.call("BoardEditor/edit", {"obj": board, "remove": [seg[1]], "add": [seg + [["via", "v1"]]]})
    content = m.call("BoardEditor/get", {"obj": board})["content"]
    assert children(content, "netsegment") == [seg + [["via", "v1"]]]

    device = next(d for d in children(content, "device") if d[1] == r1)
    text = children(device, "stroke_text")[0]
    moved = [*text[:-5], ["position", "12.0", "14.0"], *text[-4:]]
    m.call("BoardEditor/edit", {"obj": board, "device": r1, "update": [moved]})
    device = next(d for d in children(m.call("BoardEditor/get", {"obj": board})["content"], "device") if d[1] == r1)
    assert child(children(device, "stroke_text")[0], "position") == ["position", "12.0", "14.0"]
    assert err(m, "BoardEditor/edit", {"obj": board, "device": demo.parts["R10"], "update": [moved]})[0] == 100


def test_open_paths_and_backups(m, demo):
    # Already open: the same project comes back.
    assert m.call("ProjectEditor/open", {"path": demo.path})["obj"] == demo.project
    assert err(m, "ProjectEditor/open", {"path": "Nope/Nope.krp"})[0] == 100
    assert err(m, "ProjectEditor/open", {"path": demo.path, "backup": 1})[0] == 40
    m.call("Net/add", {"obj": demo.project, "name": "UNSAVED"})
    m.backups[demo.path] = m.projects[demo.project].state
    m.call("ProjectEditor/close", {"obj": demo.project})
    assert err(m, "ProjectEditor/open", {"path": demo.path})[0] == 100
    p = m.call("ProjectEditor/open", {"path": demo.path, "backup": "restore"})["obj"]
    circuit = m.call("ProjectEditor/get_circuit", {"obj": p})["content"]
    assert "UNSAVED" in [val(n, "name") for n in children(circuit, "net")]
    assert m.call("ProjectEditor/get", {"obj": p})["dirty"] is True


def test_project_settings_are_one_undo_step(m, demo):
    p = {"obj": demo.project}
    attrs = [{"name": "COMPANY", "type": "string", "value": "ACME", "unit": None}]
    m.call("ProjectEditor/set", {**p, "name": "Renamed", "version": "v2", "attributes": attrs})
    info = m.call("ProjectEditor/get", p)
    assert (info["name"], info["version"], info["attributes"]) == ("Renamed", "v2", attrs)
    assert err(m, "ProjectEditor/set", {**p, "author": 3})[0] == 40
    for bad in ([{"value": "x"}], [{"name": "A", "type": "string", "value": "x"}], None):
        assert err(m, "ProjectEditor/set", {**p, "attributes": bad})[0] == 40
    m.call("UndoStack/undo", p)
    assert m.call("ProjectEditor/get", p)["name"] == "Demo"


# ---- workspace library ---------------------------------------------------------

LIB_FIND = ("SELECT e.uuid, t.name, e.version FROM {0} e JOIN {0}_tr t ON t.element_id = e.id AND t.locale = '' "
            "WHERE {1} ORDER BY e.deprecated, t.name LIMIT 20")
NAMES = "SELECT e.uuid, t.name FROM {0} e JOIN {0}_tr t ON t.element_id = e.id AND t.locale = '' WHERE e.uuid IN ({1})"


def rows(m, sql):
    return m.call("WorkspaceDb/query_sql", {"query": sql})["rows"]


def test_product_queries(m):
    e = m.elements
    assert rows(m, LIB_FIND.format("components", "t.name LIKE 'O''Brien'")) == [
        {"uuid": e.cmp_obrien, "name": "O'Brien", "version": "0.1"}]
    # One element in two libraries gives two neighbouring rows; LIKE ignores ASCII case.
    assert [r["uuid"] for r in rows(m, LIB_FIND.format("components", "t.name LIKE 'resistor'"))] == [e.cmp_resistor] * 2
    assert rows(m, LIB_FIND.format("package_categories", "e.uuid = '%s'" % e.cat_chip))[0]["name"] == "Chip Resistors"
    got = rows(m, NAMES.format("devices", "'%s', '%s'" % (e.dev_opamp, e.dev_custom)))
    assert got == [{"uuid": e.dev_opamp, "name": "LM358 DIP-8"}]
    frame = rows(m, LIB_FIND.format("components", "t.name LIKE 'Schematic Frame'"))[0]["uuid"]
    content = m.call("WorkspaceDb/get", {"type": "component", "uuid": frame})["content"]
    assert "A4 Landscape" in [val(v, "name") for v in children(content, "variant")]


@pytest.mark.parametrize("sql", [
    "DELETE FROM components",
    "INSERT INTO parts (mpn) VALUES ('x')",
    "SELECT 1; DELETE FROM parts",
    "CREATE TABLE t (x)",
    "SELEC 1",
])
def test_queries_are_read_only_single_statements(m, sql):
    before = rows(m, "SELECT * FROM parts")
    code, msg = err(m, "WorkspaceDb/query_sql", {"query": sql})
    assert code == 100 and msg
    assert rows(m, "SELECT * FROM parts") == before


def test_remote_libraries_reach_the_database_at_the_wait(m):
    e = m.elements
    for params in ({"install": [e.remote_conn]}, {"install": e.remote_conn, "uninstall": []},
                   {"install": [1], "uninstall": []}, {"install": ["nope"], "uninstall": []}):
        assert err(m, "RemoteLibrary/apply", params)[0] == 40
    libs = lambda: [r["name"] for r in rows(m, "SELECT t.name FROM libraries e JOIN libraries_tr t ON t.element_id = e.id")]
    m.call("RemoteLibrary/apply", {"install": [e.remote_conn], "uninstall": [e.base]})
    listed = {x["name"]: x["installed_version"] for x in m.call("RemoteLibrary/list")["libraries"]}
    assert listed == {"Kestrune Base": None, "Kestrune Connectors": "1.3"}
    assert libs() == ["Kestrune Base", "Local Copies"]
    m.call("WorkspaceDb/wait")
    assert libs() == ["Local Copies", "Kestrune Connectors"]
    assert m.workspace.get("component", e.cmp_header)["path"].startswith("remote/Kestrune_Connectors.klib/")
    assert m.workspace.get("component", e.cmp_opamp) is None


def test_new_libraries_and_elements_reach_the_database_at_the_wait(m):
    e = m.elements
    assert err(m, "Library/create", {"name": "L", "dependencies": ["nope"]})[0] == 40
    assert err(m, "Library/create", {"name": "L"})[0] == 40
    path = m.call("Library/create", {"name": "L", "dependencies": [e.base]})["path"]
    assert path == "local/L.klib"
    assert m.call("Library/create", {"name": "l", "dependencies": []})["path"] == "local/l.klib"
    assert m.call("Library/create", {"name": "L", "dependencies": []})["path"] == "local/L-2.klib"
    assert err(m, "SymbolEditor/create", {"library": path, "name": "S"})[0] == 100  # not there before the wait
    m.call("WorkspaceDb/wait")
    assert err(m, "SymbolEditor/create", {"library": "remote/Kestrune_Base.klib", "name": "S"})[0] == 100
    ed = m.call("SymbolEditor/create", {"library": path, "name": "S"})
    assert (ed["type"], ed["name"], ed["new"]) == ("symbol", "S", True)
    saved = m.call("LibraryElementEditor/save", {"obj": ed["obj"]})
    assert saved == {"name": "S", "uuid": ed["uuid"], "path": "%s/symbol/%s" % (path, ed["uuid"])}
    assert m.workspace.get("symbol", ed["uuid"]) is None
    m.call("WorkspaceDb/wait")
    assert m.workspace.get("symbol", ed["uuid"])["path"] == saved["path"]


def test_new_elements_refuse_what_the_application_refuses(m):
    path = m.call("Library/create", {"name": "L", "dependencies": []})["path"]
    m.call("WorkspaceDb/wait")
    pkg = m.call("PackageEditor/create", {"library": path, "name": "P"})["obj"]
    m.call("PackageEditor/edit", {"obj": pkg, "add": [["footprint", "f1", ["name", "default"]]]})
    m.call("PackageEditor/edit", {"obj": pkg, "add": [["pad", "p1", ["name", "1"]]]})
    fp_pad = lambda side, ref: ["pad", "q1", ["side", side], ["shape", "roundrect"], ["position", "0.0", "0.0"],
                                ["rotation", "0.0"], ["size", "1.0", "1.0"], ["radius", "0.5"], ["package_pad", ref]]
    before = copy.deepcopy(m.editors[pkg]["content"])
    for pad in (fp_pad("top", "nope"), fp_pad("middle", "p1")):
        assert err(m, "PackageEditor/edit", {"obj": pkg, "footprint": "f1", "add": [pad]})[0] == 40
    assert err(m, "PackageEditor/set", {"obj": pkg, "assembly_type": "glued"})[0] == 40
    assert m.editors[pkg]["content"] == before
    cmp = m.call("ComponentEditor/create", {"library": path, "name": "C"})["obj"]
    signal = lambda role: ["signal", "s1", ["name", "A"], ["role", role], ["required", "false"]]
    assert err(m, "ComponentEditor/edit", {"obj": cmp, "add": [signal("supply")]})[0] == 40
    m.call("ComponentEditor/edit", {"obj": cmp, "add": [signal("power"), ["variant", "v1", ["name", "default"]]]})
    gate = ["gate", "g1", ["symbol", m.elements.sym_gnd], ["suffix", ""], ["pin", "x", ["signal", "s2"]]]
    assert err(m, "ComponentEditor/edit", {"obj": cmp, "variant": "v1", "add": [gate]})[0] == 40


# ---- library element editors ---------------------------------------------------

def test_library_element_editors(m):
    e = m.elements
    assert m.call("LibraryElementEditor/list") == {"editors": []}
    first = m.call("LibraryElementEditor/open", {"type": "symbol", "uuid": e.sym_opamp})
    assert (first["name"], first["type"], first["current"]) == ("Op Amp", "symbol", True)
    second = m.call("LibraryElementEditor/open", {"type": "package", "uuid": e.pkg_r0603})
    assert m.call("LibraryElementEditor/open", {"type": "symbol", "uuid": e.sym_opamp})["obj"] == first["obj"]
    listed = m.call("LibraryElementEditor/list")["editors"]
    assert [(x["obj"], x["current"]) for x in listed] == [(first["obj"], True), (second["obj"], False)]
    assert err(m, "LibraryElementEditor/open", {"type": "symbol", "uuid": e.pkg_r0603})[0] == 100
    assert err(m, "LibraryElementEditor/open", {"type": "library", "uuid": e.base})[0] == 40
    m.call("LibraryElementEditor/close", {"obj": second["obj"]})
    assert err(m, "LibraryElementEditor/get", {"obj": second["obj"]})[0] == 41


# ---- host wiring -----------------------------------------------------------------

def test_a_method_has_one_handler():
    Model()  # every area registered
    with pytest.raises(ValueError, match="BoardEditor/edit"):
        method("BoardEditor/edit")(lambda m, params: {})


def test_install_registers_every_method_on_a_host():
    class FakeHost:
        def __init__(self):
            self.handlers, self.model, self.n = {}, None, 100

        def method(self, name):
            return lambda fn: self.handlers.setdefault(name, fn)

        def new_handle(self):
            self.n += 1
            return self.n

    host = FakeHost()
    model = install(host)
    assert host.model is model and set(host.handlers) == set(model.handlers)
    for name in ("ProjectEditor/open", "BoardEditor/get_pads", "SymbolInstance/list", "Net/merge",
                 "UndoStack/undo", "WorkspaceDb/query_sql", "LibraryElementEditor/open"):
        assert name in host.handlers
    res = host.handlers["ProjectEditor/create"](None, {"path": "/p/x.krp", "name": "x"})
    assert res["obj"] == 101


def test_device_instances_and_board_settings_refuse_what_the_application_refuses(m, demo):
    board, parts, e = demo.boards["default"], demo.parts, demo.elements
    p = m.projects[demo.project]
    r2_only = m.add_part(p, "R20", e.cmp_resistor)  # no device chosen
    before = undo_id(m, demo)
    cases = [
        ("DeviceInstance/add", {"component": parts["R1"], "position": [0, 0]}, 100),  # already placed
        ("DeviceInstance/add", {"component": r2_only, "position": [0, 0]}, 100),  # no device
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0, 0], "device": e.dev_opamp}, 100),
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0, 0], "footprint": "nope"}, 100),
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0.5, 0]}, 40),
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0, 0], "mirror": 1}, 40),
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0, 0], "locked": True}, 40),
        ("DeviceInstance/add", {"component": parts["R10"]}, 40),
        ("DeviceInstance/set", {"component": parts["R10"]}, 100),  # not placed
        ("DeviceInstance/set", {"component": parts["R1"], "rotation": 1.5}, 40),
        # A float that holds a whole number is still no integer.
        ("DeviceInstance/add", {"component": parts["R10"], "position": [0.0, 0]}, 40),
        ("DeviceInstance/set", {"component": parts["R1"], "rotation": 90000000.0}, 40),
        ("BoardEditor/set", {"thickness": 1.6}, 40),
        ("BoardEditor/set", {"thickness": 1600000.0}, 40),
        ("BoardEditor/set", {"inner_layers": True}, 40),
        ("BoardEditor/set", {"inner_layers": 2.0}, 40),
        ("BoardEditor/set", {"design_rules": ["design_rule_check"]}, 40),
        ("BoardEditor/set", {"drc_settings": ["design_rule_check", ["x", 1]]}, 40),
        ("BoardEditor/set", {"grid": 1}, 40),
    ]
    for method, params, code in cases:
        assert err(m, method, {"obj": board, **params})[0] == code, (method, params)
    assert undo_id(m, demo) == before

    m.call("DeviceInstance/add", {"obj": board, "component": parts["R10"], "position": [5000000, 6000000],
                                  "rotation": 450000000, "mirror": True})
    dev = next(d for d in children(p.state["boards"][0]["content"], "device") if d[1] == parts["R10"])
    assert (child(dev, "position"), val(dev, "rotation"), val(dev, "flip")) == (["position", "5.0", "6.0"], "90.0", "true")
    assert sorted(val(t, "layer") for t in children(dev, "stroke_text")) == ["bot_names", "bot_values"]
    assert any(pd["device"] == parts["R10"] for pd in m.board_pads(p, p.state["boards"][0]))
    # One undo step each, a set with nothing but the component too.
    m.call("DeviceInstance/set", {"obj": board, "component": parts["R10"]})
    assert [label for _, label, _ in p.undo] == ["Add device", "Modify device"]
