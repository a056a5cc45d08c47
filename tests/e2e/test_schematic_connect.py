"""schematic_connect as an agent uses it: label stubs, wires and supply
symbols between pins, nets found, created, renamed and merged, pins
disconnected, the rule check summary and label warnings, and one call undone
as a whole when it fails."""

import copy
import re

import pytest

from khost.model_general import state as general
from khost.model_sexpr import child, children, uuid_of, val
from mcp_client import err, ok

UNDONE = " (The partial changes of this call were undone, nothing changed.)"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Wiring:
    """A project with one sheet "Main" of resistors (Y up, mm):

    R1 (20.32, 50.8) pins 1 (15.24, 50.8) on VOUT, 2 (25.4, 50.8) on N1 (automatic name)
    R6 (20.32, 25.4) pins 1 on VOUT (labelled segment with R1.1), 2 on N1 (with R1.2, no label)
    R2 (50.8, 50.8)  pin 1 (45.72, 50.8) on SIG (with R4.2), pin 2 (55.88, 50.8) free
    R3 (20.32, 76.2) pins 1 (15.24, 76.2) and 2 (25.4, 76.2) free
    R4 (50.8, 76.2)  pin 1 (45.72, 76.2) free, pin 2 (55.88, 76.2) on SIG
    R5 (81.28, 50.8) turned 90 degrees: pin 1 (81.28, 45.72) pointing down, pin 2 (81.28, 55.88) up, free
    R7 (101.6, 30.48), R8 (101.6, 25.4): free, 5.08 mm apart
    Pins whose line runs right into the part (pin 1) point left, pin 2 right.
    """


@pytest.fixture
def w(host):
    m = host.model
    with m.lock:
        e = m.elements
        p = m.new_project("Wiring", "Wiring/Wiring.krp")
        s = Wiring()
        s.p, s.e = p, e
        s.nets = {"VOUT": m.add_net(p, "VOUT")[1], "SIG": m.add_net(p, "SIG")[1], "N1": m.add_net(p)[1]}
        sheet = m.add_sheet(p, "Main")
        s.sheet = sheet["obj"]
        nets = {"R1": {"1": "VOUT", "2": "N1"}, "R6": {"1": "VOUT", "2": "N1"}, "R2": {"1": "SIG"},
                "R4": {"2": "SIG"}}
        places = {"R1": (20.32, 50.8, 0), "R6": (20.32, 25.4, 0), "R2": (50.8, 50.8, 0), "R3": (20.32, 76.2, 0),
                  "R4": (50.8, 76.2, 0), "R5": (81.28, 50.8, 90), "R7": (101.6, 30.48, 0), "R8": (101.6, 25.4, 0)}
        s.sym = {}
        for name, (x, y, rot) in places.items():
            comp = m.add_part(p, name, e.cmp_resistor, value="1k",
                              nets={k: s.nets[v] for k, v in nets.get(name, {}).items()})
            s.sym[name] = m.place_symbol(p, sheet, comp, "", x, y, rotation=rot)
        m.connect_on_sheet(p, sheet, s.nets["VOUT"], [(s.sym["R1"], "1"), (s.sym["R6"], "1")], label=(10.16, 50.8))
        m.connect_on_sheet(p, sheet, s.nets["N1"], [(s.sym["R1"], "2"), (s.sym["R6"], "2")])
        m.connect_on_sheet(p, sheet, s.nets["SIG"], [(s.sym["R2"], "1"), (s.sym["R4"], "2")])
        m.save_state(p)
    host.clear_log()
    return s


def methods(host):
    return [e.method for e in host.requests() if "/" in (e.method or "")]


def changes(host):
    """The requests that change something, in order."""
    return [m for m in methods(host) if m.split("/")[1] in ("add", "set", "merge", "edit", "undo")]


def content(w):
    return w.p.state["sheets"][0]["content"]


def snapshot(w):
    return copy.deepcopy((w.p.circuit, content(w)))


