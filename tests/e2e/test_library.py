"""The library reading tools as an agent uses them: searching the workspace
libraries, reading one element, and listing and installing remote libraries."""
import pytest

from khost import model_library as lib
from khost.model_sexpr import fixed_uuid
from mcp_client import err, ok, text_of


def requests(host):
    """The model's requests, without the connection's handshake."""
    return [e for e in host.requests() if e.method not in ("initialize", "authenticate")]


def methods(host):
    return [e.method for e in requests(host)]


def sql_sent(host):
    return host.params("WorkspaceDb/query_sql")["query"]


def ws(host):
    return host.model.workspace


def add(host, type_, content, deprecated=False):
    with host.model.lock:
        return ws(host).add(type_, content, host.model.elements.base, deprecated=deprecated)


# ---- library_search ---------------------------------------------------------

DEVICE_SQL = (
    "SELECT e.uuid, t.name, t.description, e.deprecated, lt.name AS library, (SELECT ct.name FROM components c "
    "JOIN components_tr ct ON ct.element_id = c.id AND ct.locale = '' WHERE c.uuid = e.component_uuid LIMIT 1) "
    "AS component, (SELECT pt.name FROM packages p JOIN packages_tr pt ON pt.element_id = p.id AND pt.locale = '' "
    "WHERE p.uuid = e.package_uuid LIMIT 1) AS package, (SELECT group_concat(mpn, ', ') FROM parts WHERE "
    "device_id = e.id) AS parts FROM devices e JOIN devices_tr t ON t.element_id = e.id AND t.locale = '' "
    "LEFT JOIN libraries l ON l.id = e.library_id LEFT JOIN libraries_tr lt ON lt.element_id = l.id AND "
    "lt.locale = '' WHERE 1 AND (t.name LIKE '%lm358%' OR t.description LIKE '%lm358%' OR t.keywords LIKE "
    "'%lm358%' OR e.id IN (SELECT device_id FROM parts WHERE mpn LIKE '%lm358%')) AND (t.name LIKE '%dip%' OR "
    "t.description LIKE '%dip%' OR t.keywords LIKE '%dip%' OR e.id IN (SELECT device_id FROM parts WHERE mpn "
    "LIKE '%dip%')) AND e.deprecated = 0 GROUP BY e.uuid ORDER BY t.name LIMIT 30 OFFSET 0")


def test_search_sends_one_query_per_type(mcp, host):
    e = host.model.elements
    # Words split at any Unicode blank, a no-break space too.
    r = ok(mcp.call("library_search", {"type": "device", "query": " lm358\u00a0 dip "}))
    assert sql_sent(host) == DEVICE_SQL
    assert r == {"results": [{"name": "LM358 DIP-8", "uuid": e.dev_opamp, "library": "Kestrune Base",
                              "component": "Dual Op Amp", "package": "DIP-8", "parts": "LM358P"}]}
    # Part numbers are searched for devices only.
    assert ok(mcp.call("library_search", {"type": "device", "query": "RC0603FR"}))["results"][0]["uuid"] == \
        e.dev_resistor
    assert ok(mcp.call("library_search", {"type": "component", "query": "RC0603FR"}))["results"] == []
    assert "parts" not in sql_sent(host)

    r = ok(mcp.call("library_search", {"type": "library", "query": ""}))
    assert sql_sent(host) == (
        "SELECT e.uuid, t.name, t.description, e.deprecated, e.filepath AS path FROM libraries e JOIN libraries_tr t "
        "ON t.element_id = e.id AND t.locale = '' WHERE 1 AND e.deprecated = 0 GROUP BY e.uuid ORDER BY t.name "
        "LIMIT 30 OFFSET 0")
    assert r["results"] == [
        {"name": "Kestrune Base", "uuid": e.base, "description": "Generic parts", "path": "remote/Kestrune_Base.klib"},
        {"name": "Local Copies", "uuid": e.local, "path": "local/Local_Copies.klib"}]

    r = ok(mcp.call("library_search", {"type": "package_category", "query": "chip"}))
    assert "FROM package_categories e JOIN package_categories_tr t" in sql_sent(host)
    assert r["results"] == [{"name": "Chip Resistors", "uuid": e.cat_chip, "library": "Kestrune Base"}]
    # The resistor sits in two libraries and is one hit.
    r = ok(mcp.call("library_search", {"type": "component", "query": "resistor"}))
    assert [h["name"] for h in r["results"]] == ["Resistor"]


