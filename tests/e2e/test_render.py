"""render as an agent uses it: what the application is asked to draw, the
images and the coordinates that come back, and answers too large to send."""
import base64
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from khost.model_general import BOARD_LAYERS, SCHEMATIC_LAYERS, png, state
from mcp_client import binary, err, ok, text_of

SDK = Path(__file__).resolve().parent / "sdk"
LIMIT = 10_000_000


def sent(host):
    p = dict(host.params("GraphicsExport/run"))
    del p["obj"]
    return p


def image_result(result):
    assert result["isError"] is False, text_of(result)
    images = [base64.b64decode(c["data"]) for c in result["content"] if c["type"] == "image"]
    assert all(c["mimeType"] == "image/png" for c in result["content"] if c["type"] == "image")
    assert result["content"][-1]["type"] == "text"
    return images, json.loads(result["content"][-1]["text"])


BOARD = {"format": "png", "dpi": 300, "max_size": 1500, "background": "#000000", "flip": False, "realistic": False}
PLAIN = {"format": "png", "dpi": 300, "max_size": 1500, "background": "#ffffff"}


def test_parameters(mcp, host, demo):
    cases = [
        ({"target": "board"}, BOARD),
        ({"target": "board", "realistic": True, "bottom": True},
         dict(BOARD, background="#ffffff", flip=True, realistic=True)),
        # Boards only: a schematic never reads 'bottom'.
        ({"target": "schematic", "bottom": "x", "dpi": 5, "max_size": 50}, dict(PLAIN, dpi=10, max_size=100)),
        ({"target": "schematic", "dpi": 2401, "max_size": 4001}, dict(PLAIN, dpi=2400, max_size=4000)),
        ({"target": "schematic", "dpi": 150.5, "max_size": -1}, PLAIN),
        ({"target": "schematic", "dpi": "600", "max_size": None, "sheet": "power"}, PLAIN),
        ({"target": "schematic", "region": [[0, 0], [10.5, -2]]},
         dict(PLAIN, region=[[0, 0], [10500000, -2000000]])),
        ({"target": "schematic", "region": [[-0.0000005, 0.0000004], [9223372036854.773, -9223372036854.775]]},
         dict(PLAIN, region=[[-1, 0], [9223372036854773760, -2 ** 63]])),
        ({"target": "schematic", "region": None, "layers": []}, PLAIN),
        ({"target": "schematic", "region": "all", "layers": ["schematic_wires"]},
         dict(PLAIN, layers=[{"name": "schematic_wires"}])),
    ]
    for args, want in cases:
        host.clear_log()
        image_result(mcp.call("render", args))
        assert sent(host) == want, args
    assert host.params("GraphicsExport/run")["obj"] == demo.sheets["Main"]
    image_result(mcp.call("render", {"target": "schematic", "sheet": "power"}))
    assert host.params("GraphicsExport/run")["obj"] == demo.sheets["Power"]

    # The judgement on layer names is the application's.
    assert err(mcp.call("render", {"target": "board", "layers": ["top_copper", 7]})) == (
        "Kestrune error in GraphicsExport.run: Unknown layer '7'.")
    assert sent(host)["layers"] == [{"name": "top_copper"}, {"name": 7}]

    host.clear_log()
    for args, message in [
        ({"target": "schematic", "region": [[0, 0]]}, "'region' must be two corners [[x1, y1], [x2, y2]]."),
        ({"target": "schematic", "region": [[0, 0], [1, 1], [2, 2]]},
         "'region' must be two corners [[x1, y1], [x2, y2]]."),
        ({"target": "schematic", "region": [[0, 0], [1, "1"]]}, "'region' must be a point [x, y] in mm."),
        ({"target": "board", "bottom": "x"}, "Argument 'bottom' must be a boolean."),
        ({"target": "board", "realistic": 1}, "Argument 'realistic' must be a boolean."),
        ({"target": "schematic", "layers": "top"}, "Argument 'layers' must be an array."),
        ({"target": "schematic", "footprint": 3}, "Argument 'footprint' must be a string."),
        ({"target": 3}, "Argument 'target' must be a string."),
        ({"target": "board", "board": "nope"}, "No board named 'nope' found (available: 'default')."),
        ({"target": "schematic", "footprint": "default"},
         "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element."),
    ]:
        assert err(mcp.call("render", args)) == message, args
    assert host.requests("GraphicsExport/run") == []


