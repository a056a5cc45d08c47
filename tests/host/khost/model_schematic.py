"""Placing parts on schematic sheets: SymbolInstance/add and add_gate, and the
library elements they need (symbol bodies and texts, the frame border,
typed attributes, multi-gate components, devices with several parts).

The application copies the library elements into the project, creates the
component instance with its signals on no net and places the symbol with its
texts in sheet coordinates, all as one undo step.
"""

import copy
import re

from . import model_library as lib
from .model_table import bad, fail, method
from .model_sexpr import child, children, first_atom, fixed_uuid, fmt, new_uuid, rotate, uuid_of, val

PREFIXES = ("pico", "nano", "micro", "milli", "", "kilo", "mega", "giga")
UNIT_TYPES = {"power": "watt", "frequency": "hertz", "current": "ampere", "inductance": "henry",
              "capacitance": "farad", "voltage": "volt", "resistance": "ohm"}
_DECIMAL = re.compile(r"^-?[0-9]+(\.[0-9]+)?$")


# ---- library growth --------------------------------------------------------

def body(x0, y0, x1, y1):
    """A closed rectangular outline on the symbol outline layer."""
    pts = [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]
    return ["polygon", new_uuid(), ["layer", "sym_outlines"], ["width", "0.2"], ["fill", "false"],
            ["grab_area", "true"], *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in pts]]


def text(value, x, y, align=("left", "bottom"), rotation=0.0, height=2.5, layer=None):
    layer = layer or ("sym_names" if "NAME" in value else "sym_values")
    return ["text", new_uuid(), ["layer", layer], ["value", value], ["align", *align], ["height", fmt(height)],
            ["position", fmt(x), fmt(y)], ["rotation", fmt(rotation)]]


def attribute(name, type_, unit, value):
    return ["attribute", name, ["type", type_], ["unit", unit or "none"], ["value", value]]


