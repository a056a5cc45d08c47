"""Library element editors: the LibraryElementEditor methods, the create, set
and edit methods of the four element editors, and the undo stacks of
projects and editors (UndoStack).

Each editor keeps its own undo stack of labelled steps, apart from any
project's, and changes its content with */set and */edit (one step each, all
or nothing). What the application refuses in new library elements is checked
before an edit or set changes anything.

An editor record (see LibraryElementEditor/open) gets "undo" and "redo"
lists of (label, content) pairs: the content before the step on the undo
side, the content after it on the redo side. `step` records a change; tests
may call it directly to put a step on a stack.
"""

import contextlib
import copy

from . import model_library as lib
from .model_sexpr import SexprError, children, find_uuid, first_atom, fmt, is_list, normalise, set_val, uuid_of, val
from .model_table import FAILED, INVALID_ARGS, INVALID_HANDLE, RpcError, arg_str, bad, fail, handle, items, method
from .model_workspace import element_skeleton, switches


def stacks(e):
    return e.setdefault("undo", []), e.setdefault("redo", [])


def push_step(e, label, before):
    """Puts a step on the editor's stack: `before` is the content an undo restores."""
    undo, redo = stacks(e)
    undo.append((label, before))
    redo.clear()
    e["dirty"] = True


@contextlib.contextmanager
def step(e, label):
    """One undo step of an editor: a failure inside leaves its content untouched."""
    before = copy.deepcopy(e["content"])
    try:
        yield
    except BaseException:
        e["content"] = before
        raise
    push_step(e, label, before)


def _editor_of(m, params):
    """The editor record of params["obj"], or None when it names a project."""
    h = handle(params)
    if h in m.editors:
        return m.editors[h]
    if h in m.projects:
        return None
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


@method("UndoStack/get")
def _us_get(m, params):
    e = _editor_of(m, params)
    if e is None:
        return m.undo_info(m.project_of(params))
    undo, redo = stacks(e)
    return {"id": len(undo), "prev": undo[-1][0] if undo else None, "next": redo[-1][0] if redo else None}


def _move(m, params, forward):
    e = _editor_of(m, params)
    if e is None:
        p = m.project_of(params)
        m.redo(p) if forward else m.undo(p)
        return {}
    undo, redo = stacks(e)
    source, target = (redo, undo) if forward else (undo, redo)
    if not source:
        raise fail("Nothing to redo." if forward else "Nothing to undo.")
    label, content = source.pop()
    target.append((label, e["content"]))
    e["content"] = content
    e["dirty"] = True
    return {}


@method("UndoStack/undo")
def _us_undo(m, params):
    return _move(m, params, False)


@method("UndoStack/redo")
def _us_redo(m, params):
    return _move(m, params, True)


# ==== Library element editors ================================================

@method("LibraryElementEditor/list")
def _le_list(m, params):
    return {"editors": [m.editor_summary(h) for h in m.editors]}


@method("LibraryElementEditor/open")
def _le_open(m, params):
    type_, uuid = arg_str(params, "type"), arg_str(params, "uuid")
    if type_ not in ("symbol", "package", "component", "device"):
        raise bad("Invalid argument 'type': no editor for '%s'." % type_)
    for h, e in m.editors.items():
        if e["type"] == type_ and e["content"][1] == uuid:
            m.current_editor = h
            return m.editor_summary(h)
    el = m.workspace.get(type_, uuid)
    if el is None:
        raise fail("No %s with UUID '%s' exists in the workspace libraries." % (type_, uuid))
    h = m.new_handle()
    lib_el = m.workspace.get("library", el["library"])
    m.editors[h] = {"type": type_, "content": copy.deepcopy(el["content"]), "path": el["path"],
                    "library": val(lib_el["content"], "name", "") if lib_el else "", "dirty": False,
                    "new": False, "writable": True}
    m.current_editor = h
    return m.editor_summary(h)


def _editor(m, params):
    h = handle(params)
    if h not in m.editors:
        raise RpcError(INVALID_HANDLE, "Invalid object handle")
    return h, m.editors[h]


@method("LibraryElementEditor/get")
def _le_get(m, params):
    h, e = _editor(m, params)
    return {"content": copy.deepcopy(e["content"])}


@method("LibraryElementEditor/close")
def _le_close(m, params):
    h, _ = _editor(m, params)
    del m.editors[h]
    if m.current_editor == h:
        m.current_editor = None
    return {}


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


