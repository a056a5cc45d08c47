"""The generic edit tool as an agent uses it: schematic, board and library
element items with placeholders and the grid check, and library element
properties with the element check."""
import copy

from mcp_client import err, ok

from khost.model_general import state


def on(host, fn):
    with host.model.lock:
        return fn(host.model)


def methods(host):
    return [e.method for e in host.requests() if e.method not in ("initialize", "authenticate")]


def edited(host, method):
    """The last edit call's params as the application received them, keys in wire order."""
    return [(k, v) for k, v in host.params(method)]


NOTHING = "Nothing to do: pass 'add', 'update', 'remove' (or 'set' for library elements)."


# Schematic

def test_schematic_grid_check(mcp, host, demo):
    grid = ("The position [{}, {}] of {} {} is not on the 2.54 mm grid (nearest: [{}, {}]). Schematic wires, "
            "labels and symbol pins must be on the grid.")
    cases = [
        ("(junction $new (position 1.0 2.54))", grid.format("1.0", "2.54", "junction", "$new", "0.0", "2.54")),
        # Nested in a net segment, with the UUID as written.
        ("(netsegment $new (net $net:GND) (label $new:l (position 5.08 2.540002) (rotation 0.0)))",
         grid.format("5.08", "2.540002", "label", "$new:l", "5.08", "2.54")),
        ("(junction j1 (position -3.81 0.0))", grid.format("-3.81", "0.0", "junction", "j1", "-5.08", "0.0")),
    ]
    for add, want in cases:
        host.clear_log()
        assert err(mcp.call("edit", {"target": "schematic", "add": add})) == want
        # Only the selection ran: no net was made, nothing was sent.
        assert methods(host) == ["ProjectEditor/list", "ProjectEditor/get"]
    # In update too.
    assert err(mcp.call("edit", {"target": "schematic", "update": ["(text t)", "(junction j (position 0 1))"]})) \
        == grid.format("0.0", "1.0", "junction", "j", "0.0", "0.0")

    # 4e-7 mm off is on the grid; other items may stand anywhere.
    r = ok(mcp.call("edit", {"target": "schematic", "add": [
        "(netsegment $new (net $net:GND) (junction $new (position 2.5400004 0.0)))",
        "(text $new (layer sch_documentation) (value x) (position 1.1 2.2) (rotation 0.0))"
        " (polygon $new (layer sch_documentation) (vertex (position 0.3 0.3) (angle 0.0)))"]}))
    assert r == {"ok": True, "counts": {"added": 3, "updated": 0, "removed": 0}}


def test_schematic_placeholders_and_params(mcp, host, demo):
    syms = on(host, lambda m: m.call("SymbolInstance/list", {"obj": demo.sheets["Main"]})["symbols"])
    u1a = next(s for s in syms if s["name"] == "U1A")
    out1 = next(p["uuid"] for p in u1a["pins"] if p["signal_name"] == "OUT1")
    host.clear_log()
    r = ok(mcp.call("edit", {"target": "schematic", "sheet": "main", "add": [
        "(netsegment $new:seg (net $net:SDA) (junction $new:j (position 2.54 5.08)))",
        "(text $new (layer sch_documentation) (value \"$$5\") (position 0 0) (rotation 0.0))"
        " (text $new:t (layer sch_documentation) (value $symbol:U1A) (position 0 0) (rotation 0.0))"
        " (text $new (layer sch_documentation) (value $pin:U1.OUT1) (position 0 0) (rotation 0.0))",
        "(netsegment $new (net $net:sda) (junction $new (position 0 0)))"],
        "remove": []}))
    sda = next(n for n in on(host, lambda m: m.call("ProjectEditor/get_circuit", {"obj": demo.project}))["content"]
               if isinstance(n, list) and n[0] == "net" and ["name", "SDA"] in n)[1]
    assert r["ok"] is True and r["counts"] == {"added": 5, "updated": 0, "removed": 0}
    assert r["created_nets"] == ["SDA"] and sorted(r["new_uuids"]) == ["j", "seg", "t"]
    # The net is made once for both segments; the sheet is shown before its edit (follow mode).
    assert [x for x in methods(host) if x in ("Net/add", "SchematicEditor/show", "SchematicEditor/edit")] == [
        "Net/add", "SchematicEditor/show", "SchematicEditor/edit"]
    params = edited(host, "SchematicEditor/edit")
    assert [k for k, _ in params] == ["obj", "add", "update", "remove", "simplify"]
    sent = dict(params)
    assert sent["obj"] == demo.sheets["Main"] and sent["update"] == [] and sent["remove"] == []
    assert sent["simplify"] is True
    seg, t1, t2, t3, seg2 = sent["add"]
    assert seg == ["netsegment", r["new_uuids"]["seg"], ["net", sda],
                   ["junction", r["new_uuids"]["j"], ["position", "2.54", "5.08"]]]
    assert seg2[2] == ["net", sda] and seg2[3][1] not in (seg[3][1], "$new")
    assert t1[3] == ["value", "$5"] and t2[1] == r["new_uuids"]["t"] and t2[3] == ["value", u1a["uuid"]]
    assert t3[3] == ["value", out1]


