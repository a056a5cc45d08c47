"""board_route as an agent uses it: vias and traces added in one board edit,
trace ends on pads, vias, junctions, traces and free points, automatic
corners, and the clearance check that guards the edit."""

import re
from types import SimpleNamespace

import pytest

from khost.model_board import polygon, round_outline, set_outline
from khost.model_route import (add_footprint_holes, hole, junction, netsegment, pad_end, set_rule, trace,
                               via)
from khost.model_sexpr import child, children, uuid_of, val
from mcp_client import err, ok


def board_of(host, demo):
    with host.model.lock:
        p = host.model.projects[demo.project]
        return p, p.state["boards"][0]


def pads_of(host, demo):
    """The demo board's pads by reference ("R1.1")."""
    with host.model.lock:
        p, b = board_of(host, demo)
        names = {uuid_of(c): val(c, "name") for c in children(p.circuit, "component")}
        return {"%s.%s" % (names[pd["device"]], pd["name"]): pd for pd in host.model.board_pads(p, b)}


def segments(host, demo):
    _, b = board_of(host, demo)
    with host.model.lock:
        return {uuid_of(s): s for s in children(b["content"], "netsegment")}


def edits(host):
    return [e for e in host.requests() if e.method == "BoardEditor/edit"]


def undo_depth(host, demo):
    with host.model.lock:
        return len(board_of(host, demo)[0].undo)


def ends(tr):
    """A trace's ends as short texts: "pad R?", "junction <uuid>" or "via <uuid>"."""
    out = []
    for side in ("from", "to"):
        e = child(tr, side)
        out.append("pad " + val(e, "pad") if child(e, "device") else "%s %s" % (e[1][0], e[1][1]))
    return out


def positions(seg):
    return {uuid_of(c): (float(val(c, "position")), float(child(c, "position")[2]))
            for c in children(seg) if c[0] in ("via", "junction")}


def trace_line(seg, tr, pads):
    """A trace as its two end points."""
    pos = positions(seg)
    by_pad = {(pd["device"], pd["uuid"]): (pd["position"][0] / 1e6, pd["position"][1] / 1e6) for pd in pads}
    pts = []
    for side in ("from", "to"):
        e = child(tr, side)
        if child(e, "device"):
            pts.append(by_pad[(val(e, "device"), val(e, "pad"))])
        else:
            pts.append(pos[e[1][1]])
    return tuple(pts)


@pytest.fixture
def copper(host, demo):
    """The demo board with copper to route against:
    A (VCC): R1.1 [9.2, 10] to junction ja [9.2, 30] on top, width 0.25;
    B (VCC): U1.8 [31.19, 28.81] to junction jb [30, 35];
    C (no net): junction jn [5, 30] to junction jn2 [5, 35];
    D (GND): a via of automatic size at [45, 5]."""
    pads = pads_of(host, demo)
    net = demo.nets
    c = SimpleNamespace(pads=pads)
    with host.model.lock:
        _, b = board_of(host, demo)
        ja, jb, jn, jn2 = junction(9.2, 30), junction(30, 35), junction(5, 30), junction(5, 35)
        vd = via(45, 5)
        c.t0 = trace(pad_end(pads["R1.1"]), ja)
        c.a = netsegment(net["VCC"], ja, c.t0)
        c.b = netsegment(net["VCC"], jb, trace(pad_end(pads["U1.8"]), jb))
        c.c = netsegment(None, jn, jn2, trace(jn, jn2))
        c.d = netsegment(net["GND"], vd)
        b["content"].extend([c.a, c.b, c.c, c.d])
        c.ja, c.jb, c.jn, c.vd = uuid_of(ja), uuid_of(jb), uuid_of(jn), uuid_of(vd)
        host.model.save_state(board_of(host, demo)[0])
    return c


# ---- vias -------------------------------------------------------------------

