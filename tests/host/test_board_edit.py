"""The simulated application's board edit: what it refuses (all or nothing)
and what it does with net segments, called without a transport."""

import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost.model_route import junction, netsegment, pad_end, trace, via  # noqa: E402
from khost.model_sexpr import children, uuid_of  # noqa: E402


def board(m, demo):
    return m.projects[demo.project].state["boards"][0]["content"]


def pads(m, demo):
    p = m.projects[demo.project]
    return {pd["name"] + "@" + pd["device"][:4]: pd for pd in m.board_pads(p, p.state["boards"][0])}


def edit(m, demo, **kw):
    return m.call("BoardEditor/edit", {"obj": demo.boards["default"], "add": [], "update": [], "remove": [],
                                        "simplify": True, **kw})


def routed(m, demo):
    """A VCC segment on the board: R1.1 to a junction, and a via."""
    r1 = demo.parts["R1"]
    pad = next(pd for pd in pads(m, demo).values() if pd["device"] == r1 and pd["name"] == "1")
    j, v = junction(9.2, 20), via(15, 20)
    seg = netsegment(demo.nets["VCC"], j, v, trace(pad_end(pad), j), trace(j, v, layer="bot_cu"))
    edit(m, demo, add=[seg])
    return seg, pad


def test_a_segment_with_traces_vias_and_junctions_is_added_as_one_step(m, demo):
    before = len(m.projects[demo.project].undo)
    seg, _ = routed(m, demo)
    assert children(board(m, demo), "netsegment") == [seg]
    assert len(m.projects[demo.project].undo) == before + 1


def refusals(m, demo):
    seg, pad = routed(m, demo)
    j = junction(1, 1)
    other = junction(2, 2)
    vcc = demo.nets["VCC"]
    return [
        ({"remove": ["no-such-uuid"]}, "No item with UUID 'no-such-uuid' exists."),
        ({"add": [netsegment(vcc, twice := junction(3, 3)), netsegment(vcc, twice)]},
         "The UUID '%s' is used twice." % uuid_of(twice)),
        ({"add": [netsegment("nope", j)]}, "The net 'nope' does not exist."),
        ({"add": [netsegment(vcc, j, trace(j, other))]},
         "The trace '%s' ends at the junction '%s', which is not in its net segment."),
        ({"add": [netsegment(vcc, j, other, trace(j, other, layer="in1_cu"))]},
         "The trace '%s' is on 'in1_cu', which is no copper layer of this board."),
        ({"add": [netsegment(vcc, j, trace(j, [["device", pad["device"]], ["pad", "nope"]]))]},
         "The trace '%s' ends at a pad that does not exist."),
        # A junction a trace still ends at cannot go alone.
        ({"remove": [uuid_of(children(seg, "junction")[0])]},
         "The trace '%s' ends at the junction '%s', which is not in its net segment."),
    ]


def test_refusals_change_nothing(m, demo):
    for params, message in refusals(m, demo):
        before = copy.deepcopy(board(m, demo))
        undo = len(m.projects[demo.project].undo)
        with pytest.raises(Exception) as e:
            edit(m, demo, **params)
        want = message.split("%s")
        assert e.value.message.startswith(want[0]) and e.value.message.endswith(want[-1]), e.value.message
        assert board(m, demo) == before and len(m.projects[demo.project].undo) == undo


def test_remove_finds_items_inside_segments_and_simplify_drops_empty_ones(m, demo):
    seg, _ = routed(m, demo)
    t1, t2 = children(seg, "trace")
    (j,) = children(seg, "junction")
    (v,) = children(seg, "via")
    edit(m, demo, remove=[uuid_of(t2), uuid_of(v)])
    (left,) = children(board(m, demo), "netsegment")
    assert [uuid_of(c) for c in children(left) if c[0] != "net"] == [uuid_of(j), uuid_of(t1)]
    edit(m, demo, remove=[uuid_of(t1), uuid_of(j)], simplify=False)
    assert len(children(board(m, demo), "netsegment")) == 1
    edit(m, demo, simplify=True)
    assert children(board(m, demo), "netsegment") == []


@pytest.mark.parametrize("params,code", [
    ({"simplify": "yes"}, 40),
    ({"update": {}}, 40),
    ({"remove": [5]}, 40),
    ({"add": [["netsegment", "x", ["net", 5]]]}, 40),
    ({"other": 1}, 40),
])
def test_malformed_requests(m, demo, params, code):
    with pytest.raises(Exception) as e:
        edit(m, demo, **params)
    assert e.value.code == code
