"""Schematic sheets (SchematicEditor): creating, reading, removing and showing
them, the sheet edit as the sheet tools use it, and the supply symbol
components of the workspace.

A sheet edit is one undo step. Lines tie pins to the net of their segment:
after an edit, pins newly reached by a line take that net (their component
signal's net, which the circuit, the symbol list and the netlist show), and
pins whose last line went lose it.
"""

from . import model_library as lib
from .model import check_item, doc_methods
from .model_table import bad, edit_args, fail, method
from .model_sexpr import child, children, find_uuid, fmt, new_uuid, set_val, uuid_of, val


# ---- library growth --------------------------------------------------------

def _supply_symbol(name, pin_y, pin_rotation, body, text_y):
    """A one-pin symbol whose pin ends at the origin's side the wire comes from."""
    s = lib.symbol(name, [(name.split()[-1], 0, pin_y, pin_rotation)])
    pts = [(body[0], body[1]), (body[2], body[1]), (body[2], body[3]), (body[0], body[3]), (body[0], body[1])]
    s.append(["polygon", new_uuid(), ["layer", "sym_outlines"], ["width", "0.2"], ["fill", "true"],
              ["grab_area", "true"], *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in pts]])
    s.append(["text", new_uuid(), ["layer", "sym_values"], ["value", "{{VALUE}}"], ["align", "center", "bottom"],
              ["height", "2.5"], ["position", "0.0", fmt(text_y)], ["rotation", "0.0"]])
    return s


def seed_supplies(ws, e):
    """"Supply GND" (pin on top, body below) and "Supply VCC" (pin below, bar
    above); their signal forces a net, so the nets they sit on count as shown."""
    gnd = _supply_symbol("Supply GND", 2.54, 270, (-1.905, -0.635, 1.905, 0.0), -3.81)
    vcc = _supply_symbol("Supply VCC", -2.54, 90, (-1.905, 0.0, 1.905, 0.635), 1.27)
    made = {}
    for sym, net in ((gnd, "GND"), (vcc, "{{VALUE}}")):
        name = val(sym, "name")
        ws.add("symbol", sym, e.base)
        pin = name.split()[-1]
        comp = lib.component(name, "#PWR", [(pin, net)], [("default", [("", sym, {pin: pin})])],
                             default_value=name.split()[-1], schematic_only=True, keywords="supply,power")
        ws.add("component", comp, e.base)
        made[name] = comp[1]
    e.__dict__.update(sym_supply_gnd=gnd[1], sym_supply_vcc=vcc[1], cmp_supply_gnd=made["Supply GND"],
                      cmp_supply_vcc=made["Supply VCC"])


# ---- pins and their signals ------------------------------------------------

def _pin_signals(m, p, sheet):
    """(symbol uuid, pin uuid) -> (component node, signal uuid) for the symbols of a sheet."""
    out = {}
    comps = m.comps(p)
    for item in children(sheet["content"], "symbol"):
        comp = comps.get(val(item, "component"))
        if comp is None:
            continue
        _, gates = lib.variant_gates(p.lib("component", val(comp, "lib_component")), val(comp, "lib_variant"))
        gate = next((g for g in gates if uuid_of(g) == val(item, "lib_gate")), None)
        for gp in children(gate, "pin") if gate is not None else []:
            if val(gp, "signal", "none") != "none":
                out[(uuid_of(item), uuid_of(gp))] = (comp, val(gp, "signal"))
    return out


def _end_pin(end):
    """(symbol uuid, pin uuid) of a line end at a pin, or None."""
    if end is None or child(end, "symbol") is None:
        return None
    return val(end, "symbol"), val(end, "pin")


def _wired(m, p):
    """(component uuid, signal uuid) -> (component node, signal uuid, net) of
    every signal that some line of some sheet reaches."""
    out = {}
    for sheet in p.state["sheets"]:
        pins = _pin_signals(m, p, sheet)
        for seg in children(sheet["content"], "netsegment"):
            for line in children(seg, "line"):
                for end in (child(line, "from"), child(line, "to")):
                    hit = pins.get(_end_pin(end))
                    if hit is not None:
                        comp, sig = hit
                        out[(uuid_of(comp), sig)] = (comp, sig, val(seg, "net"))
    return out