def pin_net(host, w, ref):
    """The net UUID the application gives a pin, as the symbol list shows it."""
    name, signal = ref.split(".")
    with host.model.lock:
        syms = host.model.call("SymbolInstance/list", {"obj": w.sheet})["symbols"]
    sym = next(s for s in syms if s["name"] == name)
    return next(p for p in sym["pins"] if p["signal_name"] == signal)["net"]


def net_named(w, name):
    return next((uuid_of(n) for n in children(w.p.circuit, "net") if val(n, "name") == name), None)


def positions(item, kind):
    return [tuple(child(j, "position")[1:3]) for j in children(item, kind)]


def label_of(seg):
    lb = child(seg, "label")
    return tuple(child(lb, "position")[1:3]), val(lb, "mirror")


def connect(mcp, **args):
    return mcp.call("schematic_connect", args)


# ---- label stubs -------------------------------------------------------------

def test_label_stubs_at_horizontal_and_vertical_pins(mcp, host, w):
    r = ok(connect(mcp, connections=[{"pins": ["R3.1", "R5.1", "R3.2"], "net": "SDA"}]))
    assert r == {"erc": "no issues", "result": [{"net": "SDA", "pins": ["R3.1", "R5.1", "R3.2"], "style": "label"}]}
    sda = net_named(w, "SDA")
    assert host.params("Net/add") == {"name": "SDA", "obj": w.p.obj}
    assert changes(host) == ["Net/add", "SchematicEditor/edit"]
    edit = host.params("SchematicEditor/edit")
    assert [k for k, _ in edit] == ["obj", "add", "remove", "simplify"]
    assert edit["obj"] == w.sheet and edit["remove"] == [] and edit["simplify"] is True
    left, down, right = edit["add"]
    # SDA needs 3.05 mm: a 5.08 mm stub, straight out of a horizontal pin, the
    # label reading back along it.
    assert positions(left, "junction") == [("10.16", "76.2")] and label_of(left) == (("10.16", "76.2"), "false")
    assert positions(right, "junction") == [("30.48", "76.2")] and label_of(right) == (("30.48", "76.2"), "true")
    # Out of a vertical pin by 2.54 mm, then sideways: right, as the pin is not left of the part's origin.
    assert positions(down, "junction") == [("81.28", "43.18"), ("86.36", "43.18")]
    assert label_of(down) == (("86.36", "43.18"), "true")
    line = children(left, "line")[0]
    assert line[:3] == ["line", line[1], ["width", "0.15875"]]
    assert child(line, "from") == ["from", ["symbol", w.sym["R3"]], ["pin", child(child(line, "from"), "pin")[1]]]
    ids = [uuid_of(i) for seg in edit["add"] for i in [seg] + children(seg)[1:]]
    assert len(set(ids)) == len(ids) and all(UUID.match(i) for i in ids)
    assert all(val(seg, "net") == sda for seg in edit["add"])
    assert [pin_net(host, w, p) for p in ("R3.1", "R5.1", "R3.2")] == [sda] * 3

    # A pin whose wire carries a label already gets none more.
    host.clear_log()
    r = ok(connect(mcp, connections=[{"pins": ["R1.1"], "net": "VOUT"}]))
    assert r["notes"] == ["R1.1: has a net label already."] and r["result"][0]["net"] == "VOUT"
    assert changes(host) == []


# ---- wires -------------------------------------------------------------------

