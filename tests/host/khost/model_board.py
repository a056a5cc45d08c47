"""Boards (BoardEditor) and the devices on them (DeviceInstance) in the
simulated application, and board fixtures.

Typed parameters are integer nanometres and micro-degrees; the board document
holds millimetres and degrees, as in model.py.

A board edit is refused whole (nothing changes, no undo step) when it
removes an unknown UUID, repeats a UUID, names a net the circuit lacks,
leaves a trace end outside its own segment or on a pad the board does not
have, or puts a trace on a copper layer the board lacks (the copper rules
are in model_route.py). An edit with "device" changes the texts of that one
device.
"""

from . import model_library as lib
from .model import check_item, doc_methods
from .model_route import check_segment, item_uuids, remove_item
from .model_sexpr import (
    SexprError, child, children, find_uuid, fixed_uuid, fmt, is_list, new_uuid, normalise, rotate, set_child, set_val,
    uuid_of, val,
)
from .model_table import INVALID_ARGS, RpcError, arg_list, arg_str, bad, edit_args, fail, items, method


def _int(params, key):
    v = params[key]
    if type(v) is not int:
        raise bad("Invalid argument '%s': expected an integer." % key)
    return v


def _node(params, key, name):
    try:
        node = normalise(params[key])
    except SexprError as e:
        raise bad("Invalid S-expression in '%s': %s." % (key, e))
    if not isinstance(node, list) or node[0] != name:
        raise bad("Invalid argument '%s': expected a '%s' node." % (key, name))
    return node


def _known(params, keys):
    for k in params:
        if k not in keys:
            raise RpcError(INVALID_ARGS, "Unknown argument '%s'." % k)


# ---- the board document ---------------------------------------------------------

_DOC = doc_methods("boards", "board")
method("BoardEditor/create")(_DOC["create"])
method("BoardEditor/get")(_DOC["get"])
method("BoardEditor/remove")(_DOC["remove"])


@method("BoardEditor/show")
def _be_show(m, params):
    view_3d = params.get("view_3d", False)
    if type(view_3d) is not bool:
        raise bad("Invalid argument 'view_3d': expected a boolean.")
    return _DOC["show"](m, params)


@method("BoardEditor/get_pads")
def _be_pads(m, params):
    p, doc = m.doc_of(params, "boards")
    return {"pads": m.board_pads(p, doc)}


@method("BoardEditor/rebuild_planes")
def _be_planes(m, params):
    m.doc_of(params, "boards")
    return {}


_EDIT_KEYS = ("obj", "add", "update", "remove", "simplify")


@method("BoardEditor/edit")
def _be_edit(m, params):
    if "device" in params:
        return _device_edit(m, params)
    for k in params:
        if k not in _EDIT_KEYS:
            raise bad("Unknown argument '%s'." % k)
    p, doc = m.doc_of(params, "boards")
    add, update, remove, simplify = edit_args(params)
    with m.change(p, "Modify board"):
        board = doc["content"]
        touched = []
        for u in remove:
            seg = remove_item(board, u)
            if seg is not None:
                touched.append(seg)
        for it in update:
            i = next((k for k, c in enumerate(board[1:], 1) if is_list(c) and uuid_of(c) == uuid_of(it)), -1)
            if not uuid_of(it) or i < 1 or board[i][0] != it[0]:
                raise fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
            check_item(m, p, "boards", it)
            board[i] = it
            touched.append(it)
        for it in add:
            check_item(m, p, "boards", it)
            board.append(it)
            touched.append(it)
        seen = set()
        for u in item_uuids(board):
            if u in seen:
                raise fail("The UUID '%s' is used twice." % u)
            seen.add(u)
        pads = {(pd["device"], pd["uuid"]) for pd in m.board_pads(p, doc)}
        for it in touched:
            if it[0] == "netsegment" and any(it is c for c in board):
                check_segment(m, p, doc, it, pads)
        if simplify:
            board[:] = [c for c in board
                        if not (is_list(c) and c[0] == "netsegment"
                                and not any(x[0] in ("via", "junction", "trace") for x in children(c)))]
    return {}


