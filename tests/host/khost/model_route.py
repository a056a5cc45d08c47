"""Board copper in the simulated application: the rules a board edit
(BoardEditor/edit, in model_board.py) checks for net segments with their
vias, junctions and traces, and fixtures that put copper, holes and
clearance rules on a board.
"""

from .model_sexpr import child, children, fmt, is_list, new_uuid, uuid_of, val
from .model_table import fail


def copper_layers(board):
    n = int(float(val(child(board, "layers"), "inner", "0")))
    return {"top_cu", "bot_cu", *("in%d_cu" % i for i in range(1, n + 1))}


def item_uuids(board):
    """Every UUID of the top-level items and of the items inside net segments."""
    out = []
    for it in board[1:]:
        if not is_list(it):
            continue
        if uuid_of(it):
            out.append(uuid_of(it))
        if it[0] == "netsegment":
            out += [uuid_of(c) for c in children(it) if c[0] in ("via", "junction", "trace") and uuid_of(c)]
    return out


def remove_item(board, u):
    """Take out the item u wherever the application lets one pick it; the
    net segment it was in, if any."""
    for i, it in enumerate(board[1:], 1):
        if is_list(it) and uuid_of(it) == u:
            del board[i]
            return None
    for seg in children(board, "netsegment"):
        for i, c in enumerate(seg[1:], 1):
            if is_list(c) and c[0] in ("via", "junction", "trace") and uuid_of(c) == u:
                del seg[i]
                return seg
    raise fail("No item with UUID '%s' exists." % u)


def check_segment(m, p, doc, seg, pads):
    net = val(seg, "net")
    if net is None or (net != "none" and m.net(p, net) is None):
        raise fail("The net '%s' does not exist." % net)
    anchors = {uuid_of(c): c[0] for c in children(seg) if c[0] in ("via", "junction")}
    layers = copper_layers(doc["content"])
    for tr in children(seg, "trace"):
        if val(tr, "layer") not in layers:
            raise fail("The trace '%s' is on '%s', which is no copper layer of this board."
                       % (uuid_of(tr), val(tr, "layer")))
        for side in ("from", "to"):
            end = child(tr, side)
            if end is None:
                raise fail("The trace '%s' has no '%s'." % (uuid_of(tr), side))
            dev, pad = val(end, "device"), val(end, "pad")
            if dev is not None:
                if (dev, pad) not in pads:
                    raise fail("The trace '%s' ends at a pad that does not exist." % uuid_of(tr))
                continue
            kind = "junction" if child(end, "junction") is not None else "via"
            ref = val(end, kind)
            if anchors.get(ref) != kind:
                raise fail("The trace '%s' ends at the %s '%s', which is not in its net segment."
                           % (uuid_of(tr), kind, ref))


# ---- fixtures ----------------------------------------------------------------

def pad_end(pad):
    return [["device", pad["device"]], ["pad", pad["uuid"]]]


def via(x, y, drill=0.3, size=None, uuid=None):
    return ["via", uuid or new_uuid(), ["from", "top_cu"], ["to", "bot_cu"], ["position", fmt(x), fmt(y)],
            ["drill", fmt(drill)], ["size", "auto" if size is None else fmt(size)], ["exposure", "off"]]


def junction(x, y, uuid=None):
    return ["junction", uuid or new_uuid(), ["position", fmt(x), fmt(y)]]


def trace(a, b, layer="top_cu", width=0.25, uuid=None):
    """a and b: an item made by via() or junction(), or a pad end from pad_end()."""
    def end(e):
        return e if e and is_list(e[0]) else [[e[0], uuid_of(e)]]
    node = ["trace", uuid or new_uuid(), ["layer", layer]]
    if width is not None:
        node.append(["width", fmt(width)])
    return node + [["from", *end(a)], ["to", *end(b)]]


def netsegment(net, *items, uuid=None):
    return ["netsegment", uuid or new_uuid(), ["net", net or "none"], *items]


def hole(x, y, diameter, uuid=None):
    return ["hole", uuid or new_uuid(), ["diameter", fmt(diameter)], ["length", "0.0"], ["lock", "false"],
            ["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]]]


def set_rule(board, node_name, key, *atoms):
    """Set (key atoms...) inside the board's node_name list, making the list when missing."""
    content = board["content"]
    node = child(content, node_name)
    if node is None:
        node = [node_name]
        content.append(node)
    for i, c in enumerate(node[1:], 1):
        if is_list(c) and c[0] == key:
            node[i] = [key, *atoms]
            return
    node.append([key, *atoms])


def add_footprint_holes(p, package_uuid, holes):
    """Give the project's copy of a package NPTH holes in every footprint
    (footprint coordinates). Library elements are replaced, never changed in place."""
    import copy
    pkg = copy.deepcopy(p.lib("package", package_uuid))
    for fp in children(pkg, "footprint"):
        fp.extend(hole(x, y, d) for x, y, d in holes)
    p.state["library"][("package", package_uuid)] = pkg
    return pkg