def test_wires_between_pins(mcp, host, w):
    r = ok(connect(mcp, connections=[
        {"pins": ["R3.2", "R4.1"], "style": "wire"},                       # same height: one line
        {"pins": ["R3.1", "R5.2"], "net": "CLK", "style": "wire"},          # one corner, labelled
        {"pins": ["R5.1", "R2.2", "R8.1"], "style": "wire"},                # three pins, one segment
        {"pins": ["R7.1", "R7.2"], "style": "wire", "points": [[96.52, 35.56], [106.68, 35.56]]},
    ]))
    assert r["result"] == [
        {"net": "N2", "pins": ["R3.2", "R4.1"], "style": "wire"},
        {"net": "CLK", "pins": ["R3.1", "R5.2"], "style": "wire", "label_added": True},
        {"net": "N3", "pins": ["R5.1", "R2.2", "R8.1"], "style": "wire"},
        {"net": "N4", "pins": ["R7.1", "R7.2"], "style": "wire"}]
    straight, corner, three, cornered = [host.params("SchematicEditor/edit", i)["add"] for i in range(4)]
    assert len(straight) == 1 and children(straight[0], "junction") == [] and len(children(straight[0], "line")) == 1
    (seg,) = corner
    assert positions(seg, "junction") == [("81.28", "76.2")]
    # The label sits at the left end of the horizontal run, reading right.
    assert label_of(seg) == (("15.24", "76.2"), "false")
    (seg,) = three
    assert len(children(seg, "line")) == 4 and len(children(seg, "junction")) == 2
    assert child(seg, "label") is None
    (seg,) = cornered
    assert positions(seg, "junction") == [("96.52", "35.56"), ("106.68", "35.56")]
    for ref in ("R5.1", "R2.2", "R8.1"):
        assert pin_net(host, w, ref) == net_named(w, "N3")

    # A vertical wire with a name nobody shows gets a label stub at its first pin.
    host.clear_log()
    r = ok(connect(mcp, connections=[{"pins": ["R1.2", "R6.2"], "net": "FB", "style": "wire"}]))
    assert r["result"] == [{"net": "FB", "pins": ["R1.2", "R6.2"], "style": "wire", "label_added": True}]
    wire, stub = host.params("SchematicEditor/edit")["add"]
    assert child(wire, "label") is None and len(children(stub, "line")) == 1
    assert label_of(stub) == (("27.94", "50.8"), "true")
    # A name shown already (VOUT's label) needs none.
    host.clear_log()
    r = ok(connect(mcp, connections=[{"pins": ["R3.2", "R1.1"], "net": "VOUT", "style": "wire", "points": []}],
                   merge=True))
    assert "label_added" not in r["result"][0]
    assert child(host.params("SchematicEditor/edit")["add"][0], "label") is None


def test_a_pin_named_twice_is_one_pin(mcp, host, w):
    r = ok(connect(mcp, connections=[
        {"pins": ["R3.1", "R3.1", "R5.1", "R3.1"], "net": "GND"},
        {"pins": ["R4.1", "R4.1"], "net": "SDA"},
        {"pins": ["R7.1", "R7.2", "R7.1"], "style": "wire",
         "points": [[96.52, 35.56], [96.52, 35.56], [106.68, 35.56], [106.68, 35.56]]},
    ]))
    assert [x["pins"] for x in r["result"]] == [["R3.1", "R5.1"], ["R4.1"], ["R7.1", "R7.2"]]
    # One supply symbol per pin, one stub, and the corners without their repeats.
    assert len(host.requests("SymbolInstance/add")) == 2
    supply, stub, wire = [host.params("SchematicEditor/edit", i)["add"] for i in range(3)]
    assert len(supply) == 2 and len(stub) == 1
    (seg,) = wire
    assert positions(seg, "junction") == [("96.52", "35.56"), ("106.68", "35.56")]
    assert len(children(seg, "line")) == 3
    # Named twice, a wire still needs two pins.
    assert err(connect(mcp, connections=[{"pins": ["R8.1", "R8.1"], "style": "wire"}])) == (
        "'wire' needs at least 2 pins." + UNDONE)


@pytest.mark.parametrize("connection,message", [
    ({"pins": ["R3.1"], "style": "wire"}, "'wire' needs at least 2 pins."),
    ({"pins": ["R3.1", "R3.2", "R4.1"], "style": "wire", "points": [[0, 0]]},
     "'points' is only supported for wires between 2 pins."),
    ({"pins": ["R3.1", "R3.2"], "style": "wire", "points": [[0]]}, "'points' must be a point [x, y] in mm."),
    ({"pins": ["R3.1", "R3.2"], "style": "wire", "points": 5}, "Argument 'points' must be an array."),
])
def test_wire_refusals(mcp, host, w, connection, message):
    before = snapshot(w)
    # The automatic net is made before the drawing is refused, and undone.
    assert err(connect(mcp, connections=[connection])) == message + UNDONE
    assert snapshot(w) == before