def _device_edit(m, params):
    """The items of one device (its texts); "device": null edits the board's top level without the copper rules."""
    if type(params.get("simplify", False)) is not bool:
        raise bad("Invalid argument 'simplify': expected a boolean.")
    p, doc = m.doc_of(params, "boards")
    add, update = items(params, "add"), items(params, "update")
    remove = arg_list(params, "remove")
    if not all(isinstance(u, str) for u in remove):
        raise bad("Invalid argument 'remove': expected an array of UUIDs.")
    device = arg_str(params, "device", optional=True)
    with m.change(p, "Modify board"):
        target = doc["content"]
        if device is not None:
            target = next((d for d in children(target, "device") if uuid_of(d) == device), None)
            if target is None:
                raise fail("No device '%s' on this board." % device)
        for u in remove:
            i = find_uuid(target, u)
            if i < 1:
                raise fail("No item with UUID '%s' exists." % u)
            del target[i]
        for it in update:
            i = find_uuid(target, uuid_of(it)) if uuid_of(it) else -1
            if i < 1 or target[i][0] != it[0]:
                raise fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
            check_item(m, p, "boards", it)
            target[i] = it
        for it in add:
            if uuid_of(it) and find_uuid(target, uuid_of(it)) >= 1:
                raise fail("An item with UUID '%s' exists already." % uuid_of(it))
            check_item(m, p, "boards", it)
            target.append(it)
    return {}


# ---- board settings ---------------------------------------------------------------

@method("BoardEditor/set")
def _be_set(m, params):
    _known(params, ("obj", "inner_layers", "thickness", "design_rules", "drc_settings"))
    p, doc = m.doc_of(params, "boards")
    changes = []
    if "inner_layers" in params:
        n = _int(params, "inner_layers")
        if not 0 <= n <= 62:
            raise fail("Invalid number of inner layers: %d." % n)
        changes.append(["layers", ["inner", str(n)]])
    if "thickness" in params:
        t = _int(params, "thickness")
        if t <= 0:
            raise fail("Invalid board thickness: %d nm." % t)
        changes.append(["thickness", fmt(t / 1000000.0)])
    if "design_rules" in params:
        changes.append(_node(params, "design_rules", "design_rules"))
    if "drc_settings" in params:
        changes.append(_node(params, "drc_settings", "design_rule_check"))
    with m.change(p, "Modify board setup"):
        for node in changes:
            set_child(doc["content"], node)
    return {}


# ---- board fixtures ---------------------------------------------------------

def polygon(points, layer="brd_outlines", uuid=None):
    """A closed polygon; points are (x, y) or (x, y, arc angle to the next point)."""
    verts = [["vertex", ["position", fmt(pt[0]), fmt(pt[1])], ["angle", fmt(pt[2] if len(pt) > 2 else 0.0)]]
             for pt in points]
    return ["polygon", uuid or new_uuid(), ["layer", layer], ["width", "0.0"], ["fill", "false"],
            ["grab_area", "false"], ["lock", "false"], *verts]


def round_outline(cx, cy, r):
    """A round board drawn as two half-circle arcs."""
    return polygon([(cx - r, cy, -180.0), (cx + r, cy, -180.0), (cx - r, cy)])


def set_outline(board, *polygons):
    """Replace every outline polygon of a board document."""
    content = board["content"]
    content[:] = [c for c in content
                  if not (isinstance(c, list) and c[0] == "polygon"
                          and any(isinstance(x, list) and x[0] == "layer" and x[1] == "brd_outlines" for x in c))]
    content.extend(polygons)


def drop_child(board, name):
    board["content"][:] = [c for c in board["content"] if not (isinstance(c, list) and c and c[0] == name)]


# ---- device instances -------------------------------------------------------

def _placement(params, key, required):
    if key not in params:
        if required:
            raise bad("Missing argument '%s'." % key)
        return None
    v = params[key]
    if not (isinstance(v, list) and len(v) == 2 and all(type(c) is int for c in v)):
        raise bad("Invalid argument '%s': expected two integers." % key)
    return v


def _flag(params, key):
    if key not in params:
        return None
    if type(params[key]) is not bool:
        raise bad("Invalid argument '%s': expected a boolean." % key)
    return params[key]


def _udeg(params):
    if "rotation" not in params:
        return None
    return _int(params, "rotation")


def _board_device(doc, comp_uuid):
    return next((d for d in doc["content"][1:] if isinstance(d, list) and d[0] == "device" and d[1] == comp_uuid),
                None)