def test_search_words_reach_sql_only_as_literals(mcp, host):
    e = host.model.elements
    r = ok(mcp.call("library_search", {"type": "component", "query": "o'brien"}))
    assert "LIKE '%o''brien%'" in sql_sent(host)
    assert [h["uuid"] for h in r["results"]] == [e.cmp_obrien]
    # LIKE wildcards act: agents use them to bridge spellings.
    assert [h["name"] for h in ok(mcp.call("library_search", {"type": "symbol", "query": "res_stor"}))["results"]] \
        == ["Resistor"]
    assert [h["name"] for h in ok(mcp.call("library_search", {"type": "symbol", "query": "op%supply"}))["results"]] \
        == ["Op Amp Supply"]


@pytest.mark.parametrize("limit, offset, sent", [
    (0, 0, "LIMIT 1 OFFSET 0"),
    (1000, 5, "LIMIT 500 OFFSET 5"),
    (2.0, -1, "LIMIT 30 OFFSET 0"),
    (-1, "3", "LIMIT 30 OFFSET 0"),
    ("10", 1.5, "LIMIT 30 OFFSET 0"),
    (None, None, "LIMIT 30 OFFSET 0"),
])
def test_search_paging_numbers_are_lenient(mcp, host, limit, offset, sent):
    ok(mcp.call("library_search", {"type": "symbol", "query": "", "limit": limit, "offset": offset}))
    assert sql_sent(host).endswith(sent)


def test_search_pages_and_hints(mcp, host):
    r = ok(mcp.call("library_search", {"type": "symbol", "query": "", "limit": 2}))
    assert len(r["results"]) == 2 and r["more"] == "More results may exist, use offset 2."
    r = ok(mcp.call("library_search", {"type": "symbol", "query": "", "limit": 2, "offset": 4}))
    assert r["more"] == "More results may exist, use offset 6."  # a full page, even the last one
    assert ok(mcp.call("library_search", {"type": "symbol", "query": "", "offset": 30})) == {"results": []}
    assert ok(mcp.call("library_search", {"type": "symbol", "query": "nothing-like-this"})) == {
        "results": [], "hint": "Nothing found. Try fewer or other keywords, or another type. If the workspace has "
                               "no libraries yet, install some (library_list_remote, library_install)."}


def test_search_deprecated_only_on_request(mcp, host):
    e = host.model.elements
    names = lambda r: {h["name"]: h.get("deprecated") for h in r["results"]}
    assert names(ok(mcp.call("library_search", {"type": "device", "query": "0603"}))) == {
        "Resistor 0603": None, "Resistor 0603 Precision": None}
    r = ok(mcp.call("library_search", {"type": "device", "query": "0603", "include_deprecated": True}))
    assert "deprecated = 0" not in sql_sent(host)
    assert names(r) == {"Resistor 0603": None, "Resistor 0603 Old": True, "Resistor 0603 Precision": None}
    assert [h for h in r["results"] if h["uuid"] == e.dev_resistor_old][0]["deprecated"] is True


def test_search_cuts_descriptions_by_character(mcp, host):
    cases = {
        "Flat": ("line one\nline two", "line one line two"),
        "Exact": ("x" * 100, "x" * 100),
        "Long": ("y" * 150, "y" * 100 + "..."),
        "Wide": ("ä" * 99 + "€😀z", "ä" * 99 + "€..."),
        "Empty": ("", None),
    }
    for name, (desc, _) in cases.items():
        add(host, "symbol", lib.symbol("Desc " + name, [], description=desc))
    r = ok(mcp.call("library_search", {"type": "symbol", "query": "desc"}))
    got = {h["name"][5:]: h.get("description") for h in r["results"]}
    assert got == {name: want for name, (_, want) in cases.items()}


