"""The project tools that change a project, as an agent uses them: creating a
project, changing its settings, sheets and boards, and renaming nets."""

import pytest

from khost.model_sexpr import children, val
from mcp_client import err, ok

FRAME_PLACED = ("A4 frame (FRAME1) at [0, 0]: border from [0, 0] to [277, 190], title block from [160, 0] to "
                "[277, 15]; place parts within about [10, 20] to [267, 180].")


def app_requests(host):
    """What the application was asked, handshake left out."""
    return [e for e in host.requests() if "/" in (e.method or "")]


def methods(host):
    return [e.method for e in app_requests(host)]


def project_of(host, path):
    with host.model.lock:
        return next(p for p in host.model.projects.values() if p.path == path)


# Creation

def test_create_builds_a_saved_project_in_order(mcp, host):
    r = ok(mcp.call("project_create", {"name": "Temperature Sensor", "board_size": [50, 30],
                                          "license": "CC0-1.0"}))
    path = "/workspace/projects/Temperature_Sensor/Temperature_Sensor.krp"
    assert r == {"name": "Temperature Sensor", "path": path, "sheets": ["Main"], "boards": ["default"],
                 "board_outline": [[0.0, 0.0], [50.0, 30.0]], "schematic_frame": FRAME_PLACED}
    sent = [m for m in methods(host) if not m.endswith("/show")]
    assert sent[:5] == [
        "ProjectEditor/create", "SchematicEditor/create", "BoardEditor/create", "BoardEditor/get", "BoardEditor/edit"]
    assert sent[-1] == "ProjectEditor/save" and sent.index("SymbolInstance/add") < len(sent) - 1
    assert host.params("ProjectEditor/create") == {
        "license": "CC0-1.0", "name": "Temperature Sensor", "path": "Temperature_Sensor/Temperature_Sensor.krp"}
    p = project_of(host, path)
    assert host.params("SchematicEditor/create") == {"name": "Main", "obj": p.obj, "show": True}
    board_obj = p.state["boards"][0]["obj"]
    assert host.params("BoardEditor/create") == {"name": "default", "obj": p.obj, "show": True}
    assert host.params("BoardEditor/get") == {"obj": board_obj}

    # The application's own outline goes in the same edit that adds the new one.
    edit = host.params("BoardEditor/edit")
    assert [k for k, _ in edit] == ["obj", "add", "remove"] and edit["obj"] == board_obj
    board = p.state["boards"][0]["content"]
    outlines = [c for c in children(board, "polygon") if val(c, "layer") == "brd_outlines"]
    assert len(outlines) == 1 and len(edit["remove"]) == 1 and edit["remove"][0] != outlines[0][1]
    corners = [(v[1][1], v[1][2]) for v in children(outlines[0], "vertex")]
    assert corners == [("0.0", "30.0"), ("50.0", "30.0"), ("50.0", "0.0"), ("0.0", "0.0"), ("0.0", "30.0")]
    assert not p.dirty and p.state["license"] == "CC0-1.0"

    # The frame sits on "Main" at the origin, placed through the project's path.
    frame = host.params("SymbolInstance/add")
    assert frame["obj"] == p.state["sheets"][0]["obj"] and frame["position"] == [0, 0]
    assert [val(c, "name") for c in children(p.circuit, "component")] == ["FRAME1"]
    assert [val(s, "position") for s in children(p.state["sheets"][0]["content"], "symbol")] == ["0.0"]


def test_create_without_the_frame_component_says_why(mcp, host):
    from khost.model_schematic import drop_element
    with host.model.lock:
        drop_element(host.model.workspace, "component", host.model.elements.cmp_frame)
    r = ok(mcp.call("project_create", {"name": "Bare"}))
    # Nothing was placed, so there is nothing undone to mention.
    assert r["schematic_frame"] == (
        "Not added (No component named 'Schematic Frame' found in the workspace libraries (use library_search; "
        "after creating or installing libraries, elements appear only once saved).). Install 'Kestrune Base' and "
        "add the component 'Schematic Frame' (variant 'A4 Landscape') at [0, 0] with parts_add.")
    p = project_of(host, r["path"])
    assert children(p.circuit, "component") == [] and not p.dirty


@pytest.mark.parametrize("args,sent", [
    ({"name": " My Board! "}, "My_Board/My_Board.krp"),
    ({"name": "!!!"}, "project/project.krp"),
    ({"name": "Grüße a/b"}, "Gr__e_a_b/Gr__e_a_b.krp"),
    ({"name": "X", "path": "./boards/My Board/"}, "boards/My Board/My_Board.krp"),
    ({"name": "X", "path": "x.krpz"}, "x.krpz/x.krpz.krp"),
    ({"name": "X", "path": "C:\\Work\\Amp\\"}, "C:\\Work\\Amp/Amp.krp"),
])
def test_create_file_names(mcp, host, args, sent):
    r = ok(mcp.call("project_create", args))
    assert host.params("ProjectEditor/create")["path"] == sent
    assert r["name"] == args["name"]


