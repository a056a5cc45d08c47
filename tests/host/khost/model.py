"""Stateful model of the Kestrune application behind the simulated host.

The model answers the project, document, net, undo and library methods.
Every handler takes the request params (a dict) and returns the result map or
raises RpcError. Open projects live in memory; "saving" writes a copy into
`files`, keyed by absolute path, from which `ProjectEditor/open` reads again.

Units follow the application: typed values are integer nanometres and
micro-degrees, S-expression documents hold millimetre and degree texts.
"""

import contextlib
import copy
import itertools
import re
import threading

from . import model_library as lib
from .model_sexpr import (
    SexprError, child, children, deg_to_udeg, find_uuid, first_atom, fmt, is_list, mm_to_nm, new_uuid,
    normalise, rotate, set_val, uuid_of, val,
)

try:
    from .core import RpcError
except ModuleNotFoundError as e:  # the model alone, without the transport: same contract
    if e.name != __package__ + ".core":
        raise

    class RpcError(Exception):
        def __init__(self, code, message, extra=None):
            super().__init__(message)
            self.code = code
            self.message = message
            self.extra = extra

INVALID_ARGS = 40
INVALID_HANDLE = 41
FAILED = 100

_METHODS = {}


def method(name):
    def deco(fn):
        _METHODS[name] = fn
        return fn
    return deco


def _bad(msg):
    return RpcError(INVALID_ARGS, msg)


def _fail(msg):
    return RpcError(FAILED, msg)


def _arg_str(params, key, optional=False):
    v = params.get(key)
    if v is None and optional:
        return None
    if not isinstance(v, str):
        raise _bad("Invalid argument '%s': expected a string." % key)
    return v


def _arg_list(params, key):
    if key not in params:
        return []
    v = params[key]
    if not isinstance(v, list):
        raise _bad("Invalid argument '%s': expected an array." % key)
    return v


def _items(params, key):
    out = []
    for it in _arg_list(params, key):
        try:
            out.append(normalise(it))
        except SexprError as e:
            raise _bad("Invalid S-expression in '%s': %s." % (key, e))
        if not is_list(out[-1]):
            raise _bad("Invalid S-expression in '%s': an item must be a list." % key)
    return out


def _edit_args(params):
    """The add, update, remove and simplify members of a sheet or board edit, checked."""
    add, update = _items(params, "add"), _items(params, "update")
    remove = _arg_list(params, "remove")
    if not all(isinstance(u, str) for u in remove):
        raise _bad("Invalid argument 'remove': expected an array of UUIDs.")
    simplify = params.get("simplify", False)
    if type(simplify) is not bool:
        raise _bad("Invalid argument 'simplify': expected a boolean.")
    return add, update, remove, simplify


def _handle(params):
    """The "obj" of a request; handles are ints, so 1.0 or true never match one."""
    h = params.get("obj")
    if h is None:
        raise _bad("Missing argument 'obj'.")
    if type(h) not in (int, str):
        raise RpcError(INVALID_HANDLE, "Invalid object handle")
    return h


def _abs_path(path, base):
    if path.startswith("/") or path.startswith("\\") or re.match(r"^[A-Za-z]:[\\/]", path):
        return path
    return base.rstrip("/") + "/" + path if path else base


class Project:
    """One project as the application holds it.

    `state` is everything an undo step can restore; UI state (which document
    is current) and the undo history itself live beside it."""

    def __init__(self, handle, path, state):
        self.obj = handle
        self.path = path
        self.state = state
        self.undo = []  # (id, label, state before)
        self.redo = []  # (id, label, state after undo)
        self.base_id = 0  # the id of the stack with no step on it
        self.undo_id = 0
        self.clean_id = 0
        self.current_sheet = None
        self.current_board = None

    @property
    def dirty(self):
        return self.undo_id != self.clean_id

    @property
    def circuit(self):
        return self.state["circuit"]

    def lib(self, type_, uuid):
        return self.state["library"].get((type_, uuid))


def empty_state(name, uuid=None):
    return {
        "uuid": uuid or new_uuid(),
        "name": name,
        "author": "",
        "version": "v1",
        "license": None,
        "attributes": [],
        "sheets": [],
        "boards": [],
        "circuit": ["circuit", ["netclass", new_uuid(), ["name", "default"]]],
        "library": {},
    }


def snapshot(state):
    """A copy for the undo stack. Library elements are never changed in place,
    so the project library is shared between steps instead of copied."""
    s = dict(state)
    s["attributes"] = [dict(a) for a in state["attributes"]]
    for kind in ("sheets", "boards"):
        s[kind] = [{"obj": d["obj"], "content": _clone(d["content"])} for d in state[kind]]
    s["circuit"] = _clone(state["circuit"])
    s["library"] = dict(state["library"])
    return s


