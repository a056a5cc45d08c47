"""Library element editors: each keeps its own undo stack of labelled steps,
apart from any project's, and changes its content with */set and */edit (one
step each, all or nothing). BoardEditor/edit refuses a non-boolean `simplify`.

An editor record (see model.py, LibraryElementEditor/open) gets "undo" and
"redo" lists of (label, content) pairs: the content before the step on the
undo side, the content after it on the redo side. `step` records a change;
tests may call it directly to put a step on a stack.
"""

import contextlib
import copy

from . import model as _model
from .model import INVALID_HANDLE, RpcError, _bad, _fail, _handle, _items, method
from .model_sexpr import SexprError, children, find_uuid, first_atom, fmt, is_list, normalise, set_val, uuid_of, val

_project_undo = _model._METHODS["UndoStack/get"], _model._METHODS["UndoStack/undo"], _model._METHODS["UndoStack/redo"]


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
    h = _handle(params)
    if h in m.editors:
        return m.editors[h]
    if h in m.projects:
        return None
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


@method("UndoStack/get")
def _us_get(m, params):
    e = _editor_of(m, params)
    if e is None:
        return _project_undo[0](m, params)
    undo, redo = stacks(e)
    return {"id": len(undo), "prev": undo[-1][0] if undo else None, "next": redo[-1][0] if redo else None}


def _move(m, params, forward):
    e = _editor_of(m, params)
    if e is None:
        return _project_undo[2 if forward else 1](m, params)
    undo, redo = stacks(e)
    source, target = (redo, undo) if forward else (undo, redo)
    if not source:
        raise _fail("Nothing to redo." if forward else "Nothing to undo.")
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


# ==== set and edit of library elements =======================================
# The content LibraryElementEditor/get returns is the one these change, unsaved.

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
    h = _handle(params)
    e = m.editors.get(h)
    if e is not None and e["type"] == kind:
        return e
    if e is not None or h in m.projects or h in m._owner:
        raise _bad("Invalid argument 'obj': not a %s editor." % kind)
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


def _text(params, key):
    v = params[key]
    if not isinstance(v, str):
        raise _bad("Invalid argument '%s': expected a string." % key)
    return v


def _flag(params, key):
    v = params[key]
    if type(v) is not bool:
        raise _bad("Invalid argument '%s': expected a boolean." % key)
    return "true" if v else "false"


def _workspace_uuid(m, params, key, type_):
    v = params[key]
    if not isinstance(v, str) or m.workspace.get(type_, v) is None:
        raise _bad("Invalid argument '%s': no %s with this UUID in the workspace." % (key, type_))
    return v


def _replace(content, name, items):
    """Drops every child `name` and puts `items` where the first one stood (or at the end)."""
    at = next((i for i, c in enumerate(content) if i and is_list(c) and c and c[0] == name), len(content))
    rest = [c for i, c in enumerate(content) if not (i and is_list(c) and c and c[0] == name)]
    at -= sum(1 for i, c in enumerate(content[:at]) if i and is_list(c) and c and c[0] == name)
    content[:] = rest[:at] + items + rest[at:]


def _set(kind):
    def set_(m, params):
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
                    raise _bad("Invalid argument 'categories': expected UUIDs of %s elements." % cat_type)
                changes.append(lambda c, v=list(cats): _replace(c, "category", [["category", u] for u in v]))
            elif key == "min_copper_clearance" and kind == "package":
                v = params[key]
                if type(v) is not int:
                    raise _bad("Invalid argument 'min_copper_clearance': expected an integer (nm).")
                changes.append(lambda c, v=v: set_val(c, "min_copper_clearance", fmt(v / 1e6)))
            elif key == "attributes" and key in _KEYS[kind]:
                attrs = params[key]
                if not isinstance(attrs, list) or not all(
                        isinstance(a, dict) and isinstance(a.get("type"), str)
                        and all(isinstance(a.get(f, ""), (str, type(None))) for f in ("name", "value", "unit"))
                        for a in attrs):
                    raise _bad("Invalid argument 'attributes': expected maps with a text 'type'.")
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
                    raise _bad("Invalid argument 'parts': expected part S-expressions.")
                changes.append(lambda c, v=parts: _replace(c, "part", v))
            elif key == "pinout" and kind == "device":
                changes.append(_pinout(m, e, params[key], params))
            else:
                raise _bad("Invalid argument '%s': unknown property of a %s." % (key, kind))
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
        raise _bad("Invalid argument 'pinout': expected {pad, signal} maps of the device's pads and signals.")

    def apply(c):
        for x in entries:
            pad = next(p for p in children(c, "pad") if uuid_of(p) == x["pad"])
            set_val(pad, "signal", x["signal"] or "none")
    return apply


def _edit(kind):
    def edit(m, params):
        e = _class_editor(m, params, kind)
        add, update = _items(params, "add"), _items(params, "update")
        remove = params.get("remove", [])
        if not isinstance(remove, list) or not all(isinstance(u, str) for u in remove):
            raise _bad("Invalid argument 'remove': expected an array of UUIDs.")
        scope_key = {"package": "footprint", "component": "variant"}.get(kind)
        for key in params:
            if key not in ("obj", "add", "update", "remove", scope_key):
                raise _bad("Invalid argument '%s'." % key)
        with step(e, "Modify %s" % kind):
            target = e["content"]
            if scope_key and scope_key in params:
                u = params[scope_key]
                target = next((c for c in children(target, scope_key) if isinstance(u, str) and uuid_of(c) == u),
                              None)
                if target is None:
                    raise _bad("Invalid argument '%s': no %s with this UUID." % (scope_key, scope_key))
            for u in remove:
                i = find_uuid(target, u)
                if i < 1:
                    raise _fail("No item with UUID '%s' exists." % u)
                del target[i]
            for it in update:
                i = find_uuid(target, uuid_of(it)) if uuid_of(it) else -1
                if i < 1 or target[i][0] != it[0]:
                    raise _fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
                target[i] = it
            for it in add:
                if uuid_of(it) and find_uuid(target, uuid_of(it)) >= 1:
                    raise _fail("An item with UUID '%s' exists already." % uuid_of(it))
                target.append(it)
        return {}
    return edit


for _cls, _kind in _CLASSES.items():
    method(_cls + "/set")(_set(_kind))
    if _kind != "device":
        method(_cls + "/edit")(_edit(_kind))


_board_edit = _model._METHODS["BoardEditor/edit"]


@method("BoardEditor/edit")
def _be_edit(m, params):
    if type(params.get("simplify", False)) is not bool:
        raise _bad("Invalid argument 'simplify': expected a boolean.")
    return _board_edit(m, params)