def test_vias_alone_automatic_and_given_size(mcp, host, demo):
    with host.model.lock:
        board_of(host, demo)[1]["content"].append(hole(25, 30, 1.0))
    before = undo_depth(host, demo)
    r = ok(mcp.call("board_route", {"vias": [{"position": [25, 29.1], "net": "gnd"},
                                             {"position": [15, 20], "net": "VCC", "drill": 0.4, "size": 0.9}],
                                    "allow_violations": True}))
    # The automatic size is measured as 0.7 mm (drill 0.3, ring 0.2).
    assert r == {"vias": r["vias"], "net_traces_added": 0, "trace_width": None,
                 "clearance_violations": ["via at [25.0, 29.1] (GND): 0.050 mm to hole at [25.00, 30.00] (min. 0.25 mm)"]}
    assert len(r["vias"]) == 2
    segs = [s for s in segments(host, demo).values()]
    assert [val(s, "net") for s in segs] == [demo.nets["GND"], demo.nets["VCC"]]
    assert [children(s, "via")[0] for s in segs] == [
        ["via", r["vias"][0], ["from", "top_cu"], ["to", "bot_cu"], ["position", "25.0", "29.1"], ["drill", "0.3"],
         ["size", "auto"], ["exposure", "off"]],
        ["via", r["vias"][1], ["from", "top_cu"], ["to", "bot_cu"], ["position", "15.0", "20.0"], ["drill", "0.4"],
         ["size", "0.9"], ["exposure", "off"]]]
    assert undo_depth(host, demo) == before + 1
    # A given size is measured as given: 0.3 mm keeps 0.25 mm from the hole.
    ok(mcp.call("board_route", {"vias": [{"position": [25, 29.1], "net": "GND", "size": 0.3}]}))


# ---- traces -----------------------------------------------------------------

def test_trace_from_pad_to_new_via_with_a_corner(mcp, host, demo):
    before = undo_depth(host, demo)
    pads = pads_of(host, demo)
    r = ok(mcp.call("board_route", {"vias": [{"position": [15, 20], "net": "VCC"}],
                                    "traces": [{"from": "R1.1", "to": [15, 20], "layer": "top", "width": 0.3}]}))
    assert r == {"vias": r["vias"], "net_traces_added": 2, "trace_width": 0.3,
                 "corners_added": ["[9.2, 10.0]-[15.0, 20.0]: corner [9.2, 14.2] added"]}
    edit = host.params("BoardEditor/edit")
    assert [k for k, _ in edit] == ["obj", "add", "update", "remove", "simplify"]
    assert edit["update"] == [] and edit["remove"] == [] and edit["simplify"] is True and len(edit["add"]) == 1
    (seg,) = segments(host, demo).values()
    assert val(seg, "net") == demo.nets["VCC"]
    (v,) = children(seg, "via")
    (j,) = children(seg, "junction")
    assert uuid_of(v) == r["vias"][0] and child(j, "position") == ["position", "9.2", "14.2"]
    t1, t2 = children(seg, "trace")
    assert t1[2:] == [["layer", "top_cu"], ["width", "0.3"],
                      ["from", ["device", pads["R1.1"]["device"]], ["pad", pads["R1.1"]["uuid"]]],
                      ["to", ["junction", uuid_of(j)]]]
    assert t2[2:] == [["layer", "top_cu"], ["width", "0.3"], ["from", ["junction", uuid_of(j)]],
                      ["to", ["via", uuid_of(v)]]]
    assert undo_depth(host, demo) == before + 1


def test_point_on_a_trace_splits_it(mcp, host, demo, copper):
    r = ok(mcp.call("board_route", {"traces": [{"from": [9.25, 20], "to": [15, 20], "layer": "top"}]}))
    # The width is the board's default trace width.
    assert r["net_traces_added"] == 1 and r["trace_width"] == 0.2 and "corners_added" not in r
    assert edits(host)[-1].params["remove"] == [uuid_of(copper.a)]
    seg = segments(host, demo)[uuid_of(copper.a)]
    assert val(seg, "net") == demo.nets["VCC"]
    old, new_piece, added = children(seg, "trace")
    assert uuid_of(old) == uuid_of(copper.t0) and new_piece[2:4] == [["layer", "top_cu"], ["width", "0.25"]]
    lines = [trace_line(seg, t, copper.pads.values()) for t in (old, new_piece, added)]
    assert lines == [((9.2, 10.0), (9.2, 20.0)), ((9.2, 20.0), (9.2, 30.0)), ((9.2, 20.0), (15.0, 20.0))]