# ---- supply symbols ----------------------------------------------------------

def test_supply_symbols(mcp, host, w):
    e = w.e
    r = ok(connect(mcp, connections=[{"pins": ["R3.1", "R5.1"], "net": "GND"},
                                      {"pins": ["R3.2"], "net": "+3V3"},
                                      {"pins": ["R4.1"], "net": "VREF", "style": "supply"}]))
    assert [x["style"] for x in r["result"]] == ["supply"] * 3
    adds = [host.params("SymbolInstance/add", i) for i in range(4)]
    gnd_variant = child(host.model.workspace.get("component", e.cmp_supply_gnd)["content"], "variant")
    assert adds[0] == {"component": e.cmp_supply_gnd, "gate": uuid_of(child(gnd_variant, "gate")), "mirror": False,
                       "obj": w.sheet, "position": [12700000, 73660000], "representation": uuid_of(gnd_variant),
                       "rotation": 0}
    # Straight out of the vertical pin; beside horizontal ones up for VCC, down for GND.
    assert (adds[1]["position"], adds[1]["rotation"]) == ([81280000, 40640000], 0)
    assert (adds[2]["component"], adds[2]["position"], adds[2]["value"]) == (e.cmp_supply_vcc, [27940000, 78740000],
                                                                            "+3V3")
    assert (adds[3]["component"], adds[3]["value"]) == (e.cmp_supply_vcc, "VREF")
    assert "value" not in adds[0]
    gnd = net_named(w, "GND")
    assert pin_net(host, w, "R3.1") == gnd and pin_net(host, w, "R5.1") == gnd
    # The symbols' own pins are on the net too: it counts as shown.
    supplies = [c for c in children(w.p.circuit, "component") if val(c, "lib_component") == e.cmp_supply_gnd]
    assert [val(child(c, "signal"), "net") for c in supplies] == [gnd, gnd]

    host.clear_log()
    r = ok(connect(mcp, connections=[{"pins": ["R3.1"], "net": "gnd"}]))
    assert r["notes"] == ["R3.1: has a supply symbol already."] and r["result"][0]["net"] == "GND"
    assert changes(host) == []


def test_labels_refused_for_supply_nets(mcp, host, w):
    message = ("'{}' is a supply net: use style 'supply' (supply symbols), not net labels. Supply symbols at pins "
               "pointing left/right are placed up (VCC) or down (GND) to avoid overlaps.")
    assert err(connect(mcp, connections=[{"pins": ["R3.1"], "net": "VDD", "style": "label"}])) == message.format("VDD")
    assert changes(host) == []
    # Only the resulting net has the supply name: refused after it was named, and undone.
    ok(connect(mcp, connections=[{"pins": ["R3.1", "R3.2"], "style": "wire"}]))
    with host.model.lock:
        host.model.call("Net/set", {"obj": w.p.obj, "uuid": net_named(w, "N2"), "name": "VBAT"})
    host.clear_log()
    assert err(connect(mcp, connections=[{"pins": ["R3.1"], "style": "label"}])) == message.format("VBAT")
    assert not [m for m in methods(host) if m.startswith("Net/")]


# ---- nets --------------------------------------------------------------------