def _set_signal_net(comp, sig, net):
    for s in children(comp, "signal"):
        if uuid_of(s) == sig:
            set_val(s, "net", net)


# ---- checks ----------------------------------------------------------------

def _check_segment(m, p, sheet, seg):
    """A new net segment names an existing net, and each line end a pin of a
    symbol on this sheet or a junction of the same segment."""
    net = val(seg, "net")
    if net is None:
        raise bad("Invalid net segment '%s': it has no net." % uuid_of(seg))
    if net == "none" or m.net(p, net) is None:
        raise fail("The net '%s' does not exist." % net)
    pins = {}
    for s in m.symbol_instances(p, sheet):
        pins[s["uuid"]] = {pn["uuid"] for pn in s["pins"]}
    junctions = {uuid_of(j) for j in children(seg, "junction")}
    for line in children(seg, "line"):
        for side in ("from", "to"):
            end = child(line, side)
            if end is None:
                raise bad("Invalid line '%s': it has no '%s'." % (uuid_of(line), side))
            if child(end, "junction") is not None:
                if val(end, "junction") not in junctions:
                    raise bad("Invalid line '%s': no junction '%s' in its net segment."
                               % (uuid_of(line), val(end, "junction")))
            elif child(end, "symbol") is not None:
                sym, pin = _end_pin(end)
                if sym not in pins:
                    raise bad("Invalid line '%s': no symbol '%s' on this sheet." % (uuid_of(line), sym))
                if pin not in pins[sym]:
                    raise bad("Invalid line '%s': the symbol has no pin '%s'." % (uuid_of(line), pin))
            else:
                raise bad("Invalid line '%s': '%s' names neither a pin nor a junction." % (uuid_of(line), side))


def _remove(content, u):
    """Takes out the top-level item, or the line, junction or label inside a net segment, with UUID u."""
    i = find_uuid(content, u)
    if i >= 1:
        del content[i]
        return True
    for seg in children(content, "netsegment"):
        for j, it in enumerate(seg):
            if j >= 1 and isinstance(it, list) and it and it[0] in ("line", "junction", "label") and uuid_of(it) == u:
                del seg[j]
                return True
    return False


def _empty(seg):
    return not any(children(seg, k) for k in ("line", "junction", "label"))


# ---- method ----------------------------------------------------------------

@method("SchematicEditor/edit")
def _se_edit(m, params):
    p, sheet = m.doc_of(params, "sheets")
    add, update, remove, simplify = edit_args(params)
    with m.change(p, "Modify schematic sheet"):
        before = _wired(m, p)
        content = sheet["content"]
        for u in remove:
            if not _remove(content, u):
                raise fail("No item with UUID '%s' exists." % u)
        for it in update:
            i = find_uuid(content, uuid_of(it)) if uuid_of(it) else -1
            if i < 1 or content[i][0] != it[0]:
                raise fail("No %s with UUID '%s' exists." % (it[0], uuid_of(it)))
            check_item(m, p, "sheets", it)
            content[i] = it
        for it in add:
            if uuid_of(it) and find_uuid(content, uuid_of(it)) >= 1:
                raise fail("An item with UUID '%s' exists already." % uuid_of(it))
            check_item(m, p, "sheets", it)
            if it[0] == "netsegment":
                _check_segment(m, p, sheet, it)
            content.append(it)
        if simplify:
            content[:] = [c for c in content if not (isinstance(c, list) and c[0] == "netsegment" and _empty(c))]
        after = _wired(m, p)
        for key, (comp, sig, net) in after.items():
            if key not in before:
                _set_signal_net(comp, sig, net)
        for key, (comp, sig, _) in before.items():
            if key not in after:
                _set_signal_net(comp, sig, "none")
    return {}


for _name, _fn in doc_methods("sheets", "schematic sheet").items():
    method("SchematicEditor/" + _name)(_fn)