def _library_device(m, p, comp, dev_uuid):
    """The project's copy of a device for a component; copies it from the workspace when needed."""
    ldev = p.lib("device", dev_uuid) or m.copy_to_project(p, "device", dev_uuid)
    if ldev is None:
        raise fail("The device '%s' does not exist." % dev_uuid)
    if val(ldev, "component") != val(comp, "lib_component"):
        raise fail("The device '%s' is not a device of the component." % dev_uuid)
    pkg = p.lib("package", val(ldev, "package")) or m.copy_to_project(p, "package", val(ldev, "package"))
    if pkg is None:
        raise fail("The package of device '%s' does not exist." % dev_uuid)
    return ldev, pkg


def _footprint_of(pkg, fp_uuid):
    fps = children(pkg, "footprint")
    if fp_uuid is None:
        if not fps:
            raise fail("The package has no footprint.")
        return fps[0]
    fp = next((f for f in fps if uuid_of(f) == fp_uuid), None)
    if fp is None:
        raise fail("The footprint '%s' is not a footprint of the device's package." % fp_uuid)
    return fp


def _texts(x, y, flip):
    side = "bot" if flip else "top"
    return [["stroke_text", new_uuid(), ["layer", side + "_" + kind], ["height", "1.0"], ["stroke_width", "0.2"],
             ["letter_spacing", "auto"], ["line_spacing", "auto"], ["align", "center", "bottom"],
             ["position", fmt(x), fmt(y + dy)], ["rotation", "0.0"], ["auto_rotate", "true"],
             ["mirror", "true" if flip else "false"], ["value", text]]
            for kind, text, dy in (("names", "{{NAME}}", 1.5), ("values", "{{VALUE}}", -1.5))]


def _deg(udeg):
    return fmt((udeg / 1000000.0) % 360.0)


def _move_texts(dev, old, new):
    """Texts follow their device: the board position relative to the old placement is kept."""
    (ox, oy, orot, oflip), (nx, ny, nrot, nflip) = old, new
    for t in children(dev, "stroke_text"):
        pos = child(t, "position")
        rx, ry = rotate(float(pos[1]) - ox, float(pos[2]) - oy, -orot)
        if oflip != nflip:
            rx = -rx
            layer = child(t, "layer")
            layer[1] = ("bot_" if nflip else "top_") + layer[1].split("_", 1)[1]
            set_val(t, "mirror", "true" if nflip else "false")
        rx, ry = rotate(rx, ry, nrot)
        set_val(t, "position", fmt(nx + rx), fmt(ny + ry))


def _placed(dev):
    pos = child(dev, "position")
    return float(pos[1]), float(pos[2]), float(val(dev, "rotation", "0")), val(dev, "flip") == "true"


@method("DeviceInstance/add")
def _di_add(m, params):
    _known(params, ("obj", "component", "device", "footprint", "position", "rotation", "mirror"))
    p, doc = m.doc_of(params, "boards")
    comp_uuid = arg_str(params, "component")
    dev_arg = arg_str(params, "device", optional=True)
    fp_arg = arg_str(params, "footprint", optional=True)
    pos = _placement(params, "position", True)
    rot = _udeg(params) or 0
    mirror = bool(_flag(params, "mirror"))
    comp = m.comp(p, comp_uuid)
    if comp is None:
        raise fail("The component '%s' does not exist." % comp_uuid)
    if _board_device(doc, comp_uuid) is not None:
        raise fail("The component is already placed on this board.")
    dev_uuid = dev_arg or val(comp, "device")
    if not dev_uuid:
        raise fail("The component has no device.")
    with m.change(p, "Add device"):
        ldev, pkg = _library_device(m, p, comp, dev_uuid)
        fp = _footprint_of(pkg, fp_arg)
        x, y = pos[0] / 1000000.0, pos[1] / 1000000.0
        node = ["device", comp_uuid, ["lib_device", dev_uuid], ["lib_footprint", uuid_of(fp)],
                ["position", fmt(x), fmt(y)], ["rotation", _deg(rot)], ["flip", "true" if mirror else "false"],
                ["lock", "false"], *_texts(x, y, False)]
        _move_texts(node, (x, y, 0.0, False), (x, y, float(_deg(rot)), mirror))
        doc["content"].append(node)
    return {}


