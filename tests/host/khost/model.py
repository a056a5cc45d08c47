"""Project state of the simulated Kestrune application: open projects with
their undo history, library element editors, and what the areas read from a
project (symbols with their pins, board pads).

Open projects live in memory; "saving" writes a copy into `files`, keyed by
absolute path, from which `ProjectEditor/open` reads again. The methods
themselves live in the areas (model_*.py), registered in model_table.

Units follow the application: typed values are integer nanometres and
micro-degrees, S-expression documents hold millimetre and degree texts.
"""

import contextlib
import copy
import itertools
import re
import threading

from . import model_library as lib
from . import model_table as table
from .model_sexpr import (
    child, children, deg_to_udeg, first_atom, fmt, is_list, mm_to_nm, new_uuid, rotate, uuid_of, val,
)
from .model_table import INVALID_HANDLE, RpcError, abs_path, arg_str, bad, fail, handle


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
        self.owners = {}  # sheet or board handle -> project handle
        self._ids = itertools.count(1)
        self._steps = []  # (project, undo id before, redo list before) of the call being served
        self.handlers = {name: (lambda fn: lambda params: self._serve(fn, params))(fn)
                         for name, fn in table.methods().items()}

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
            raise fail("A coordinate is out of range.")
        return result

    # ---- handles -----------------------------------------------------------

    def project_of(self, params):
        p = self.projects.get(handle(params))
        if p is None:
            raise RpcError(INVALID_HANDLE, "Invalid object handle")
        return p

    def doc_of(self, params, kind):
        """(project, sheet or board record) of the handle in params["obj"]."""
        h = handle(params)
        p = self.projects.get(self.owners.get(h))
        doc = None
        if p is not None:
            doc = next((d for d in p.state[kind] if d["obj"] == h), None)
        if doc is None:
            raise RpcError(INVALID_HANDLE, "Invalid object handle")
        return p, doc

    def _adopt(self, p, kind, doc):
        doc["obj"] = self.new_handle()
        self.owners[doc["obj"]] = p.obj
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

    def undo_info(self, p):
        return {"id": p.undo_id, "prev": p.undo[-1][1] if p.undo else None,
                "next": p.redo[-1][1] if p.redo else None}

    def undo(self, p):
        if not p.undo:
            raise fail("Nothing to undo.")
        step_id, label, before = p.undo.pop()
        p.redo.append((step_id, label, p.state))
        p.state = before
        p.undo_id = p.undo[-1][0] if p.undo else p.base_id

    def redo(self, p):
        if not p.redo:
            raise fail("Nothing to redo.")
        step_id, label, after = p.redo.pop()
        p.undo.append((step_id, label, p.state))
        p.state = after
        p.undo_id = step_id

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

    def comps(self, p):
        """Component nodes by UUID (the first of a UUID, as `comp` finds it), for a lookup per item."""
        out = {}
        for c in children(p.circuit, "component"):
            out.setdefault(uuid_of(c), c)
        return out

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

    def check_net_name(self, p, name, own=None):
        if not name.strip() or name != name.strip():
            raise fail("Invalid net name '%s'." % name)
        other = self.net_by_name(p, name)
        if other is not None and uuid_of(other) != own:
            raise fail("A net named '%s' exists already." % name)

    # ---- symbols and pads --------------------------------------------------

    def symbol_instances(self, p, sheet):
        out = []
        comps = self.comps(p)
        for item in children(sheet["content"], "symbol"):
            comp = comps.get(val(item, "component"))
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
        path = abs_path(path, self.projects_dir)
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


# ---- what sheets and boards share -------------------------------------------

def doc_methods(kind, label):
    """create, get, remove and show of a sheet ("sheets") or board ("boards"),
    for the area that owns the document's class to register."""
    def create(m, params):
        p = m.project_of(params)
        name = arg_str(params, "name")
        show = params.get("show", False)
        if type(show) is not bool:
            raise bad("Invalid argument 'show': expected a boolean.")
        if not name.strip():
            raise fail("The %s name must not be empty." % label)
        with m.change(p, "Add %s" % label):
            doc = (m.add_sheet if kind == "sheets" else m.add_board)(p, name)
        if show:
            show_doc(m, p, kind, doc)
        return {"obj": doc["obj"], "uuid": doc["content"][1], "name": name}

    def get(m, params):
        p, doc = m.doc_of(params, kind)
        return {"content": copy.deepcopy(doc["content"]), "uuid": doc["content"][1],
                "name": val(doc["content"], "name", "")}

    def remove(m, params):
        p, doc = m.doc_of(params, kind)
        with m.change(p, "Remove %s" % label):
            p.state[kind] = [d for d in p.state[kind] if d is not doc]
        return {}

    def show(m, params):
        p, doc = m.doc_of(params, kind)
        show_doc(m, p, kind, doc)
        return {}

    return {"create": create, "get": get, "remove": remove, "show": show}


def check_item(m, p, kind, it):
    """Refuse items that point at nets or parts the circuit does not have, and
    schematic junctions and labels off the 2.54 mm grid."""
    if kind == "sheets" and it[0] == "netsegment":
        for sub in children(it, "junction") + children(it, "label"):
            pos = child(sub, "position") or []
            if any(mm_to_nm(c) % 2540000 for c in pos[1:3]):
                raise bad("The %s position %s is not on the 2.54 mm grid." % (sub[0], " ".join(pos[1:3])))
    if it[0] == "netsegment":
        n = val(it, "net")
        if n is not None and n != "none" and m.net(p, n) is None:
            raise fail("The net '%s' does not exist." % n)
    if it[0] in ("symbol", "device") and m.comp(p, val(it, "component") if it[0] == "symbol" else uuid_of(it)) is None:
        raise fail("The %s refers to a component that does not exist." % it[0])


def show_doc(m, p, kind, doc):
    if kind == "sheets":
        p.current_sheet = doc["obj"]
    else:
        p.current_board = doc["obj"]
    m.current_project = p.obj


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

