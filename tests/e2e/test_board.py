"""The board tools as an agent uses them: setting a board up, placing devices."""

import math

import pytest

from khost.model_board import drop_child, polygon, round_outline, set_outline
from khost.model_sexpr import child, children, val
from mcp_client import err, ok


def app_methods(host):
    return [e.method for e in host.requests() if "/" in (e.method or "")]


def changes(host):
    """The modifying requests the application received."""
    return [m for m in app_methods(host) if m.split("/")[1] in ("edit", "set", "add", "undo")]


def board_of(host, demo, name="default"):
    with host.model.lock:
        p = host.model.projects[demo.project]
        return p, next(b for b in p.state["boards"] if b["obj"] == demo.boards[name])


def undo_depth(host, demo):
    with host.model.lock:
        return len(host.model.projects[demo.project].undo)


def tool(mcp, name):
    tools = mcp.request("tools/list")["result"]["tools"]
    return next(t for t in tools if t["name"] == name), [t["name"] for t in tools]


# ---- board_setup ------------------------------------------------------------

def test_setup_is_listed_first_of_the_board_tools(mcp):
    t, names = tool(mcp, "board_setup")
    assert t["annotations"]["readOnlyHint"] is False
    assert t["description"].startswith("Get and change the board setup: outline (rectangle from (0, 0) to [width, "
                                       "height], or a polygon)")
    props = t["inputSchema"]["properties"]
    assert list(props) == ["board", "design_rules", "drc", "inner_layers", "outline", "outline_size", "project",
                           "thickness"]
    assert t["inputSchema"]["required"] == [] and t["inputSchema"]["additionalProperties"] is False
    assert props["inner_layers"]["type"] == "integer" and props["drc"]["type"] == "object"
    assert props["outline"]["description"].startswith("Replace the outline by a polygon (closed automatically): ")
    assert names.index("board_setup") > names.index("net_rename")