def test_schematic_failures_take_back_created_nets(mcp, host, demo):
    def nets():
        return [n for n in on(host, lambda m: m.call("ProjectEditor/get_circuit", {"obj": demo.project}))["content"]
                if isinstance(n, list) and n[0] == "net"]
    before = nets()
    seg = "(netsegment $new (net $net:NEW1) (junction $new (position 0 0)))"
    cases = [
        ({"remove": ["$pad:R1.1"]}, "Pad placeholders are only available in boards and packages."),
        ({"remove": ["$"]}, "Unknown placeholder '$' (use e.g. '$new' or '$net:GND', or '$$' for a literal '$')."),
        ({"update": "(text $foo:x)"}, "Unknown placeholder kind '$foo:'."),
        ({"update": "(text $signal:x)"}, "'$signal:' placeholders are only available in library element editors."),
        ({"update": "(text $symbol:U9)"}, "No symbol named 'U9' on this schematic sheet."),
    ]
    for extra, want in cases:
        host.clear_log()
        assert err(mcp.call("edit", {"target": "schematic", "add": seg, **extra})) == want
        assert "Net/add" in methods(host) and "Net/remove" in methods(host)
        assert "SchematicEditor/edit" not in methods(host)
        assert nets() == before

    # The application refuses the edit: the net goes again and its text is the answer.
    host.script("SchematicEditor/edit", code=100, message="Refused")
    host.clear_log()
    assert err(mcp.call("edit", {"target": "schematic", "add": seg})) == (
        "Kestrune error in SchematicEditor.edit: Refused")
    assert methods(host)[-2:] == ["SchematicEditor/edit", "Net/remove"]
    assert nets() == before
    host.clear_scripts()

    for args, want in [
        ({}, NOTHING),
        ({"set": {"name": "x"}}, NOTHING),  # properties are for library elements only
        ({"add": 5}, "'add' must be S-expression text."),
        ({"update": ["(a)", 5]}, "'update' must be S-expression text."),
        ({"add": ["(a)", "(b"]}, "Invalid 'add': Unexpected end of S-expression in '(b'."),
        ({"remove": "x"}, "Argument 'remove' must be an array."),
        ({"remove": [1]}, "'remove' must contain strings."),
    ]:
        assert err(mcp.call("edit", {"target": "schematic", **args})) == want, args
    assert err(mcp.call("edit", {"target": "Schematic"})) == "Invalid 'target'."


# Board

def test_board_edits(mcp, host, demo):
    pads = on(host, lambda m: m.call("BoardEditor/get_pads", {"obj": demo.boards["default"]})["pads"])
    u1_3 = next(p["uuid"] for p in pads if p["device"] == demo.parts["U1"] and p["name"] == "3")
    text = "(stroke_text $new (layer top_documentation) (value $pad:U1.3) (position 1.3 0.1) (rotation 0.0))"
    host.clear_log()
    assert ok(mcp.call("edit", {"target": "board", "device": "u1", "add": text}))["ok"] is True
    params = edited(host, "BoardEditor/edit")
    assert [k for k, _ in params] == ["obj", "add", "update", "remove", "device"]
    assert dict(params)["device"] == demo.parts["U1"] and dict(params)["add"][0][3] == ["value", u1_3]

    ok(mcp.call("edit", {"target": "board", "add": "(hole $new (diameter 1.0))"}))
    assert [k for k, _ in edited(host, "BoardEditor/edit")][-1] == "simplify"
    assert err(mcp.call("edit", {"target": "board", "device": "U7", "add": text})) == (
        "No part with designator 'U7' exists.")
    host.clear_log()
    assert err(mcp.call("edit", {"target": "board", "add": "(via $new (net $net:NOPE))"})) == (
        "Net 'NOPE' does not exist (nets are created in the schematic).")
    assert not any(x in methods(host) for x in ("Net/add", "BoardEditor/edit"))
    # Board positions are not held to the schematic grid.
    assert ok(mcp.call("edit", {"target": "board", "add": "(junction $new (position 0.1 0.1))"}))["ok"] is True