def test_nets_found_renamed_created_and_merged(mcp, host, w):
    n1, vout = w.nets["N1"], w.nets["VOUT"]
    r = ok(connect(mcp, connections=[
        {"pins": ["R3.1"], "net": "vout"},   # an existing net, any case
        {"pins": ["R6.2"], "net": "FB"},     # the pins' automatic net takes the name
        {"pins": ["R1.1"], "net": "OUT"},    # a new name: the pins' named net merges into it
        {"pins": ["R4.1"]},                  # nothing to go on: a new automatic net
    ]))
    assert r["result"] == [
        {"net": "VOUT", "pins": ["R3.1"], "style": "label"},
        {"net": "FB", "pins": ["R6.2"], "style": "label"},
        {"net": "OUT", "pins": ["R1.1"], "style": "label", "merged_nets": ["VOUT"]},
        {"net": "N1", "pins": ["R4.1"], "style": "label"}]  # the name N1 is free again
    assert r["notes"] == ["R1.1: has a net label already."]
    assert host.params("Net/set") == {"name": "FB", "obj": w.p.obj, "uuid": n1}
    out = net_named(w, "OUT")
    assert [host.params("Net/add", i) for i in range(2)] == [{"name": "OUT", "obj": w.p.obj}, {"obj": w.p.obj}]
    assert host.params("Net/merge") == {"into": out, "obj": w.p.obj, "uuid": vout}
    assert pin_net(host, w, "R3.1") == out and pin_net(host, w, "R6.1") == out

    # Two nets with chosen names join only with 'merge'.
    host.clear_log()
    sig, two = w.nets["SIG"], sorted([w.nets["SIG"], out])
    other = "SIG" if two[1] == sig else "OUT"
    assert err(connect(mcp, connections=[{"pins": ["R2.1", "R1.1"], "style": "wire"}])) == (
        "Pins of 'R2.1, R1.1' are already connected to net '%s', which differs from the target net. Pass 'merge': "
        "true to connect both nets, or disconnect the pin first." % other)
    assert changes(host) == []
    r = ok(connect(mcp, connections=[{"pins": ["R2.1", "R1.1"], "style": "wire"}], merge=True))
    assert r["result"][0]["merged_nets"] == [other]
    assert host.params("Net/merge") == {"into": two[0], "obj": w.p.obj, "uuid": two[1]}


# ---- disconnecting -----------------------------------------------------------

def test_disconnect(mcp, host, w):
    ok(connect(mcp, connections=[{"pins": ["R3.1"], "net": "SDA"},
                                  {"pins": ["R3.2", "R4.1", "R5.2"], "style": "wire"}]))
    seg_count = len(children(content(w), "netsegment"))
    host.clear_log()
    r = ok(connect(mcp, disconnect=["R3.1", "R4.1", "R1.1", "R6.1"]))
    assert r["result"] == [{"disconnected": "R3.1", "wires_removed": 1}, {"disconnected": "R4.1", "wires_removed": 2},
                           {"disconnected": "R1.1", "wires_removed": 1}, {"disconnected": "R6.1", "wires_removed": 1}]
    assert changes(host) == ["SchematicEditor/edit"]
    edit = host.params("SchematicEditor/edit")
    assert edit["add"] == [] and edit["simplify"] is True and edit["remove"] == sorted(edit["remove"])
    # The stub goes whole, the three-pin wire loses R4.1's two lines only, and
    # the labelled VOUT wire (both of its pins listed) is removed once.
    assert len(edit["remove"]) == 4
    assert len(children(content(w), "netsegment")) == seg_count - 2
    assert [pin_net(host, w, p) for p in ("R3.1", "R4.1", "R1.1", "R6.1")] == [None] * 4
    # R3.2's only line went with R4.1's; R5.2 keeps the corner's line.
    assert pin_net(host, w, "R3.2") is None and pin_net(host, w, "R5.2") is not None

    assert err(connect(mcp, disconnect=["R3"])) == "Invalid pin 'R3', expected '<designator>.<signal>' (e.g. 'U1.VCC')."
    assert err(connect(mcp, disconnect="R3.1")) == "Argument 'disconnect' must be an array."


# ---- report ------------------------------------------------------------------