@pytest.mark.parametrize("args, message", [
    ({"type": "Symbol", "query": ""}, "Unknown library element type 'Symbol'."),
    ({"type": "symbol", "query": 5}, "Argument 'query' must be a string."),
    ({"type": "symbol", "query": "", "include_deprecated": "yes"}, "Argument 'include_deprecated' must be a boolean."),
])
def test_search_refusals_send_nothing(mcp, host, args, message):
    assert err(mcp.call("library_search", args)) == message
    assert host.requests("WorkspaceDb/query_sql") == []


# ---- library_get ------------------------------------------------------------

def common(host, type_, uuid, name, **more):
    el = ws(host).get(type_, uuid)
    return {"type": type_, "name": name, "uuid": uuid, "version": el["version"], "path": el["path"],
            "description": lib.val(el["content"], "description"), **more}


def test_get_symbol(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("library_get", {"type": "symbol", "element": "probe"}))
    assert methods(host) == ["WorkspaceDb/query_sql", "WorkspaceDb/get"]
    assert host.params("WorkspaceDb/get") == {"type": "symbol", "uuid": e.sym_probe}
    assert r == common(host, "symbol", e.sym_probe, "Probe", pins=[
        {"name": "TIP", "position": None, "rotation": 0.0, "length": 2.54},
        {"name": "REF", "position": [2.54, 0.0], "rotation": 180.0, "length": 2.54}])


def test_get_device(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("library_get", {"type": "device", "element": e.dev_resistor_precision}))
    assert "e.uuid = '%s'" % e.dev_resistor_precision in host.params("WorkspaceDb/query_sql", 0)["query"]
    assert [(x.method, x.params.get("type")) for x in requests(host)] == [
        ("WorkspaceDb/query_sql", None), ("WorkspaceDb/get", "device"), ("WorkspaceDb/get", "component"),
        ("WorkspaceDb/get", "package")]
    assert r == common(host, "device", e.dev_resistor_precision, "Resistor 0603 Precision",
                       component_uuid=e.cmp_resistor, component="Resistor", package_uuid=e.pkg_r0603,
                       package="R0603", pinout={"1": "1", "2": None},
                       parts=[{"mpn": "ERA-3AEB103V", "manufacturer": "Panasonic"}],
                       attributes=[{"name": "POWER", "value": "0.1", "unit": "watt"}])


def test_get_device_falls_back_to_uuids(mcp, host):
    e = host.model.elements
    comp = ws(host).get("component", e.cmp_opamp)["content"]
    pkg = ws(host).get("package", e.pkg_dip8)["content"]
    dev = lib.device("Orphan", comp, pkg, {"1": "OUT1", "2": "IN1-"})
    dev[dev.index(["package", e.pkg_dip8])] = ["package", fixed_uuid("gone")]
    add(host, "device", dev)
    r = ok(mcp.call("library_get", {"type": "device", "element": "Orphan"}))
    pad = lambda n: fixed_uuid("%s:pad:%s" % (e.pkg_dip8, n))
    assert (r["package"], r["component"]) == (None, "Dual Op Amp")
    assert r["pinout"][pad("1")] == "OUT1" and r["pinout"][pad("3")] is None

    del dev[dev.index(["component", e.cmp_opamp])]
    dev[1] = fixed_uuid("orphan2")
    dev[2] = ["name", "Orphan Two"]
    add(host, "device", dev)
    r = ok(mcp.call("library_get", {"type": "device", "element": "Orphan Two"}))
    assert host.params("WorkspaceDb/get", -2) == {"type": "component", "uuid": ""}
    assert (r["component_uuid"], r["component"]) == ("", None)
    assert r["pinout"][pad("1")] == fixed_uuid("%s:signal:OUT1" % e.cmp_opamp)


