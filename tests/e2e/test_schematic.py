"""The schematic tools as an agent uses them: placing parts with their
devices, values and attributes, and what the application is asked."""

import pytest

from khost.model_sexpr import child, children, uuid_of, val
from mcp_client import err, ok


class Sheet:
    """A fresh project with the sheets "Main" and "Second"."""


@pytest.fixture
def prj(host):
    m = host.model
    with m.lock:
        p = m.new_project("Sch", "Sch/Sch.krp")
        s = Sheet()
        s.p = p
        s.e = m.elements
        s.main = m.add_sheet(p, "Main")
        s.second = m.add_sheet(p, "Second")
    host.clear_log()
    return s


def lib(host, type_, uuid):
    return host.model.workspace.get(type_, uuid)["content"]


def variant(host, comp, index=0):
    return children(lib(host, "component", comp), "variant")[index]


def gates(host, comp, index=0):
    return [uuid_of(g) for g in children(variant(host, comp, index), "gate")]


def methods(host):
    return [e.method for e in host.requests() if "/" in (e.method or "")]


def symbols(prj, sheet=0):
    """Symbols of a sheet as the project holds it now (an undo replaces the sheet records)."""
    return children(prj.p.state["sheets"][sheet]["content"], "symbol")


def comps(p):
    return [val(c, "name") for c in children(p.circuit, "component")]


def test_a_part_with_device_value_and_attributes(mcp, host, prj):
    e = prj.e
    r = ok(mcp.call("parts_add", {"parts": [{
        "component": "Resistor", "device": "Resistor 0603", "designator": "R5", "value": "{{RESISTANCE}}",
        "attributes": {"TOLERANCE": "5%", "RESISTANCE": "4k7"}, "position": [10, 10], "rotation": 90}]}))
    # Keys reach the application in byte order.
    assert host.params("SymbolInstance/add") == {
        "attributes": [{"name": "RESISTANCE", "type": "resistance", "unit": "kiloohm", "value": "4.7"},
                       {"name": "TOLERANCE", "type": "string", "unit": None, "value": "5%"}],
        "component": e.cmp_resistor, "device": e.dev_resistor, "gate": gates(host, e.cmp_resistor)[0],
        "mirror": False, "name": "R5", "obj": prj.main["obj"],
        "part": {"manufacturer": "Yageo", "mpn": "RC0603FR-0710KL"}, "position": [10160000, 10160000],
        "representation": uuid_of(variant(host, e.cmp_resistor)), "rotation": 90000000, "value": "{{RESISTANCE}}"}
    assert r == {
        "added": [{"designator": "R5", "value": "4.7kΩ", "symbols": {"R5": {
            "position": [10.16, 10.16],
            "pins": [{"signal": "1", "position": [10.16, 5.08]}, {"signal": "2", "position": [10.16, 15.24]}]}}}],
        "notes": ["Resistor: [10.0, 10.0] snapped to the 2.54 mm grid: [10.16, 10.16]"]}
    comp = children(prj.p.circuit, "component")[0]
    assert val(child(comp, "device"), "part") == "RC0603FR-0710KL"
    assert ok(mcp.call("parts_add", {"parts": []})) == {"added": []}


def test_gates_rotation_mirror_and_variants(mcp, host, prj):
    e = prj.e
    r = ok(mcp.call("parts_add", {"sheet": "second", "parts": [
        {"component": "Dual Comparator", "position": [50.8, 50.8], "rotation": 90},
        {"component": "Twin Network", "position": [50.8, 50.8], "mirror": True},
        {"component": "dual comparator", "variant": "COMPACT", "position": [0, 0]},
        {"component": e.cmp_comparator, "variant": uuid_of(variant(host, e.cmp_comparator)), "gates": ["b", 7],
         "position": [101.6, 101.6]},
    ]}))
    assert [(a["designator"], sorted(a["symbols"])) for a in r["added"]] == [
        ("U1", ["U1A", "U1B"]), ("RN1", ["RN11", "RN12"]), ("U2", ["U2"]), ("U3", ["U3B"])]
    adds = host.requests("SymbolInstance/add_gate")
    assert [a.params["position"] for a in adds] == [[71120000, 50800000], [40640000, 50800000]]
    first = host.requests("SymbolInstance/add")
    assert adds[0].params == {"component": uuid_of(children(prj.p.circuit, "component")[0]),
                              "gate": gates(host, e.cmp_comparator)[1], "mirror": False, "obj": prj.second["obj"],
                              "position": [71120000, 50800000], "rotation": 90000000}
    assert adds[1].params["mirror"] is True and adds[1].params["rotation"] == 0
    assert first[2].params["representation"] == uuid_of(variant(host, e.cmp_comparator, 1))
    # Only gate B, at the given position.
    assert first[3].params["gate"] == gates(host, e.cmp_comparator)[1]
    assert first[3].params["position"] == [101600000, 101600000]
    assert r["added"][0]["symbols"]["U1B"]["position"] == [71.12, 50.8]
    assert comps(prj.p) == ["U1", "RN1", "U2", "U3"]
    assert len(symbols(prj, 1)) == 6