@pytest.mark.parametrize("args,message", [
    ({"name": "X", "path": "x.KRP"},
     "'path' must be the project directory, not a *.krp file (the file is named like the directory)."),
    ({"name": "X", "path": "/"}, "'path' must name the project directory."),
    ({"name": "X", "path": "././\\"}, "'path' must name the project directory."),
    ({"name": "X", "path": 5}, "Argument 'path' must be a string."),
    ({"name": "X", "license": 5}, "Argument 'license' must be a string."),
    ({"name": "X", "board_size": [50]}, "'board_size' must be a point [x, y] in mm."),
    ({"name": 5}, "Argument 'name' must be a string."),
])
def test_create_checks_every_argument_before_any_request(mcp, host, args, message):
    assert err(mcp.call("project_create", args)) == message
    assert app_requests(host) == []


def test_create_stops_at_the_first_failed_step(mcp, host):
    host.script("BoardEditor/create", code=100, message="No room")
    # The agent learns that the project exists, so that its retry does not meet a full directory unprepared.
    assert err(mcp.call("project_create", {"name": "Amp"})) == (
        "Kestrune error in BoardEditor.create: No room (The project was created at '/workspace/projects/Amp/Amp.krp' "
        "and is left open in Kestrune, incomplete: close it with project_close (discard true) and remove its "
        "directory before trying again.)")
    # Left open as far as it got, and not saved.
    assert methods(host)[-1] == "BoardEditor/create" and "ProjectEditor/save" not in methods(host)
    assert [d for d in project_of(host, "/workspace/projects/Amp/Amp.krp").state["sheets"]]
    host.clear_scripts()
    assert err(mcp.call("project_create", {"name": "Amp"})).startswith(
        "Kestrune error in ProjectEditor.create: The directory '/workspace/projects/Amp' is not empty.")


# Settings, sheets and boards

def test_set_changes_in_fixed_order(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("project_set", {
        "remove_boards": [0], "add_boards": ["Second"], "remove_sheets": ["power"], "add_sheets": ["Extra"],
        "attributes": {"B": "2", "A": "x"}, "version": "v2", "author": "Ann", "name": "Renamed"}))
    assert r == {"done": ["metadata updated", 'sheet "Extra" added', 'sheet "power" removed',
                          'board "Second" added', "board 0 removed"]}
    assert [m for m in methods(host) if m.endswith(("/set", "/create", "/remove"))] == [
        "ProjectEditor/set", "SchematicEditor/create", "SchematicEditor/remove", "BoardEditor/create",
        "BoardEditor/remove"]
    assert host.params("ProjectEditor/set") == {
        "attributes": [{"name": "A", "type": "string", "unit": None, "value": "x"},
                       {"name": "B", "type": "string", "unit": None, "value": "2"}],
        "author": "Ann", "name": "Renamed", "obj": demo.project, "version": "v2"}
    s = project_of(host, demo.path).state
    assert [val(d["content"], "name") for d in s["sheets"]] == ["Main", "Extra"]
    assert [val(d["content"], "name") for d in s["boards"]] == ["Second"]

    # An empty attribute object clears them all.
    assert ok(mcp.call("project_set", {"attributes": {}})) == {"done": ["metadata updated"]}
    assert host.params("ProjectEditor/set") == {"attributes": [], "obj": demo.project}