def test_rule_check_summary(mcp, host, w):
    assert ok(connect(mcp)) == {"erc": "no issues", "result": []}
    assert host.params("RuleCheck/run") == {"obj": w.p.obj}
    msgs = [{"severity": "warning", "message": "Unconnected pin R%d.1" % i, "approved": False} for i in range(8)]
    approved = {"severity": "error", "message": "Approved", "approved": True}
    with host.model.lock:
        general(host.model).messages[w.p.obj] = [approved] + msgs
    assert ok(connect(mcp))["erc"] == ["warning: Unconnected pin R%d.1" % i for i in range(8)]
    with host.model.lock:
        general(host.model).messages[w.p.obj] = msgs + [approved, {"message": "No severity"}]
    assert ok(connect(mcp))["erc"] == ["warning: Unconnected pin R%d.1" % i for i in range(8)] + [
        "... 1 more (run_checks 'erc')"]
    with host.model.lock:
        general(host.model).messages[w.p.obj] = [approved]
    assert ok(connect(mcp))["erc"] == "no issues"


def test_label_warnings(mcp, host, w):
    with host.model.lock:
        segs = content(w)
        segs.append(["netsegment", "seg-v", ["net", w.nets["SIG"]],
                     *[["label", "lv%d" % i, ["position", "63.5", "63.5"], ["rotation", "90.0"], ["mirror", "false"]]
                       for i in range(2)],
                     ["label", "lo", ["position", "48.26", "50.8"], ["rotation", "0.0"], ["mirror", "false"]]])
    r = ok(connect(mcp, connections=[{"pins": ["R7.1", "R8.1"], "net": "GND"}]))
    first, second = sorted(supply_symbols(host, w), key=lambda x: x["uuid"])
    overlap = ("Supply symbol %s overlaps %s: place the parts so it fits (accept only a slight, unavoidable "
               "overlap)." % (first["name"], second["name"]))
    assert r["warnings"] == [
        "Net label 'SIG' at [63.5, 63.5] is vertical: labels should be horizontal (schematic_connect adds a "
        "horizontal wire for them).",
        "Net label 'SIG' at [48.26, 50.8] overlaps R2 (with its texts): move the part, or the label along its wire.",
        overlap]

    # A label on a supply net is reported too.
    with host.model.lock:
        content(w).append(["netsegment", "seg-g", ["net", net_named(w, "GND")],
                           ["label", "lg", ["position", "127.0", "127.0"], ["rotation", "0.0"], ["mirror", "false"]]])
    assert ok(connect(mcp))["warnings"][-2:] == [
        "Net label 'GND' at [127, 127]: supply nets use supply symbols only (schematic_connect style 'supply'), "
        "remove the label.", overlap]


def supply_symbols(host, w):
    with host.model.lock:
        syms = host.model.call("SymbolInstance/list", {"obj": w.sheet})["symbols"]
    return [s for s in syms if s["name"].startswith("#PWR")]


# ---- one call, undone as a whole ---------------------------------------------

def test_a_failing_connection_undoes_the_call(mcp, host, w):
    before = snapshot(w)
    message = err(connect(mcp, connections=[
        {"pins": ["R3.1"], "net": "SDA"},
        {"pins": ["R5.1"], "net": "GND"},
        {"pins": ["R6.2"], "net": "FB"},
        {"pins": ["R2.2", "R4.1"], "style": "wire"},
        {"pins": ["R9.1"]},
    ]))
    assert message == "No symbol of 'R9' on this schematic sheet." + UNDONE
    assert {"Net/add", "Net/set", "SymbolInstance/add", "SchematicEditor/edit"} <= set(changes(host))
    assert snapshot(w) == before

    host.clear_log()
    assert err(connect(mcp, connections=[{"pins": ["R3.1"], "net": "NEW", "style": "dotted"}])) == (
        "Invalid style 'dotted'." + UNDONE)
    assert changes(host)[:2] == ["Net/add", "UndoStack/undo"] and snapshot(w) == before

    # Refused before anything changed: the message alone.
    host.clear_log()
    assert err(connect(mcp, connections=[{"pins": []}])) == "A connection needs 'pins'."
    assert err(connect(mcp, connections=[{"pins": [5]}])) == "A connection needs 'pins'."
    assert err(connect(mcp, connections=[{"pins": ["R3.1"], "net": 5}])) == "Argument 'net' must be a string."
    assert err(connect(mcp, merge="yes")) == "Argument 'merge' must be a boolean."
    assert changes(host) == []