def _fits_int64(value):
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            stack.extend(v.values())
        elif isinstance(v, (list, tuple)):
            stack.extend(v)
        elif type(v) is int and not -2 ** 63 <= v < 2 ** 63:
            return False
    return True


def _clone(node):
    return [_clone(c) if type(c) is list else c for c in node]


class Model:
    def __init__(self, new_handle=None, projects_dir="/workspace/projects", seed=True):
        counter = itertools.count(1)
        self.new_handle = new_handle or (lambda: next(counter))
        self.projects_dir = projects_dir
        self.lock = threading.RLock()
        self.workspace = lib.Workspace()
        self.elements = None
        if seed:
            from .model_demo import seed_workspace
            self.elements = seed_workspace(self.workspace)
        self.files = {}  # absolute path -> saved project state
        self.backups = {}  # absolute path -> auto-saved state found at open
        self.projects = {}  # handle -> Project, in opening order
        self.current_project = None
        self.editors = {}  # handle -> library element editor record
        self.current_editor = None
        self._owner = {}  # sheet or board handle -> project handle
        self._ids = itertools.count(1)
        self._steps = []  # (project, undo id before, redo list before) of the call being served
        self.handlers = {name: (lambda fn: lambda params: self._serve(fn, params))(fn)
                         for name, fn in _METHODS.items()}

    def call(self, method_name, params=None):
        """Direct call as the host would make it (for tests and fixtures)."""
        with self.lock:
            return self.handlers[method_name](dict(params or {}))

    def _serve(self, fn, params):
        """One call, all or nothing: an answer holding a number the application
        cannot hold (a coordinate beyond the signed 64-bit range, say after a
        move to the edge) refuses the call and takes back its undo steps."""
        self._steps = []
        result = fn(self, params)
        if not _fits_int64(result):
            for p, undo_id, redo in reversed(self._steps):
                p.state = p.undo.pop()[2]
                p.undo_id = undo_id
                p.redo[:] = redo
            raise _fail("A coordinate is out of range.")
        return result

    # ---- handles -----------------------------------------------------------

    def _project(self, params):
        p = self.projects.get(_handle(params))
        if p is None:
            raise RpcError(INVALID_HANDLE, "Invalid object handle")
        return p

    def _doc(self, params, kind):
        """(project, sheet or board record) of the handle in params["obj"]."""
        h = _handle(params)
        p = self.projects.get(self._owner.get(h))
        doc = None
        if p is not None:
            doc = next((d for d in p.state[kind] if d["obj"] == h), None)
        if doc is None:
            raise RpcError(INVALID_HANDLE, "Invalid object handle")
        return p, doc

    def _adopt(self, p, kind, doc):
        doc["obj"] = self.new_handle()
        self._owner[doc["obj"]] = p.obj
        return doc

    # ---- undo --------------------------------------------------------------

    @contextlib.contextmanager
    def change(self, p, label):
        """One undo step: a failure inside leaves the project untouched."""
        before = snapshot(p.state)
        try:
            yield
        except BaseException:
            p.state = before
            raise
        self._steps.append((p, p.undo_id, list(p.redo)))
        p.undo.append((next(self._ids), label, before))
        p.undo_id = p.undo[-1][0]
        p.redo.clear()

    # ---- projects ----------------------------------------------------------

    def open_state(self, path, state, current=True):
        p = Project(self.new_handle(), path, copy.deepcopy(state))
        for kind in ("sheets", "boards"):
            for doc in p.state[kind]:
                self._adopt(p, kind, doc)
        p.base_id = p.undo_id = p.clean_id = next(self._ids)
        self.projects[p.obj] = p
        if current:
            self.current_project = p.obj
        return p

    def save_state(self, p):
        state = copy.deepcopy(p.state)
        for kind in ("sheets", "boards"):
            for doc in state[kind]:
                doc["obj"] = None
        self.files[p.path] = state
        p.clean_id = p.undo_id

    def summary(self, p):
        return {"obj": p.obj, "uuid": p.state["uuid"], "name": p.state["name"], "path": p.path,
                "current": p.obj == self.current_project}

    def doc_entry(self, p, kind, doc):
        current = p.current_sheet if kind == "sheets" else p.current_board
        return {"obj": doc["obj"], "uuid": doc["content"][1], "name": val(doc["content"], "name", ""),
                "current": doc["obj"] == current}

    # ---- circuit -----------------------------------------------------------

    def comp(self, p, uuid):
        return next((c for c in children(p.circuit, "component") if uuid_of(c) == uuid), None)

    def net(self, p, uuid):
        return next((n for n in children(p.circuit, "net") if uuid_of(n) == uuid), None)

    def net_by_name(self, p, name):
        return next((n for n in children(p.circuit, "net") if val(n, "name") == name), None)

    def net_in_use(self, p, uuid):
        for c in children(p.circuit, "component"):
            if any(val(s, "net") == uuid for s in children(c, "signal")):
                return True
        for kind in ("sheets", "boards"):
            for doc in p.state[kind]:
                if any(val(seg, "net") == uuid for seg in children(doc["content"], "netsegment")):
                    return True
        return False

    def auto_net_name(self, p):
        used = {val(n, "name") for n in children(p.circuit, "net")}
        return next("N%d" % i for i in itertools.count(1) if "N%d" % i not in used)

    def add_net(self, p, name=None, uuid=None):
        auto = name is None
        name = self.auto_net_name(p) if auto else name
        uuid = uuid or new_uuid()
        netclass = uuid_of(child(p.circuit, "netclass"))
        node = ["net", uuid, ["auto", "true" if auto else "false"], ["name", name], ["netclass", netclass]]
        # Nets stand before the components, as in the circuit file.
        comps = [i for i, c in enumerate(p.circuit) if is_list(c) and c[0] == "component"]
        p.circuit.insert(comps[0] if comps else len(p.circuit), node)
        return node

    def _check_net_name(self, p, name, own=None):
        if not name.strip() or name != name.strip():
            raise _fail("Invalid net name '%s'." % name)
        other = self.net_by_name(p, name)
        if other is not None and uuid_of(other) != own:
            raise _fail("A net named '%s' exists already." % name)

    # ---- symbols and pads --------------------------------------------------

    def symbol_instances(self, p, sheet):
        out = []
        for item in children(sheet["content"], "symbol"):
            comp = self.comp(p, val(item, "component"))
            lcomp = p.lib("component", val(comp, "lib_component")) if comp else None
            variant, gates = lib.variant_gates(lcomp, val(comp, "lib_variant")) if lcomp else (None, [])
            gate = next((g for g in gates if uuid_of(g) == val(item, "lib_gate")), None)
            designator = val(comp, "name", "") if comp else ""
            name = designator + (val(gate, "suffix", "") if gate is not None and len(gates) > 1 else "")
            x, y = (child(item, "position") or ["position", "0", "0"])[1:3]
            rot = val(item, "rotation", "0")
            mirror = val(item, "mirror") == "true"
            pins = []
            if gate is not None:
                sym = p.lib("symbol", val(gate, "symbol"))
                sig_names = lib.signal_names(lcomp)
                sig_net = {uuid_of(s): val(s, "net") for s in children(comp, "signal")}
                gate_pins = {uuid_of(gp): val(gp, "signal") for gp in children(gate, "pin")}
                for pin in children(sym, "pin"):
                    sig = gate_pins.get(uuid_of(pin))
                    px, py = (child(pin, "position") or ["position", "0", "0"])[1:3]
                    px, py = mm_to_nm(px), mm_to_nm(py)
                    if mirror:
                        px = -px
                    px, py = rotate(px, py, float(rot))
                    net = sig_net.get(sig)
                    prot = float(val(pin, "rotation", "0"))
                    prot = (180.0 - prot if mirror else prot) + float(rot)
                    pins.append({
                        "uuid": uuid_of(pin),
                        "name": val(pin, "name"),
                        "signal_name": sig_names.get(sig),
                        "position": [mm_to_nm(x) + round(px), mm_to_nm(y) + round(py)],
                        "rotation": deg_to_udeg(fmt(prot % 360.0)),
                        "net": net if net and net != "none" else None,
                    })
            out.append({
                "uuid": uuid_of(item),
                "component": uuid_of(comp) if comp else val(item, "component"),
                "gate": val(item, "lib_gate"),
                "name": name,
                "value": self.shown_value(comp) if comp else "",
                "position": [mm_to_nm(x), mm_to_nm(y)],
                "rotation": deg_to_udeg(rot),
                "mirror": mirror,
                "pins": pins,
            })
        return out

    _UNITS = {"ohm": "Ω", "kiloohm": "kΩ", "megaohm": "MΩ", "microfarad": "μF", "nanofarad": "nF",
              "picofarad": "pF", "volt": "V", "ampere": "A"}

    def shown_value(self, comp):
        """The value as a symbol shows it, with {{ATTRIBUTE}} placeholders filled in."""
        attrs = {first_atom(a): a for a in children(comp, "attribute")}

        def sub(m):
            a = attrs.get(m.group(1))
            if a is None:
                return ""
            return val(a, "value", "") + self._UNITS.get(val(a, "unit", ""), "")
        return re.sub(r"\{\{\s*([A-Za-z0-9_]+)\s*\}\}", sub, val(comp, "value", ""))

    def board_pads(self, p, board):
        out = []
        for dev in children(board["content"], "device"):
            comp = self.comp(p, uuid_of(dev))
            ldev = p.lib("device", val(dev, "lib_device"))
            pkg = p.lib("package", val(ldev, "package")) if ldev else None
            fp = lib.footprint(pkg, val(dev, "lib_footprint")) if pkg else None
            if fp is None:
                continue
            lcomp = p.lib("component", val(ldev, "component"))
            sig_names = lib.signal_names(lcomp) if lcomp else {}
            pad_sig = {uuid_of(pd): val(pd, "signal") for pd in children(ldev, "pad")}
            sig_net = {uuid_of(s): val(s, "net") for s in children(comp, "signal")} if comp else {}
            pad_names = {uuid_of(pd): val(pd, "name") for pd in children(pkg, "pad")}
            dx, dy = (child(dev, "position") or ["position", "0", "0"])[1:3]
            rot = float(val(dev, "rotation", "0"))
            flip = val(dev, "flip") == "true"
            for pad in children(fp, "pad"):
                px, py = (child(pad, "position") or ["position", "0", "0"])[1:3]
                px, py = mm_to_nm(px), mm_to_nm(py)
                if flip:
                    px = -px
                px, py = rotate(px, py, rot)
                side = val(pad, "side", "top")
                if child(pad, "hole") is not None:
                    layers = ["top_cu", "bot_cu"]
                else:
                    layers = ["top_cu" if (side == "top") != flip else "bot_cu"]
                w, h = (child(pad, "size") or ["size", "0", "0"])[1:3]
                cx, cy = mm_to_nm(dx) + round(px), mm_to_nm(dy) + round(py)
                hw, hh = mm_to_nm(w) / 2, mm_to_nm(h) / 2
                outline = []
                for ox, oy in ((-hw, -hh), (hw, -hh), (hw, hh), (-hw, hh), (-hw, -hh)):
                    ox, oy = rotate(ox, oy, rot)
                    outline.append([cx + round(ox), cy + round(oy)])
                sig = pad_sig.get(uuid_of(pad))
                net = sig_net.get(sig)
                out.append({
                    "uuid": uuid_of(pad),
                    "device": uuid_of(dev),
                    "name": pad_names.get(uuid_of(pad)),
                    "signal_name": sig_names.get(sig),
                    "net": net if net and net != "none" else None,
                    "position": [cx, cy],
                    "rotation": deg_to_udeg(val(dev, "rotation", "0")),
                    "geometries": [{"layer": L, "outlines": [outline]} for L in layers],
                })
        return out

    # ---- building projects (fixtures and later handlers) -------------------

    def new_project(self, name, path, open_=True):
        state = empty_state(name)
        path = _abs_path(path, self.projects_dir)
        self.files[path] = copy.deepcopy(state)
        return self.open_state(path, state, current=open_) if open_ else None

    def add_sheet(self, p, name):
        doc = {"obj": None, "content": ["schematic", new_uuid(), ["name", name]]}
        p.state["sheets"].append(self._adopt(p, "sheets", doc))
        return doc

    def add_board(self, p, name, outline=(100, 80)):
        content = ["board", new_uuid(), ["name", name], ["default_font", "newstroke.kfn"],
                   ["grid", ["interval", "0.635"], ["unit", "millimeters"]], ["layers", ["inner", "0"]],
                   ["thickness", "1.6"], *board_rules()]
        if outline:
            content.append(outline_polygon(0, 0, *outline))
        doc = {"obj": None, "content": content}
        p.state["boards"].append(self._adopt(p, "boards", doc))
        return doc

    def copy_to_project(self, p, type_, uuid):
        """Copy a workspace element, and what it needs, into the project library."""
        if p.lib(type_, uuid) is not None:
            return p.lib(type_, uuid)
        el = self.workspace.get(type_, uuid)
        if el is None:
            return None
        content = copy.deepcopy(el["content"])
        p.state["library"][(type_, uuid)] = content
        if type_ == "component":
            for v in children(content, "variant"):
                for g in children(v, "gate"):
                    self.copy_to_project(p, "symbol", val(g, "symbol"))
        elif type_ == "device":
            self.copy_to_project(p, "component", val(content, "component"))
            self.copy_to_project(p, "package", val(content, "package"))
        return content

    def add_part(self, p, designator, component, value=None, device=None, attributes=(), nets=None,
                 variant=None, mpn=None, manufacturer=None):
        """Add a component instance; nets maps signal names to net UUIDs."""
        lcomp = self.copy_to_project(p, "component", component) or p.lib("component", component)
        if device:
            self.copy_to_project(p, "device", device)
        v, _ = lib.variant_gates(lcomp, variant) if lcomp else (None, [])
        uuid = new_uuid()
        node = ["component", uuid, ["lib_component", component], ["lib_variant", uuid_of(v)],
                ["name", designator], ["value", val(lcomp, "default_value", "") if value is None else value]]
        for aname, atype, aunit, avalue in attributes:
            node.append(["attribute", aname, ["type", atype], ["unit", aunit], ["value", avalue]])
        if device:
            dnode = ["device", device]
            if mpn:
                part = ["part", mpn]
                if manufacturer:
                    part.append(["manufacturer", manufacturer])
                dnode.append(part)
            node.append(dnode)
        nets = nets or {}
        for s in children(lcomp, "signal"):
            node.append(["signal", uuid_of(s), ["net", nets.get(val(s, "name"), "none")]])
        p.circuit.append(node)
        return uuid

    def place_symbol(self, p, sheet, comp_uuid, suffix, x, y, rotation=0, mirror=False):
        comp = self.comp(p, comp_uuid)
        _, gates = lib.variant_gates(p.lib("component", val(comp, "lib_component")), val(comp, "lib_variant"))
        gate = next(g for g in gates if val(g, "suffix") == suffix)
        uuid = new_uuid()
        sheet["content"].append(["symbol", uuid, ["component", comp_uuid], ["lib_gate", uuid_of(gate)],
                                 ["position", fmt(x), fmt(y)], ["rotation", fmt(rotation)],
                                 ["mirror", "true" if mirror else "false"]])
        return uuid

    def connect_on_sheet(self, p, sheet, net_uuid, pins=(), label=None):
        """A net segment: wires between the given (symbol, pin name) pairs, an optional label at (x, y)."""
        seg = ["netsegment", new_uuid(), ["net", net_uuid]]
        syms = {s["uuid"]: s for s in self.symbol_instances(p, sheet)}
        anchors = []
        for sym_uuid, pin_name in pins:
            pin = next(pn for pn in syms[sym_uuid]["pins"] if pn["name"] == pin_name)
            anchors.append([["symbol", sym_uuid], ["pin", pin["uuid"]]])
        for a, b in zip(anchors, anchors[1:]):
            seg.append(["line", new_uuid(), ["width", "0.158"], ["from", *a], ["to", *b]])
        if label is not None:
            seg.append(["label", new_uuid(), ["position", fmt(label[0]), fmt(label[1])], ["rotation", "0.0"],
                        ["mirror", "false"]])
        sheet["content"].append(seg)
        return seg

    def place_device(self, p, board, comp_uuid, x, y, rotation=0, flip=False, lock=False):
        comp = self.comp(p, comp_uuid)
        dev_uuid = val(comp, "device")
        ldev = p.lib("device", dev_uuid)
        fp = lib.footprint(p.lib("package", val(ldev, "package")))
        side = "bot" if flip else "top"
        texts = [["stroke_text", new_uuid(), ["layer", side + "_" + kind], ["height", "1.0"], ["stroke_width", "0.2"],
                  ["letter_spacing", "auto"], ["line_spacing", "auto"], ["align", "center", "bottom"],
                  ["position", fmt(x), fmt(y + dy)], ["rotation", "0.0"], ["auto_rotate", "true"],
                  ["mirror", "true" if flip else "false"], ["value", text]]
                 for kind, text, dy in (("names", "{{NAME}}", 2.0), ("values", "{{VALUE}}", -2.0))]
        board["content"].append(["device", comp_uuid, ["lib_device", dev_uuid], ["lib_footprint", uuid_of(fp)],
                                 ["position", fmt(x), fmt(y)], ["rotation", fmt(rotation)],
                                 ["flip", "true" if flip else "false"], ["lock", "true" if lock else "false"],
                                 *texts])

    # ---- library element editors -------------------------------------------

    def editor_summary(self, h):
        e = self.editors[h]
        return {"obj": h, "type": e["type"], "uuid": e["content"][1], "name": val(e["content"], "name", ""),
                "path": e["path"], "library": e["library"], "current": h == self.current_editor,
                "dirty": e["dirty"], "new": e["new"], "writable": e["writable"]}