def test_set_refusals_and_the_first_failure(mcp, host, demo):
    host.clear_log()
    for args, message in [
        ({}, "Nothing to do."),
        ({"attributes": ["A"]}, "Nothing to do."),
        ({"name": 5, "add_sheets": ["S"]}, "Argument 'name' must be a string."),
        ({"attributes": {"A": "1", "B": 5}}, "The value of attribute 'B' must be a string."),
    ]:
        assert err(mcp.call("project_set", args)) == message
    # Bad values are refused before the application hears anything; "Nothing to do." only after selecting.
    assert set(methods(host)) == {"ProjectEditor/list", "ProjectEditor/get"}

    # Each list is read when its turn comes: what went before stays, and the message says what that is.
    assert err(mcp.call("project_set", {"add_sheets": ["S2"], "remove_sheets": "Main"})) == (
        'Argument \'remove_sheets\' must be an array. (Done before the failure: sheet "S2" added.)')
    assert err(mcp.call("project_set", {"add_boards": ["B2"], "remove_boards": ["B2"]})) == (
        "No board named 'B2' found (available: 'default'). (Done before the failure: board \"B2\" added.)")
    s = project_of(host, demo.path).state
    assert [val(d["content"], "name") for d in s["sheets"]] == ["Main", "Power", "S2"]
    assert [val(d["content"], "name") for d in s["boards"]] == ["default", "B2"]

    host.script("BoardEditor/create", code=100, message="No room")
    assert err(mcp.call("project_set", {"author": "Ann", "add_sheets": ["S3", "S4"], "remove_sheets": ["S2"],
                                        "add_boards": ["B3"]})) == (
        'Kestrune error in BoardEditor.create: No room (Done before the failure: metadata updated, sheet "S3" added, '
        'sheet "S4" added, sheet "S2" removed.)')
    # The first request failing leaves nothing to report.
    assert err(mcp.call("project_set", {"add_boards": ["B4"]})) == "Kestrune error in BoardEditor.create: No room"
    assert "S3" in [val(d["content"], "name") for d in project_of(host, demo.path).state["sheets"]]


def test_set_removes_by_the_list_read_at_the_start(mcp, host, demo):
    r = err(mcp.call("project_set", {"remove_sheets": [0, 0]}))
    # The second removal names the same, now removed, sheet.
    assert r.startswith("Kestrune error in SchematicEditor.remove: Invalid object handle")
    assert r.endswith(" (Done before the failure: sheet 0 removed.)")
    assert [e.params["obj"] for e in host.requests("SchematicEditor/remove")] == [demo.sheets["Main"]] * 2


# Net renaming

def net_names(host, demo):
    with host.model.lock:
        return {val(n, "name") for n in children(host.model.projects[demo.project].circuit, "net")}


def test_net_rename(mcp, host, demo):
    n = demo.nets
    # Merged into an existing net, whatever the case of the new name.
    assert ok(mcp.call("net_rename", {"net": "N1", "new_name": "vcc"})) == {"merged_into": "VCC"}
    assert host.params("Net/merge") == {"into": n["VCC"], "obj": demo.project, "uuid": n["N1"]}

    # A label (VOUT) or a supply symbol (GND) shows the name.
    assert ok(mcp.call("net_rename", {"net": "vout", "new_name": "OUT"})) == {"renamed": "OUT"}
    assert host.params("Net/set") == {"name": "OUT", "obj": demo.project, "uuid": n["VOUT"]}
    assert ok(mcp.call("net_rename", {"net": n["GND"], "new_name": "AGND"})) == {"renamed": "AGND"}

    refused = ("Net 'N2' has no net label or supply symbol, so a manual name would not be visible in the schematic. "
               "Add a net label first (schematic_connect with 'net': 'N2' and style 'label' at one of its pins "
               "renames it too).")
    assert err(mcp.call("net_rename", {"net": "N2", "new_name": "SDA"})) == refused.replace("'N2' and", "'SDA' and")
    assert err(mcp.call("net_rename", {"net": "SPARE", "new_name": "spare"})).startswith(
        "Net 'SPARE' has no net label")

    # Blanks only: the application names it.
    assert ok(mcp.call("net_rename", {"net": "SPARE", "new_name": " \u3000"})) == {"automatic": True,
                                                                                  "renamed": "N1"}
    assert host.params("Net/set") == {"name": None, "obj": demo.project, "uuid": n["SPARE"]}

    # Once a label shows N2, it may get a name.
    def label_n2(m):
        p = m.projects[demo.project]
        power = next(d for d in p.state["sheets"] if d["obj"] == demo.sheets["Power"])
        seg = next(s for s in children(power["content"], "netsegment") if val(s, "net") == n["N2"])
        seg.append(["label", "5b1c2a52-0000-4000-8000-000000000001", ["position", "20.32", "20.32"]])
    with host.model.lock:
        label_n2(host.model)
    assert ok(mcp.call("net_rename", {"net": "N2", "new_name": "SDA"})) == {"renamed": "SDA"}
    assert net_names(host, demo) == {"AGND", "VCC", "OUT", "N1", "SDA"}

    assert err(mcp.call("net_rename", {"net": "nope", "new_name": "X"})) == "No net 'nope' exists."
    assert err(mcp.call("net_rename", {"net": "SDA", "new_name": 5})) == "Argument 'new_name' must be a string."
    assert err(mcp.call("net_rename", {"net": "SDA", "new_name": " B "})) == (
        "Kestrune error in Net.set: Invalid net name ' B '.")