def seed_schematic(ws, e):
    """Bodies and name/value texts on the seeded symbols, a frame border, typed
    attributes, and the extra components and devices placement needs."""
    get = lambda t, u: ws.get(t, u)["content"]  # noqa: E731
    sym_r = get("symbol", e.sym_resistor)
    sym_r += [body(-2.54, -1.016, 2.54, 1.016), text("{{NAME}}", -2.54, 1.524), text("{{VALUE}}", -2.54, -3.81)]
    sym_op = get("symbol", e.sym_opamp)
    sym_op += [body(-5.08, -5.08, 5.08, 5.08), ["circle", new_uuid(), ["layer", "sym_outlines"], ["width", "0.2"],
                                                 ["fill", "false"], ["grab_area", "false"], ["diameter", "1.0"],
                                                 ["position", "4.0", "0.0"]],
               text("{{NAME}}", 5.08, 5.588), text("{{VALUE}}", 5.08, -7.62)]
    get("symbol", e.sym_frame).append(body(0, 0, 277, 190))

    cmp_r = get("component", e.cmp_resistor)
    cmp_r += [attribute("RESISTANCE", "resistance", "ohm", ""), attribute("TOLERANCE", "string", None, "1%")]

    sym_c = lib.symbol("Capacitor", [("1", -2.54, 0, 0), ("2", 2.54, 0, 180)], keywords="capacitor")
    sym_c += [body(-0.508, -2.032, 0.508, 2.032), text("{{NAME}}", 1.27, 2.54), text("{{VALUE}}", 1.27, -5.08)]
    ws.add("symbol", sym_c, e.base)
    cmp_c = lib.component("Capacitor", "C", ["1", "2"], [("default", [("", sym_c, {"1": "1", "2": "2"})])],
                          default_value="{{CAPACITANCE}}", keywords="capacitor,c")
    cmp_c += [attribute("CAPACITANCE", "capacitance", "microfarad", "1"), attribute("VOLTAGE", "voltage", "volt", ""),
              attribute("CURRENT", "current", "ampere", ""), attribute("FREQUENCY", "frequency", "hertz", ""),
              attribute("POWER", "power", "watt", ""), attribute("INDUCTANCE", "inductance", "henry", ""),
              attribute("NOTE", "string", None, "")]
    ws.add("component", cmp_c, e.base)

    # Gates at different places, with letter and with numeric suffixes.
    sym_op_content = get("symbol", e.sym_opamp)
    pins = {"IN+": "IN+", "IN-": "IN-", "OUT": "OUT", "V+": "V+", "V-": "V-"}
    cmp_cmp = lib.component("Dual Comparator", "U", ["IN+", "IN-", "OUT", "V+", "V-"],
                            [("default", [("A", sym_op_content, pins), ("B", sym_op_content, pins)]),
                             ("compact", [("A", sym_op_content, pins)])])
    gate_b = children(child(cmp_cmp, "variant"), "gate")[1]
    gate_b[gate_b.index(child(gate_b, "position"))] = ["position", "0.0", "-20.32"]
    ws.add("component", cmp_cmp, e.base)
    cmp_rn = lib.component("Twin Network", "RN", ["1", "2", "3", "4"],
                           [("default", [("1", sym_r, {"1": "1", "2": "2"}), ("2", sym_r, {"1": "3", "2": "4"})])])
    gate_2 = children(child(cmp_rn, "variant"), "gate")[1]
    gate_2[gate_2.index(child(gate_2, "position"))] = ["position", "10.16", "0.0"]
    ws.add("component", cmp_rn, e.base)

    pkg_r = get("package", e.pkg_r0603)
    dev_two = lib.device("Twin Source R", cmp_r, pkg_r, {"1": "1", "2": "2"},
                         [("RK-10K-A", "Yageo"), ("ERJ-3EKF1002V", "Panasonic")])
    ws.add("device", dev_two, e.base)
    dev_c = lib.device("Capacitor Small", cmp_c, pkg_r, {"1": "1", "2": "2"})
    ws.add("device", dev_c, e.base)

    # For the library conventions check: one symbol with the name text at its
    # corner and the value text off its corner, one with both where they belong.
    probe = lib.symbol("Body Probe", []) + [body(-5.08, -7.62, 5.08, 7.62), text("{{NAME}}", -5.08, 7.62),
                                            text("{{VALUE}}", -5.08, -10.16, align=("left", "top"))]
    ws.add("symbol", probe, e.base)
    aligned = lib.symbol("Body Aligned", [("1", -5.08, 0, 0)]) + [
        body(-2.54, -1.27, 2.54, 1.27), text("{{NAME}}", -2.54, 1.27),
        text("{{VALUE}}", -2.54, -1.27, align=("left", "top"))]
    ws.add("symbol", aligned, e.base)

    e.__dict__.update(sym_probe_body=probe[1], sym_aligned_body=aligned[1], sym_capacitor=sym_c[1], cmp_capacitor=cmp_c[1], cmp_comparator=cmp_cmp[1],
                      cmp_pair=cmp_rn[1], dev_resistor_choice=dev_two[1], dev_capacitor=dev_c[1])


def drop_element(ws, type_, uuid):
    """Take an element out of the workspace (a library that is not installed)."""
    table = lib.TABLES[type_]
    with ws.lock:
        ws.db.execute("DELETE FROM %s_tr WHERE element_id IN (SELECT id FROM %s WHERE uuid = ?)" % (table, table),
                      (uuid,))
        ws.db.execute("DELETE FROM %s WHERE uuid = ?" % table, (uuid,))
    ws.elements.pop((type_, uuid), None)


# ---- checks ----------------------------------------------------------------

def _int(params, key):
    v = params.get(key)
    if type(v) is not int:
        raise bad("Invalid argument '%s': expected an integer." % key)
    return v


def _bool(params, key):
    v = params.get(key)
    if type(v) is not bool:
        raise bad("Invalid argument '%s': expected a boolean." % key)
    return v


def _str(params, key):
    v = params.get(key)
    if not isinstance(v, str):
        raise bad("Invalid argument '%s': expected a string." % key)
    return v


def _position(params):
    v = params.get("position")
    if not (isinstance(v, list) and len(v) == 2 and all(type(c) is int for c in v)):
        raise bad("Invalid argument 'position': expected two integers.")
    return v