@pytest.mark.parametrize("part,message", [
    ({"component": "Nothing"}, "No component named 'Nothing' found in the workspace libraries (use library_search; "
                               "after creating or installing libraries, elements appear only once saved)."),
    ({"component": "Resistor", "variant": 3}, "Argument 'variant' must be a string."),
    ({"component": "Resistor", "variant": "big"}, "Component 'Resistor' has no such symbol variant."),
    ({"component": "Dual Comparator", "gates": ["C", "x\"\\"]},
     "None of the gates [\"C\", \"x\\\"\\\\\"] exist in component 'Dual Comparator'."),
    ({"component": "Resistor", "gates": "A"}, "Argument 'gates' must be an array."),
    ({"component": "Resistor"}, "Missing 'position'."),
    ({"component": "Resistor", "position": [1]}, "'position' must be a point [x, y] in mm."),
    ({"component": "Resistor", "position": [0, 0], "rotation": "90"}, "Argument 'rotation' must be a number."),
    ({"component": "Resistor", "position": [0, 0], "mirror": 1}, "Argument 'mirror' must be a boolean."),
    ({"component": "Resistor", "position": [0, 0], "device": 5}, "Argument 'device' must be a string."),
    ({"component": "Resistor", "position": [0, 0], "mpn": "X"},
     "'mpn' needs a 'device' (the footprint to order the part for)."),
    ({"component": "Resistor", "position": [0, 0], "device": "LM358 DIP-8"},
     "Device 'LM358 DIP-8' is not a device of component 'Resistor' (see library_get of the component)."),
    ({"component": "Resistor", "position": [0, 0], "device": "Resistor 0603", "mpn": 5},
     "Argument 'mpn' must be a string."),
    ({"component": "Resistor", "position": [0, 0], "designator": 1}, "Argument 'designator' must be a string."),
    ({"component": "Resistor", "position": [0, 0], "value": 1}, "Argument 'value' must be a string."),
    ({"component": "Resistor", "position": [0, 0], "attributes": ["x"]}, "'attributes' must be an object."),
])
def test_refusals_come_before_anything_is_placed(mcp, host, prj, part, message):
    assert err(mcp.call("parts_add", {"parts": [part]})) == message
    assert "SymbolInstance/add" not in methods(host) and comps(prj.p) == []


def test_parts_must_be_a_list(mcp, host, prj):
    assert err(mcp.call("parts_add", {"parts": {"component": "Resistor"}})) == "Argument 'parts' must be an array."


def test_custom_part_and_device_with_two_parts(mcp, host, prj):
    r = ok(mcp.call("parts_add", {"parts": [
        {"component": "Resistor", "device": "Resistor 0603", "mpn": "MY-R", "manufacturer": "Me", "position": [0, 0]},
        {"component": "Resistor", "device": "Twin Source R", "position": [20.32, 0]},
        {"component": "Resistor", "device": "Twin Source R", "mpn": "erj-3ekf1002v", "position": [40.64, 0]},
    ]}))
    assert r["notes"] == ["R1: 'MY-R' is not a part of the library device, added as custom part (make sure it "
                          "matches the footprint)"]
    sent = [a.params for a in host.requests("SymbolInstance/add")]
    assert sent[0]["part"] == {"manufacturer": "Me", "mpn": "MY-R"}
    assert "part" not in sent[1] and sent[1]["device"] == prj.e.dev_resistor_choice
    assert sent[2]["part"] == {"manufacturer": "Panasonic", "mpn": "ERJ-3EKF1002V"}