# ==== create, set and edit of library elements =======================================
# The content LibraryElementEditor/get returns is the one these change, unsaved.

# ---- what the application refuses in new library elements ------------------
# Checked before an edit or set looks at anything else, so a refusal changes nothing.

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


_EDIT_CHECKS = {"package": _check_package_edit, "component": _check_component_edit}
_SET_CHECKS = {"package": _check_package_set}

_CLASSES = {"SymbolEditor": "symbol", "PackageEditor": "package", "ComponentEditor": "component",
            "DeviceEditor": "device"}
_TEXTS = {"name", "description", "keywords", "author", "version"}
_KEYS = {
    "symbol": set(),
    "package": {"assembly_type", "min_copper_clearance"},
    "component": {"prefix", "default_value", "schematic_only", "attributes"},
    "device": {"attributes", "component", "package", "parts", "pinout"},
}


def _class_editor(m, params, kind):
    """The editor record of params["obj"]: 41 for a stale handle, 40 for anything but a `kind` editor."""
    h = handle(params)
    e = m.editors.get(h)
    if e is not None and e["type"] == kind:
        return e
    if e is not None or h in m.projects or h in m.owners:
        raise bad("Invalid argument 'obj': not a %s editor." % kind)
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


def _text(params, key):
    v = params[key]
    if not isinstance(v, str):
        raise bad("Invalid argument '%s': expected a string." % key)
    return v


def _flag(params, key):
    v = params[key]
    if type(v) is not bool:
        raise bad("Invalid argument '%s': expected a boolean." % key)
    return "true" if v else "false"


def _workspace_uuid(m, params, key, type_):
    v = params[key]
    if not isinstance(v, str) or m.workspace.get(type_, v) is None:
        raise bad("Invalid argument '%s': no %s with this UUID in the workspace." % (key, type_))
    return v


def _replace(content, name, items):
    """Drops every child `name` and puts `items` where the first one stood (or at the end)."""
    at = next((i for i, c in enumerate(content) if i and is_list(c) and c and c[0] == name), len(content))
    rest = [c for i, c in enumerate(content) if not (i and is_list(c) and c and c[0] == name)]
    at -= sum(1 for i, c in enumerate(content[:at]) if i and is_list(c) and c and c[0] == name)
    content[:] = rest[:at] + items + rest[at:]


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
        content = element_skeleton(kind, name, switches(m))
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


def _set(kind):
    def set_(m, params):
        if kind in _SET_CHECKS:
            _SET_CHECKS[kind](m, params)
        e = _class_editor(m, params, kind)
        changes = []  # (function of the content) applied only once every key is valid
        for key in params:
            if key == "obj":
                continue
            if key in _TEXTS or (key in ("assembly_type", "prefix", "default_value") and key in _KEYS[kind]):
                changes.append(lambda c, k=key, v=_text(params, key): set_val(c, k, v))
            elif key in ("deprecated", "schematic_only") and (key == "deprecated" or key in _KEYS[kind]):
                changes.append(lambda c, k=key, v=_flag(params, key): set_val(c, k, v))
            elif key == "categories":
                cats = params[key]
                cat_type = "package_category" if kind == "package" else "component_category"
                if not isinstance(cats, list) or any(not isinstance(u, str) or m.workspace.get(cat_type, u) is None
                                                     for u in cats):
                    raise bad("Invalid argument 'categories': expected UUIDs of %s elements." % cat_type)
                changes.append(lambda c, v=list(cats): _replace(c, "category", [["category", u] for u in v]))
            elif key == "min_copper_clearance" and kind == "package":
                v = params[key]
                if type(v) is not int:
                    raise bad("Invalid argument 'min_copper_clearance': expected an integer (nm).")
                changes.append(lambda c, v=v: set_val(c, "min_copper_clearance", fmt(v / 1e6)))
            elif key == "attributes" and key in _KEYS[kind]:
                attrs = params[key]
                if not isinstance(attrs, list) or not all(
                        isinstance(a, dict) and isinstance(a.get("type"), str)
                        and all(isinstance(a.get(f, ""), (str, type(None))) for f in ("name", "value", "unit"))
                        for a in attrs):
                    raise bad("Invalid argument 'attributes': expected maps with a text 'type'.")
                nodes = [["attribute", a.get("name") or "", ["type", a["type"]], ["unit", a.get("unit") or "none"],
                          ["value", a.get("value") or ""]] for a in attrs]
                changes.append(lambda c, v=nodes: _replace(c, "attribute", v))
            elif key == "component" and kind == "device":
                u = _workspace_uuid(m, params, key, "component")
                changes.append(lambda c, u=u: set_val(c, "component", u))
            elif key == "package" and kind == "device":
                u = _workspace_uuid(m, params, key, "package")
                pads = [["pad", uuid_of(p), ["optional", "false"], ["signal", "none"]]
                        for p in children(m.workspace.get("package", u)["content"], "pad")]
                changes.append(lambda c, u=u, pads=pads: (set_val(c, "package", u), _replace(c, "pad", pads)))
            elif key == "parts" and kind == "device":
                parts = params[key]
                try:
                    parts = [normalise(p) for p in parts] if isinstance(parts, list) else None
                except SexprError:
                    parts = None
                if parts is None or not all(is_list(p) and p[0] == "part" and first_atom(p) for p in parts):
                    raise bad("Invalid argument 'parts': expected part S-expressions.")
                changes.append(lambda c, v=parts: _replace(c, "part", v))
            elif key == "pinout" and kind == "device":
                changes.append(_pinout(m, e, params[key], params))
            else:
                raise bad("Invalid argument '%s': unknown property of a %s." % (key, kind))
        with step(e, "Modify %s properties" % kind):
            for change in changes:
                change(e["content"])
        return {}
    return set_


