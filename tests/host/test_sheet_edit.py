"""The simulated application's sheet edit as the wiring tools use it: lines
tie pins to their segment's net, removals reach inside net segments, and a
refused edit changes nothing."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost.model_sexpr import child, children, val  # noqa: E402


def symbols(m, sheet):
    return {s["name"]: s for s in m.call("SymbolInstance/list", {"obj": sheet})["symbols"]}


def pin(sym, name):
    return next(p for p in sym["pins"] if p["name"] == name)


def end(sym, name):
    """The children of a line end at a pin."""
    return [["symbol", sym["uuid"]], ["pin", pin(sym, name)["uuid"]]]


def segments(m, sheet):
    return children(m.call("SchematicEditor/get", {"obj": sheet})["content"], "netsegment")


def state(m, demo):
    return (m.call("ProjectEditor/get_circuit", {"obj": demo.project})["content"],
            m.call("SchematicEditor/get", {"obj": demo.sheets["Power"]})["content"])


def test_lines_give_and_take_pin_nets_in_one_undo_step(m, demo):
    sheet = demo.sheets["Power"]
    before = state(m, demo)
    r10 = symbols(m, sheet)["R10"]
    assert pin(r10, "2")["net"] is None
    seg = ["netsegment", "seg-1", ["net", demo.nets["SPARE"]],
           ["junction", "j-1", ["position", "30.48", "25.4"]],
           ["line", "l-1", ["width", "0.15875"], ["from", *end(r10, "2")], ["to", ["junction", "j-1"]]],
           ["label", "lb-1", ["position", "30.48", "25.4"], ["rotation", "0.0"], ["mirror", "true"]]]
    m.call("SchematicEditor/edit", {"obj": sheet, "add": [seg], "remove": [], "simplify": True})
    assert pin(symbols(m, sheet)["R10"], "2")["net"] == demo.nets["SPARE"]
    r10_comp = next(c for c in children(state(m, demo)[0], "component") if val(c, "name") == "R10")
    assert [val(s, "net") for s in children(r10_comp, "signal")] == [demo.nets["N2"], demo.nets["SPARE"]]

    # Taking the line out of the segment (it is not a top-level item) frees the
    # pin; the segment keeps its junction and label, so simplify leaves it.
    m.call("SchematicEditor/edit", {"obj": sheet, "add": [], "remove": ["l-1"], "simplify": True})
    assert pin(symbols(m, sheet)["R10"], "2")["net"] is None
    assert [val(s, "net") for s in children(segments(m, sheet)[-1], "line")] == []
    # Without lines, junctions and labels a segment goes with simplify only.
    m.call("SchematicEditor/edit", {"obj": sheet, "remove": ["j-1", "lb-1"]})
    assert segments(m, sheet)[-1][1] == "seg-1"
    m.call("SchematicEditor/edit", {"obj": sheet, "simplify": True})
    assert "seg-1" not in [s[1] for s in segments(m, sheet)]

    for _ in range(4):
        m.call("UndoStack/undo", {"obj": demo.project})
    assert state(m, demo) == before


def test_a_pin_keeps_its_net_while_another_line_reaches_it(m, demo):
    sheet = demo.sheets["Power"]
    n2 = next(s for s in segments(m, sheet) if val(s, "net") == demo.nets["N2"])
    lines = children(n2, "line")  # U1B.IN- -> U1B.OUT, U1B.OUT -> R10.1
    m.call("SchematicEditor/edit", {"obj": sheet, "remove": [lines[1][1]], "simplify": True})
    syms = symbols(m, sheet)
    assert pin(syms["R10"], "1")["net"] is None
    assert pin(syms["U1B"], "OUT")["net"] == demo.nets["N2"]
    # The whole segment: every pin on it loses the net.
    m.call("SchematicEditor/edit", {"obj": sheet, "remove": [n2[1]], "simplify": True})
    assert pin(symbols(m, sheet)["U1B"], "OUT")["net"] is None


def test_refusals_change_nothing(m, demo):
    sheet = demo.sheets["Power"]
    syms = symbols(m, sheet)
    main_r1 = symbols(m, demo.sheets["Main"])["R1"]
    before = state(m, demo)
    undo_id = m.call("UndoStack/get", {"obj": demo.project})["id"]

    def seg(*items, net=demo.nets["SPARE"]):
        return ["netsegment", "seg-x", ["net", net], *items]

    def line(a, b):
        return ["line", "l-x", ["width", "0.15875"], ["from", *a], ["to", *b]]

    r10_2 = end(syms["R10"], "2")
    n2_seg = next(s for s in segments(m, sheet) if val(s, "net") == demo.nets["N2"])
    cases = [
        ({"simplify": 1}, 40),
        ({"simplify": "true"}, 40),
        ({"remove": ["no-such-item"]}, 100),
        ({"remove": [n2_seg[1]], "add": [seg(line(r10_2, [["junction", "nowhere"]]))]}, 40),
        ({"add": [seg(line(r10_2, end(main_r1, "1")))]}, 40),  # a symbol of another sheet
        ({"add": [seg(line(r10_2, [["symbol", syms["R10"]["uuid"]], ["pin", "no-pin"]]))]}, 40),
        ({"add": [seg(["line", "l-x", ["from", *r10_2]])]}, 40),
        ({"add": [seg(line(r10_2, [["junction", "j"]])), seg(["junction", "j", ["position", "0", "0"]])]}, 40),
        ({"add": [seg(net="none")]}, 100),
        ({"add": [["netsegment", "seg-y"]]}, 40),
    ]
    for extra, code in cases:
        with pytest.raises(Exception) as e:
            m.call("SchematicEditor/edit", dict({"obj": sheet}, **extra))
        assert e.value.code == code, (extra, e.value.message)
    assert state(m, demo) == before
    assert m.call("UndoStack/get", {"obj": demo.project})["id"] == undo_id