def test_get_package(mcp, host):
    e = host.model.elements
    r = ok(mcp.call("library_get", {"type": "package", "element": "Test Package"}))
    fp = lambda n: fixed_uuid("%s:footprint:%s" % (e.pkg_test, n))
    assert r == common(host, "package", e.pkg_test, "Test Package", assembly_type="tht", pads=["1", "2"], footprints=[
        {"name": "default", "uuid": fp("default"), "other_items": 7,
         # both courtyard layers; the wider circle and the outline do not count
         "courtyard_bbox": [[-1.6, -3.0], [1.6, 2.5]],
         "pads": [
             {"name": "1", "position": [-1.0, 0.0], "size": [0.6, 1.0], "shape": "roundrect", "side": "top"},
             {"name": "2", "position": [1.0, 0.0], "size": [0.6, 1.0], "shape": "roundrect", "side": "top",
              "rotation": 90.0},
             {"name": "", "position": [0.0, 2.0], "size": [1.2, 1.2], "shape": "roundrect", "drill": 0.8}]},
        {"name": "bare", "uuid": fixed_uuid("test:footprint:bare"), "other_items": 0, "courtyard_bbox": None,
         "pads": []}])


def test_get_component(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("library_get", {"type": "component", "element": "dual op amp"}))
    # One symbol lookup per gate, even for a shared symbol.
    assert [(x.method, x.params.get("type")) for x in requests(host)][1:] == [
        ("WorkspaceDb/get", "component"), ("WorkspaceDb/get", "symbol"), ("WorkspaceDb/get", "symbol"),
        ("WorkspaceDb/query_sql", None)]
    assert sql_sent(host) == (
        "SELECT e.uuid, t.name, (SELECT pt.name FROM packages p JOIN packages_tr pt ON pt.element_id = p.id AND "
        "pt.locale = '' WHERE p.uuid = e.package_uuid LIMIT 1) AS package FROM devices e JOIN devices_tr t ON "
        "t.element_id = e.id AND t.locale = '' WHERE e.component_uuid = '%s' AND e.deprecated = 0 ORDER BY t.name "
        "LIMIT 50" % e.cmp_opamp)
    variant = fixed_uuid("%s:variant:default" % e.cmp_opamp)
    gate = lambda s, n: {"symbol": "Op Amp", "symbol_uuid": e.sym_opamp, "suffix": s,
                         "uuid": fixed_uuid("%s:gate:%s" % (variant, s)),
                         "pin_to_signal": {"IN+": f"IN{n}+", "IN-": f"IN{n}-", "OUT": f"OUT{n}", "V+": "V+", "V-": "V-"}}
    assert r["variants"] == [{"name": "default", "uuid": variant, "gates": [gate("A", 1), gate("B", 2)]}]
    assert r["signals"][2] == {"name": "OUT1", "role": "output"}
    assert r["signals"][6] == {"name": "V+", "role": "power", "required": True}
    assert (r["prefix"], r["default_value"], r["schematic_only"]) == ("U", "", False)
    assert r["attributes"] == [{"name": "GBW", "value": "1", "unit": "megahertz"}]
    assert r["devices"] == [{"name": "LM358 DIP-8", "uuid": e.dev_opamp, "package": "DIP-8"}]


def test_get_component_without_symbols_and_with_many_devices(mcp, host):
    e = host.model.elements
    sym = lib.symbol("Ghost", [("A", 0, 0, 0)])
    comp = lib.component("Haunted", "X", ["S"], [("v", [("", sym, {"A": "S"})])])
    add(host, "component", comp)  # its symbol is nowhere
    pkg = ws(host).get("package", e.pkg_r0603)["content"]
    for i in range(53):
        add(host, "device", lib.device("Haunted %02d" % i, comp, pkg, {}))
    add(host, "device", lib.device("Haunted 00 old", comp, pkg, {}), deprecated=True)
    r = ok(mcp.call("library_get", {"type": "component", "element": "Haunted"}))
    pin = fixed_uuid("%s:pin:A" % sym[1])
    assert r["variants"][0]["gates"][0]["symbol"] == sym[1]
    assert r["variants"][0]["gates"][0]["pin_to_signal"] == {pin: "S"}
    assert [d["name"] for d in r["devices"]] == ["Haunted %02d" % i for i in range(50)]

    host.script("WorkspaceDb/query_sql", fail_nth=2, message="database locked")
    assert err(mcp.call("library_get", {"type": "component", "element": "Haunted"})) == \
        "Kestrune error in WorkspaceDb.query_sql: database locked"


