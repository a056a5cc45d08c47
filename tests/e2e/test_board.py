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