def test_trace_to_a_routed_pad_joins_its_segment(mcp, host, demo, copper):
    ok(mcp.call("board_route", {"traces": [{"from": [4, 10], "to": "R1.1", "layer": "top", "width": 0.25}]}))
    assert edits(host)[-1].params["remove"] == [uuid_of(copper.a)]
    seg = segments(host, demo)[uuid_of(copper.a)]
    assert [ends(t) for t in children(seg, "trace")][1][1] == "pad " + copper.pads["R1.1"]["uuid"]


def test_trace_between_two_segments_merges_them(mcp, host, demo, copper):
    ok(mcp.call("board_route", {"traces": [{"from": "junction:" + copper.ja, "to": "junction:" + copper.jb,
                                            "points": [[9.2, 35]], "layer": "top"}]}))
    edit = edits(host)[-1].params
    assert edit["remove"] == [uuid_of(copper.a), uuid_of(copper.b)]
    assert [uuid_of(s) for s in edit["add"]] == [uuid_of(copper.a)]
    segs = segments(host, demo)
    assert uuid_of(copper.b) not in segs
    merged = segs[uuid_of(copper.a)]
    assert {copper.ja, copper.jb} <= set(positions(merged))
    assert len(children(merged, "trace")) == 4


def test_close_corner_points_are_dropped_and_a_later_trace_meets_a_corner(mcp, host, demo):
    r = ok(mcp.call("board_route", {"traces": [
        {"from": [5, 5], "to": [10, 8], "net": "GND", "layer": "top", "points": [[5.004, 5.004], [9.996, 8]]},
        {"from": [7, 5], "to": [7, 2], "layer": "top"}]}))
    assert r["corners_added"] == ["[5.0, 5.0]-[10.0, 8.0]: corner [7.0, 5.0] added"]
    assert r["net_traces_added"] == 3
    (seg,) = segments(host, demo).values()
    corner = next(u for u, p in positions(seg).items() if p == (7.0, 5.0))
    assert ends(children(seg, "trace")[2])[0] == "junction " + corner


# ---- nets -------------------------------------------------------------------

def test_copper_of_a_net_never_lands_in_a_segment_of_no_net(mcp, host, demo, copper):
    ok(mcp.call("board_route", {"traces": [{"from": "junction:" + copper.jn, "to": "R1.1", "layer": "top",
                                            "points": [[5, 10]]}]}))
    edit = edits(host)[-1].params
    assert edit["remove"] == [uuid_of(copper.a), uuid_of(copper.c)]
    segs = segments(host, demo)
    assert uuid_of(copper.c) not in segs
    assert val(segs[uuid_of(copper.a)], "net") == demo.nets["VCC"]
    assert copper.jn in positions(segs[uuid_of(copper.a)])


def test_a_given_net_is_kept_for_a_junction_of_no_net(mcp, host, demo, copper):
    ok(mcp.call("board_route", {"traces": [{"from": "junction:" + copper.jn, "to": [2, 30], "layer": "top",
                                            "net": "vcc"}]}))
    assert val(segments(host, demo)[uuid_of(copper.c)], "net") == demo.nets["VCC"]


@pytest.mark.parametrize("a,b", [(15, 25), (25, 15)])
def test_both_ends_on_one_trace_cut_it_into_three_pieces(mcp, host, demo, copper, a, b):
    ok(mcp.call("board_route", {"traces": [{"from": [9.2, a], "to": [9.2, b], "layer": "top", "width": 0.25}]}))
    seg = segments(host, demo)[uuid_of(copper.a)]
    *old, new = [trace_line(seg, t, copper.pads.values()) for t in children(seg, "trace")]
    spans = sorted(tuple(sorted((p[1], q[1]))) for p, q in old)
    assert spans == [(10.0, 15.0), (15.0, 25.0), (25.0, 30.0)]
    assert new == ((9.2, a), (9.2, b))


