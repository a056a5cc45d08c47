"""The workspace libraries: their database (WorkspaceDb), downloadable
libraries (RemoteLibrary), new local libraries (Library/create) and the
content a new library element starts with.

The database sees an install or uninstall only at the next WorkspaceDb/wait,
as in the application, so a client that skips the wait reads stale rows.
"""

import copy

from . import model_library as lib
from .model_sexpr import val
from .model_table import INVALID_ARGS, RpcError, arg_str, bad, fail, method


def _uuid_list(params, key):
    v = params.get(key)
    if not isinstance(v, list) or not all(isinstance(u, str) for u in v):
        raise RpcError(INVALID_ARGS, "Invalid argument '%s': expected an array of UUIDs." % key)
    return v


@method("RemoteLibrary/list")
def _rl_list(m, params):
    return {"libraries": [{k: copy.deepcopy(v) for k, v in e.items() if k != "elements"}
                          for e in m.workspace.catalogue]}


@method("RemoteLibrary/apply")
def _rl_apply(m, params):
    ws = m.workspace
    install, uninstall = _uuid_list(params, "install"), _uuid_list(params, "uninstall")
    by_uuid = {e.get("uuid"): e for e in ws.catalogue if isinstance(e.get("uuid"), str)}
    for u in install + uninstall:
        if u not in by_uuid:
            raise RpcError(INVALID_ARGS, "Unknown remote library '%s'." % u)
    for u in install:
        entry = by_uuid[u]
        entry["installed_version"] = entry.get("online_version")
        ws.pending.append(lambda e=entry: _install(ws, e))
    for u in uninstall:
        by_uuid[u]["installed_version"] = None
        ws.pending.append(lambda u=u: ws.remove_library(u))
    return {}


def _install(ws, entry):
    ws.remove_library(entry["uuid"])  # an update replaces the installed version
    name = entry.get("name") if isinstance(entry.get("name"), str) else entry["uuid"]
    version = entry.get("online_version") if isinstance(entry.get("online_version"), str) else "0.1"
    desc = entry.get("description") if isinstance(entry.get("description"), str) else ""
    ws.add_library(name, entry["uuid"], version=version, description=desc)
    for type_, content in entry.get("elements", ()):
        ws.add(type_, copy.deepcopy(content), entry["uuid"], version=version)


# ==== WorkspaceDb ============================================================

@method("WorkspaceDb/query_sql")
def _db_query(m, params):
    sql = arg_str(params, "query")
    try:
        return {"rows": m.workspace.query(sql)}
    except lib.QueryError as e:
        raise fail("SQL query failed: %s" % e)


@method("WorkspaceDb/get")
def _db_get(m, params):
    type_, uuid = arg_str(params, "type"), arg_str(params, "uuid")
    if type_ not in lib.TABLES:
        raise bad("Invalid argument 'type': unknown library element type '%s'." % type_)
    el = m.workspace.get(type_, uuid)
    if el is None:
        raise fail("No %s with UUID '%s' exists in the workspace libraries." % (type_, uuid))
    return {"content": copy.deepcopy(el["content"]), "uuid": uuid, "name": val(el["content"], "name", ""),
            "version": el["version"], "path": el["path"]}


@method("WorkspaceDb/wait")
def _db_wait(m, params):
    m.workspace.apply_pending()
    return {}


# ==== Local libraries and new elements =======================================

class Switches:
    """Ways in which an application version may answer differently."""

    def __init__(self):
        self.create_without_type = False  # */create replies without "type"
        self.package_with_footprint = False  # PackageEditor/create starts with footprint "default"
        self.component_with_variant = False  # ComponentEditor/create starts with variant "default"


def switches(m):
    s = getattr(m, "switches", None)
    if s is None:
        s = m.switches = Switches()
    return s


def _opt_str(params, key):
    v = params.get(key)
    if key in params and not isinstance(v, str):
        raise RpcError(INVALID_ARGS, "Invalid argument '%s': expected a string." % key)
    return v


@method("Library/create")
def _lib_create(m, params):
    ws = m.workspace
    name = params.get("name")
    if not isinstance(name, str) or not name.strip():
        raise RpcError(INVALID_ARGS, "Invalid argument 'name': expected a non-empty string.")
    deps = _uuid_list(params, "dependencies")
    for u in deps:
        if u not in ws.library_ids:
            raise RpcError(INVALID_ARGS, "Invalid argument 'dependencies': unknown library '%s'." % u)
    desc = _opt_str(params, "description") or ""
    _opt_str(params, "author")
    taken = {e["path"] for (t, _), e in ws.elements.items() if t == "library"} | getattr(ws, "reserved", set())
    base = "local/%s" % "".join(c if c.isalnum() or c in "-_" else "_" for c in name)
    path, n = base + ".klib", 1
    while path in taken:
        n += 1
        path = "%s-%d.klib" % (base, n)
    ws.reserved = getattr(ws, "reserved", set()) | {path}
    uuid = lib.new_uuid()
    ws.pending.append(lambda: ws.add_library(name, uuid, description=desc, path=path))
    return {"path": path}


# A symbol file's root is not the element kind: it is named like the
# application's own file format.
ROOTS = {"symbol": "kestrune_symbol"}


def element_skeleton(kind, name, sw):
    el = [ROOTS.get(kind, kind), lib.new_uuid(), ["name", name], ["description", ""], ["keywords", ""], ["author", ""],
          ["version", "0.1"], ["created", "2025-01-01T00:00:00Z"], ["deprecated", "false"], ["generated_by", ""]]
    if kind == "package":
        el += [["assembly_type", "auto"]]
        if sw.package_with_footprint:
            el.append(["footprint", lib.new_uuid(), ["name", "default"], ["description", ""]])
    elif kind == "component":
        el += [["schematic_only", "false"], ["default_value", ""], ["prefix", ""]]
        if sw.component_with_variant:
            el.append(["variant", lib.new_uuid(), ["norm", ""], ["name", "default"], ["description", ""]])
    elif kind == "device":
        el += [["component", "00000000-0000-0000-0000-000000000000"], ["package", "00000000-0000-0000-0000-000000000000"]]
    return el