@method("DeviceInstance/set")
def _di_set(m, params):
    _known(params, ("obj", "component", "device", "footprint", "position", "rotation", "mirror", "locked"))
    p, doc = m.doc_of(params, "boards")
    comp_uuid = arg_str(params, "component")
    dev_arg = arg_str(params, "device", optional=True)
    fp_arg = arg_str(params, "footprint", optional=True)
    pos = _placement(params, "position", False)
    rot = _udeg(params)
    mirror = _flag(params, "mirror")
    locked = _flag(params, "locked")
    comp = m.comp(p, comp_uuid)
    if comp is None:
        raise fail("The component '%s' does not exist." % comp_uuid)
    dev = _board_device(doc, comp_uuid)
    if dev is None:
        raise fail("The component is not placed on this board.")
    with m.change(p, "Modify device"):
        dev = _board_device(doc, comp_uuid)
        if dev_arg is not None or fp_arg is not None:
            dev_uuid = dev_arg or val(dev, "lib_device")
            ldev, pkg = _library_device(m, p, comp, dev_uuid)
            keep = fp_arg is None and dev_arg in (None, val(dev, "lib_device"))
            fp = _footprint_of(pkg, val(dev, "lib_footprint") if keep else fp_arg)
            set_val(dev, "lib_device", dev_uuid)
            set_val(dev, "lib_footprint", uuid_of(fp))
        old = _placed(dev)
        x, y = (pos[0] / 1000000.0, pos[1] / 1000000.0) if pos else old[:2]
        new = (x, y, float(_deg(rot)) if rot is not None else old[2], old[3] if mirror is None else mirror)
        _move_texts(dev, old, new)
        set_val(dev, "position", fmt(new[0]), fmt(new[1]))
        set_val(dev, "rotation", fmt(new[2]))
        set_val(dev, "flip", "true" if new[3] else "false")
        if locked is not None:
            set_val(dev, "lock", "true" if locked else "false")
    return {}


# ---- library parts with courtyards -------------------------------------------

def _rect(layer, x0, y0, x1, y1, label):
    return ["polygon", fixed_uuid(label), ["layer", layer], ["width", "0.1"], ["fill", "false"],
            ["grab_area", "false"], *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]]
                                      for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0))]]


def seed_courtyard_parts(model):
    """Resistor packages whose footprints carry a courtyard polygon, only a package outline, a
    courtyard circle, two footprints, nothing at all (not even pads); added to the workspace as devices of the demo resistor.
    Returns {short name: device UUID} and the packages by short name."""
    e = model.elements
    ws = model.workspace
    cmp_r = ws.get("component", e.cmp_resistor)["content"]
    pads = [("1", -0.8, 0, 0.9, 0.95, "top"), ("2", 0.8, 0, 0.9, 0.95, "top")]
    shapes = {
        "CY": [[_rect("top_courtyard", -1.5, -0.8, 1.5, 0.8, "cy:court"),
                _rect("top_package_outlines", -0.8, -0.4, 0.8, 0.4, "cy:outline")]],
        "PO": [[_rect("top_package_outlines", -0.5, -0.6, 1.9, 0.6, "po:outline")]],
        "CC": [[["circle", fixed_uuid("cc:circle"), ["layer", "top_courtyard"], ["width", "0.1"], ["fill", "false"],
                 ["grab_area", "false"], ["diameter", "2.0"], ["position", "0.0", "0.0"]]]],
        "2FP": [[_rect("top_courtyard", -1, -1, 1, 1, "2fp:a")], [_rect("top_courtyard", -0.5, -0.5, 0.5, 0.5, "2fp:b")]],
        "NONE": [[]],
    }
    devices, packages = {}, {}
    for short, footprints in shapes.items():
        pkg = lib.package("R0603 " + short, [] if short == "NONE" else pads)
        fp0 = child(pkg, "footprint")
        pkg.remove(fp0)
        for i, extra in enumerate(footprints):
            fp = [x if not (isinstance(x, list) and x[0] == "name") else ["name", "default" if i == 0 else "Dense"]
                  for x in fp0]
            if i:
                fp[1] = fixed_uuid(pkg[1] + ":footprint:dense")
            pkg.append(fp + extra)
        ws.add("package", pkg, e.base)
        dev = lib.device("Resistor " + short, cmp_r, pkg, {} if short == "NONE" else {"1": "1", "2": "2"})
        ws.add("device", dev, e.base)
        devices[short] = dev[1]
        packages[short] = pkg
    return devices, packages