def test_get_common_keys_raw_and_refusals(mcp, host):
    e = host.model.elements
    r = ok(mcp.call("library_get", {"type": "library", "element": "kestrune base"}))
    assert r == common(host, "library", e.base, "Kestrune Base")
    r = ok(mcp.call("library_get", {"type": "component_category", "element": "Resistors"}))
    assert r == common(host, "component_category", e.cat_resistors, "Resistors")
    # A symbol file's root is not named like its type; the others are.
    for type_, name, root in [("symbol", "Probe", "kestrune_symbol"), ("package", "R0603", "package"),
                              ("component", "GND", "component"), ("device", "Resistor 0603", "device"),
                              ("library", "Local Copies", "library"),
                              ("package_category", "Chip Resistors", "package_category")]:
        raw = mcp.call("library_get", {"type": type_, "element": name, "raw": True})
        assert raw["isError"] is False and text_of(raw).startswith("(%s " % root), type_

    host.clear_log()
    assert err(mcp.call("library_get", {"type": "symbol", "element": "Probe", "raw": "yes"})) == \
        "Argument 'raw' must be a boolean."
    assert methods(host) == ["WorkspaceDb/query_sql", "WorkspaceDb/get"]  # checked once fetched
    assert err(mcp.call("library_get", {"type": "symbol", "element": "Nope"})) == (
        "No symbol named 'Nope' found in the workspace libraries (use library_search; after creating or installing "
        "libraries, elements appear only once saved).")
    assert err(mcp.call("library_get", {"type": "device", "element": "Resistor 0603%"})).startswith(
        "Several devices named 'Resistor 0603%' exist, use the UUID instead: ")
    host.clear_log()
    assert err(mcp.call("library_get", {"type": "thing", "element": "x"})) == "Unknown library element type 'thing'."
    assert requests(host) == []


# ---- remote libraries -------------------------------------------------------

def test_list_remote_filters_in_any_case(mcp, host):
    e = host.model.elements
    desc = ws(host).catalogue[1]["description"]
    assert len(desc) > 80 and len(desc.encode()) > 90
    conn = {"available": "1.3", "installed": None, "name": "Kestrune Connectors", "uuid": e.remote_conn,
            "description": desc[:80]}
    base = {"available": "0.2", "installed": "0.1", "name": "Kestrune Base", "uuid": e.base,
            "description": "Generic parts"}
    assert ok(mcp.call("library_list_remote")) == {"libraries": [base, conn]}
    assert host.params("RemoteLibrary/list") == {}
    assert ok(mcp.call("library_list_remote", {"query": "CONNECTORS"}))["libraries"] == [conn]
    assert ok(mcp.call("library_list_remote", {"query": "äöü"}))["libraries"] == [conn]  # the description only
    assert ok(mcp.call("library_list_remote", {"query": "GENERIC"}))["libraries"] == [base]
    # Members of other types or missing.
    ws(host).catalogue.append({"uuid": 7, "name": None, "description": ["x"]})
    assert ok(mcp.call("library_list_remote", {"query": None}))["libraries"][2] == {
        "available": None, "installed": None, "name": None, "uuid": 7, "description": ""}
    assert err(mcp.call("library_list_remote", {"query": 1})) == "Argument 'query' must be a string."


def test_install_and_uninstall(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("library_install", {"install": ["kestrune CONNECTORS", e.base]}))
    assert methods(host) == ["RemoteLibrary/list", "RemoteLibrary/apply", "WorkspaceDb/wait", "RemoteLibrary/list"]
    assert host.params("RemoteLibrary/apply") == {"install": [e.remote_conn, e.base], "uninstall": []}
    assert r == {"installed_libraries": ["Kestrune Base 0.2", "Kestrune Connectors 1.3"], "ok": True}
    found = ok(mcp.call("library_search", {"type": "component", "query": "header"}))["results"]
    assert [(h["name"], h["library"]) for h in found] == [("Pin Header 1x02", "Kestrune Connectors")]

    host.clear_log()
    r = ok(mcp.call("library_install", {"uninstall": ["Kestrune Connectors"], "install": None}))
    assert host.params("RemoteLibrary/apply") == {"install": [], "uninstall": [e.remote_conn]}
    assert r == {"installed_libraries": ["Kestrune Base 0.2"], "ok": True}
    assert ok(mcp.call("library_search", {"type": "component", "query": "header"}))["results"] == []


