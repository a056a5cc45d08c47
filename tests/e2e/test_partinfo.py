"""parts_info as an agent uses it: which parts are asked about, when the
application may fetch from the internet, and what the answer tells."""
import time

from khost.model_general import part, state
from mcp_client import err, ok

HINT_MISSING = ("No MPN with manufacturer set (thus not queried): #PWR1, R2, R10. Set them with parts_modify "
                "('mpn', 'manufacturer') or choose a device with parts.")
R1 = ("RC0603FR-0710KL", "Yageo")
U1 = ("LM358P", "Texas Instruments")


def queries(host):
    return [(e.params["parts"], e.params["fetch"]) for e in host.requests("PartInformation/query")]


def test_project_parts_in_natural_order(mcp, host, demo):
    g = state(host.model)
    g.parts[R1] = part(status="NRND", availability=-7, prices=[(1, 0.1), (100, 0.02)], datasheet="http://r1.pdf")
    g.parts[U1] = part(results=0)
    g.cached.update({R1, U1})
    host.clear_log()
    r = ok(mcp.call("parts_info", {"quantity": 100}))
    assert r == {
        "parts": [
            {"mpn": R1[0], "manufacturer": R1[1], "designators": ["R1"], "state": "ok", "status": "nrnd",
             "availability": "bad", "unit_price": 0.02, "datasheet": "http://r1.pdf"},
            {"mpn": U1[0], "manufacturer": U1[1], "designators": ["U1"], "state": "unknown",
             "hint": "Not found by the parts information service, check MPN and manufacturer"}],
        "quota_remaining": 50, "quantity": 100, "notes": [HINT_MISSING]}
    assert queries(host) == [([{"manufacturer": R1[1], "mpn": R1[0]}, {"manufacturer": U1[1], "mpn": U1[0]}], False)]
    # Quantities that are not a positive integer count as 1 and are not reported.
    for q in (0, -5, 2.5, "7", 2 ** 64):
        assert "quantity" not in ok(mcp.call("parts_info", {"quantity": q})), q


def test_designators_and_explicit_parts_merge(mcp, host, demo):
    g = state(host.model)
    for key in (R1, ("BC847", "Nexperia"), ("BC847", "NEXPERIA")):
        g.parts[key] = part()
        g.cached.add(key)
    r = ok(mcp.call("parts_info", {"designators": ["R1", "r1"], "parts": [
        {"mpn": " BC847\u3000", "manufacturer": "Nexperia"}, {"mpn": "BC847", "manufacturer": "NEXPERIA"},
        {"mpn": "RC0603FR-0710KL", "manufacturer": "Yageo"}]}))
    assert [(e["mpn"], e["manufacturer"], e.get("designators")) for e in r["parts"]] == [
        ("RC0603FR-0710KL", "Yageo", ["R1", "R1"]), ("BC847", "Nexperia", None), ("BC847", "NEXPERIA", None)]
    assert "notes" not in r

    # Designators that are not texts are refused before anything is asked.
    host.clear_log()
    assert err(mcp.call("parts_info", {"designators": [1, 2]})) == "'designators' must contain strings."
    assert err(mcp.call("parts_info", {"designators": ["R1", None]})) == "'designators' must contain strings."
    assert err(mcp.call("parts_info", {"designators": ["R7"]})) == "No part with designator 'R7' exists."
    for bad in ({"mpn": " ", "manufacturer": "X"}, {"mpn": "X"}, {"mpn": 5, "manufacturer": "X"}, "X"):
        assert err(mcp.call("parts_info", {"parts": [bad]})) == "Each part needs a non-empty 'mpn' and 'manufacturer'."
    assert err(mcp.call("parts_info", {"parts": {}})) == "Argument 'parts' must be an array."
    assert err(mcp.call("parts_info", {"fetch": "yes"})) == "Argument 'fetch' must be a boolean."
    assert queries(host) == []


def test_explicit_parts_need_no_project(mcp, host):
    g = state(host.model)
    g.parts[R1] = part(availability=None, status=None)
    g.cached.add(R1)
    assert ok(mcp.call("parts_info", {"parts": [{"mpn": R1[0], "manufacturer": R1[1]}]}))["parts"] == [
        {"mpn": R1[0], "manufacturer": R1[1], "state": "ok"}]
    assert err(mcp.call("parts_info")) == (
        "No project is open. Open one with project_open or create one with project_create.")