@pytest.mark.parametrize("third,fail", [
    ({"component": "Resistor", "position": [0, 0], "value": 7}, None),
    ({"component": "Nothing", "position": [0, 0]}, None),
    ({"component": "Dual Comparator", "position": [0, 0]}, "SymbolInstance/add_gate"),
])
def test_a_failing_part_undoes_the_earlier_ones(mcp, host, prj, third, fail):
    if fail:
        host.script(fail, fail_nth=2, code=100, message="No room")
    r = mcp.call("parts_add", {"parts": [{"component": "Dual Comparator", "position": [0, 0]},
                                         {"component": "Resistor", "position": [20.32, 0]}, third]})
    assert err(r).endswith(" (The partial changes of this call were undone, nothing changed.)")
    assert comps(prj.p) == [] and symbols(prj) == []
    # One undo per step made: the comparator's two gates and the resistor, plus the third's first gate.
    assert len(host.requests("UndoStack/undo")) == (4 if fail else 3)


def test_a_failure_before_any_change_and_a_failing_undo(mcp, host, prj):
    assert err(mcp.call("parts_add", {"parts": [{"component": "Nothing", "position": [0, 0]}]})).endswith(
        "elements appear only once saved).")
    host.script("UndoStack/undo", fail_nth=2, code=100, message="Stuck")
    r = mcp.call("parts_add", {"parts": [{"component": "Resistor", "position": [0, 0]},
                                         {"component": "Resistor", "position": [20.32, 0]},
                                         {"component": "Resistor", "position": [0, 0], "value": 1}]})
    assert err(r) == ("Argument 'value' must be a string. (The partial changes of this call were only partly "
                      "undone (1 steps); check the project before going on.)")
    assert comps(prj.p) == ["R1"]


def test_layout_warnings(mcp, host, prj):
    r = ok(mcp.call("parts_add", {"parts": [
        {"component": "Schematic Frame", "variant": "A4 Landscape", "position": [0, 0]},
        {"component": "Resistor", "position": [50.8, 50.8]},
        {"component": "Resistor", "position": [50.8, 50.8]},
        {"component": "Resistor", "position": [200.66, 5.08]},
        {"component": "Resistor", "position": [276.86, 101.6]},
        {"component": "Resistor", "position": [101.6, 101.6]},
    ]}))
    # Boxes hold the outline, the pins and the name and value texts.
    assert r["warnings"] == [
        "R1 [[45.72,46.99],[55.88,54.824]] (with texts) overlaps R2 [[45.72,46.99],[55.88,54.824]]; move it.",
        "R2 [[45.72,46.99],[55.88,54.824]] (with texts) overlaps R1 [[45.72,46.99],[55.88,54.824]]; move it.",
        "R3 [[195.58,1.27],[205.74,9.104]] overlaps the title block of the frame [[160.0,0.0],[277.0,15.0]].",
        "R4 [[271.78,97.79],[281.94,105.624]] is not inside the schematic frame [[0.0,0.0],[277.0,190.0]].",
    ]
    # A new part over an old one warns once, from the new one's side.
    r = ok(mcp.call("parts_add", {"parts": [{"component": "Resistor", "position": [101.6, 101.6]}]}))
    assert r["warnings"] == [
        "R6 [[96.52,97.79],[106.68,105.624]] (with texts) overlaps R5 [[96.52,97.79],[106.68,105.624]]; move it."]


def test_layout_needs_one_pair_of_library_reads_per_component_and_gate(mcp, host, prj):
    ok(mcp.call("parts_add", {"parts": [{"component": "Resistor", "position": [0, 0]},
                                         {"component": "Resistor", "position": [20.32, 0]}]}))
    assert len(host.requests("ProjectEditor/get_library_element")) == 2


def test_warnings_are_left_out_when_the_sheet_cannot_be_read(mcp, host, prj):
    host.script("SchematicEditor/get", code=100, message="Busy")
    r = ok(mcp.call("parts_add", {"parts": [{"component": "Resistor", "position": [0, 0]},
                                             {"component": "Resistor", "position": [0, 0]}]}))
    assert "warnings" not in r and comps(prj.p) == ["R1", "R2"]


# ---- parts_modify ----------------------------------------------------------

