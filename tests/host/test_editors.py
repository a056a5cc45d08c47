"""Library element editors of the simulated application: their set and edit
methods and their own undo stacks, called without a transport."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost.model_demo import build_demo  # noqa: E402
from khost.model_editors import push_step  # noqa: E402


def opened(m, type_, uuid):
    return m.call("LibraryElementEditor/open", {"type": type_, "uuid": uuid})["obj"]


def refused(m, method, params):
    with pytest.raises(Exception) as e:
        m.call(method, params)
    return e.value.code


def test_set_refuses_what_the_application_would(m):
    e = m.elements
    sym, pkg, dev = opened(m, "symbol", e.sym_resistor), opened(m, "package", e.pkg_r0603), \
        opened(m, "device", e.dev_resistor)
    d = build_demo(m)
    pad1 = next(x[1] for x in m.editors[pkg]["content"] if isinstance(x, list) and x[0] == "pad")
    before = {h: list(m.editors[h]["content"]) for h in (sym, pkg, dev)}
    cases = [
        ("SymbolEditor/set", {"obj": sym, "name": 1}),
        ("SymbolEditor/set", {"obj": sym, "deprecated": "true"}),
        ("SymbolEditor/set", {"obj": sym, "name": "ok", "prefix": "R"}),  # all or nothing
        ("SymbolEditor/set", {"obj": sym, "categories": [e.cat_chip]}),  # a package category
        ("PackageEditor/set", {"obj": pkg, "min_copper_clearance": 0.2}),
        ("PackageEditor/set", {"obj": pkg, "categories": [e.cat_resistors]}),
        ("DeviceEditor/set", {"obj": dev, "package": e.cmp_resistor}),
        ("DeviceEditor/set", {"obj": dev, "parts": [["part", "X", ["manufacturer", 3]]]}),
        ("DeviceEditor/set", {"obj": dev, "attributes": [{"name": "A"}]}),
        ("DeviceEditor/set", {"obj": dev, "pinout": [{"pad": "nope", "signal": None}]}),
        ("DeviceEditor/set", {"obj": dev, "pinout": [{"pad": pad1, "signal": "nope"}]}),
        ("DeviceEditor/set", {"obj": sym, "name": "x"}),  # another editor class
        ("SymbolEditor/set", {"obj": d.project, "name": "x"}),
        ("SymbolEditor/set", {"obj": d.sheets["Main"], "name": "x"}),
        ("SymbolEditor/edit", {"obj": sym, "add": [["pin", "p", ["position", 1, 2]]]}),  # numbers as atoms
        ("SymbolEditor/edit", {"obj": sym, "footprint": "x"}),
        ("PackageEditor/edit", {"obj": pkg, "footprint": "nope", "add": [["pad", "q"]]}),
        ("BoardEditor/edit", {"obj": d.boards["default"], "simplify": 1}),
    ]
    for method, params in cases:
        assert refused(m, method, params) == 40, (method, params)
    assert refused(m, "SymbolEditor/set", {"obj": 999, "name": "x"}) == 41
    assert refused(m, "SymbolEditor/edit", {"obj": sym, "add": [["text", "t"]], "remove": ["nope"]}) == 100
    assert "DeviceEditor/edit" not in m.handlers  # answered 31 by the host
    assert {h: m.editors[h]["content"] for h in before} == before
    assert all(not m.editors[h].get("undo") for h in before)


def test_set_and_edit_are_steps_of_the_editor(m):
    e = m.elements
    pkg = opened(m, "package", e.pkg_r0603)
    fp = next(x for x in m.editors[pkg]["content"] if isinstance(x, list) and x[0] == "footprint")
    m.call("PackageEditor/set", {"obj": pkg, "name": "R0603 New", "min_copper_clearance": 150000})
    m.call("PackageEditor/edit", {"obj": pkg, "footprint": fp[1], "add": [["hole", "h1", ["diameter", "1.0"]]]})
    summary = m.call("LibraryElementEditor/list")["editors"][0]
    assert summary["name"] == "R0603 New" and summary["dirty"] is True
    assert ["min_copper_clearance", "0.15"] in m.editors[pkg]["content"]
    assert m.call("UndoStack/get", {"obj": pkg})["prev"] == "Modify package"
    m.call("UndoStack/undo", {"obj": pkg})
    m.call("UndoStack/undo", {"obj": pkg})
    assert m.call("LibraryElementEditor/list")["editors"][0]["name"] == "R0603"
    with pytest.raises(Exception):
        m.call("UndoStack/undo", {"obj": pkg})
    push_step(m.editors[pkg], "Manual", list(m.editors[pkg]["content"]))
    assert m.call("UndoStack/get", {"obj": pkg}) == {"id": 1, "prev": "Manual", "next": None}
