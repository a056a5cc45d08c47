"""Board settings, device instances and board fixtures of the simulated application.

Typed parameters are integer nanometres and micro-degrees; the board document
holds millimetres and degrees, as in model.py.
"""

from .model import INVALID_ARGS, RpcError, _bad, _fail, method
from .model_sexpr import SexprError, fmt, new_uuid, normalise, set_child


def _int(params, key):
    v = params[key]
    if type(v) is not int:
        raise _bad("Invalid argument '%s': expected an integer." % key)
    return v


def _node(params, key, name):
    try:
        node = normalise(params[key])
    except SexprError as e:
        raise _bad("Invalid S-expression in '%s': %s." % (key, e))
    if not isinstance(node, list) or node[0] != name:
        raise _bad("Invalid argument '%s': expected a '%s' node." % (key, name))
    return node


def _known(params, keys):
    for k in params:
        if k not in keys:
            raise RpcError(INVALID_ARGS, "Unknown argument '%s'." % k)


@method("BoardEditor/set")
def _be_set(m, params):
    _known(params, ("obj", "inner_layers", "thickness", "design_rules", "drc_settings"))
    p, doc = m._doc(params, "boards")
    changes = []
    if "inner_layers" in params:
        n = _int(params, "inner_layers")
        if not 0 <= n <= 62:
            raise _fail("Invalid number of inner layers: %d." % n)
        changes.append(["layers", ["inner", str(n)]])
    if "thickness" in params:
        t = _int(params, "thickness")
        if t <= 0:
            raise _fail("Invalid board thickness: %d nm." % t)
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