def check_attributes(value):
    """Attribute entries as the application stores them, or 40."""
    if not isinstance(value, list):
        raise bad("Invalid argument 'attributes': expected an array.")
    out = []
    for a in value:
        if not (isinstance(a, dict) and set(a) == {"name", "type", "value", "unit"} and isinstance(a["name"], str)
                and a["name"] and isinstance(a["type"], str) and isinstance(a["value"], str)
                and isinstance(a["unit"], (str, type(None)))):
            raise bad("Invalid argument 'attributes': expected maps with 'name', 'type', 'value' and 'unit'.")
        if a["type"] == "string":
            if a["unit"] is not None:
                raise bad("Invalid attribute '%s': a string has no unit." % a["name"])
        elif a["type"] in UNIT_TYPES:
            units = {p + UNIT_TYPES[a["type"]] for p in PREFIXES}
            if a["unit"] not in units:
                raise bad("Invalid attribute '%s': unit '%s' does not fit type '%s'." % (a["name"], a["unit"], a["type"]))
            if a["value"] and not _DECIMAL.match(a["value"]):
                raise bad("Invalid attribute '%s': '%s' is not a plain decimal number." % (a["name"], a["value"]))
        else:
            raise bad("Invalid attribute '%s': unknown type '%s'." % (a["name"], a["type"]))
        out.append(attribute(a["name"], a["type"], a["unit"], a["value"]))
    return out


def check_part(value):
    if not (isinstance(value, dict) and set(value) == {"mpn", "manufacturer"} and isinstance(value["mpn"], str)
            and isinstance(value["manufacturer"], str)):
        raise bad("Invalid argument 'part': expected a map with exactly 'mpn' and 'manufacturer'.")
    return value


def device_node(m, p, component_uuid, params):
    """The (device ...) node of a component instance from "device" and "part", or None."""
    device = params.get("device")
    if device is None:
        if "part" in params:
            raise bad("Invalid argument 'part': a part needs a device.")
        return None
    if not isinstance(device, str):
        raise bad("Invalid argument 'device': expected a string.")
    ldev = p.lib("device", device) or (m.workspace.get("device", device) or {}).get("content")
    if ldev is None:
        raise fail("No device with UUID '%s' exists." % device)
    if val(ldev, "component") != component_uuid:
        raise bad("Invalid argument 'device': the device belongs to another component.")
    node = ["device", device]
    if "part" in params:
        part = check_part(params["part"])
        node.append(["part", part["mpn"], ["manufacturer", part["manufacturer"]]])
    return node


def designator_in_use(p, name, own=None):
    return any(val(c, "name") == name and uuid_of(c) != own for c in children(p.circuit, "component"))


def next_designator(p, prefix):
    used = {val(c, "name") for c in children(p.circuit, "component")}
    n = 1
    while "%s%d" % (prefix, n) in used:
        n += 1
    return "%s%d" % (prefix, n)


def _transform(x, y, px, py, rot_deg, mirror):
    if mirror:
        x = -x
    x, y = rotate(x, y, rot_deg)
    return px + x, py + y


def symbol_item(p, comp, gate, pos_nm, rot_udeg, mirror):
    """The sheet item of a placed gate, its texts moved into sheet coordinates."""
    px, py = pos_nm[0] / 1e6, pos_nm[1] / 1e6
    rot = rot_udeg / 1e6
    item = ["symbol", new_uuid(), ["component", uuid_of(comp)], ["lib_gate", uuid_of(gate)],
            ["position", fmt(px), fmt(py)], ["rotation", fmt(rot)], ["mirror", "true" if mirror else "false"]]
    sym = p.lib("symbol", val(gate, "symbol"))
    for t in children(sym, "text"):
        t = copy.deepcopy(t)
        t[1] = new_uuid()
        tx, ty = (child(t, "position") or ["position", "0", "0"])[1:3]
        x, y = _transform(float(tx), float(ty), px, py, rot, mirror)
        t[t.index(child(t, "position"))] = ["position", fmt(round(x, 6)), fmt(round(y, 6))]
        t[t.index(child(t, "rotation"))] = ["rotation", fmt((float(val(t, "rotation", "0")) + rot) % 360.0)]
        if mirror:
            align = child(t, "align")
            align[1] = {"left": "right", "right": "left"}.get(align[1], align[1])
        item.append(t)
    return item


def _details(m, p, sheet, item):
    d = next(s for s in m.symbol_instances(p, sheet) if s["uuid"] == uuid_of(item))
    return dict(d)


def _placement(params):
    return _position(params), _int(params, "rotation"), _bool(params, "mirror")


# ---- methods ---------------------------------------------------------------

@method("SymbolInstance/list")
def _si_list(m, params):
    p, doc = m.doc_of(params, "sheets")
    return {"symbols": m.symbol_instances(p, doc)}