# Library elements

def open_editor(host, type_, name):
    def go(m):
        uuid = getattr(m.elements, name)
        return m.call("LibraryElementEditor/open", {"type": type_, "uuid": uuid})["obj"]
    return on(host, go)


def content(host, editor):
    return copy.deepcopy(on(host, lambda m: m.editors[editor]["content"]))


def test_library_element_items(mcp, host, demo):
    e = demo.elements
    sym = open_editor(host, "symbol", "sym_resistor")
    before = content(host, sym)
    host.clear_log()
    pin = "(pin $new:p (name \"3\") (position {} 0.0) (rotation 0.0) (length 2.54))"
    assert err(mcp.call("edit", {"target": "library_element", "add": pin.format("1.27"), "set": {"name": "X"}})) \
        == ("The position [1.27, 0.0] of pin $new:p is not on the 2.54 mm grid (nearest: [2.54, 0.0]). Schematic "
            "wires, labels and symbol pins must be on the grid.")
    assert "SymbolEditor/set" not in methods(host) and content(host, sym) == before
    state(host.model).messages[sym] = [
        {"severity": "warning", "message": "No categories set", "approved": False},
        {"severity": "hint", "message": "Fine", "approved": True}]
    r = ok(mcp.call("edit", {"target": "library_element", "element": "Resistor", "add": pin.format("2.54")}))
    assert r["ok"] is True and r["counts"] == {"added": 1, "updated": 0, "removed": 0} and "p" in r["new_uuids"]
    assert r["check"][0] == "warning: No categories set" and r["check"][1].startswith("hint: set categories")
    assert [k for k, _ in edited(host, "SymbolEditor/edit")] == ["obj", "add", "update", "remove"]
    assert content(host, sym)[-1][1] == r["new_uuids"]["p"]
    # One step of the editor's own stack.
    assert ok(mcp.call("undo", {"element": "resistor"}))["undone"] == ["Modify symbol"]
    assert content(host, sym) == before

    pkg = open_editor(host, "package", "pkg_r0603")
    pkg_content = content(host, pkg)
    fp = next(x for x in pkg_content if isinstance(x, list) and x[0] == "footprint")
    pad1 = next(x for x in pkg_content if isinstance(x, list) and x[0] == "pad" and ["name", "1"] in x)[1]
    host.clear_log()
    r = ok(mcp.call("edit", {"target": "library_element", "footprint": "DEFAULT", "add": [
        "(pad $new (side top) (position 0.13 0.1) (package_pad $pad:1) (text $footprint:default))"]}))
    assert r["check"] == "no issues"
    params = edited(host, "PackageEditor/edit")
    assert [k for k, _ in params] == ["obj", "add", "update", "remove", "footprint"]
    sent = dict(params)
    assert sent["footprint"] == fp[1] and sent["add"][0][4] == ["package_pad", pad1]
    assert sent["add"][0][5] == ["text", fp[1]]
    assert err(mcp.call("edit", {"target": "library_element", "footprint": "nope", "add": "(pad $new)"})) == (
        "No footprint 'nope' found.")
    assert err(mcp.call("edit", {"target": "library_element", "add": "(pad $new (x $pad:9))"})) == (
        "No pad named '9' exists (available: 1, 2).")

    comp = open_editor(host, "component", "cmp_resistor")
    comp_content = content(host, comp)
    variant = next(x for x in comp_content if isinstance(x, list) and x[0] == "variant")
    sig2 = next(x for x in comp_content if isinstance(x, list) and x[0] == "signal" and ["name", "2"] in x)[1]
    r = ok(mcp.call("edit", {"target": "library_element", "variant": variant[1],
                             "update": f"(gate {variant[5][1]} (symbol {e.sym_resistor}) (x $signal:2 $variant:DEFAULT))"}))
    sent = dict(edited(host, "ComponentEditor/edit"))
    assert sent["variant"] == variant[1] and sent["update"][0][3] == ["x", sig2, variant[1]]
    assert err(mcp.call("edit", {"target": "library_element", "add": "(x $net:GND)"})) == (
        "Net, part, pin and pad placeholders are only available in schematics and boards.")