# ---- refusals ---------------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    ({}, "Nothing to do, pass 'traces' and/or 'vias'."),
    ({"vias": [], "traces": []}, "Nothing to do, pass 'traces' and/or 'vias'."),
    ({"traces": [{"from": [1, 1], "to": [2, 1], "layer": "top"}]}, "Cannot determine the net of the trace, pass 'net'."),
    ({"traces": [{"from": "R1.1", "to": "R1.2", "layer": "top"}]},
     "Trace end 'to' belongs to net 'N1', but the trace connects net 'VCC'. Traces must connect copper of one net."),
    ({"traces": [{"from": "R1.1", "to": [1, 1], "layer": "inner1"}]},
     "The board has 0 inner layers, 'inner1' does not exist."),
    ({"traces": [{"from": "R2.1", "to": [1, 1], "layer": "top"}]},
     "Pad R2.1 is not on layer top_cu (only on bot_cu); use a via to change the layer."),
    ({"vias": [{"position": [1, 1], "net": "nope"}]}, "No net 'nope' exists."),
    ({"traces": [{"from": "via:0a7d6c1e-0000-4000-8000-000000000000", "to": [1, 1], "layer": "top"}]},
     "No via with id 0a7d6c1e-0000-4000-8000-000000000000 exists on this board."),
    ({"traces": [{"from": [1], "to": [1, 1], "layer": "top"}]}, "'trace end' must be a point [x, y] in mm."),
    ({"traces": [{"from": [1, 1], "to": [2, 1], "layer": "top", "net": "GND", "points": [[1, "x"]]}]},
     "'points' must be a point [x, y] in mm."),
    ({"vias": [{"position": [1, 1, 0], "net": "GND"}]}, "'position' must be a point [x, y] in mm."),
    ({"vias": {"position": [1, 1]}}, "Argument 'vias' must be an array."),
    ({"vias": [{"position": [1, 1], "net": "GND", "drill": "0.3"}]}, "Argument 'drill' must be a number."),
])
def test_refusals_change_nothing(mcp, host, demo, args, message):
    assert err(mcp.call("board_route", args)) == message
    assert edits(host) == []


def test_upper_case_via_prefix_is_a_pad_reference(mcp, host, demo, copper):
    assert err(mcp.call("board_route", {"traces": [{"from": "VIA:" + copper.vd, "to": [1, 1], "layer": "top"}]})) \
        == "Invalid pad 'VIA:%s', expected '<designator>.<pad name>' (e.g. 'U1.3')." % copper.vd
    # The same id with its prefix as written finds the via.
    ok(mcp.call("board_route", {"traces": [{"from": "via:" + copper.vd, "to": [45, 2], "layer": "bottom"}]}))


# ---- clearance --------------------------------------------------------------

def test_clearance_refusal_lists_ten_and_allow_adds_all(mcp, host, demo):
    with host.model.lock:
        board_of(host, demo)[1]["content"].extend(hole(2 + 3 * i, 36, 1.0) for i in range(12))
    vias = [{"position": [2 + 3 * i, 36], "net": "GND"} for i in range(12)]
    texts = ["via at [%s.0, 36.0] (GND): 0.000 mm to hole at [%d.00, 36.00] (min. 0.25 mm)" % (2 + 3 * i, 2 + 3 * i)
             for i in range(12)]
    message = err(mcp.call("board_route", {"vias": vias}))
    assert message == (
        "Nothing was changed: the new copper would violate clearances (approximate check against pads, traces, "
        "vias, holes and the outline; planes ignored):\n- " + "\n- ".join(texts[:10]) + "\n- ... (2 more)\n"
        "Choose other corner 'points' (or positions/sides), or pass 'allow_violations': true to add it anyway.")
    assert edits(host) == []
    r = ok(mcp.call("board_route", {"vias": vias, "allow_violations": True}))
    assert r["clearance_violations"] == texts and len(segments(host, demo)) == 12


def test_corner_turns_the_other_way_when_straight_first_violates(mcp, host, demo):
    with host.model.lock:
        board_of(host, demo)[1]["content"].append(hole(6, 4.5, 0.5))
    r = ok(mcp.call("board_route", {"traces": [{"from": [5, 5], "to": [10, 8], "net": "GND", "layer": "top"}]}))
    assert r["corners_added"] == ["[5.0, 5.0]-[10.0, 8.0]: corner [8.0, 8.0] added"]