def test_setup_without_changes_reports_the_board(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        child(b["content"], "design_rule_check").append(["approved", "copper_clearance", ["device", "x"]])
    host.clear_log()
    r = ok(mcp.call("board_setup", {}))
    assert r == {
        "board": "default", "done": [], "inner_layers": 0, "thickness": 1.6,
        "outline_bbox": [[0.0, 0.0], [50.0, 40.0]],
        "design_rules": "(design_rules (default_trace_width 0.2) (default_via_drill_diameter 0.3) "
                        "(stopmask_max_via_diameter 0.5) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) "
                        "(solderpaste_clearance (ratio 0.1) (min 0.0) (max 1.0)) (pad_annular_ring (outer full) "
                        "(inner full) (ratio 0.25) (min 0.25) (max 2.0)) (via_annular_ring (ratio 0.25) (min 0.2) "
                        "(max 2.0)))",
        "drc": "(design_rule_check (min_copper_copper_clearance 0.2) (min_copper_board_clearance 0.3) "
               "(min_copper_npth_clearance 0.25) (min_copper_width 0.2) (min_annular_ring 0.2) "
               "(min_npth_drill_diameter 0.3) (min_pth_drill_diameter 0.3))"}
    assert changes(host) == []


def test_setup_on_a_board_without_rules_or_outline(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        for name in ("design_rules", "design_rule_check", "thickness", "layers"):
            drop_child(b, name)
        set_outline(b)
    r = ok(mcp.call("board_setup", {}))
    assert r["outline_bbox"] is None and r["thickness"] is None and r["inner_layers"] == 0
    assert r["design_rules"] == "" and r["drc"] == ""


@pytest.mark.parametrize("size,corners,bbox", [
    ([100, 80], [("0.0", "80.0"), ("100.0", "80.0"), ("100.0", "0.0"), ("0.0", "0.0"), ("0.0", "80.0")],
     [[0.0, 0.0], [100.0, 80.0]]),
    ([-10, 5], [("-10.0", "5.0"), ("0.0", "5.0"), ("0.0", "0.0"), ("-10.0", "0.0"), ("-10.0", "5.0")],
     [[-10.0, 0.0], [0.0, 5.0]]),
])
def test_setup_outline_size_replaces_every_outline_polygon(mcp, host, demo, size, corners, bbox):
    p, b = board_of(host, demo)
    with host.model.lock:
        old = [c[1] for c in children(b["content"], "polygon")]
        cutout = polygon([(20, 20), (30, 20), (30, 30)])
        other = polygon([(1, 1), (2, 1), (2, 2)], layer="top_legend")
        b["content"] += [cutout, other]
    before = undo_depth(host, demo)
    host.clear_log()
    # A malformed 'outline' beside 'outline_size' is never looked at.
    r = ok(mcp.call("board_setup", {"outline_size": size, "outline": "nonsense"}))
    assert r["done"] == ["outline replaced"] and r["outline_bbox"] == bbox
    edit = host.params("BoardEditor/edit")
    assert edit.keys() == ["obj", "add", "update", "remove", "simplify"]
    assert edit["update"] == [] and edit["simplify"] is True and edit["remove"] == old + [cutout[1]]
    outlines = [c for c in children(board_of(host, demo)[1]["content"], "polygon")
                if val(c, "layer") == "brd_outlines"]
    assert len(outlines) == 1 and outlines[0] == edit["add"][0]
    assert [(v[1][1], v[1][2]) for v in children(outlines[0], "vertex")] == corners
    assert val(outlines[0], "width") == "0.0" and val(outlines[0], "fill") == "false"
    assert changes(host) == ["BoardEditor/edit"] and undo_depth(host, demo) == before + 1


def test_setup_outline_with_arcs_reports_the_circle(mcp, host, demo):
    r = ok(mcp.call("board_setup", {"outline": [[0, 0, 180], [20, 0, 180], [0, 0.000001]]}))
    # Closed automatically: [0, 0] comes again at the end.
    verts = children(host.params("BoardEditor/edit")["add"][0], "vertex")
    assert [(v[1][1], v[1][2], v[2][1]) for v in verts] == [
        ("0.0", "0.0", "180.0"), ("20.0", "0.0", "180.0"), ("0.0", "0.000001", "0.0"), ("0.0", "0.0", "0.0")]
    assert r["outline_bbox"] == [[0.0, pytest.approx(-10.0)], [20.0, pytest.approx(10.0)]]


def test_setup_sends_settings_whole_and_reads_back(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        child(b["content"], "design_rule_check").append(["approved", "copper_clearance", ["device", "x"]])
    before = undo_depth(host, demo)
    host.clear_log()
    r = ok(mcp.call("board_setup", {
        "inner_layers": 2, "thickness": 1.2,
        "design_rules": {"default_trace_width": 0.25, "stopmask_clearance": {"min": 0.05},
                         "pad_annular_ring": {"outer": "auto"}},
        "drc": {"min_copper_width": 0.15}}))
    assert r["done"] == ["settings changed"] and r["inner_layers"] == 2 and r["thickness"] == 1.2
    assert "(default_trace_width 0.25)" in r["design_rules"]
    assert "(stopmask_clearance (ratio 0.0) (min 0.05) (max 0.0))" in r["design_rules"]
    assert "(pad_annular_ring (outer auto) (inner full)" in r["design_rules"]
    assert "(min_copper_width 0.15)" in r["drc"] and "approved" not in r["drc"]
    sent = host.params("BoardEditor/set")
    assert sent.keys() == ["design_rules", "drc_settings", "inner_layers", "obj", "thickness"]
    assert sent["inner_layers"] == 2 and sent["thickness"] == 1200000 and type(sent["thickness"]) is int
    # Whole nodes go back, the approvals of the DRC settings included.
    assert sent["drc_settings"][-1] == ["approved", "copper_clearance", ["device", "x"]]
    assert sent["drc_settings"][4] == ["min_copper_width", "0.15"]
    assert app_methods(host)[-2:] == ["BoardEditor/set", "BoardEditor/get"]
    assert undo_depth(host, demo) == before + 1


def test_setup_empty_drc_still_sends_and_fractional_layers_are_ignored(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("board_setup", {"drc": {}, "inner_layers": 2.0}))
    assert r["done"] == ["settings changed"] and r["inner_layers"] == 0
    assert host.params("BoardEditor/set").keys() == ["drc_settings", "obj"]


@pytest.mark.parametrize("args,message", [
    ({"thickness": "1.6"}, "Argument 'thickness' must be a number."),
    ({"design_rules": [1]}, "'design_rules' must be an object."),
    ({"drc": {"min_copper_width": {"x": 1}}}, "Unknown key 'x' in 'drc.min_copper_width'. Keys: "),
    ({"design_rules": {"nope": 1}},
     "Unknown key 'nope' in 'design_rules'. Keys: default_trace_width, default_via_drill_diameter, "
     "stopmask_max_via_diameter, stopmask_clearance, solderpaste_clearance, pad_annular_ring, via_annular_ring"),
    ({"drc": {"nope": 1}},
     "Unknown key 'nope' in 'drc'. Keys: min_copper_copper_clearance, min_copper_board_clearance, "
     "min_copper_npth_clearance, min_copper_width, min_annular_ring, min_npth_drill_diameter, min_pth_drill_diameter"),
    ({"design_rules": {"stopmask_clearance": {"mid": 1}}},
     "Unknown key 'mid' in 'design_rules.stopmask_clearance'. Keys: ratio, min, max"),
    ({"drc": {"min_copper_width": None}}, "'drc.min_copper_width' must not be null."),
    ({"outline": [[0, 0], [1, 1]]}, "'outline' needs at least 3 vertices."),
    ({"outline_size": [1]}, "'outline_size' must be a point [x, y] in mm."),
])
def test_setup_argument_errors_change_nothing(mcp, host, demo, args, message):
    p, b = board_of(host, demo)
    with host.model.lock:
        child(b["content"], "design_rule_check").append(["approved", "copper_clearance"])
    before = undo_depth(host, demo)
    host.clear_log()
    # The outline comes first in the call, and must not be replaced by a call that fails later.
    outline = {} if "outline" in args else {"outline_size": [10, 10]}
    assert err(mcp.call("board_setup", {**outline, **args})) == message
    assert changes(host) == [] and undo_depth(host, demo) == before


def test_setup_missing_rule_node_changes_nothing(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        drop_child(b, "design_rule_check")
    host.clear_log()
    assert err(mcp.call("board_setup", {"outline_size": [10, 10], "drc": {}})) == \
        "The board has no design_rule_check."
    assert changes(host) == []


def test_setup_keeps_the_outline_when_the_settings_fail(mcp, host, demo):
    host.script("BoardEditor/set", code=100, message="Refused")
    r = err(mcp.call("board_setup", {"outline_size": [10, 10], "thickness": 1.0}))
    assert "Refused" in r
    p, b = board_of(host, demo)
    outlines = [c for c in children(b["content"], "polygon") if val(c, "layer") == "brd_outlines"]
    assert [(v[1][1], v[1][2]) for v in children(outlines[0], "vertex")][1] == ("10.0", "10.0")


# ---- board_place ------------------------------------------------------------

@pytest.fixture
def parts(host, demo):
    """The demo project with resistors whose footprints carry courtyards (R3 courtyard polygon,
    R4 package outline only, R5 courtyard circle, R6 two footprints), none of them placed."""
    from khost.model_board import seed_courtyard_parts
    with host.model.lock:
        devices, packages = seed_courtyard_parts(host.model)
        p = host.model.projects[demo.project]
        for i, short in enumerate(("CY", "PO", "CC", "2FP")):
            demo.parts["R%d" % (i + 3)] = host.model.add_part(p, "R%d" % (i + 3), demo.elements.cmp_resistor,
                                                              device=devices[short])
        host.model.save_state(p)
    demo.devices, demo.packages = devices, packages
    return demo


def device_node(host, demo, designator):
    p, b = board_of(host, demo)
    with host.model.lock:
        return next((d for d in children(b["content"], "device") if d[1] == demo.parts[designator]), None)


def test_place_is_listed_after_setup(mcp):
    t, names = tool(mcp, "board_place")
    assert names.index("board_place") == names.index("board_setup") + 1
    schema = t["inputSchema"]
    assert schema["required"] == ["devices"] and t["annotations"]["readOnlyHint"] is False
    item = schema["properties"]["devices"]["items"]
    assert item["required"] == ["designator"] and item["additionalProperties"] is False
    assert sorted(item["properties"]) == ["bottom", "designator", "device", "footprint", "lock", "off_grid",
                                          "position", "rotation", "texts"]
    assert item["properties"]["position"]["description"] == (
        "Position of the device origin (usually the package center), snapped to the board grid ([x, y] in mm)")
    assert item["properties"]["texts"]["properties"]["name"]["required"] == ["position"]
    assert t["description"].endswith("Check free space with board_items first.")


@pytest.mark.parametrize("grid,device,sent,snapped", [
    (None, {"position": [10, 10]}, [10160000, 10160000], ["R10: [10.0, 10.0] -> [10.16, 10.16]"]),
    (None, {"position": [10, 10], "off_grid": True}, [10000000, 10000000], None),
    ("1.0", {"position": [-2.5, 3.0]}, [-3000000, 3000000], ["R10: [-2.5, 3.0] -> [-3.0, 3.0]"]),
    ("0.0", {"position": [1.23, 4.56]}, [1230000, 4560000], None),
    (None, {"position": [10.16, -0.0]}, [10160000, 0], None),
])
def test_place_new_device_snaps_to_the_board_grid(mcp, host, demo, grid, device, sent, snapped):
    p, b = board_of(host, demo)
    with host.model.lock:
        drop_child(b, "grid")
        if grid is not None:
            b["content"].append(["grid", ["interval", grid], ["unit", "millimeters"]])
    host.clear_log()
    r = ok(mcp.call("board_place", {"devices": [{"designator": "r10", **device}]}))
    assert host.params("DeviceInstance/add") == {"component": demo.parts["R10"], "obj": demo.boards["default"],
                                                 "position": sent}
    assert r.get("snapped_to_grid") == (snapped and [s.replace("R10", "r10") for s in snapped])
    assert r["grid"] == (float(grid) if grid else 0.635) and r["remaining_unplaced_with_device"] == 0
    placed = r["placed"][0]
    assert placed["designator"] == "r10" and placed["position"] == [sent[0] / 1e6, sent[1] / 1e6]
    assert placed["side"] == "top" and placed["rotation"] == 0.0


def test_place_sends_exact_parameters(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("board_place", {"devices": [
        {"designator": "R1"},
        {"designator": "R2", "rotation": -90, "bottom": False, "lock": False},
        {"designator": "R10", "position": [5.08, 5.08], "rotation": 450, "bottom": True, "lock": True},
    ]}))
    board, comps = demo.boards["default"], demo.parts
    sets = [e.params for e in host.requests("DeviceInstance/set")]
    assert sets[0] == {"component": comps["R1"], "obj": board}
    assert sets[1] == {"component": comps["R2"], "locked": False, "mirror": False, "obj": board,
                       "rotation": -90000000}
    assert host.params("DeviceInstance/add") == {"component": comps["R10"], "mirror": True, "obj": board,
                                                 "position": [5080000, 5080000], "rotation": 450000000}
    assert sets[2] == {"component": comps["R10"], "locked": True, "obj": board}
    assert [m for m in changes(host)] == ["DeviceInstance/set", "DeviceInstance/set", "DeviceInstance/add",
                                          "DeviceInstance/set"]
    assert [(x["designator"], x["side"], x["rotation"]) for x in r["placed"]] == [
        ("R1", "top", 0.0), ("R2", "top", 270.0), ("R10", "bottom", 90.0)]
    assert val(device_node(host, demo, "R10"), "lock") == "true"
    assert "snapped_to_grid" not in r


def test_place_device_and_footprint_by_name(mcp, host, parts):
    host.clear_log()
    fp_dense = children(parts.packages["2FP"], "footprint")[1][1]
    r = ok(mcp.call("board_place", {"devices": [
        {"designator": "R6", "position": [10.16, 10.16], "footprint": "dENSE"},
        {"designator": "R10", "position": [20.32, 20.32], "device": "Resistor CY", "footprint": "default"},
    ]}))
    adds = [e.params for e in host.requests("DeviceInstance/add")]
    assert adds[0]["footprint"] == fp_dense and "device" not in adds[0]
    assert adds[1]["device"] == parts.devices["CY"]
    assert r["placed"][0]["courtyard"] == [[9.66, 9.66], [10.66, 10.66]]
    assert err(mcp.call("board_place", {"devices": [{"designator": "R6", "footprint": fp_dense.upper()}]})) == \
        "The package has no footprint '%s'." % fp_dense.upper()
    ok(mcp.call("board_place", {"devices": [{"designator": "R6", "footprint": children(
        parts.packages["2FP"], "footprint")[0][1]}]}))
    assert r["remaining_unplaced_with_device"] == 3


def test_place_moves_texts_in_one_edit(mcp, host, demo):
    host.clear_log()
    ok(mcp.call("board_place", {"devices": [{"designator": "R1", "texts": {
        "name": {"position": [5, 5], "align": "left  top"}, "value": {"position": [6, 6], "rotation": 90}}}]}))
    edit = host.params("BoardEditor/edit")
    assert edit.keys() == ["obj", "device", "update"] and edit["device"] == demo.parts["R1"]
    name, value = edit["update"]
    assert (child(name, "position"), child(name, "rotation"), child(name, "align")) == (
        ["position", "5.0", "5.0"], ["rotation", "0.0"], ["align", "left", "top"])
    assert (child(value, "position"), child(value, "rotation"), child(value, "align")) == (
        ["position", "6.0", "6.0"], ["rotation", "90.0"], ["align", "center", "bottom"])
    assert changes(host) == ["DeviceInstance/set", "BoardEditor/edit"]


@pytest.mark.parametrize("devices,message", [
    ([{"designator": "R10"}], "R10: 'position' is required to place a new device."),
    ([{"designator": "R99"}], "No part with designator 'R99' exists."),
    ([{"designator": 5}], "Argument 'designator' must be a string."),
    ([{"designator": "R1", "rotation": "90"}], "Argument 'rotation' must be a number."),
    ([{"designator": "R1", "bottom": 1}], "Argument 'bottom' must be a boolean."),
    ([{"designator": "R1", "device": 5}], "Argument 'device' must be a string."),
    ([{"designator": "R1", "footprint": 5}], "Argument 'footprint' must be a string."),
    ([{"designator": "R1", "position": [1]}], "'position' must be a point [x, y] in mm."),
    ([{"designator": "R1", "position": [1, 1], "off_grid": "yes"}], "Argument 'off_grid' must be a boolean."),
    ([{"designator": "R1", "texts": {"name": {"position": [1, 1], "align": "a b c"}}}],
     "Invalid text 'align' 'a b c', e.g. 'center bottom'."),
    ([{"designator": "R1", "texts": {"name": {"rotation": 1}}}], "'texts position' must be a point [x, y] in mm."),
    ([{"designator": "R1", "device": "Nothing Like It"}],
     "No device named 'Nothing Like It' found in the workspace libraries (use library_search; after creating or "
     "installing libraries, elements appear only once saved)."),
])
def test_place_refusals_undo_the_devices_before(mcp, host, demo, devices, message):
    p, _ = board_of(host, demo)
    with host.model.lock:
        before = copy_state(p)
    depth = undo_depth(host, demo)
    r = err(mcp.call("board_place", {"devices": [{"designator": "R2", "position": [30.48, 30.48]}, *devices]}))
    assert r == message + " (The partial changes of this call were undone, nothing changed.)"
    with host.model.lock:
        assert copy_state(p) == before
    assert undo_depth(host, demo) == depth


def copy_state(p):
    import copy
    return copy.deepcopy([b["content"] for b in p.state["boards"]])


def test_place_part_without_device_and_nothing_to_undo(mcp, host, demo):
    with host.model.lock:
        p = host.model.projects[demo.project]
        demo.parts["R20"] = host.model.add_part(p, "R20", demo.elements.cmp_resistor)
    assert err(mcp.call("board_place", {"devices": [{"designator": "R20", "position": [1, 1]}]})) == (
        "R20 has no device yet: pass 'device' (see library_get of its component for the devices), or set it with "
        "parts_modify.")
    assert err(mcp.call("board_place", {"devices": "R1"})) == "Argument 'devices' must be an array."
    r = ok(mcp.call("board_place", {"devices": []}))
    assert r == {"placed": [], "grid": 0.635, "remaining_unplaced_with_device": 1}


def test_place_host_failure_at_a_later_device_is_undone(mcp, host, demo):
    depth = undo_depth(host, demo)
    host.script("DeviceInstance/set", fail_nth=2, code=100, message="Refused")
    r = err(mcp.call("board_place", {"devices": [
        {"designator": "R10", "position": [5.08, 5.08], "lock": True}, {"designator": "R1"}]}))
    assert r.endswith(" (The partial changes of this call were undone, nothing changed.)") and "Refused" in r
    assert device_node(host, demo, "R10") is None and undo_depth(host, demo) == depth


@pytest.mark.parametrize("designator,device,box", [
    ("R3", {"position": [10.16, 10.16]}, [[8.66, 9.36], [11.66, 10.96]]),
    ("R3", {"position": [10.16, 10.16], "rotation": 90}, [[9.36, 8.66], [10.96, 11.66]]),
    ("R4", {"position": [10.16, 10.16]}, [[9.66, 9.56], [12.06, 10.76]]),
    ("R5", {"position": [10, 10], "off_grid": True}, [[8.981, 8.981], [11.019, 11.019]]),
    ("R10", {"position": [10.16, 10.16]}, [[8.91, 9.685], [11.41, 10.635]]),
])
def test_place_reports_courtyard_boxes(mcp, host, parts, designator, device, box):
    r = ok(mcp.call("board_place", {"devices": [{"designator": designator, **device}]}))
    assert r["placed"][0]["courtyard"] == box


def test_place_courtyards_of_mirrored_devices_and_devices_without_anything(mcp, host, parts):
    with host.model.lock:
        p = host.model.projects[parts.project]
        parts.parts["R8"] = host.model.add_part(p, "R8", parts.elements.cmp_resistor, device=parts.devices["NONE"])
    r = ok(mcp.call("board_place", {"devices": [
        {"designator": "R4", "position": [20.32, 20.32], "bottom": True},
        {"designator": "R8", "position": [20.32, 20.32]},
        {"designator": "R1", "position": [20.32, 20.32]}]}))
    # R4's package outline runs from x -0.5 to 1.9; mirrored it runs from -1.9 to 0.5.
    assert r["placed"][0]["courtyard"] == [[18.42, 19.72], [20.82, 20.92]] and r["placed"][0]["side"] == "bottom"
    assert r["placed"][1]["courtyard"] is None
    assert "warnings" not in r


def test_place_outline_warnings(mcp, host, parts):
    p, b = board_of(host, parts)
    # R3's courtyard is 3 x 1.6 around its origin.
    cases = [
        ([1.5, 0.8], None),
        ([1.5 - 0.0001, 5], "R3: the courtyard [[-0.0,4.2],[3.0,5.8]] is not inside the board outline "
                            "[[0.0,0.0],[50.0,40.0]]."),
    ]
    for pos, warning in cases:
        r = ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": pos, "off_grid": True}]}))
        assert r.get("warnings") == ([warning.replace("[[-0.0", "[[0.0")] if warning else None), pos

    with host.model.lock:
        set_outline(b, round_outline(25, 20, 15))
    r = ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": [25, 20], "off_grid": True}]}))
    assert "warnings" not in r
    r = ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": [11.6, 6.6], "off_grid": True}]}))
    assert r["warnings"] == ["R3: the courtyard [[10.1,5.8],[13.1,7.4]] is not inside the board outline "
                             "[[10.0,5.0],[40.0,35.0]]."]

    with host.model.lock:
        set_outline(b, polygon([(0, 0), (50, 0), (50, 40), (0, 40)]), polygon([(20, 20), (30, 20), (30, 30), (20, 30)]))
    r = ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": [25, 25], "off_grid": True}]}))
    assert r["warnings"] == ["R3: the courtyard [[23.5,24.2],[26.5,25.8]] is not inside the board outline "
                             "[[0.0,0.0],[50.0,40.0]]."]
    with host.model.lock:
        set_outline(b)
    r = ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": [-100, -100]}]}))
    assert "warnings" not in r


def test_place_overlap_warnings(mcp, host, parts):
    # R3 runs from x -1.5 to 1.5, R4 from -0.5 to 1.9: 2 mm apart they touch, closer they overlap.
    r = ok(mcp.call("board_place", {"devices": [
        {"designator": "R3", "position": [10, 32], "off_grid": True},
        {"designator": "R4", "position": [11.9, 32], "off_grid": True},
        {"designator": "R5", "position": [10, 32.5], "off_grid": True, "bottom": True},
    ]}))
    assert r["warnings"] == ["R3: the courtyard overlaps the one of R4.", "R4: the courtyard overlaps the one of R3."]
    r = ok(mcp.call("board_place", {"devices": [{"designator": "R4", "position": [12, 32], "off_grid": True}]}))
    assert "warnings" not in r


def test_place_looks_each_footprint_up_once(mcp, host, parts):
    with host.model.lock:
        p = host.model.projects[parts.project]
        parts.parts["R7"] = host.model.add_part(p, "R7", parts.elements.cmp_resistor, device=parts.devices["CY"])
    host.clear_log()
    ok(mcp.call("board_place", {"devices": [{"designator": "R3", "position": [10.16, 10.16]},
                                            {"designator": "R7", "position": [20.32, 10.16]}]}))
    looked_up = [e.params["uuid"] for e in host.requests("ProjectEditor/get_library_element")]
    # The demo's three devices share two footprints; R3 and R7 share one.
    assert looked_up.count(parts.devices["CY"]) == 1 and len(looked_up) == len(set(looked_up))