# ---- air wires and ordering ----------------------------------------------------

class Orders:
    """What BoardEditor/order does: uploads are recorded; `url` None answers without one,
    `fail` refuses the upload."""

    def __init__(self):
        self.uploads = []
        self.url = "https://order.example.com/pcb/%d"
        self.fail = None


def orders(model):
    o = getattr(model, "orders", None)
    if o is None:
        o = model.orders = Orders()
    return o


def set_airwires(model, board_obj, wires):
    """Answer BoardEditor/get_airwires of one board with this list instead of computing it."""
    if not hasattr(model, "airwire_lists"):
        model.airwire_lists = {}
    model.airwire_lists[board_obj] = wires


def _airwires(m, p, doc):
    """Consecutive groups of each net's pads, a group being the pads joined by the traces of one net segment."""
    pads = [pd for pd in m.board_pads(p, doc) if pd["net"]]
    group = {}  # (device, pad uuid) -> group id
    for i, seg in enumerate(children(doc["content"], "netsegment")):
        for tr in children(seg, "trace"):
            for side in ("from", "to"):
                end = child(tr, side)
                if end is not None and val(end, "device") is not None:
                    group.setdefault((val(end, "device"), val(end, "pad")), "seg%d" % i)
    out = []
    nets = []
    for pd in pads:
        if pd["net"] not in nets:
            nets.append(pd["net"])
    for net in nets:
        firsts, seen = [], set()
        for pd in (x for x in pads if x["net"] == net):
            g = group.get((pd["device"], pd["uuid"]), ("pad", pd["device"], pd["uuid"]))
            if g not in seen:
                seen.add(g)
                firsts.append(pd)
        for a, b in zip(firsts, firsts[1:]):
            out.append({"net": net, "from": list(a["position"]), "to": list(b["position"])})
    return out


@method("BoardEditor/get_airwires")
def _be_airwires(m, params):
    _known(params, ("obj",))
    p, doc = m.doc_of(params, "boards")
    fixed = getattr(m, "airwire_lists", {}).get(doc["obj"])
    return {"airwires": list(fixed) if fixed is not None else _airwires(m, p, doc)}


@method("BoardEditor/order")
def _be_order(m, params):
    _known(params, ("obj", "open_browser"))
    p, doc = m.doc_of(params, "boards")
    if "open_browser" not in params:
        raise bad("Missing argument 'open_browser'.")
    if type(params["open_browser"]) is not bool:
        raise bad("Invalid argument 'open_browser': expected a boolean.")
    o = orders(m)
    if o.fail:
        raise fail(o.fail)
    o.uploads.append({"board": doc["obj"], "open_browser": params["open_browser"]})
    return {} if o.url is None else {"redirect_url": o.url % len(o.uploads)}


# ---- board items ---------------------------------------------------------------

def plane(net, layer, points, priority=0, uuid=None):
    return ["plane", uuid or new_uuid(), ["net", net], ["layer", layer], ["priority", str(priority)],
            ["min_width", "0.2"], ["min_clearance", "0.3"], ["keep_islands", "false"], ["connect_style", "solid"],
            *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in points]]


def zone(points, layer=None, sides=("top",), rules=("no_copper",), uuid=None):
    node = ["zone", uuid or new_uuid()]
    if layer is not None:
        node.append(["layer", layer])
    else:
        node += [[s, "true" if s in sides else "false"] for s in ("top", "inner", "bottom")]
    node += [[r, "true" if r in rules else "false"] for r in ("no_copper", "no_planes", "no_exposure", "no_devices")]
    return node + [["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in points]


def text(value, x, y, layer="top_legend", rotation=0.0, height=1.0, align=("left", "bottom"), auto_rotate=False,
         uuid=None):
    return ["stroke_text", uuid or new_uuid(), ["layer", layer], ["height", fmt(height)], ["stroke_width", "0.2"],
            ["letter_spacing", "auto"], ["line_spacing", "auto"], ["align", *align], ["position", fmt(x), fmt(y)],
            ["rotation", fmt(rotation)], ["auto_rotate", "true" if auto_rotate else "false"], ["mirror", "false"],
            ["value", value]]
