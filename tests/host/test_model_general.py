"""The simulated application's checks, exports, output jobs and part queries
refuse what the real one refuses, so that the product's faults show."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost.model_general import png, state  # noqa: E402


def code(m, method, params):
    with pytest.raises(Exception) as e:
        m.call(method, params)
    return e.value.code


def test_refusals(m, demo):
    board, sheet = demo.boards["default"], demo.sheets["Main"]
    run = {"obj": board, "format": "png", "dpi": 300, "max_size": 1500, "background": "#000000"}
    cases = [
        ("RuleCheck/run", {"obj": 999}, 41),
        ("RuleCheck/run", {"obj": 1.0}, 41),
        ("RuleCheck/run", {"obj": board, "quick": 1}, 40),
        ("RuleCheck/run", {"obj": demo.project, "quick": True}, 40),
        ("RuleCheck/run", {"obj": sheet}, 100),
        ("GraphicsExport/get_layers", {"obj": board}, 40),
        ("GraphicsExport/run", dict(run, format="svg"), 40),
        ("GraphicsExport/run", dict(run, dpi=-1), 40),
        ("GraphicsExport/run", dict(run, max_size=True), 40),
        ("GraphicsExport/run", dict(run, dpi=300.0), 40),
        ("GraphicsExport/run", dict(run, max_size=1500.0), 40),
        ("GraphicsExport/run", dict(run, region=[[0, 0], [1000000.0, 2000000]]), 40),
        ("GraphicsExport/run", dict(run, background="#fff"), 40),
        ("GraphicsExport/run", dict(run, flip="no"), 40),
        ("GraphicsExport/run", dict(run, region=[[0, 0], [1.5, 2]]), 40),
        ("GraphicsExport/run", dict(run, region=[[0, 0]]), 40),
        ("GraphicsExport/run", dict(run, layers=["top_copper"]), 40),
        ("GraphicsExport/run", dict(run, layers=[{"name": "nope"}]), 100),
        ("GraphicsExport/run", dict(run, footprint="x"), 100),
        ("OutputJobs/list", {"obj": board}, 41),
        ("OutputJobs/run", {"obj": demo.project, "jobs": "all"}, 40),
        ("OutputJobs/run", {"obj": demo.project, "jobs": ["not-a-job"]}, 100),
        ("BoardEditor/rebuild_planes", {"obj": demo.project}, 41),
        ("PartInformation/query", {"parts": [{"mpn": "A"}], "fetch": False}, 40),
        ("PartInformation/query", {"parts": [{"mpn": "A", "manufacturer": 1}], "fetch": False}, 40),
        ("PartInformation/query", {"parts": []}, 40),
    ]
    for method, params, want in cases:
        assert code(m, method, params) == want, (method, params)


def test_export_answers(m, demo):
    run = {"obj": demo.boards["default"], "format": "png", "dpi": 600, "max_size": 1000, "background": "#000000",
           "region": [[0, 0], [25400000, -12700000]]}
    r = m.call("GraphicsExport/run", run)
    assert r["files"] == [png()] and r["files"][0].startswith(b"\x89PNG\r\n\x1a\n")
    assert r["dpi"] == 600 and r["errors"] == []
    assert r["regions"] == [{"top_left": [0, 0], "bottom_right": [25400000, -12700000]}]
    state(m).dpi_ceiling = 200
    assert m.call("GraphicsExport/run", dict(run, max_size=100))["dpi"] == 100
    assert m.call("GraphicsExport/run", run)["dpi"] == 200