def test_footprint_holes_of_rotated_and_flipped_devices(mcp, host, demo):
    with host.model.lock:
        p, _ = board_of(host, demo)
        add_footprint_holes(p, demo.elements.pkg_dip8, [(1, 0, 1.0)])    # U1: rotated by 90
        add_footprint_holes(p, demo.elements.pkg_r0603, [(1, 0, 0.5)])   # R1 as is, R2 flipped
    message = err(mcp.call("board_route", {"vias": [{"position": [35, 26.9], "net": "GND"},
                                                     {"position": [19, 10.8], "net": "GND"}]}))
    assert message.splitlines()[1:3] == [
        "- via at [35.0, 26.9] (GND): 0.050 mm to hole at [35.00, 26.00] (min. 0.25 mm)",
        "- via at [19.0, 10.8] (GND): 0.200 mm to hole at [19.00, 10.00] (min. 0.25 mm)"]


def test_round_outline_and_a_cut_out(mcp, host, demo):
    with host.model.lock:
        set_outline(board_of(host, demo)[1], round_outline(25, 20, 15))
    ok(mcp.call("board_route", {"vias": [{"position": [25, 20], "net": "GND"}]}))
    rim = err(mcp.call("board_route", {"vias": [{"position": [39.6, 20], "net": "GND"}]}))
    assert re.search(r"^- via at \[39.6, 20.0\] \(GND\): 0\.0[45]\d mm to the board outline \(min\. 0\.3 mm\)$",
                     rim, re.M)
    out = err(mcp.call("board_route", {"vias": [{"position": [45, 20], "net": "GND"}]}))
    assert "- via at [45.0, 20.0] (GND): 0.000 mm to the board outline (min. 0.3 mm)" in out

    with host.model.lock:
        set_outline(board_of(host, demo)[1], polygon([(0, 0), (50, 0), (50, 40), (0, 40)]),
                    polygon([(20, 20), (30, 20), (30, 30), (20, 30)]))
    inside = err(mcp.call("board_route", {"vias": [{"position": [25, 25], "net": "GND"}]}))
    assert "- via at [25.0, 25.0] (GND): 0.000 mm to the board outline (min. 0.3 mm)" in inside
    ok(mcp.call("board_route", {"vias": [{"position": [18, 25], "net": "GND"}]}))


def test_rules_of_the_board_are_used(mcp, host, demo, copper):
    with host.model.lock:
        b = board_of(host, demo)[1]
        set_rule(b, "design_rule_check", "min_copper_copper_clearance", "0.5")
        set_rule(b, "design_rules", "via_annular_ring", ["ratio", "0.25"], ["min", "0.3"], ["max", "0.4"])
    # The existing GND via at [45, 5] now measures 0.9; a VCC via 1.3 away is 0.5 - 0.0 from it.
    message = err(mcp.call("board_route", {"vias": [{"position": [45, 6.2], "net": "VCC", "size": 0.6}]}))
    assert "- via at [45.0, 6.2] (VCC): 0.450 mm to via:%s (GND) (min. 0.5 mm)" % copper.vd in message


def test_a_refused_edit_is_the_calls_error(mcp, host, demo):
    host.script("BoardEditor/edit", code=100, message="The board is locked.")
    message = err(mcp.call("board_route", {"vias": [{"position": [25, 20], "net": "GND"}]}))
    assert "The board is locked." in message
    assert segments(host, demo) == {}


def test_uuids_of_the_application_stay_single_atoms(mcp, host, demo):
    with host.model.lock:
        p, b = board_of(host, demo)
        host.model.add_net(p, "ODD", uuid="n 1")
        b["content"].append(netsegment("n 1", junction(5, 5, uuid="j9 x")))
        host.model.save_state(p)
    ok(mcp.call("board_route", {"vias": [{"position": [5, 20], "net": "ODD"}],
                                "traces": [{"from": [5, 5], "to": [5, 10], "layer": "top", "net": "ODD"}]}))
    segs = [s for s in segments(host, demo).values() if val(s, "net") == "n 1"]
    assert len(segs) == 2 and all(child(s, "net") == ["net", "n 1"] for s in segs)
    tr, = [t for s in segs for t in children(s, "trace")]
    assert child(tr, "from") == ["from", ["junction", "j9 x"]]
