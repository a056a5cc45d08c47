"""The project tools as an agent uses them: opening, saving and closing
projects, and reading parts and nets of the demo project."""
import json

from khost.model_demo import build_demo
from mcp_client import err, ok

PATH = "/workspace/projects/Demo/Demo.krp"


def edit(host, fn):
    with host.model.lock:
        return fn(host.model)


# Open, save, close

def test_open_strips_dot_slash_and_passes_backup_on(mcp, host, demo):
    edit(host, lambda m: m.call("ProjectEditor/close", {"obj": demo.project}))
    host.clear_log()
    r = ok(mcp.call("project_open", {"path": "././Demo/Demo.krp"}))
    assert r == {"name": "Demo", "path": PATH, "version": "v1", "sheets": ["Main", "Power"], "boards": ["default"]}
    assert host.params("ProjectEditor/open") == {"path": "Demo/Demo.krp"}

    # A crashed session left a backup: the agent's choice reaches the application.
    def crash(m):
        for p in list(m.projects.values()):
            m.call("ProjectEditor/close", {"obj": p.obj})
        m.backups[PATH] = m.files[PATH]
    edit(host, crash)
    assert "auto-save backup" in err(mcp.call("project_open", {"path": PATH, "backup": None}))
    assert host.params("ProjectEditor/open") == {"path": PATH}
    assert ok(mcp.call("project_open", {"path": PATH, "backup": "restore"}))["name"] == "Demo"
    assert host.params("ProjectEditor/open") == {"backup": "restore", "path": PATH}

    host.clear_log()
    assert err(mcp.call("project_open", {"path": PATH, "backup": 1})) == "Argument 'backup' must be a string."
    assert err(mcp.call("project_open", {"path": "./"})).startswith("Kestrune error in ProjectEditor.open:")
    assert host.params("ProjectEditor/open") == {"path": ""}
    assert len(host.requests("ProjectEditor/open")) == 1


def test_save_and_close_with_the_dirty_guard(mcp, host, demo):
    def make_dirty(m):
        m.call("Net/add", {"obj": demo.project})
    edit(host, make_dirty)
    assert ok(mcp.call("project_save")) == {"saved": True, "path": PATH}
    assert edit(host, lambda m: m.projects[demo.project].dirty) is False

    edit(host, make_dirty)
    refused = err(mcp.call("project_close", {"discard": False}))
    assert refused == ("The project has unsaved changes. Pass 'save': true to save them, or 'discard': true to "
                       "lose them (ask the user).")
    assert demo.project in host.model.projects
    r = ok(mcp.call("project_close", {"discard": True}))
    assert r == {"closed": True,
                 "note": f"The project files remain on disk ({PATH}); project_open opens it again."}
    assert host.model.projects == {}
    # The discarded net never reached the file; a clean project closes whatever 'discard' holds.
    ok(mcp.call("project_open", {"path": PATH}))
    assert ok(mcp.call("project_close", {"discard": "yes"}))["closed"] is True

    ok(mcp.call("project_open", {"path": PATH}))
    edit(host, lambda m: m.call("Net/add", {"obj": next(iter(m.projects)), "name": "KEPT"}))
    host.clear_log()
    assert ok(mcp.call("project_close", {"save": True, "discard": True}))["closed"] is True
    assert [e.method for e in host.requests() if e.method in ("ProjectEditor/save", "ProjectEditor/close")] == [
        "ProjectEditor/save", "ProjectEditor/close"]
    assert "KEPT" in json.dumps(host.model.files[PATH]["circuit"])
    assert err(mcp.call("project_save")) == (
        "No project is open. Open one with project_open or create one with project_create.")


def test_project_selection(mcp, host, demo):
    other = edit(host, lambda m: build_demo(m, name="Other"))
    assert ok(mcp.call("project_save"))["path"] == other.path  # the current one
    assert ok(mcp.call("project_save", {"project": "demo"}))["path"] == PATH
    assert ok(mcp.call("project_save", {"project": "Demo/Demo.krp"}))["path"] == PATH
    assert ok(mcp.call("project_save", {"project": 0}))["path"] == PATH
    assert err(mcp.call("project_save", {"project": "Foo"})) == (
        "No open project named 'Foo' found (available: 'Demo', 'Other').")
    assert err(mcp.call("project_save", {"project": 1.0})) == "No open project with index 1.0 (there are 2)."
    edit(host, lambda m: setattr(m, "current_project", None))
    assert err(mcp.call("netlist_get")) == (
        "Several open projects exist ('Demo', 'Other'), specify which one to use.")


# Parts list

