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


# A layer count that is no integer, or one beyond the signed 64-bit range, is ignored.
@pytest.mark.parametrize("layers", [2.0, 9223372036854775808, 18446744073709551615])
def test_setup_empty_drc_still_sends_and_unusable_layer_counts_are_ignored(mcp, host, demo, layers):
    host.clear_log()
    r = ok(mcp.call("board_setup", {"drc": {}, "inner_layers": layers}))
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


def test_setup_takes_back_the_outline_when_the_settings_are_refused(mcp, host, demo):
    def outlines():
        return [c for c in children(board_of(host, demo)[1]["content"], "polygon") if val(c, "layer") == "brd_outlines"]
    before, depth = outlines(), undo_depth(host, demo)
    host.clear_log()
    r = err(mcp.call("board_setup", {"outline_size": [10, 10], "inner_layers": -2}))
    assert r == ("Kestrune error in BoardEditor.set: Invalid number of inner layers: -2. (The partial changes of this "
                 "call were undone, nothing changed.)")
    assert changes(host) == ["BoardEditor/edit", "BoardEditor/set", "UndoStack/undo"]
    assert outlines() == before and undo_depth(host, demo) == depth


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


@pytest.mark.parametrize("align,words", [
    ("center\u00a0bottom", ["center", "bottom"]),
    ("\u2003right\u3000top\n", ["right", "top"]),
])
def test_place_text_align_is_split_at_any_white_space(mcp, host, demo, align, words):
    host.clear_log()
    ok(mcp.call("board_place", {"devices": [{"designator": "R1", "texts": {
        "name": {"position": [5, 5], "align": align}}}]}))
    name, = host.params("BoardEditor/edit")["update"]
    assert child(name, "align") == ["align", *words]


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


