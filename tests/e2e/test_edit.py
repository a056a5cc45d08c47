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