def board_rules():
    """The design rules and DRC settings of a new board, as the application writes them."""
    return [["design_rules", ["default_trace_width", "0.2"], ["default_via_drill_diameter", "0.3"],
             ["stopmask_max_via_diameter", "0.5"], ["stopmask_clearance", ["ratio", "0.0"], ["min", "0.0"], ["max", "0.0"]],
             ["solderpaste_clearance", ["ratio", "0.1"], ["min", "0.0"], ["max", "1.0"]],
             ["pad_annular_ring", ["outer", "full"], ["inner", "full"], ["ratio", "0.25"], ["min", "0.25"],
              ["max", "2.0"]],
             ["via_annular_ring", ["ratio", "0.25"], ["min", "0.2"], ["max", "2.0"]]],
            ["design_rule_check", ["min_copper_copper_clearance", "0.2"], ["min_copper_board_clearance", "0.3"],
             ["min_copper_npth_clearance", "0.25"], ["min_copper_width", "0.2"], ["min_annular_ring", "0.2"],
             ["min_npth_drill_diameter", "0.3"], ["min_pth_drill_diameter", "0.3"]]]


def outline_polygon(x0, y0, x1, y1, uuid=None):
    pts = [(x0, y1), (x1, y1), (x1, y0), (x0, y0), (x0, y1)]
    return ["polygon", uuid or new_uuid(), ["layer", "brd_outlines"], ["width", "0.0"], ["fill", "false"],
            ["grab_area", "false"], ["lock", "false"],
            *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in pts]]