def test_footprints_and_library_elements(mcp, host, demo):
    pkg = host.model.elements.pkg_r0603
    host.clear_log()
    image_result(mcp.call("render", {"target": "library_element", "element": "R0603", "type": "package",
                                     "footprint": "DEFAULT"}))
    with host.model.lock:
        fp = host.model.workspace.get("package", pkg)["content"]
    fp_uuid = next(c for c in fp if isinstance(c, list) and c[0] == "footprint")[1]
    assert sent(host) == dict(PLAIN, footprint=fp_uuid)
    assert err(mcp.call("render", {"target": "library_element", "footprint": "Nope"})) == "No footprint 'Nope' found."
    # A footprint for a board still comes from the open editor; the application refuses it.
    assert err(mcp.call("render", {"target": "board", "footprint": fp_uuid})) == (
        "Kestrune error in GraphicsExport.run: Only packages have footprints.")
    assert sent(host) == dict(BOARD, footprint=fp_uuid)


def test_list_layers_reads_nothing_else(mcp, host, demo):
    host.clear_log()
    args = {"target": "schematic", "list_layers": True, "dpi": "x", "region": [1], "layers": 5, "bottom": 3,
            "footprint": 4}
    assert ok(mcp.call("render", args)) == {"layers": SCHEMATIC_LAYERS}
    assert host.params("GraphicsExport/get_layers") == {"obj": demo.sheets["Main"], "realistic": False}
    assert ok(mcp.call("render", {"target": "board", "list_layers": True})) == {"layers": BOARD_LAYERS}
    assert host.requests("GraphicsExport/run") == []
    host.script("GraphicsExport/get_layers", result={"layers": [{"name": "a"}, {"id": 2}, "x"]})
    assert ok(mcp.call("render", {"target": "board", "list_layers": True, "realistic": True})) == {
        "layers": ["a", None, None]}
    assert host.params("GraphicsExport/get_layers")["realistic"] is True
    assert err(mcp.call("render", {"target": "board", "list_layers": "yes"})) == (
        "Argument 'list_layers' must be a boolean.")


def test_images_and_their_coordinates(mcp, host, demo):
    g = state(host.model)
    big = os.urandom(70000)
    g.files = ["not an image", big, b"", png(2, 3), 5]
    g.regions = [{"top_left": [999, 500.4], "bottom_right": [-400, -500]}, {"top_left": "x"}]
    g.errors = ["Layer 'x' is empty"]
    images, value = image_result(mcp.call("render", {"target": "board"}))
    assert images == [big, b"", png(2, 3)]
    assert value == {"dpi": 300, "errors": ["Layer 'x' is empty"], "regions": [
        {"top_left_mm": [0.001, 0.001], "bottom_right_mm": [0.0, -0.001]},
        {"top_left_mm": [0.0, 0.0], "bottom_right_mm": [0.0, 0.0]}]}

    g.files, g.regions, g.errors = None, None, []
    # The application lowers the resolution to keep the longest side within max_size.
    cases = [
        ({"target": "board", "dpi": 600, "max_size": 1500}, 381, True),  # 100 mm wide
        ({"target": "board", "region": [[0, 0], [10, 10]], "dpi": 600}, 600, False),
        ({"target": "board", "region": [[0, 0], [-50.8, 10]], "dpi": 2400, "max_size": 1000}, 500, True),
    ]
    for args, used, noted in cases:
        _, value = image_result(mcp.call("render", args))
        assert value["dpi"] == used, args
        if noted:
            assert value["note"] == (
                "Resolution reduced from %d to %d dpi to respect max_size (%d px); render a smaller 'region' for "
                "details." % (args["dpi"], used, args.get("max_size", 1500)))
        else:
            assert "note" not in value
        assert "errors" not in value
    _, value = image_result(mcp.call("render", {"target": "board", "region": [[1, 2], [3, 4]]}))
    assert value["regions"] == [{"top_left_mm": [1.0, 4.0], "bottom_right_mm": [3.0, 2.0]}]
    # Without a usable dpi the requested one stands; a higher one is reported as it is.
    for answer, want in ((None, 300), (-5, 300), (150.0, 300), (600, 600)):
        result = {"files": [b"x"]}
        if answer is not None:
            result["dpi"] = answer
        host.script("GraphicsExport/run", result=result)
        _, value = image_result(mcp.call("render", {"target": "board"}))
        assert value == {"dpi": want, "regions": []}, answer

    for files in ([], ["a", 1], None, "x"):
        host.script("GraphicsExport/run", result={"files": files} if files is not None else {})
        assert err(mcp.call("render", {"target": "board"})) == "Kestrune returned no image.", files