def circuit_names(host, demo):
    with host.model.lock:
        p = host.model.projects[demo.project]
        return [val(c, "name") for c in children(p.circuit, "component")]


def comp_node(host, demo, name):
    p = host.model.projects[demo.project]
    return next(c for c in children(p.circuit, "component") if val(c, "name") == name)


def test_one_request_per_part_and_later_parts_see_new_names(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("parts_modify", {"parts": [
        {"designator": "R1", "new_designator": "R7", "value": "{{RESISTANCE}}"},
        {"designator": "r7", "attributes": {"TOLERANCE": "1%", "RESISTANCE": "4k7", "A": "x"}},
    ]}))
    assert r == {"done": ["R1 properties set", "r7 properties set"]}
    sets = host.requests("ComponentInstance/set")
    assert sets[0].params == {"name": "R7", "obj": demo.project, "uuid": demo.parts["R1"], "value": "{{RESISTANCE}}"}
    # The circuit is read for each part; attributes are replaced in place, new names appended in byte order.
    assert len(host.requests("ProjectEditor/get_circuit")) == 2
    assert sets[1].params["attributes"] == [
        {"name": "RESISTANCE", "type": "resistance", "unit": "kiloohm", "value": "4.7"},
        {"name": "A", "type": "string", "unit": None, "value": "x"},
        {"name": "TOLERANCE", "type": "string", "unit": None, "value": "1%"}]
    assert circuit_names(host, demo)[0] == "R7"
    assert ok(mcp.call("parts_modify", {"parts": []})) == {"done": []}


@pytest.mark.parametrize("mod,sent,done", [
    ({"designator": "R2", "device": "Twin Source R"}, {"device": "TWIN"}, ["R2 properties set"]),
    ({"designator": "R2", "device": "Resistor 0603"},
     {"device": "DEV", "part": {"manufacturer": "Yageo", "mpn": "RC0603FR-0710KL"}}, ["R2 properties set"]),
    ({"designator": "R2", "device": None, "mpn": 5}, {"device": None}, ["R2 properties set"]),
    ({"designator": "R1", "mpn": "rc0603fr-0710kl"},
     {"device": "DEV", "part": {"manufacturer": "Yageo", "mpn": "RC0603FR-0710KL"}}, ["R1 properties set"]),
    ({"designator": "R2", "mpn": "MY-1", "manufacturer": "Me"},
     {"device": "DEV", "part": {"manufacturer": "Me", "mpn": "MY-1"}},
     ["R2: 'MY-1' is not a part of the library device, added as custom part (make sure it matches the footprint)",
      "R2 properties set"]),
    # Not a text: the device is ignored, and nothing else asks for a change.
    ({"designator": "R2", "device": 5}, None, []),
    ({"designator": "U1", "gate": "A"}, None, []),
    ({"designator": "R2", "manufacturer": "Me"}, None, []),
])
def test_device_and_part_choice(mcp, host, demo, mod, sent, done):
    e = demo.elements
    host.clear_log()
    assert ok(mcp.call("parts_modify", {"parts": [mod]})) == {"done": done}
    sets = host.requests("ComponentInstance/set")
    if sent is None:
        assert sets == []
        return
    uuids = {"TWIN": e.dev_resistor_choice, "DEV": e.dev_resistor}
    want = {k: uuids.get(v, v) if isinstance(v, str) else v for k, v in sent.items()}
    want.update(obj=demo.project, uuid=demo.parts[mod["designator"]])
    assert sets[0].params == dict(sorted(want.items()))


@pytest.mark.parametrize("mod,message", [
    ({"designator": "R2", "device": "LM358 DIP-8"}, "Device 'LM358 DIP-8' does not belong to the component of R2."),
    ({"designator": "#PWR1", "mpn": "X"}, "#PWR1 has no device yet, pass 'device' together with 'mpn'."),
    ({"designator": "R99"}, "No part with designator 'R99' exists."),
    ({"designator": "R2", "remove": "yes"}, "Argument 'remove' must be a boolean."),
    ({"designator": "R2", "value": 4}, "Argument 'value' must be a string."),
    ({"designator": "R2", "mpn": 4}, "Argument 'mpn' must be a string."),
    ({"designator": "R2", "attributes": "x"}, "'attributes' must be an object."),
    ({"designator": "U1", "gate": "C", "rotation": 90}, "No symbol of U1 found with gate 'C'."),
    ({"designator": "U1", "rotation": "90"}, "Argument 'rotation' must be a number."),
    ({"designator": "U1", "gate": 1, "rotation": 90}, "Argument 'gate' must be a string."),
])
def test_refusals(mcp, host, demo, mod, message):
    assert err(mcp.call("parts_modify", {"parts": [mod]})) == message