def test_failing_edits_leave_the_properties_alone(mcp, host, demo):
    dev = open_editor(host, "device", "dev_resistor")
    before = content(host, dev)
    cases = [
        ({"add": "(pad $new)", "set": {"name": "X"}}, "Devices have no items, use 'set' (pinout, parts) instead."),
        ({"set": {"name": "X", "pinout": None}}, "'pinout' must be an object."),
        ({"set": {"name": "X", "pinout": ["1"]}}, "'pinout' must be an object."),
        ({"set": {"name": "X", "zz": 1}}, "Property 'zz' cannot be set for a device."),
        ({"set": {"deprecated": True, "parts": [{"mpn": "A", "manufacturer": 3}]}},
         "Argument 'manufacturer' must be a string."),
        ({"set": {"deprecated": True, "parts": [{"mpn": 1}]}}, "Argument 'mpn' must be a string."),
        ({"set": {"deprecated": True, "parts": {}}}, "'parts' must be an array."),
        ({"set": {"attributes": [{"name": "A"}, 5]}}, "'attributes' must be an array of objects."),
        ({"set": {"attributes": "x"}}, "'attributes' must be an array."),
        ({"set": {"categories": "Resistors"}}, "'categories' must be an array."),
        ({"set": {"categories": ["Nope"]}}, (
            "No component_category named 'Nope' found in the workspace libraries (use library_search; after "
            "creating or installing libraries, elements appear only once saved).")),
        ({"set": {"component": "Nope"}}, (
            "No component named 'Nope' found in the workspace libraries (use library_search; after creating or "
            "installing libraries, elements appear only once saved).")),
        ({"set": "x"}, "'set' must be an object."),
        ({"set": None}, NOTHING),
    ]
    for args, want in cases:
        host.clear_log()
        assert err(mcp.call("edit", {"target": "library_element", **args})) == want, args
        assert not any(x.endswith("/set") for x in methods(host)), args
        assert content(host, dev) == before, args

    for kind, element, key in [("symbol", "sym_resistor", "prefix"), ("package", "pkg_r0603", "attributes"),
                               ("component", "cmp_resistor", "min_copper_clearance"),
                               ("symbol", "sym_resistor", "pinout")]:
        open_editor(host, kind, element)
        host.clear_log()
        assert err(mcp.call("edit", {"target": "library_element", "set": {"author": "me", key: 1}})) == (
            f"Property '{key}' cannot be set for a {kind}.")
        assert not any(x.endswith("/set") for x in methods(host))


def test_an_editor_of_unknown_type_takes_the_common_properties_only(mcp, host, demo):
    dev = open_editor(host, "device", "dev_resistor")
    summary = on(host, lambda m: m.editor_summary(dev))
    del summary["type"]
    host.script("LibraryElementEditor/list", result={"editors": [summary]})
    for key in ("component", "package", "parts", "pinout", "attributes", "prefix", "min_copper_clearance"):
        host.clear_log()
        assert err(mcp.call("edit", {"target": "library_element", "set": {"author": "me", key: {}}})) == (
            f"Property '{key}' cannot be set for a library element of unknown type."), key
        assert not any(x.endswith("/set") or x.startswith("WorkspaceDb/") for x in methods(host)), key
    host.clear_log()
    ok(mcp.call("edit", {"target": "library_element", "set": {"author": "me", "categories": ["Resistors"]}}))
    assert [x for x in methods(host) if x.endswith("/set")] == ["DeviceEditor/set"]


