"""Lengths, positions, sizes and angles the application cannot take: refused by name before anything is sent,
while large values it can take go out as before."""

import pytest

from khost.model_sexpr import children
from mcp_client import err, ok

PAD = {"name": "1", "position": [0, 0], "size": [1, 1]}
PIN = {"name": "A", "position": [0, 0], "rotation": 0}

# (tool, arguments, the argument as named in the answer, the number as written there)
CASES = [
    ("project_create", {"name": "P", "board_size": [1e308, 80]}, "board_size", "1e+308"),
    ("board_setup", {"outline_size": [-1e308, 1e308]}, "outline_size", "-1e+308"),
    ("board_setup", {"outline": [[0, 0], [10, 0, 90], [10, 1e15]]}, "outline[2]", "1e+15"),
    ("board_setup", {"outline": [[0, 0], [10, 0, 1e300], [10, 10]]}, "outline[1]", "1e+300"),
    ("board_setup", {"thickness": 10000000000000}, "thickness", "10000000000000"),
    ("board_setup", {"design_rules": {"default_trace_width": 1e308}}, "design_rules.default_trace_width", "1e+308"),
    ("board_setup", {"drc": {"min_copper_width": 0.15, "min_drill_diameter": -1e20}}, "drc.min_drill_diameter",
     "-1e+20"),
    ("board_place", {"devices": [{"designator": "R1", "position": [1, 2]},
                                 {"designator": "R2", "position": [1e15, 0]}]}, "devices[1].position", "1e+15"),
    ("board_place", {"devices": [{"designator": "R1", "rotation": 18446744073709551615}]}, "devices[0].rotation",
     "18446744073709551615"),
    ("board_place", {"devices": [{"designator": "R1", "texts": {"value": {"position": [0, -1e300]}}}]},
     "devices[0].texts.value.position", "-1e+300"),
    ("board_place", {"devices": [{"designator": "R1", "texts": {"name": {"position": [0, 0], "rotation": 1e300}}}]},
     "devices[0].texts.name.rotation", "1e+300"),
    ("board_route", {"vias": [{"position": [1e308, 0], "net": "GND"}]}, "vias[0].position", "1e+308"),
    ("board_route", {"vias": [{"position": [1, 1], "net": "GND", "drill": 0.3, "size": 1e13}]}, "vias[0].size",
     "10000000000000.0"),
    ("board_route", {"traces": [{"from": "R1.1", "to": "R2.1", "layer": "top", "width": 1e308}]},
     "traces[0].width", "1e+308"),
    ("board_route", {"traces": [{"from": "R1.1", "to": [-1e300, 0], "layer": "top"}]}, "traces[0].to", "-1e+300"),
    ("board_route", {"traces": [{"from": "R1.1", "to": "R2.1", "layer": "top"},
                                {"from": "R1.2", "to": "R2.2", "layer": "top", "points": [[5, 5], [5, 1e20]]}]},
     "traces[1].points[1]", "1e+20"),
    ("parts_add", {"parts": [{"component": "Resistor", "position": [0, 0]}, {"component": "Resistor", "position": [
        2.54, 0]}, {"component": "Resistor", "position": [1e15, 0]}]}, "parts[2].position", "1e+15"),
    ("parts_add", {"parts": [{"component": "Resistor", "position": [0, 0], "rotation": -1e300}]},
     "parts[0].rotation", "-1e+300"),
    ("parts_modify", {"parts": [{"designator": "R1", "position": [0, 9300000000000]}]}, "parts[0].position",
     "9300000000000"),
    ("parts_modify", {"parts": [{"designator": "R1", "rotation": 1e300}]}, "parts[0].rotation", "1e+300"),
    ("schematic_connect", {"connections": [{"pins": ["R1.1", "R2.1"], "style": "wire", "points": [[0, 1e300]]}]},
     "connections[0].points[0]", "1e+300"),
    ("symbol_create", {"name": "S", "pins": [PIN, {**PIN, "name": "B", "position": [1e15, 0]}],
                       "body_from": [0, 0], "body_to": [5, 5]}, "pins[1].position", "1e+15"),
    ("symbol_create", {"name": "S", "pins": [{**PIN, "length": 1e300}], "body_from": [0, 0], "body_to": [5, 5]},
     "pins[0].length", "1e+300"),
    ("symbol_create", {"name": "S", "pins": [PIN], "body_from": [0, 0], "body_to": [5, -1e300]}, "body_to",
     "-1e+300"),
    ("package_create", {"name": "P", "pads": [PAD, {**PAD, "name": "2", "size": [1e308, 1]}]}, "pads[1].size",
     "1e+308"),
    ("package_create", {"name": "P", "pads": [{**PAD, "rotation": 1e300}]}, "pads[0].rotation", "1e+300"),
    ("package_create", {"name": "P", "pads": [{**PAD, "shape": "custom", "vertices": [[0, 0], [1, 0], [1, 1e20]]}]},
     "pads[0].vertices[2]", "1e+20"),
    ("package_create", {"name": "P", "pads": [{**PAD, "drill": 0.8, "slot_length": 1e300}]}, "pads[0].slot_length",
     "1e+300"),
    ("package_create", {"name": "P", "pads": [PAD], "holes": [{"position": [0, 0], "diameter": 1e300}]},
     "holes[0].diameter", "1e+300"),
    ("package_create", {"name": "P", "pads": [PAD], "keepouts": [{"vertices": [[0, 0], [1e300, 0], [1, 1]]}]},
     "keepouts[0].vertices[1]", "1e+300"),
    ("package_create", {"name": "P", "pads": [PAD], "body": [2, 1], "courtyard_margin": 1e300}, "courtyard_margin",
     "1e+300"),
    ("component_create", {"name": "C", "prefix": "U", "gates": [
        {"symbol": "Resistor", "suffix": "A"}, {"symbol": "Resistor", "suffix": "B", "position": [0, 1e300]}]},
     "gates[1].position", "1e+300"),
    ("render", {"target": "board", "region": [[0, 0], [1e308, 0]]}, "region[1]", "1e+308"),
    ("edit", {"target": "library_element", "set": {"min_copper_clearance": 1e308}}, "set.min_copper_clearance",
     "1e+308"),
]


@pytest.mark.parametrize("tool,args,name,value", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_a_number_out_of_range_is_refused_before_any_request(mcp, host, demo, tool, args, name, value):
    host.clear_log()
    assert err(mcp.call(tool, args)) == f"Invalid '{name}': {value} is out of range."
    assert [e.method for e in host.requests() if "/" in (e.method or "")] == []


def test_the_largest_lengths_the_application_takes_are_sent_as_before(mcp, host, demo):
    r = ok(mcp.call("board_setup", {"outline_size": [-1e12, 9223372036854.773], "thickness": 9223372036854.773}))
    assert r["done"] == ["outline replaced", "settings changed"]
    verts = children(host.params("BoardEditor/edit")["add"][0], "vertex")
    assert [(v[1][1], v[1][2]) for v in verts] == [
        ("-1000000000000.0", "9223372036854.773438"), ("0.0", "9223372036854.773438"), ("0.0", "0.0"),
        ("-1000000000000.0", "0.0"), ("-1000000000000.0", "9223372036854.773438")]
    assert host.params("BoardEditor/set")["thickness"] == 9223372036854773760

    ok(mcp.call("board_place", {"devices": [{"designator": "R1", "rotation": 9223372036854.773, "off_grid": True,
                                             "position": [-9e12, 0]}]}))
    sent = host.params("DeviceInstance/set")
    assert sent["position"] == [-9 * 10**18, 0] and sent["rotation"] == 9223372036854773760