def test_nothing_to_query_asks_nothing(mcp, host):
    with host.model.lock:
        host.model.new_project("Empty", "Empty/Empty.krp")
    host.clear_log()
    assert ok(mcp.call("parts_info")) == {"parts": [], "notes": ["No parts to query."]}
    with host.model.lock:
        p = next(iter(host.model.projects.values()))
        host.model.add_part(p, "R5", host.model.elements.cmp_resistor)
    assert ok(mcp.call("parts_info")) == {"parts": [], "notes": [
        "No MPN with manufacturer set (thus not queried): R5. Set them with parts_modify ('mpn', 'manufacturer') "
        "or choose a device with parts.", "No parts to query."]}
    assert queries(host) == []


def test_when_uncached_parts_are_fetched(mcp, host):
    a, b = {"manufacturer": "M", "mpn": "A1"}, {"manufacturer": "M", "mpn": "B2"}  # as sent: keys sorted
    disabled = ("2 part(s) not cached and not fetched, since automatic fetching of live parts information is disabled "
                "in the workspace settings. Fetch them with 'fetch': true only if the user explicitly asks for it.")
    limit = ("1 part(s) not fetched due to the limit per call or the quota. Query them in another call if needed "
             "(within the quota).")
    cases = [
        # (fetch argument, autofetch, fetch limit) -> fetching calls, states, notes
        (None, False, 10, [False], ["not_fetched", "not_fetched"], [disabled]),
        (None, True, 10, [False, True], ["ok", "ok"], None),
        (True, False, 1, [False, True], ["ok", "not_fetched"], [limit]),
        (False, True, 10, [False], ["not_fetched", "not_fetched"], ["2 part(s) not cached and not fetched."]),
    ]
    for fetch, autofetch, fetch_limit, calls, states, notes in cases:
        g = state(host.model)
        with host.model.lock:
            g.parts.clear()
            g.cached.clear()
            g.parts[("A1", "M")] = part()
            g.parts[("B2", "M")] = part()
            g.autofetch, g.fetch_limit, g.quota = autofetch, fetch_limit, 20
        host.clear_log()
        args = {"parts": [a, b]}
        if fetch is not None:
            args["fetch"] = fetch
        r = ok(mcp.call("parts_info", args))
        assert [f for _, f in queries(host)] == calls, (fetch, autofetch)
        assert [p for p, _ in queries(host)] == [[a, b]] * len(calls)
        assert [e["state"] for e in r["parts"]] == states, (fetch, autofetch)
        assert r.get("notes") == notes, (fetch, autofetch)
        assert r["quota_remaining"] == 20 - states.count("ok")

    # A fetch that brings no answer; then the service is not reachable at all.
    g = state(host.model)
    with host.model.lock:
        g.parts[("A1", "M")] = dict(part(), timeout=True)
        g.cached = {("B2", "M")}
    r = ok(mcp.call("parts_info", {"parts": [a, b], "fetch": True}))
    assert [e["state"] for e in r["parts"]] == ["failed", "ok"]
    assert r["notes"] == ["Fetching 1 part(s) failed or timed out. Retry later (they are not fetched again if they "
                          "arrived in the meantime)."]
    with host.model.lock:
        g.available = False
        g.cached.clear()
    r = ok(mcp.call("parts_info", {"parts": [a, b], "fetch": True}))
    assert [e["state"] for e in r["parts"]] == ["failed", "failed"]
    assert r["notes"] == ["The parts information service is not available (no API server configured in the "
                          "workspace settings, or not reachable)."]


def test_age_of_the_information(mcp, host):
    g = state(host.model)
    g.parts[R1] = part(timestamp=int(time.time()) - 5 * 3600 - 60)
    g.cached.add(R1)
    r = ok(mcp.call("parts_info", {"parts": [{"mpn": R1[0], "manufacturer": R1[1]}]}))
    assert r["parts"][0]["age_hours"] == 5.0


def test_listed_schema(mcp):
    tool = next(t for t in mcp.request("tools/list")["result"]["tools"] if t["name"] == "parts_info")
    props = tool["inputSchema"]["properties"]
    assert list(props) == sorted(["project", "designators", "parts", "quantity", "fetch"])
    assert tool["inputSchema"]["required"] == [] and tool["annotations"] == {"readOnlyHint": True}
    assert props["parts"]["items"] == {
        "type": "object", "required": ["mpn", "manufacturer"], "additionalProperties": False,
        "properties": {"mpn": {"type": "string", "description": "Manufacturer part number"},
                       "manufacturer": {"type": "string", "description": "Manufacturer name"}}}
    assert props["designators"]["items"] == {"type": "string", "description": ""}