def test_properties_of_each_element_type(mcp, host, demo):
    e = demo.elements

    def set_(kind, element, props):
        open_editor(host, kind, element)
        host.clear_log()
        r = ok(mcp.call("edit", {"target": "library_element", "set": props}))
        assert r == {"properties_set": True, "check": "no issues"}
        cls = {"symbol": "SymbolEditor", "package": "PackageEditor", "component": "ComponentEditor",
               "device": "DeviceEditor"}[kind]
        sets = [x for x in methods(host) if x.endswith("/set")]
        assert sets == [cls + "/set"]
        return edited(host, cls + "/set")

    sym = open_editor(host, "symbol", "sym_resistor")
    assert set_("symbol", "sym_resistor", {"name": "R", "deprecated": True, "categories": ["resistors"]}) == [
        ("categories", [e.cat_resistors]), ("deprecated", True), ("name", "R"), ("obj", sym)]
    pkg = open_editor(host, "package", "pkg_r0603")
    assert set_("package", "pkg_r0603", {"min_copper_clearance": 0.2, "assembly_type": "smt",
                                         "categories": [e.cat_chip]}) == [
        ("assembly_type", "smt"), ("categories", [e.cat_chip]), ("min_copper_clearance", 200000), ("obj", pkg)]
    for mm, nm in [(0.0000005, 1), (-0.0000005, -1), (1, 1000000), (-2, -2000000), (9223372036854.773, 9223372036854773760),
                   (-9223372036854.775, -2 ** 63)]:
        assert set_("package", "pkg_r0603", {"min_copper_clearance": mm})[0] == ("min_copper_clearance", nm), mm
    assert err(mcp.call("edit", {"target": "library_element", "set": {"min_copper_clearance": "1"}})) == (
        "min_copper_clearance must be a number (mm).")
    comp = open_editor(host, "component", "cmp_resistor")
    assert set_("component", "cmp_resistor", {"prefix": "R", "schematic_only": False, "attributes": [
        {"name": "A", "value": "1"}, {"name": "V", "type": "voltage", "value": "5", "unit": "volt"}, None]}) == [
        ("attributes", [{"name": "A", "type": "string", "value": "1"},
                        {"name": "V", "type": "voltage", "unit": "volt", "value": "5"}, {"type": "string"}]),
        ("obj", comp), ("prefix", "R"), ("schematic_only", False)]
    dev = open_editor(host, "device", "dev_resistor")
    assert set_("device", "dev_resistor", {"component": "resistor", "package": e.pkg_r0603, "parts": [
        {"mpn": "X1", "manufacturer": "Acme"}, {"mpn": "X2", "manufacturer": None}]}) == [
        ("component", e.cmp_resistor), ("obj", dev), ("package", e.pkg_r0603),
        ("parts", [["part", "X1", ["manufacturer", "Acme"]], ["part", "X2", ["manufacturer", ""]]])]
    assert [x for x in content(host, dev) if isinstance(x, list) and x[0] == "part"] == [
        ["part", "X1", ["manufacturer", "Acme"]], ["part", "X2", ["manufacturer", ""]]]


def pad_signals(host, editor):
    """{pad name: signal name or None} of an open device, through its package and component."""
    def go(m):
        c = m.editors[editor]["content"]
        pkg = m.workspace.get("package", next(x[1] for x in c if isinstance(x, list) and x[0] == "package"))
        comp = m.workspace.get("component", next(x[1] for x in c if isinstance(x, list) and x[0] == "component"))
        pads = {x[1]: x[2][1] for x in pkg["content"] if isinstance(x, list) and x[0] == "pad"}
        sigs = {x[1]: x[2][1] for x in comp["content"] if isinstance(x, list) and x[0] == "signal"}
        return {pads[x[1]]: sigs.get(next(s[1] for s in x if isinstance(s, list) and s[0] == "signal"))
                for x in c if isinstance(x, list) and x[0] == "pad"}
    return on(host, go)


def test_device_pinout(mcp, host, demo):
    dev = open_editor(host, "device", "dev_opamp")
    before = pad_signals(host, dev)
    host.clear_log()
    r = ok(mcp.call("edit", {"target": "library_element", "set": {"pinout": {"1": "v+", "2": None}}}))
    assert r == {"properties_set": True, "check": "no issues"}
    assert methods(host) == ["LibraryElementEditor/list", "LibraryElementEditor/get", "LibraryElementEditor/get",
                             "WorkspaceDb/get", "WorkspaceDb/get", "DeviceEditor/set", "RuleCheck/run"]
    assert len(host.params("DeviceEditor/set")["pinout"]) == 2
    assert pad_signals(host, dev) == {**before, "1": "V+", "2": None}

    # A new package and its pinout in one call: the pinout maps the new package's pads.
    res = open_editor(host, "device", "dev_resistor")
    host.clear_log()
    ok(mcp.call("edit", {"target": "library_element", "element": "Resistor 0603",
                         "set": {"package": "DIP-8", "pinout": {"1": "1", "8": "2"}}}))
    assert [x for x in methods(host) if x == "DeviceEditor/set"] == ["DeviceEditor/set"] * 2
    assert pad_signals(host, res) == {"1": "1", "2": None, "3": None, "4": None, "5": None, "6": None, "7": None,
                                      "8": "2"}

    # A pinout refused by the mapping: the properties sent before it stay set.
    host.clear_log()
    assert err(mcp.call("edit", {"target": "library_element", "element": "Resistor 0603",
                                 "set": {"name": "Changed", "pinout": {"9": "1"}}})) == (
        "Pinout: the package has no pad '9'.")
    assert ["name", "Changed"] in content(host, res)