def _pinout(m, e, entries, params):
    """Checks the entries against the device's package and component (as changed by this same call)."""
    content = e["content"]
    pkg = params["package"] if isinstance(params.get("package"), str) else val(content, "package")
    comp = params["component"] if isinstance(params.get("component"), str) else val(content, "component")
    pads = {uuid_of(p) for p in children((m.workspace.get("package", pkg) or {}).get("content"), "pad")}
    signals = {uuid_of(s) for s in children((m.workspace.get("component", comp) or {}).get("content"), "signal")}
    if not isinstance(entries, list) or not all(
            isinstance(x, dict) and set(x) == {"pad", "signal"} and x["pad"] in pads
            and (x["signal"] is None or x["signal"] in signals) for x in entries):
        raise bad("Invalid argument 'pinout': expected {pad, signal} maps of the device's pads and signals.")

    def apply(c):
        for x in entries:
            pad = next(p for p in children(c, "pad") if uuid_of(p) == x["pad"])
            set_val(pad, "signal", x["signal"] or "none")
    return apply


def _edit(kind):
    def edit(m, params):
        if kind in _EDIT_CHECKS:
            _EDIT_CHECKS[kind](m, params)
        e = _class_editor(m, params, kind)
        add, update = items(params, "add"), items(params, "update")
        remove = params.get("remove", [])
        if not isinstance(remove, list) or not all(isinstance(u, str) for u in remove):
            raise bad("Invalid argument 'remove': expected an array of UUIDs.")
        scope_key = {"package": "footprint", "component": "variant"}.get(kind)
        for key in params:
            if key not in ("obj", "add", "update", "remove", scope_key):
                raise bad("Invalid argument '%s'." % key)
        with step(e, "Modify %s" % kind):
            target = e["content"]
            if scope_key and scope_key in params:
                u = params[scope_key]
                target = next((c for c in children(target, scope_key) if isinstance(u, str) and uuid_of(c) == u),
                              None)
                if target is None:
                    raise bad("Invalid argument '%s': no %s with this UUID." % (scope_key, scope_key))
            for u in remove:
                i = find_uuid(target, u)
                if i < 1:
                    raise fail("No item with UUID '%s' exists." % u)
                del target[i]
            for it in update:
                i = find_uuid(target, uuid_of(it)) if uuid_of(it) else -1
                if i < 1 or target[i][0] != it[0]:
                    raise fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
                target[i] = it
            for it in add:
                if uuid_of(it) and find_uuid(target, uuid_of(it)) >= 1:
                    raise fail("An item with UUID '%s' exists already." % uuid_of(it))
                target.append(it)
        return {}
    return edit


for _cls, _kind in _CLASSES.items():
    method(_cls + "/create")(_create(_kind))
    method(_cls + "/set")(_set(_kind))
    if _kind != "device":
        method(_cls + "/edit")(_edit(_kind))