def answer_overhead(dpi):
    """The answer line of one image without its data, as the SDK client (id 1) gets it."""
    text = json.dumps({"dpi": dpi, "regions": []}, separators=(",", ":"), sort_keys=True)
    line = {"id": 1, "jsonrpc": "2.0", "result": {"content": [
        {"data": "", "mimeType": "image/png", "type": "image"}, {"text": text, "type": "text"}], "isError": False}}
    return len(json.dumps(line, separators=(",", ":"), sort_keys=True))


def largest_file(dpi, line_limit):
    n = (line_limit - answer_overhead(dpi)) // 4 * 3
    assert 4 * -(-n // 3) + answer_overhead(dpi) <= line_limit
    return n


def test_too_large_to_return(mcp, host, demo):
    g = state(host.model)
    g.regions = []
    n = largest_file(300, LIMIT) + 3
    g.files = [os.urandom(n)]
    message = err(mcp.call("render", {"target": "board"}))
    assert message == ("The rendered image is too large to return (%d bytes). Render a smaller 'region', or lower "
                       "'max_size' or 'dpi'." % n)
    # Several images count together.
    g.files = [os.urandom(n // 2), os.urandom(n - n // 2)]
    assert "(%d bytes)" % n in err(mcp.call("render", {"target": "board"}))
    g.files = [os.urandom(1000)]
    assert len(image_result(mcp.call("render", {"target": "board"}))[0][0]) == 1000


@pytest.mark.skipif(not (SDK / "node_modules").is_dir() or shutil.which("node") is None,
                    reason="the SDK is installed by the test script (npm ci in tests/e2e/sdk)")
def test_sdk_client_reads_the_largest_answer(env_dirs, host, demo):
    g = state(host.model)
    g.regions = []
    # The estimate counts the id as 'null': the largest image accepted leaves an answer 3 bytes shorter.
    below = largest_file(100, LIMIT - 3)
    g.files = lambda params: [b"\x01" * below] if params["dpi"] == 100 else [os.urandom(below + 3)]
    r = subprocess.run(["node", str(SDK / "sdk_render.mjs"), binary(), "100", "200"], capture_output=True, text=True,
                       env=env_dirs["env"], timeout=120)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    first, second = summary["calls"]
    assert first["isError"] is False
    assert first["content"][0] == {"type": "image", "length": 4 * -(-below // 3)}
    assert first["content"][1]["text"] == '{"dpi":100,"regions":[]}'
    assert answer_overhead(100) + first["content"][0]["length"] <= LIMIT - 3
    assert second["isError"] is True and "is too large to return (%d bytes)" % (below + 3) in (
        second["content"][0]["text"])
    assert summary["status"] is True