@pytest.mark.parametrize("args, message", [
    ({}, "Nothing to do, pass 'install' and/or 'uninstall'."),
    ({"install": [], "uninstall": []}, "Nothing to do, pass 'install' and/or 'uninstall'."),
    ({"install": "Kestrune Base"}, "Argument 'install' must be an array."),
    ({"install": ["Kestrune Base"], "uninstall": {}}, "Argument 'uninstall' must be an array."),
    ({"install": ["Kestrune Base"], "uninstall": ["Nowhere"]}, "No remote library 'Nowhere' (see library_list_remote)."),
    # UUIDs match exactly only
    ({"install": [fixed_uuid("library:Kestrune Base").upper()]},
     "No remote library '%s' (see library_list_remote)." % fixed_uuid("library:Kestrune Base").upper()),
    ({"install": [3]}, "No remote library '' (see library_list_remote)."),
])
def test_install_refusals_apply_nothing(mcp, host, args, message):
    host.clear_log()
    assert err(mcp.call("library_install", args)) == message
    assert methods(host) == ["RemoteLibrary/list"]


def test_install_failing_wait_is_a_failure(mcp, host):
    host.script("WorkspaceDb/wait", fail_nth=1, message="busy")
    assert err(mcp.call("library_install", {"install": ["Kestrune Connectors"]})) == \
        "Kestrune error in WorkspaceDb.wait: busy"
    assert ws(host).catalogue[1]["installed_version"] == "1.3"  # applied all the same


def test_listed_after_status_and_help(mcp):
    tools = mcp.request("tools/list")["result"]["tools"]
    assert [(t["name"], t["annotations"]["readOnlyHint"]) for t in tools[2:6]] == [
        ("library_search", True), ("library_get", True), ("library_list_remote", True), ("library_install", False)]
    search = tools[2]["inputSchema"]
    assert list(search["properties"]) == ["include_deprecated", "limit", "offset", "query", "type"]
    assert search["required"] == ["type", "query"]
    assert tools[5]["inputSchema"]["properties"]["install"] == {
        "type": "array", "items": {"type": "string", "description": ""},
        "description": "Names or UUIDs of libraries to install/update"}


# ---- library_create ---------------------------------------------------------

def test_create_library_and_depend_on_others(mcp, host):
    e = host.model.elements
    host.clear_log()
    r = ok(mcp.call("library_create", {"name": "My Parts"}))
    assert methods(host) == ["Library/create", "WorkspaceDb/wait"]
    assert host.params("Library/create") == {"dependencies": [], "name": "My Parts"}
    assert r == {"ok": True, "path": "local/My_Parts.klib"}

    r = ok(mcp.call("library_create", {"name": "More", "description": "d", "author": "a", "dependencies": [
        "my parts", "remote/Kestrune_Base.klib", e.local, "Kestrune Base"]}))
    mine = ws(host).library_by_path("local/My_Parts.klib")
    assert host.params("Library/create") == {"author": "a", "dependencies": [mine, e.base, e.local, e.base],
                                             "description": "d", "name": "More"}
    assert r["path"] == "local/More.klib"


@pytest.mark.parametrize("args, message", [
    ({"name": 1, "dependencies": "Kestrune Base"}, "Argument 'dependencies' must be an array."),
    ({"name": "X", "dependencies": ["%"]}, "Several libraries match '%', use the UUID."),
    ({"name": "X", "dependencies": ["Kestrune Base", "Nowhere"]},
     "No library 'Nowhere' found in the workspace (library_search with type 'library')."),
    ({"name": "X", "dependencies": [None]}, "No library '' found in the workspace (library_search with type 'library')."),
    ({"name": 1}, "Argument 'name' must be a string."),
    ({"name": "X", "description": 2}, "Argument 'description' must be a string."),
    ({"name": "X", "author": False}, "Argument 'author' must be a string."),
])
def test_create_library_refusals_create_nothing(mcp, host, args, message):
    assert err(mcp.call("library_create", args)) == message
    assert host.requests("Library/create") == []