def test_parts_list_summary(mcp, host, demo):
    parts = ok(mcp.call("parts_list"))["parts"]
    assert [p["designator"] for p in parts] == ["#PWR1", "R1", "R2", "R10", "U1"]
    by = {p["designator"]: p for p in parts}
    assert by["R1"] == {
        "designator": "R1", "value": "10kΩ", "component": "Resistor", "device": "Resistor 0603",
        "mpn": "RC0603FR-0710KL", "manufacturer": "Yageo", "sheets": ["Main"],
        "boards": {"default": {"position": [10.0, 10.0], "rotation": 0.0, "side": "top"}}}
    assert by["R2"]["boards"]["default"]["side"] == "bottom"
    assert by["U1"]["sheets"] == ["Main", "Power"]
    assert by["U1"]["boards"]["default"]["rotation"] == 90.0
    # The device the workspace database lacks is named from the project library.
    assert by["R10"]["device"] == "Resistor 0603 Custom" and by["R10"]["boards"] == {}
    assert by["#PWR1"] == {"designator": "#PWR1", "value": "GND", "component": "GND", "sheets": ["Power"],
                           "boards": {}}
    queries = [e.params["query"] for e in host.requests("WorkspaceDb/query_sql")]
    assert len(queries) == 2 and queries[0].startswith("SELECT e.uuid, t.name FROM components e JOIN components_tr")

    # Known nowhere: the device shows as its UUID, the component as null.
    def forget(m):
        p = m.projects[demo.project]
        del p.state["library"][("device", demo.elements.dev_custom)]
        for c in p.circuit:
            if isinstance(c, list) and c[0] == "component" and c[1] == demo.parts["#PWR1"]:
                c[2][1] = "00000000-0000-4000-8000-000000000000"
    edit(host, forget)
    by = {p["designator"]: p for p in ok(mcp.call("parts_list"))["parts"]}
    assert by["R10"]["device"] == demo.elements.dev_custom
    assert by["#PWR1"]["component"] is None


def test_parts_list_details(mcp, host, demo):
    parts = ok(mcp.call("parts_list", {"designators": ["u1", "U1", 5]}))["parts"]
    assert len(parts) == 1
    u1 = parts[0]
    assert set(u1) == {"designator", "value", "component", "device", "mpn", "manufacturer", "symbols", "boards"}
    assert [(s["name"], s["sheet"], s["mirror"]) for s in u1["symbols"]] == [("U1A", "Main", False),
                                                                           ("U1B", "Power", True)]
    out = next(p for p in u1["symbols"][0]["pins"] if p.get("pin") == "OUT")
    assert out["signal"] == "OUT1" and out["net"] == "VOUT"
    assert next(p for p in u1["symbols"][0]["pins"] if p["signal"] == "IN1-")["net"] is None
    assert u1["symbols"][0]["position"] == [40.64, 25.4] and u1["symbols"][0]["rotation"] == 0.0
    [board] = u1["boards"]
    assert (board["board"], board["locked"], board["side"]) == ("default", True, "top")
    assert len(board["pads"]) == 8
    # Pad 1 of the DIP-8 sits at (-3.81, 3.81) in the footprint; the part is turned by 90 degrees at (35, 25).
    assert board["pads"][0] == {"layers": ["top_cu", "bot_cu"], "name": "1", "net": "VOUT",
                                "position": [31.19, 21.19], "signal": "OUT1"}

    r1 = ok(mcp.call("parts_list", {"designators": ["R1"]}))["parts"][0]
    assert r1["symbols"][0]["rotation"] == 90.0
    assert [p["net"] for p in r1["boards"][0]["pads"]] == ["VCC", "N1"]

    assert err(mcp.call("parts_list", {"designators": "R1"})) == "Argument 'designators' must be an array."
    assert err(mcp.call("parts_list", {"designators": ["R1", "X9"]})) == "No part with designator 'X9' exists."


# Netlist

def test_netlist(mcp, host, demo):
    # Put R10's open pin on GND, so one net holds both R2 and R10.
    def wire_r10(m):
        p = m.projects[demo.project]
        comp = m.comp(p, demo.parts["R10"])
        signals = [s for s in comp if isinstance(s, list) and s[0] == "signal"]
        signals[1][2][1] = demo.nets["GND"]
    edit(host, wire_r10)

    r = ok(mcp.call("netlist_get"))
    assert list(r["nets"]) == ["GND", "N1", "N2", "SPARE", "VCC", "VOUT"]
    assert r["nets"]["GND"] == ["#PWR1.GND", "R2.2", "R10.2", "U1.V-"]
    assert r["nets"]["N2"] == ["R10.1", "U1.IN2-", "U1.OUT2"]
    assert r["nets"]["SPARE"] == []
    assert r["unconnected_pins"] == ["U1.IN1-", "U1.IN2+"]

    r = ok(mcp.call("netlist_get", {"nets": ["gnd", "nope"], "unconnected": True}))
    assert r == {"nets": {"GND": ["#PWR1.GND", "R2.2", "R10.2", "U1.V-"]}}
    assert ok(mcp.call("netlist_get", {"nets": [1], "unconnected": False}))["nets"]["N1"] == ["R1.2", "U1.IN1+"]
    assert "unconnected_pins" not in ok(mcp.call("netlist_get", {"unconnected": False}))
    assert err(mcp.call("netlist_get", {"nets": "GND"})) == "Argument 'nets' must be an array."
    assert err(mcp.call("netlist_get", {"unconnected": "no"})) == "Argument 'unconnected' must be a boolean."