def test_remove_ignores_the_rest_and_a_failure_undoes_the_call(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("parts_modify", {"parts": [{"designator": "R10", "remove": True, "value": 5, "position": 1}]}))
    assert r == {"done": ["R10 removed"]}
    assert host.params("ComponentInstance/remove") == {"obj": demo.project, "uuid": demo.parts["R10"]}
    assert "R10" not in circuit_names(host, demo)

    before = circuit_names(host, demo)
    host.script("ComponentInstance/set", fail_nth=2, code=100, message="Locked")
    r = mcp.call("parts_modify", {"parts": [{"designator": "R1", "new_designator": "R5"},
                                            {"designator": "R2", "value": "1k"}]})
    assert err(r) == ("Kestrune error in ComponentInstance.set: Locked (The partial changes of this call were undone, "
                      "nothing changed.)")
    assert circuit_names(host, demo) == before
    host.clear_scripts()
    assert err(mcp.call("parts_modify", {"parts": [{"designator": "R9", "value": "1"}]})) == (
        "No part with designator 'R9' exists.")


# ---- symbol moves ----------------------------------------------------------

class Wired:
    """R20 on the demo's Main sheet with a VCC label stub at pin 1, a "Supply GND"
    symbol on a single line at pin 2, and a line between its own two pins."""


@pytest.fixture
def wired(host, demo):
    m = host.model
    e = demo.elements
    w = Wired()
    with m.lock:
        p = m.projects[demo.project]
        main = p.state["sheets"][0]
        w.r20 = m.add_part(p, "R20", e.cmp_resistor, nets={"1": demo.nets["VCC"], "2": demo.nets["GND"]})
        w.pwr = m.add_part(p, "#PWR2", e.cmp_supply_gnd, value="GND", nets={"GND": demo.nets["GND"]})
        w.sym = m.place_symbol(p, main, w.r20, "", 101.6, 50.8)
        w.pwr_sym = m.place_symbol(p, main, w.pwr, "", 106.68, 45.72)
        pins = {pn["name"]: pn["uuid"] for s in m.symbol_instances(p, main) if s["uuid"] == w.sym for pn in s["pins"]}
        w.stub = ["netsegment", "5b0b0c1e-0000-4000-8000-000000000001", ["net", demo.nets["VCC"]],
                  ["junction", "5b0b0c1e-0000-4000-8000-000000000002", ["position", "91.44", "50.8"]],
                  ["line", "5b0b0c1e-0000-4000-8000-000000000003", ["width", "0.15875"],
                   ["from", ["symbol", w.sym], ["pin", pins["1"]]],
                   ["to", ["junction", "5b0b0c1e-0000-4000-8000-000000000002"]]],
                  ["label", "5b0b0c1e-0000-4000-8000-000000000004", ["position", "91.44", "50.8"],
                   ["rotation", "0.0"], ["mirror", "false"]]]
        main["content"].append(w.stub)
        m.connect_on_sheet(p, main, demo.nets["GND"], [(w.sym, "2"), (w.pwr_sym, "GND")])
        m.connect_on_sheet(p, main, demo.nets["GND"], [(w.sym, "1"), (w.sym, "2")])
    host.clear_log()
    return w