@method("SymbolInstance/add")
def _si_add(m, params):
    p, sheet = m.doc_of(params, "sheets")
    component = _str(params, "component")
    representation = _str(params, "representation")
    gate_uuid = _str(params, "gate")
    pos, rot, mirror = _placement(params)
    lcomp = p.lib("component", component) or (m.workspace.get("component", component) or {}).get("content")
    if lcomp is None:
        raise fail("No component with UUID '%s' exists." % component)
    variant = next((v for v in children(lcomp, "variant") if uuid_of(v) == representation), None)
    if variant is None:
        raise bad("Invalid argument 'representation': no such variant of the component.")
    gate = next((g for g in children(variant, "gate") if uuid_of(g) == gate_uuid), None)
    if gate is None:
        raise bad("Invalid argument 'gate': no such gate in this variant.")
    dnode = device_node(m, p, component, params)
    name = _str(params, "name") if "name" in params else None
    value = _str(params, "value") if "value" in params else None
    attrs = check_attributes(params["attributes"]) if "attributes" in params else None
    if name is not None and not name.strip():
        raise bad("Invalid argument 'name': the designator must not be empty.")
    if name is not None and designator_in_use(p, name):
        raise fail("The designator '%s' is already in use." % name)

    with m.change(p, "Add component"):
        lcomp = m.copy_to_project(p, "component", component) or lcomp
        if dnode is not None:
            m.copy_to_project(p, "device", first_atom(dnode))
        uuid = new_uuid()
        node = ["component", uuid, ["lib_component", component], ["lib_variant", representation],
                ["name", name if name is not None else next_designator(p, val(lcomp, "prefix", "X"))],
                ["value", value if value is not None else val(lcomp, "default_value", "")]]
        node += attrs if attrs is not None else copy.deepcopy(children(lcomp, "attribute"))
        if dnode is not None:
            node.append(dnode)
        node += [["signal", uuid_of(s), ["net", "none"]] for s in children(lcomp, "signal")]
        p.circuit.append(node)
        item = symbol_item(p, node, gate, pos, rot, mirror)
        sheet["content"].append(item)
    return _details(m, p, sheet, item)


@method("SymbolInstance/add_gate")
def _si_add_gate(m, params):
    p, sheet = m.doc_of(params, "sheets")
    comp_uuid = _str(params, "component")
    gate_uuid = _str(params, "gate")
    pos, rot, mirror = _placement(params)
    comp = m.comp(p, comp_uuid)
    if comp is None:
        raise fail("The component '%s' does not exist." % comp_uuid)
    _, gates = lib.variant_gates(p.lib("component", val(comp, "lib_component")), val(comp, "lib_variant"))
    gate = next((g for g in gates if uuid_of(g) == gate_uuid), None)
    if gate is None:
        raise bad("Invalid argument 'gate': the gate is not one of this component's.")
    for doc in p.state["sheets"]:
        for s in children(doc["content"], "symbol"):
            if val(s, "component") == comp_uuid and val(s, "lib_gate") == gate_uuid:
                raise bad("Invalid argument 'gate': this gate is placed already.")
    with m.change(p, "Add gate"):
        item = symbol_item(p, comp, gate, pos, rot, mirror)
        sheet["content"].append(item)
    return _details(m, p, sheet, item)


# ---- changing placed parts -------------------------------------------------

_SET_KEYS = {"obj", "uuid", "name", "value", "attributes", "device", "part"}


@method("ComponentInstance/set")
def _ci_set(m, params):
    p = m.project_of(params)
    unknown = sorted(set(params) - _SET_KEYS)
    if unknown:
        raise bad("Invalid argument '%s': unknown key." % unknown[0])
    comp = m.comp(p, _str(params, "uuid"))
    if comp is None:
        raise fail("The component '%s' does not exist." % params["uuid"])
    name = _str(params, "name") if "name" in params else None
    if name is not None and not name.strip():
        raise bad("Invalid argument 'name': the designator must not be empty.")
    value = _str(params, "value") if "value" in params else None
    attrs = check_attributes(params["attributes"]) if "attributes" in params else None
    dnode = keep = None
    if "device" in params:
        if params["device"] is None:
            if params.get("part") is not None:
                raise bad("Invalid argument 'part': a part needs a device.")
        else:
            given = {"device": params["device"]}
            if params.get("part") is not None:
                given["part"] = params["part"]
            dnode = device_node(m, p, val(comp, "lib_component"), given)
    elif "part" in params:
        keep = child(comp, "device")
        if keep is None:
            raise bad("Invalid argument 'part': the component has no device.")
        dnode = ["device", first_atom(keep)]
        if params["part"] is not None:
            part = check_part(params["part"])
            dnode.append(["part", part["mpn"], ["manufacturer", part["manufacturer"]]])
    if name is not None and designator_in_use(p, name, own=uuid_of(comp)):
        raise fail("The designator '%s' is already in use." % name)
    with m.change(p, "Modify component"):
        if name is not None:
            comp[comp.index(child(comp, "name"))] = ["name", name]
        if value is not None:
            comp[comp.index(child(comp, "value"))] = ["value", value]
        if attrs is not None:
            for a in children(comp, "attribute"):
                comp.remove(a)
            at = comp.index(child(comp, "value")) + 1
            comp[at:at] = attrs
        if "device" in params or "part" in params:
            old = child(comp, "device")
            if old is not None:
                comp.remove(old)
            if dnode is not None:
                m.copy_to_project(p, "device", first_atom(dnode))
                signals = [i for i, c in enumerate(comp) if isinstance(c, list) and c and c[0] == "signal"]
                comp.insert(signals[0] if signals else len(comp), dnode)
    return {}