# ==== ProjectEditor ==========================================================

@method("ProjectEditor/list")
def _pe_list(m, params):
    return {"projects": [m.summary(p) for p in m.projects.values()]}


@method("ProjectEditor/get")
def _pe_get(m, params):
    p = m._project(params)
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
    path = _abs_path(_arg_str(params, "path"), m.projects_dir)
    backup = _arg_str(params, "backup", optional=True)
    if backup not in (None, "abort", "restore", "discard"):
        raise _bad("Invalid argument 'backup': expected 'abort', 'restore' or 'discard'.")
    for p in m.projects.values():
        if p.path == path:
            m.current_project = p.obj
            return m.summary(p)
    if not re.search(r"\.krpz?$", path):
        raise _fail("Not a project file: %s" % path)
    if path not in m.files:
        raise _fail("The file '%s' does not exist." % path)
    state = m.files[path]
    if path in m.backups:
        if backup in (None, "abort"):
            raise _fail("An auto-save backup of '%s' exists (the application was not closed properly). "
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
    path = _abs_path(_arg_str(params, "path"), m.projects_dir)
    name = _arg_str(params, "name")
    license_ = _arg_str(params, "license", optional=True)
    if not path.lower().endswith(".krp"):
        raise _bad("Invalid argument 'path': the project file must end with '.krp'.")
    if not name.strip():
        raise _bad("Invalid argument 'name': the project name must not be empty.")
    directory = path.rsplit("/", 1)[0] + "/"
    if any(f == path or f.startswith(directory) for f in m.files):
        raise _fail("The directory '%s' is not empty." % directory.rstrip("/"))
    p = m.new_project(name, path)
    p.state["license"] = license_
    m.files[p.path]["license"] = license_
    return m.summary(p)


@method("ProjectEditor/save")
def _pe_save(m, params):
    m.save_state(m._project(params))
    return {}


@method("ProjectEditor/close")
def _pe_close(m, params):
    p = m._project(params)
    del m.projects[p.obj]
    if m.current_project == p.obj:
        m.current_project = None
    return {}


@method("ProjectEditor/set")
def _pe_set(m, params):
    p = m._project(params)
    changes = {}
    for key in ("name", "author", "version"):
        if key in params:
            changes[key] = _arg_str(params, key)
    if "name" in changes and not changes["name"].strip():
        raise _bad("Invalid argument 'name': the project name must not be empty.")
    if "attributes" in params:
        attrs = []
        for a in _arg_list(params, "attributes"):
            if not (isinstance(a, dict) and {"name", "type", "value", "unit"} <= a.keys()
                    and isinstance(a["name"], str) and a["name"]
                    and isinstance(a["type"], str) and isinstance(a["value"], str)
                    and isinstance(a["unit"], (str, type(None)))):
                raise _bad("Invalid argument 'attributes': expected maps with 'name', 'type', 'value' and 'unit'.")
            attrs.append({k: a[k] for k in ("name", "type", "value", "unit")})
        changes["attributes"] = attrs
    with m.change(p, "Modify project settings"):
        p.state.update(changes)
    return {}


@method("ProjectEditor/get_circuit")
def _pe_circuit(m, params):
    return {"content": copy.deepcopy(m._project(params).circuit)}


@method("ProjectEditor/get_library_element")
def _pe_libel(m, params):
    p = m._project(params)
    type_, uuid = _arg_str(params, "type"), _arg_str(params, "uuid")
    if type_ not in lib.TABLES:
        raise _bad("Invalid argument 'type': unknown library element type '%s'." % type_)
    content = p.lib(type_, uuid)
    if content is None:
        raise _fail("The project library contains no %s with UUID '%s'." % (type_, uuid))
    return {"content": copy.deepcopy(content), "uuid": uuid, "name": val(content, "name", "")}


# ==== SchematicEditor and BoardEditor ========================================

def _doc_methods(cls, kind, label):
    def create(m, params):
        p = m._project(params)
        name = _arg_str(params, "name")
        show = params.get("show", False)
        if type(show) is not bool:
            raise _bad("Invalid argument 'show': expected a boolean.")
        if not name.strip():
            raise _fail("The %s name must not be empty." % label)
        with m.change(p, "Add %s" % label):
            doc = (m.add_sheet if kind == "sheets" else m.add_board)(p, name)
        if show:
            _show(m, p, kind, doc)
        return {"obj": doc["obj"], "uuid": doc["content"][1], "name": name}

    def get(m, params):
        p, doc = m._doc(params, kind)
        return {"content": copy.deepcopy(doc["content"]), "uuid": doc["content"][1],
                "name": val(doc["content"], "name", "")}

    def remove(m, params):
        p, doc = m._doc(params, kind)
        with m.change(p, "Remove %s" % label):
            p.state[kind] = [d for d in p.state[kind] if d is not doc]
        return {}

    def show(m, params):
        p, doc = m._doc(params, kind)
        _show(m, p, kind, doc)
        return {}

    def edit(m, params):
        p, doc = m._doc(params, kind)
        add, update = _items(params, "add"), _items(params, "update")
        remove = _arg_list(params, "remove")
        if not all(isinstance(u, str) for u in remove):
            raise _bad("Invalid argument 'remove': expected an array of UUIDs.")
        device = _arg_str(params, "device", optional=True) if kind == "boards" else None
        with m.change(p, "Modify %s" % label):
            target = doc["content"]
            if device is not None:
                target = next((d for d in children(target, "device") if uuid_of(d) == device), None)
                if target is None:
                    raise _fail("No device '%s' on this board." % device)
            for u in remove:
                i = find_uuid(target, u)
                if i < 1:
                    raise _fail("No item with UUID '%s' exists." % u)
                del target[i]
            for it in update:
                i = find_uuid(target, uuid_of(it)) if uuid_of(it) else -1
                if i < 1 or target[i][0] != it[0]:
                    raise _fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
                _check_item(m, p, kind, it)
                target[i] = it
            for it in add:
                if uuid_of(it) and find_uuid(target, uuid_of(it)) >= 1:
                    raise _fail("An item with UUID '%s' exists already." % uuid_of(it))
                _check_item(m, p, kind, it)
                target.append(it)
        return {}

    method(cls + "/create")(create)
    method(cls + "/get")(get)
    method(cls + "/remove")(remove)
    method(cls + "/show")(show)
    method(cls + "/edit")(edit)


def _check_item(m, p, kind, it):
    """Refuse items that point at nets or parts the circuit does not have, and
    schematic junctions and labels off the 2.54 mm grid."""
    if kind == "sheets" and it[0] == "netsegment":
        for sub in children(it, "junction") + children(it, "label"):
            pos = child(sub, "position") or []
            if any(mm_to_nm(c) % 2540000 for c in pos[1:3]):
                raise _bad("The %s position %s is not on the 2.54 mm grid." % (sub[0], " ".join(pos[1:3])))
    if it[0] == "netsegment":
        n = val(it, "net")
        if n is not None and n != "none" and m.net(p, n) is None:
            raise _fail("The net '%s' does not exist." % n)
    if it[0] in ("symbol", "device") and m.comp(p, val(it, "component") if it[0] == "symbol" else uuid_of(it)) is None:
        raise _fail("The %s refers to a component that does not exist." % it[0])


def _show(m, p, kind, doc):
    if kind == "sheets":
        p.current_sheet = doc["obj"]
    else:
        p.current_board = doc["obj"]
    m.current_project = p.obj


_doc_methods("SchematicEditor", "sheets", "schematic sheet")
_doc_methods("BoardEditor", "boards", "board")


@method("BoardEditor/get_pads")
def _be_pads(m, params):
    p, doc = m._doc(params, "boards")
    return {"pads": m.board_pads(p, doc)}


@method("SymbolInstance/list")
def _si_list(m, params):
    p, doc = m._doc(params, "sheets")
    return {"symbols": m.symbol_instances(p, doc)}


# ==== Net ====================================================================

def _net_arg(m, p, params, key="uuid"):
    n = m.net(p, _arg_str(params, key))
    if n is None:
        raise _fail("The net '%s' does not exist." % params[key])
    return n


@method("Net/add")
def _net_add(m, params):
    p = m._project(params)
    name = _arg_str(params, "name", optional=True)
    if name is not None:
        m._check_net_name(p, name)
    with m.change(p, "Add net"):
        node = m.add_net(p, name)
    return {"uuid": node[1], "name": val(node, "name")}


@method("Net/remove")
def _net_remove(m, params):
    p = m._project(params)
    n = _net_arg(m, p, params)
    if m.net_in_use(p, n[1]):
        raise _fail("The net '%s' is still in use." % val(n, "name"))
    with m.change(p, "Remove net"):
        p.circuit.remove(n)
    return {}


@method("Net/merge")
def _net_merge(m, params):
    p = m._project(params)
    src, dst = _net_arg(m, p, params), _net_arg(m, p, params, "into")
    if src is dst:
        raise _fail("A net cannot be merged into itself.")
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
    p = m._project(params)
    n = _net_arg(m, p, params)
    if "name" not in params:
        raise _bad("Missing argument 'name'.")
    name = _arg_str(params, "name", optional=True)
    if name is not None:
        m._check_net_name(p, name, own=n[1])
    with m.change(p, "Modify net"):
        set_val(n, "auto", "false" if name is not None else "true")
        set_val(n, "name", name if name is not None else m.auto_net_name(p))
    return {"uuid": n[1], "name": val(n, "name")}


# ==== UndoStack ==============================================================

@method("UndoStack/get")
def _us_get(m, params):
    p = m._project(params)
    return {"id": p.undo_id, "prev": p.undo[-1][1] if p.undo else None,
            "next": p.redo[-1][1] if p.redo else None}


@method("UndoStack/undo")
def _us_undo(m, params):
    p = m._project(params)
    if not p.undo:
        raise _fail("Nothing to undo.")
    step_id, label, before = p.undo.pop()
    p.redo.append((step_id, label, p.state))
    p.state = before
    p.undo_id = p.undo[-1][0] if p.undo else p.base_id
    return {}


@method("UndoStack/redo")
def _us_redo(m, params):
    p = m._project(params)
    if not p.redo:
        raise _fail("Nothing to redo.")
    step_id, label, after = p.redo.pop()
    p.undo.append((step_id, label, p.state))
    p.state = after
    p.undo_id = step_id
    return {}


# ==== Library element editors ================================================

@method("LibraryElementEditor/list")
def _le_list(m, params):
    return {"editors": [m.editor_summary(h) for h in m.editors]}


@method("LibraryElementEditor/open")
def _le_open(m, params):
    type_, uuid = _arg_str(params, "type"), _arg_str(params, "uuid")
    if type_ not in ("symbol", "package", "component", "device"):
        raise _bad("Invalid argument 'type': no editor for '%s'." % type_)
    for h, e in m.editors.items():
        if e["type"] == type_ and e["content"][1] == uuid:
            m.current_editor = h
            return m.editor_summary(h)
    el = m.workspace.get(type_, uuid)
    if el is None:
        raise _fail("No %s with UUID '%s' exists in the workspace libraries." % (type_, uuid))
    h = m.new_handle()
    lib_el = m.workspace.get("library", el["library"])
    m.editors[h] = {"type": type_, "content": copy.deepcopy(el["content"]), "path": el["path"],
                    "library": val(lib_el["content"], "name", "") if lib_el else "", "dirty": False,
                    "new": False, "writable": True}
    m.current_editor = h
    return m.editor_summary(h)


def _editor(m, params):
    h = _handle(params)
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


# ==== WorkspaceDb ============================================================

@method("WorkspaceDb/query_sql")
def _db_query(m, params):
    sql = _arg_str(params, "query")
    try:
        return {"rows": m.workspace.query(sql)}
    except lib.QueryError as e:
        raise _fail("SQL query failed: %s" % e)


@method("WorkspaceDb/get")
def _db_get(m, params):
    type_, uuid = _arg_str(params, "type"), _arg_str(params, "uuid")
    if type_ not in lib.TABLES:
        raise _bad("Invalid argument 'type': unknown library element type '%s'." % type_)
    el = m.workspace.get(type_, uuid)
    if el is None:
        raise _fail("No %s with UUID '%s' exists in the workspace libraries." % (type_, uuid))
    return {"content": copy.deepcopy(el["content"]), "uuid": uuid, "name": val(el["content"], "name", ""),
            "version": el["version"], "path": el["path"]}


@method("WorkspaceDb/wait")
def _db_wait(m, params):
    m.workspace.apply_pending()
    return {}


def _load_areas():
    """Imports every model_*.py of the package: each area registers its methods with @method."""
    import importlib
    import os
    import pkgutil
    for info in pkgutil.iter_modules([os.path.dirname(__file__)]):
        if info.name.startswith("model_"):
            importlib.import_module("." + info.name, __package__)


_load_areas()


def install(host, model=None):
    """Attach a model to the host and serve its methods."""
    model = model or Model(new_handle=host.new_handle)
    host.model = model

    def bind(fn):
        def handler(call, params):
            with model.lock:
                return fn(params if isinstance(params, dict) else {})
        return handler

    for name, fn in model.handlers.items():
        host.method(name)(bind(fn))
    return model