def test_move_rebuilds_stubs_and_moves_supply_symbols(mcp, host, demo, wired):
    r = ok(mcp.call("parts_modify", {"parts": [{"designator": "R20", "value": "1k", "position": [127.1, 50.8]}]}))
    done = r["done"]
    assert done[0] == "R20 properties set"
    move = done[1]
    assert move["moved"] == "R20" and move["stubs_moved"] == 1 and move["supply_symbols_moved"] == 1
    assert move["snapped"] == "R20: [127.1, 50.8] snapped to the 2.54 mm grid: [127.0, 50.8]"
    assert move["symbol"] == {"position": [127.0, 50.8], "pins": [{"signal": "1", "position": [121.92, 50.8]},
                                                                    {"signal": "2", "position": [132.08, 50.8]}]}
    sent = [m for m in methods(host) if m in ("SymbolInstance/set", "SchematicEditor/edit", "ComponentInstance/set")]
    assert sent == ["ComponentInstance/set", "SymbolInstance/set", "SymbolInstance/set", "SchematicEditor/edit"]
    sets = host.requests("SymbolInstance/set")
    main_obj = demo.sheets["Main"]
    assert sets[0].params == {"obj": main_obj, "position": [127000000, 50800000], "uuid": wired.sym}
    assert sets[1].params["uuid"] == wired.pwr_sym and sets[1].params["obj"] == main_obj
    edit = host.params("SchematicEditor/edit")
    assert [k for k, _ in edit] == ["obj", "add", "remove", "simplify"]
    assert edit["remove"] == [wired.stub[1]] and edit["simplify"] is True and len(edit["add"]) == 1
    with host.model.lock:
        content = host.model.projects[demo.project].state["sheets"][0]["content"]
        labels = [child(lb, "position")[1:] for s in children(content, "netsegment") for lb in children(s, "label")]
        sym = next(s for s in children(content, "symbol") if uuid_of(s) == wired.pwr_sym)
    # The new stub's label sits left of the moved pin 1; the supply symbol moved beside pin 2.
    assert any(float(x) < 121.92 and y == "50.8" for x, y in labels)
    assert float(child(sym, "position")[1]) > 127.0


def test_supply_symbols_stay_when_their_component_is_not_in_the_workspace(mcp, host, demo, wired):
    from khost.model_schematic import drop_element
    with host.model.lock:
        drop_element(host.model.workspace, "component", demo.elements.cmp_supply_gnd)
    move = ok(mcp.call("parts_modify", {"parts": [{"designator": "R20", "rotation": 180}]}))["done"][0]
    assert "supply_symbols_moved" not in move and move["stubs_moved"] == 1
    assert len(host.requests("SymbolInstance/set")) == 1


@pytest.mark.parametrize("mod,sent", [
    ({"rotation": 450}, {"rotation": 450000000}),
    ({"rotation": -90, "mirror": True}, {"mirror": True, "rotation": -90000000}),
    ({"position": None}, {}),
])
def test_move_requests(mcp, host, demo, mod, sent):
    host.clear_log()
    move = ok(mcp.call("parts_modify", {"parts": [dict(designator="U1", **mod)]}))["done"][0]
    # No stub at U1A's pins: no sheet edit; labelled wires between two parts and wires to parts stay.
    assert move["stubs_moved"] == 0 and "supply_symbols_moved" not in move and "snapped" not in move
    assert "SchematicEditor/edit" not in methods(host)
    assert host.params("SymbolInstance/set") == dict(sorted(dict(obj=demo.sheets["Main"], uuid=demo.symbols["U1A"], **sent).items()))


def test_move_finds_the_gate_on_the_second_sheet_and_warns(mcp, host, demo):
    host.clear_log()
    move = ok(mcp.call("parts_modify", {"parts": [{"designator": "U1", "gate": "B", "position": [20.32, 25.4]}]}))
    move = move["done"][0]
    assert move["moved"] == "U1B"
    assert [e.params["obj"] for e in host.requests("SymbolInstance/list")][:2] == [
        demo.sheets["Main"], demo.sheets["Power"]]
    assert host.params("SymbolInstance/set")["obj"] == demo.sheets["Power"]
    assert any(w.startswith("U1B ") and "overlaps R10" in w for w in move["warnings"])


def test_symbols_without_a_library_symbol_have_no_box(mcp, host, prj):
    from khost.model_schematic import drop_element
    ok(mcp.call("parts_add", {"parts": [{"component": "Capacitor", "position": [50.8, 50.8]}]}))
    with host.model.lock:
        drop_element(host.model.workspace, "symbol", prj.e.sym_capacitor)
        del prj.p.state["library"][("symbol", prj.e.sym_capacitor)]
    r = ok(mcp.call("parts_add", {"parts": [{"component": "Capacitor", "position": [50.8, 50.8]}]}))
    assert "warnings" not in r and r["added"][0]["designator"] == "C2"