def test_place_texts_of_a_device_without_them(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        dev = next(d for d in children(b["content"], "device") if d[1] == demo.parts["R1"])
        dev[:] = [c for c in dev if not (isinstance(c, list) and c[0] == "stroke_text" and val(c, "value") == "{{VALUE}}")]
    host.clear_log()
    assert err(mcp.call("board_place", {"devices": [{"designator": "R1", "texts": {"value": {"position": [1, 1]}}}]})) \
        == "The device has no {{VALUE}} text. (The partial changes of this call were undone, nothing changed.)"
    assert "BoardEditor/edit" not in app_methods(host)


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


def peak_memory_kb(mcp):
    with open("/proc/%d/status" % mcp.proc.pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def test_place_far_off_the_board_costs_no_more_memory(mcp, host, parts):
    # A position in micrometres where millimetres were meant puts a device 10 m away.
    def place(x, y):
        return ok(mcp.call("board_place", {"devices": [
            {"designator": "R3", "position": [x, y], "off_grid": True},
            {"designator": "R4", "position": [x + 1.9, y], "off_grid": True}]}))
    for _ in range(3):
        place(10, 32)
    peak = peak_memory_kb(mcp)
    r = place(10000, 10000)
    assert peak_memory_kb(mcp) - peak < 10 * 1024
    assert r["warnings"] == [
        "R3: the courtyard [[9998.5,9999.2],[10001.5,10000.8]] is not inside the board outline [[0.0,0.0],[50.0,40.0]].",
        "R3: the courtyard overlaps the one of R4.",
        "R4: the courtyard [[10001.4,9999.4],[10003.8,10000.6]] is not inside the board outline "
        "[[0.0,0.0],[50.0,40.0]].",
        "R4: the courtyard overlaps the one of R3."]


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


# ---- board inspection: unroute, items, status, order -----------------------------

def demo_pads(host, demo):
    """The demo board's pads by reference ("R1.1")."""
    with host.model.lock:
        p, b = board_of(host, demo)
        names = {c[1]: val(c, "name") for c in children(p.circuit, "component")}
        return {"%s.%s" % (names[pd["device"]], pd["name"]): pd for pd in host.model.board_pads(p, b)}


@pytest.fixture
def routed(host, demo):
    """The demo board with copper: a VCC segment from R1.1 over a junction to a via, a segment
    of no net with two junctions and a trace, and two planes (GND, VCC)."""
    from khost.model_board import plane
    from khost.model_route import junction, netsegment, pad_end, trace, via
    pads = demo_pads(host, demo)
    j, v = junction(10.0, 20.0), via(10.0, 30.0)
    k1, k2 = junction(40.0, 5.0), junction(40.0, 15.0)
    demo.copper = {
        "vcc": netsegment(demo.nets["VCC"], j, v, trace(pad_end(pads["R1.1"]), j), trace(j, v, width=0.4)),
        "free": netsegment(None, k1, k2, trace(k1, k2, layer="bot_cu")),
        "gnd_plane": plane(demo.nets["GND"], "bot_cu", [(0, 0), (50, 0), (50, 40)]),
        "vcc_plane": plane(demo.nets["VCC"], "top_cu", [(0, 0), (5, 0), (5, 5)]),
    }
    demo.items = {"j": j, "v": v, "k1": k1, "k2": k2}
    p, b = board_of(host, demo)
    with host.model.lock:
        b["content"] += list(demo.copper.values())
        host.model.save_state(p)
    return demo


def test_inspection_tools_are_listed_in_order(mcp):
    tools = mcp.request("tools/list")["result"]["tools"]
    names = [t["name"] for t in tools]
    i = names.index("board_setup")
    assert names[i:i + 7] == ["board_setup", "board_place", "board_route", "board_unroute", "board_items",
                              "board_status", "board_order"]
    hints = {t["name"]: t["annotations"]["readOnlyHint"] for t in tools}
    assert [hints[n] for n in names[i + 3:i + 7]] == [False, True, True, False]
    by_name = {t["name"]: t for t in tools}
    assert sorted(by_name["board_items"]["inputSchema"]["properties"]) == [
        "area", "board", "layer", "limit", "net", "project", "types"]
    assert by_name["board_order"]["description"].endswith("Uploads the design to an external server.")


def test_unroute_by_nets_in_one_edit(mcp, host, routed):
    depth = undo_depth(host, routed)
    host.clear_log()
    r = ok(mcp.call("board_unroute", {"nets": ["vcc", 5], "planes": True}))
    assert r == {"removed": {"planes": 1, "traces": 2, "vias": 1}}
    edit = host.params("BoardEditor/edit")
    assert edit == {"obj": routed.boards["default"], "add": [], "update": [],
                    "remove": [routed.copper["vcc"][1], routed.copper["vcc_plane"][1]], "simplify": True}
    assert undo_depth(host, routed) == depth + 1


def test_unroute_all_and_by_area(mcp, host, routed):
    r = ok(mcp.call("board_unroute", {"area": [[45, 25], [35, 0]], "planes": True}))
    # The net-less trace crosses the area; the planes stay.
    assert r == {"removed": {"planes": 0, "traces": 1, "vias": 0}}
    _, b = board_of(host, routed)
    with host.model.lock:
        free = next(s for s in children(b["content"], "netsegment") if s[1] == routed.copper["free"][1])
        assert children(free, "trace") == []
    # A via centred on the area's edge goes, one just outside stays.
    assert ok(mcp.call("board_unroute", {"area": [[10.001, 29], [12, 31]]})) == {
        "removed": {"planes": 0, "traces": 0, "vias": 0}}
    assert ok(mcp.call("board_unroute", {"area": [[10, 29], [12, 31]]})) == {
        "removed": {"planes": 0, "traces": 1, "vias": 1}}
    r = ok(mcp.call("board_unroute", {"all": True, "planes": True}))
    assert r["removed"]["planes"] == 2
    with host.model.lock:
        assert children(b["content"], "netsegment") == [] and children(b["content"], "plane") == []


@pytest.mark.parametrize("args,message", [
    ({}, "Pass 'nets', 'area' or 'all'."),
    ({"nets": [], "all": False, "area": []}, "Pass 'nets', 'area' or 'all'."),
    ({"area": [[0, 0]]}, "'area' must be two corners [[x1, y1], [x2, y2]]."),
    ({"area": [[0, 0], [1, 1], [2, 2]]}, "'area' must be two corners [[x1, y1], [x2, y2]]."),
    ({"area": [[0, 0], "x"]}, "'area' must be a point [x, y] in mm."),
    ({"area": "everything"}, "Argument 'area' must be an array."),
    ({"nets": "GND"}, "Argument 'nets' must be an array."),
    ({"nets": ["GND", "NOPE"]}, "No net 'NOPE' exists."),
    ({"all": "yes"}, "Argument 'all' must be a boolean."),
    ({"all": True, "planes": 1}, "Argument 'planes' must be a boolean."),
])
def test_unroute_refusals_send_nothing(mcp, host, routed, args, message):
    host.clear_log()
    assert err(mcp.call("board_unroute", args)) == message
    assert changes(host) == []


def test_unroute_nothing_matched_makes_no_edit(mcp, host, routed):
    host.clear_log()
    assert ok(mcp.call("board_unroute", {"nets": ["SPARE"], "planes": True})) == {
        "removed": {"planes": 0, "traces": 0, "vias": 0}}
    assert changes(host) == []


def test_items_without_arguments(mcp, host, routed):
    r = ok(mcp.call("board_items", {}))
    assert set(r) == {"items"}
    types = [i["type"] for i in r["items"]]
    assert types == ["device"] * 3 + ["via", "trace", "trace", "trace", "plane", "plane", "polygon"]
    r1 = r["items"][0]
    assert r1["designator"] == "R1" and r1["courtyard"] == [[8.75, 9.525], [11.25, 10.475]]
    assert r["items"][2]["locked"] is True and r["items"][1]["side"] == "bottom"
    pad_trace = r["items"][4]
    assert pad_trace["from_anchor"] == "R1.1" and pad_trace["to_anchor"] == "junction:" + routed.items["j"][1]
    assert pad_trace["from"] == [9.2, 10.0] and pad_trace["to"] == [10.0, 20.0] and pad_trace["net"] == "VCC"


def test_items_around_an_area(mcp, host, routed):
    # Corners in any order; R1's pads and the VCC trace from its pad 1.
    r = ok(mcp.call("board_items", {"area": [[11, 11], [8.5, 9]], "types": ["pad", "trace"]}))
    assert [i["id"] for i in r["items"]] == ["R1.1", "R1.2", r["items"][2]["id"]]
    assert r["items"][0] == {"type": "pad", "id": "R1.1", "position": [9.2, 10.0], "net": "VCC", "layers": ["top_cu"]}
    assert r["free"] == {"top_cu": ["pad R1.1", "pad R1.2", "trace of net VCC"], "bot_cu": True}
    assert r["within_board"] is True
    r = ok(mcp.call("board_items", {"area": [[8.5, 9], [11, 11]], "net": "VCC", "limit": 1}))
    # R1.1, the VCC trace and R1's two texts; R1.2 (net N1) still blocks.
    assert r["free"]["top_cu"] == ["pad R1.2"] and r["truncated"].startswith("4 items, only 1 shown")
    # A whole number written with a point is the same count.
    r = ok(mcp.call("board_items", {"area": [[8.5, 9], [11, 11]], "net": "VCC", "limit": 1.0}))
    assert r["truncated"].startswith("4 items, only 1 shown")
    r = ok(mcp.call("board_items", {"area": [[35, 0], [60, 5]], "layer": "BOTTOM", "limit": -1}))
    assert r["within_board"] is False and [i["type"] for i in r["items"]] == ["trace", "plane"]


def test_items_layer_names(mcp, host, routed):
    from khost.model_board import text
    p, b = board_of(host, routed)
    with host.model.lock:
        b["content"] += [text("BACK", 45, 35, layer="bot_legend"), text("FRONT", 45, 30)]
    r = ok(mcp.call("board_items", {"layer": "bottom_silkscreen", "types": ["text", "device"], "limit": 5.5}))
    assert [(i["type"], i.get("text")) for i in r["items"]] == [("device", None)] * 3 + [("text", "BACK")]
    # A layer the board does not have matches nothing, and is no error.
    r = ok(mcp.call("board_items", {"layer": "inner3", "types": ["trace", "via", "plane"]}))
    assert r == {"items": []}


@pytest.mark.parametrize("args,message", [
    ({"area": [[0, 0]]}, "'area' must be two corners [[x1, y1], [x2, y2]]."),
    ({"area": [[0, 0], [1]]}, "'area' must be a point [x, y] in mm."),
    ({"area": {"x": 1}}, "Argument 'area' must be an array."),
    ({"net": 5}, "Argument 'net' must be a string."),
    ({"net": "NOPE"}, "No net 'NOPE' exists."),
    ({"layer": ["top"]}, "Argument 'layer' must be a string."),
    ({"types": "pad"}, "Argument 'types' must be an array."),
])
def test_items_refusals(mcp, host, routed, args, message):
    assert err(mcp.call("board_items", args)) == message


@pytest.fixture
def switch(host, demo):
    """S1, a tactile switch with two pads per signal (A: 1 and 2, B: 3 and 4) on nets N1 and N2."""
    from khost import model_library as lib
    from khost.model_demo import build_demo  # noqa: F401
    e = demo.elements
    with host.model.lock:
        ws = host.model.workspace
        sym = lib.symbol("Switch", [("1", -2.54, 0, 0), ("2", 2.54, 0, 180)])
        cmp = lib.component("Tactile Switch", "S", ["A", "B"], [("default", [("", sym, {"1": "A", "2": "B"})])])
        pkg = lib.package("SW-4", [("1", -3, 2, 1, 1, "tht"), ("2", 3, 2, 1, 1, "tht"), ("3", -3, -2, 1, 1, "tht"),
                                   ("4", 3, -2, 1, 1, "tht")])
        dev = lib.device("Tactile Switch 6mm", cmp, pkg, {"1": "A", "2": "A", "3": "B", "4": "B"})
        for kind, el in (("symbol", sym), ("component", cmp), ("package", pkg), ("device", dev)):
            ws.add(kind, el, e.base)
        p, b = board_of(host, demo)
        demo.parts["S1"] = host.model.add_part(p, "S1", cmp[1], device=dev[1],
                                               nets={"A": demo.nets["N1"], "B": demo.nets["N2"]})
        host.model.place_device(p, b, demo.parts["S1"], 25, 30)
    return demo


def test_status_of_a_finished_board(mcp, host, demo):
    from khost.model_board import set_airwires
    with host.model.lock:
        p, b = board_of(host, demo)
        host.model.place_device(p, b, demo.parts["R10"], 40, 5)
        set_airwires(host.model, demo.boards["default"], [])
    r = ok(mcp.call("board_status", {}))
    assert r == {"board": "default", "placed_devices": 4, "unplaced_parts": [], "airwires_total": 0,
                 "airwires_by_net": [], "complete": True}


def test_status_unplaced_parts_and_air_wires(mcp, host, switch):
    from khost.model_board import set_airwires
    with host.model.lock:
        p, b = board_of(host, switch)
        host.model.add_part(p, "C1", switch.elements.cmp_resistor)
        host.model.add_part(p, "R3", switch.elements.cmp_resistor, device=switch.elements.dev_resistor)
    r = ok(mcp.call("board_status", {}))
    # #PWR1 is schematic-only and never listed.
    assert r["unplaced_parts"] == [{"designator": "C1", "has_device": False}, {"designator": "R3", "has_device": True},
                                   {"designator": "R10", "has_device": True}]
    # The op-amp's second half is wired as a follower: pins 6 and 7 share N2 too.
    assert r["same_part_airwires"] == ["S1.1 - S1.2", "U1.6 - U1.7", "S1.3 - S1.4"]
    assert r["same_part_note"].startswith("Pads of the same signal of one part")
    assert r["complete"] is False and r["placed_devices"] == 4
    rows = {row["net"]: row for row in r["airwires_by_net"]}
    assert [row["net"] for row in r["airwires_by_net"]] == sorted(rows)
    assert rows["N2"]["examples"][0] == ["U1.6", "U1.7"]
    assert r["airwires_total"] == sum(row["count"] for row in r["airwires_by_net"])

    pads = demo_pads(host, switch)
    x, y = pads["R1.1"]["position"]
    # 0.006 mm off a pad is a position, 0.004 mm a pad reference.
    wires = [{"net": switch.nets["GND"], "from": [x, y + 6000], "to": [-1499, 0]}] + [
        {"net": switch.nets["GND"], "from": [x + 4000, y], "to": [1, 2]}] * 4 + [
        {"net": "00000000-0000-4000-8000-000000000000", "from": [0, 0], "to": [0, 0]},
        {"from": [0, 0]}]
    with host.model.lock:
        set_airwires(host.model, switch.boards["default"], wires)
    r = ok(mcp.call("board_status", {}))
    assert r["airwires_total"] == 7 and "same_part_airwires" not in r
    assert r["airwires_by_net"] == [
        {"net": "?", "count": 2, "examples": [[[0.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [0.0, 0.0]]]},
        {"net": "GND", "count": 5, "examples": [[[9.2, 10.006], [-0.001, 0.0]]] + [["R1.1", [0.0, 0.0]]] * 2}]


def test_status_air_wire_gone_once_routed(mcp, host, demo):
    r = ok(mcp.call("board_status", {}))
    vcc = next(row for row in r["airwires_by_net"] if row["net"] == "VCC")
    assert vcc["count"] == 1
    ends = vcc["examples"][0]
    ok(mcp.call("board_route", {"traces": [{"from": ends[0], "to": ends[1], "layer": "top"}],
                                "allow_violations": True}))
    r2 = ok(mcp.call("board_status", {}))
    assert "VCC" not in [row["net"] for row in r2["airwires_by_net"]]
    assert r2["airwires_total"] == r["airwires_total"] - 1


def rule_messages(host, obj, *messages):
    from khost.model_general import state
    with host.model.lock:
        state(host.model).messages[obj] = [
            {"severity": sev, "message": text, "approved": approved, "description": "", "locations": []}
            for sev, text, approved in messages]


def test_order_uploads_a_checked_board(mcp, host, demo):
    from khost.model_board import orders
    rule_messages(host, demo.project, ("warning", "Unused pin", True), ("hint", "Something", False))
    host.clear_log()
    r = ok(mcp.call("board_order", {}))
    assert r == {"board": "default", "url": "https://order.example.com/pcb/1",
                 "note": "Uploaded. The order page was opened in the web browser: the user continues there "
                         "(manufacturer, options, payment). Nothing is ordered yet."}
    checks = [e.params for e in host.requests("RuleCheck/run")]
    assert checks == [{"obj": demo.project}, {"obj": demo.boards["default"]}]
    assert host.params("BoardEditor/order") == {"obj": demo.boards["default"], "open_browser": True}
    with host.model.lock:
        orders(host.model).url = None
    r = ok(mcp.call("board_order", {"open_browser": False}))
    assert r["url"] is None and r["note"].startswith("Uploaded. Give the user the URL")
    assert host.params("BoardEditor/order")["open_browser"] is False


def test_order_refusals(mcp, host, demo):
    rule_messages(host, demo.project, *[("warning", "W%d" % i, False) for i in range(6)])
    rule_messages(host, demo.boards["default"], *[("error", "E%d" % i, False) for i in range(6)])
    r = err(mcp.call("board_order", {"open_browser": "no"}))
    assert r == ("Not ordered, the design has 12 unapproved issue(s): ERC warning: W0; ERC warning: W1; ERC warning: "
                 "W2; ERC warning: W3; ERC warning: W4; ERC warning: W5; DRC error: E0; DRC error: E1; DRC error: E2; "
                 "DRC error: E3; ... Fix them (run_checks 'erc'/'drc' for details). Warnings which are acceptable can "
                 "be ignored with 'ignore_warnings' if the user agrees.")
    rule_messages(host, demo.boards["default"], ("error", "E", True))
    # The warnings alone block unless ignored; a wrong open_browser shows only after the checks pass.
    assert err(mcp.call("board_order", {})).startswith("Not ordered, the design has 6 unapproved issue(s): ERC")
    assert err(mcp.call("board_order", {"ignore_warnings": True, "open_browser": "no"})) == \
        "Argument 'open_browser' must be a boolean."
    assert err(mcp.call("board_order", {"ignore_warnings": "true"})) == \
        "Argument 'ignore_warnings' must be a boolean."
    assert host.requests("BoardEditor/order") == []


def test_order_needs_a_chosen_board_and_a_saved_project(mcp, host, demo):
    with host.model.lock:
        p, _ = board_of(host, demo)
        host.model.add_board(p, "second")
        host.model.save_state(p)
    host.clear_log()
    several = "The project has several boards: pass 'board' (ask the user which one)."
    assert err(mcp.call("board_order", {})) == several
    assert err(mcp.call("board_order", {"board": None})) == several
    assert host.requests("RuleCheck/run") == []
    ok(mcp.call("board_setup", {"board": "second", "thickness": 1.0}))
    assert err(mcp.call("board_order", {"board": "second"})) == (
        "The project has unsaved changes, but the saved state is uploaded: project_save first.")
    ok(mcp.call("project_save", {}))
    assert ok(mcp.call("board_order", {"board": "second"}))["board"] == "second"


# ---- board guideline warnings through run_checks ---------------------------------

def test_drc_reports_board_guidelines(mcp, host, parts):
    from khost.model_board import text
    from khost.model_route import junction, netsegment, trace
    p, b = board_of(host, parts)
    with host.model.lock:
        content = b["content"]
        content += [["silkscreen_layers_top", "top_legend", "top_names", "top_values"],
                    ["silkscreen_layers_bot", "bot_legend", "bot_names", "bot_values"]]
        # Nine traces of N1 at a slant; one at 45 degrees is fine.
        items = []
        for i in range(9):
            a, z = junction(0, i), junction(3, i + 1)
            items += [a, z, trace(a, z)]
        a, z = junction(5, 5), junction(7, 7)
        content.append(netsegment(parts.nets["N1"], *items, a, z, trace(a, z)))
        # R4's package outline runs from x -0.5 to 1.9 and y -0.6 to 0.6 around its origin.
        host.model.place_device(p, b, parts.parts["R4"], 20.32, 30.48)
        dev = next(d for d in children(content, "device") if d[1] == parts.parts["R4"])
        dev[:] = [c for c in dev if not (isinstance(c, list) and c[0] == "stroke_text")]
        dev.append(text("{{NAME}}", 20.32, 30.48, layer="top_names"))
        content += [text("EDGE", 49.5, 20), text("UP", 30, 35, rotation=180), text("AUTO", 30, 33, rotation=180,
                                                                                   auto_rotate=True),
                    text("B", 30, 31, layer="bot_legend", rotation=90)]
    r = ok(mcp.call("run_checks", {"check": "drc"}))
    w = r["guideline_warnings"]
    assert w[0] == ("Devices not on the board grid (0.635 mm): R1 [10, 10], R2 [20, 10], U1 [35, 25]. Place devices "
                    "on the grid (board_place snaps automatically) unless intended as exception.")
    assert w[1].startswith("9 trace(s) not at 0/45/90 degrees: N1 [0, 0] -> [3, 1]; N1 [0, 1] -> [3, 2]; ")
    assert w[1].endswith("; N1 [0, 7] -> [3, 8]; .... Re-route them with corner points (board_unroute + board_route).")
    assert w[2:] == [
        "Silkscreen text 'R4' of R4 lies over the package outline of R4 (not visible after assembly): move it "
        "(board_place 'texts').",
        "Silkscreen text 'EDGE' at [49.5, 20] is outside of the board outline: move it.",
        "Silkscreen text 'UP' at [30, 35] is upside-down (rotation 180): rotate it by 180 degrees.",
        "Silkscreen text 'B' at [29, 31] is upside-down (rotation 270): rotate it by 180 degrees."]


def test_drc_without_guideline_warnings_and_a_failed_read(mcp, host, demo):
    p, b = board_of(host, demo)
    with host.model.lock:
        for d in children(b["content"], "device"):
            d[d.index(child(d, "position"))] = ["position", "10.16", "10.16"]
    r = ok(mcp.call("run_checks", {"check": "drc"}))
    assert "guideline_warnings" not in r
    host.script("BoardEditor/get_pads", code=100, message="Busy")
    assert "Busy" in err(mcp.call("run_checks", {"check": "drc"}))