@method("ComponentInstance/remove")
def _ci_remove(m, params):
    p = m.project_of(params)
    comp = m.comp(p, _str(params, "uuid"))
    if comp is None:
        raise fail("The component '%s' does not exist." % params["uuid"])
    cu = uuid_of(comp)
    with m.change(p, "Remove component"):
        for sheet in p.state["sheets"]:
            content = sheet["content"]
            gone = {uuid_of(s) for s in children(content, "symbol") if val(s, "component") == cu}
            for seg in children(content, "netsegment"):
                for line in children(seg, "line"):
                    if any(val(child(line, side), "symbol") in gone for side in ("from", "to") if child(line, side)):
                        seg.remove(line)
            sheet["content"] = [c for c in content if not (isinstance(c, list) and c and c[0] == "symbol"
                                                           and uuid_of(c) in gone)]
        for board in p.state["boards"]:
            content = board["content"]
            for seg in children(content, "netsegment"):
                for trace in children(seg, "trace"):
                    if any(val(child(trace, side), "device") == cu for side in ("from", "to") if child(trace, side)):
                        seg.remove(trace)
            board["content"] = [c for c in content if not (isinstance(c, list) and c and c[0] == "device"
                                                           and uuid_of(c) == cu)]
        p.circuit.remove(comp)
    return {}


@method("SymbolInstance/set")
def _si_set(m, params):
    p, sheet = m.doc_of(params, "sheets")
    unknown = sorted(set(params) - {"obj", "uuid", "position", "rotation", "mirror"})
    if unknown:
        raise bad("Invalid argument '%s': unknown key." % unknown[0])
    uuid = _str(params, "uuid")
    pos = _position(params) if "position" in params else None
    rot = _int(params, "rotation") if "rotation" in params else None
    mirror = _bool(params, "mirror") if "mirror" in params else None
    item = next((s for s in children(sheet["content"], "symbol") if uuid_of(s) == uuid), None)
    if item is None:
        raise fail("No symbol with UUID '%s' on this sheet." % uuid)
    with m.change(p, "Modify symbol"):
        ox, oy = [float(v) for v in child(item, "position")[1:3]]
        orot, omirror = float(val(item, "rotation", "0")), val(item, "mirror") == "true"
        nx, ny = (pos[0] / 1e6, pos[1] / 1e6) if pos is not None else (ox, oy)
        nrot = rot / 1e6 if rot is not None else orot
        nmirror = mirror if mirror is not None else omirror
        item[item.index(child(item, "position"))] = ["position", fmt(nx), fmt(ny)]
        item[item.index(child(item, "rotation"))] = ["rotation", fmt(nrot)]
        item[item.index(child(item, "mirror"))] = ["mirror", "true" if nmirror else "false"]
        # The texts go along: back into symbol coordinates, then out with the new placement.
        for t in children(item, "text"):
            tx, ty = [float(v) for v in child(t, "position")[1:3]]
            lx, ly = rotate(tx - ox, ty - oy, -orot)
            if omirror:
                lx = -lx
            x, y = _transform(lx, ly, nx, ny, nrot, nmirror)
            t[t.index(child(t, "position"))] = ["position", fmt(round(x, 6)), fmt(round(y, 6))]
            trot = float(val(t, "rotation", "0")) - orot + nrot
            t[t.index(child(t, "rotation"))] = ["rotation", fmt(trot % 360.0)]
    return _details(m, p, sheet, item)
