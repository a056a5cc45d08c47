"""Changes to the workspace libraries: downloadable libraries (RemoteLibrary).

The database sees an install or uninstall only at the next WorkspaceDb/wait,
as in the application, so a client that skips the wait reads stale rows.
"""

import copy

from . import model_library as lib
from .model import FAILED, INVALID_ARGS, RpcError, method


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


# ==== Local libraries and new elements =======================================

EDITOR_KINDS = {"SymbolEditor": "symbol", "PackageEditor": "package", "ComponentEditor": "component",
                "DeviceEditor": "device"}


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


def _element_skeleton(kind, name, sw):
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


def _create(kind):
    def create(m, params):
        ws = m.workspace
        path, name = params.get("library"), params.get("name")
        if not isinstance(path, str) or not isinstance(name, str):
            raise RpcError(INVALID_ARGS, "Invalid arguments: 'library' and 'name' must be strings.")
        lib_uuid = ws.library_by_path(path)
        if lib_uuid is None:
            raise RpcError(FAILED, "Library '%s' does not exist." % path)
        if not ws.is_local(lib_uuid):
            raise RpcError(FAILED, "Library '%s' is read-only." % path)
        content = _element_skeleton(kind, name, switches(m))
        h = m.new_handle()
        lib_el = ws.get("library", lib_uuid)
        m.editors[h] = {"type": kind, "content": content, "path": "%s/%s/%s" % (path, kind, content[1]),
                        "library": lib.val(lib_el["content"], "name", ""), "library_uuid": lib_uuid, "dirty": True,
                        "new": True, "writable": True}
        m.current_editor = h
        reply = m.editor_summary(h)
        if switches(m).create_without_type:
            del reply["type"]
        return reply
    return create


for _cls, _kind in EDITOR_KINDS.items():
    method(_cls + "/create")(_create(_kind))


@method("LibraryElementEditor/save")
def _le_save(m, params):
    ws = m.workspace
    h = params.get("obj")
    e = m.editors.get(h) if type(h) in (int, str) else None
    if e is None:
        raise RpcError(41, "Invalid object handle")
    lib_uuid = e.get("library_uuid") or (ws.get(e["type"], e["content"][1]) or {}).get("library")
    if lib_uuid is None or not ws.is_local(lib_uuid):
        raise RpcError(FAILED, "The library of this element is read-only.")
    content, kind, uuid = copy.deepcopy(e["content"]), e["type"], e["content"][1]

    def index():
        ws.remove_element(kind, uuid)
        cats = [lib.first_atom(c) for c in lib.children(content, "category")]
        ws.add(kind, content, lib_uuid, version=lib.val(content, "version", "0.1"),
               deprecated=lib.val(content, "deprecated") == "true", categories=cats)
    ws.pending.append(index)
    e["dirty"], e["new"] = False, False
    return {"name": lib.val(content, "name", ""), "uuid": uuid, "path": e["path"]}


# ==== What the application refuses in new library elements ===================
# Checked before the editors' own edit and set run, so a refusal changes nothing.

ROLES = ("passive", "power", "input", "output", "inout", "opendrain")
ASSEMBLY_TYPES = ("smt", "tht", "mixed", "none", "other")


def _content(m, params):
    e = m.editors.get(params.get("obj")) if type(params.get("obj")) in (int, str) else None
    return e["content"] if e else None


def _added(params):
    items = params.get("add")
    return [i for i in items if isinstance(i, list) and i] if isinstance(items, list) else []


def _walk(items):
    for it in items:
        yield it
        yield from _walk(lib.children(it))


def _check_package_edit(m, params):
    content = _content(m, params)
    if content is None:
        return
    items = _added(params)
    known = {lib.first_atom(p) for p in lib.children(content, "pad") + [i for i in items if i[0] == "pad"]}
    for it in _walk(items):
        if it[0] != "pad" or lib.val(it, "side") is None:
            continue  # a package pad
        if lib.val(it, "side") not in ("top", "bottom"):
            raise RpcError(INVALID_ARGS, "Invalid pad side '%s'." % lib.val(it, "side"))
        if lib.val(it, "package_pad") not in known:
            raise RpcError(INVALID_ARGS, "Pad '%s' refers to no package pad." % lib.first_atom(it))


def _check_component_edit(m, params):
    content = _content(m, params)
    if content is None:
        return
    items = _added(params)
    signals = lib.children(content, "signal") + [i for i in items if i[0] == "signal"]
    for s in signals:
        if lib.val(s, "role") not in ROLES:
            raise RpcError(INVALID_ARGS, "Invalid signal role '%s'." % lib.val(s, "role"))
    known = {lib.first_atom(s) for s in signals}
    for it in _walk(items):
        if it[0] == "gate":
            for pin in lib.children(it, "pin"):
                if lib.val(pin, "signal") not in known:
                    raise RpcError(INVALID_ARGS, "Gate pin '%s' refers to no signal." % lib.first_atom(pin))


def _check_package_set(m, params):
    if "assembly_type" in params and params["assembly_type"] not in ASSEMBLY_TYPES:
        raise RpcError(INVALID_ARGS, "Invalid assembly type '%s'." % params["assembly_type"])


def _guard(name, check):
    from .model import _METHODS
    inner = _METHODS.get(name)
    if inner is None:
        return

    def guarded(m, params):
        check(m, params)
        return inner(m, params)
    _METHODS[name] = guarded


_guard("PackageEditor/edit", _check_package_edit)
_guard("ComponentEditor/edit", _check_component_edit)
_guard("PackageEditor/set", _check_package_set)
