"""Projects and their nets: the ProjectEditor and Net methods."""

import copy
import itertools
import re

from . import model_library as lib
from .model_sexpr import children, set_val, val
from .model_table import abs_path, arg_list, arg_str, bad, fail, method


# ==== ProjectEditor ==========================================================

@method("ProjectEditor/list")
def _pe_list(m, params):
    return {"projects": [m.summary(p) for p in m.projects.values()]}


@method("ProjectEditor/get")
def _pe_get(m, params):
    p = m.project_of(params)
    s = p.state
    return {
        "obj": p.obj, "uuid": s["uuid"], "name": s["name"], "path": p.path, "author": s["author"],
        "version": s["version"], "dirty": p.dirty, "current": p.obj == m.current_project,
        "attributes": [dict(a) for a in s["attributes"]],
        "sheets": [m.doc_entry(p, "sheets", d) for d in s["sheets"]],
        "boards": [m.doc_entry(p, "boards", d) for d in s["boards"]],
    }


@method("ProjectEditor/open")
def _pe_open(m, params):
    path = abs_path(arg_str(params, "path"), m.projects_dir)
    backup = arg_str(params, "backup", optional=True)
    if backup not in (None, "abort", "restore", "discard"):
        raise bad("Invalid argument 'backup': expected 'abort', 'restore' or 'discard'.")
    for p in m.projects.values():
        if p.path == path:
            m.current_project = p.obj
            return m.summary(p)
    if not re.search(r"\.krpz?$", path):
        raise fail("Not a project file: %s" % path)
    if path not in m.files:
        raise fail("The file '%s' does not exist." % path)
    state = m.files[path]
    if path in m.backups:
        if backup in (None, "abort"):
            raise fail("An auto-save backup of '%s' exists (the application was not closed properly). "
                        "Choose to restore or discard it." % path)
        if backup == "restore":
            state = m.backups[path]
        del m.backups[path]
    p = m.open_state(path, state)
    if backup == "restore":
        p.clean_id = -1  # restored changes are not on disk yet
    return m.summary(p)


@method("ProjectEditor/create")
def _pe_create(m, params):
    path = abs_path(arg_str(params, "path"), m.projects_dir)
    name = arg_str(params, "name")
    license_ = arg_str(params, "license", optional=True)
    if not path.lower().endswith(".krp"):
        raise bad("Invalid argument 'path': the project file must end with '.krp'.")
    if not name.strip():
        raise bad("Invalid argument 'name': the project name must not be empty.")
    directory = path.rsplit("/", 1)[0] + "/"
    if any(f == path or f.startswith(directory) for f in m.files):
        raise fail("The directory '%s' is not empty." % directory.rstrip("/"))
    p = m.new_project(name, path)
    p.state["license"] = license_
    m.files[p.path]["license"] = license_
    return m.summary(p)


@method("ProjectEditor/save")
def _pe_save(m, params):
    m.save_state(m.project_of(params))
    return {}


@method("ProjectEditor/close")
def _pe_close(m, params):
    p = m.project_of(params)
    del m.projects[p.obj]
    if m.current_project == p.obj:
        m.current_project = None
    return {}


@method("ProjectEditor/set")
def _pe_set(m, params):
    p = m.project_of(params)
    changes = {}
    for key in ("name", "author", "version"):
        if key in params:
            changes[key] = arg_str(params, key)
    if "name" in changes and not changes["name"].strip():
        raise bad("Invalid argument 'name': the project name must not be empty.")
    if "attributes" in params:
        attrs = []
        for a in arg_list(params, "attributes"):
            if not (isinstance(a, dict) and {"name", "type", "value", "unit"} <= a.keys()
                    and isinstance(a["name"], str) and a["name"]
                    and isinstance(a["type"], str) and isinstance(a["value"], str)
                    and isinstance(a["unit"], (str, type(None)))):
                raise bad("Invalid argument 'attributes': expected maps with 'name', 'type', 'value' and 'unit'.")
            attrs.append({k: a[k] for k in ("name", "type", "value", "unit")})
        changes["attributes"] = attrs
    with m.change(p, "Modify project settings"):
        p.state.update(changes)
    return {}


@method("ProjectEditor/get_circuit")
def _pe_circuit(m, params):
    return {"content": copy.deepcopy(m.project_of(params).circuit)}


@method("ProjectEditor/get_library_element")
def _pe_libel(m, params):
    p = m.project_of(params)
    type_, uuid = arg_str(params, "type"), arg_str(params, "uuid")
    if type_ not in lib.TABLES:
        raise bad("Invalid argument 'type': unknown library element type '%s'." % type_)
    content = p.lib(type_, uuid)
    if content is None:
        raise fail("The project library contains no %s with UUID '%s'." % (type_, uuid))
    return {"content": copy.deepcopy(content), "uuid": uuid, "name": val(content, "name", "")}


# ==== Net ====================================================================

def _net_arg(m, p, params, key="uuid"):
    n = m.net(p, arg_str(params, key))
    if n is None:
        raise fail("The net '%s' does not exist." % params[key])
    return n


@method("Net/add")
def _net_add(m, params):
    p = m.project_of(params)
    name = arg_str(params, "name", optional=True)
    if name is not None:
        m.check_net_name(p, name)
    with m.change(p, "Add net"):
        node = m.add_net(p, name)
    return {"uuid": node[1], "name": val(node, "name")}


@method("Net/remove")
def _net_remove(m, params):
    p = m.project_of(params)
    n = _net_arg(m, p, params)
    if m.net_in_use(p, n[1]):
        raise fail("The net '%s' is still in use." % val(n, "name"))
    with m.change(p, "Remove net"):
        p.circuit.remove(n)
    return {}


@method("Net/merge")
def _net_merge(m, params):
    p = m.project_of(params)
    src, dst = _net_arg(m, p, params), _net_arg(m, p, params, "into")
    if src is dst:
        raise fail("A net cannot be merged into itself.")
    with m.change(p, "Merge nets"):
        for node in itertools.chain([p.circuit], (d["content"] for k in ("sheets", "boards") for d in p.state[k])):
            for c in children(node, "component") + children(node, "netsegment"):
                targets = children(c, "signal") if c[0] == "component" else [c]
                for t in targets:
                    if val(t, "net") == src[1]:
                        set_val(t, "net", dst[1])
        p.circuit.remove(src)
    return {}


@method("Net/set")
def _net_set(m, params):
    p = m.project_of(params)
    n = _net_arg(m, p, params)
    if "name" not in params:
        raise bad("Missing argument 'name'.")
    name = arg_str(params, "name", optional=True)
    if name is not None:
        m.check_net_name(p, name, own=n[1])
    with m.change(p, "Modify net"):
        set_val(n, "auto", "false" if name is not None else "true")
        set_val(n, "name", name if name is not None else m.auto_net_name(p))
    return {"uuid": n[1], "name": val(n, "name")}
