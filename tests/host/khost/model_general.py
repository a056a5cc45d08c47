"""Rule checks, graphics export, output jobs and part information.

Everything these methods answer beyond the documents themselves lives in one
`General` record per model (`state(model)`), which tests change freely: the
check messages per document handle, the layer names, what an export answers,
the output jobs' results and the parts information service with its cache,
fetch limit and quota.
"""

import copy
import struct
import time
import zlib

from .model_table import INVALID_HANDLE, RpcError, bad, fail, handle, method
from .model_sexpr import children, fmt, mm_to_nm, new_uuid, uuid_of


def png(width=1, height=1):
    """A valid PNG of the given size, all white."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\xff\xff\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


SCHEMATIC_LAYERS = ["schematic_background", "schematic_frames", "schematic_wires", "schematic_net_labels",
                    "schematic_symbol_outlines", "schematic_pin_names", "schematic_names", "schematic_values"]
BOARD_LAYERS = ["board_background", "board_outlines", "top_copper", "bot_copper", "top_legend", "bot_legend",
                "top_stop_mask", "bot_stop_mask", "top_documentation", "board_plated_holes"]
REALISTIC_LAYERS = ["board_background", "board_outlines", "top_copper", "bot_copper", "top_legend", "bot_legend",
                    "top_solder_resist", "bot_solder_resist"]
LIBRARY_LAYERS = ["schematic_background", "schematic_symbol_outlines", "schematic_pin_names", "top_copper",
                  "top_legend", "top_courtyard", "top_documentation"]

DEFAULT_JOBS = ["Gerber/Excellon", "Assembly PDF", "Schematic PDF", "Pick&Place", "Bill of Materials",
                "Production Data Archive"]


class General:
    def __init__(self):
        # RuleCheck/run: document handle -> list of messages as the application sends them.
        self.messages = {}
        # GraphicsExport: None answers one small PNG; otherwise the `files` value sent as it is,
        # or what a function of the request's params returns.
        self.files = None
        self.regions = None  # None: the rendered area; otherwise sent as it is
        self.dpi_ceiling = None  # the highest resolution the export uses
        self.answer_dpi = True  # False leaves `dpi` out of the answer
        self.errors = []
        self.document_mm = (100.0, 80.0)  # the size of a whole document
        # OutputJobs/run: None writes one file per job; directory None: below the project.
        self.paths = None
        self.directory = None
        self.warnings = []
        # PartInformation: (mpn, manufacturer) -> record (see part()); cached records answer
        # at once, others only when fetched; "timeout" records are never answered.
        self.parts = {}
        self.cached = set()
        self.autofetch = False
        self.available = True
        self.fetch_limit = 10
        self.quota = 50


def state(model):
    g = getattr(model, "general", None)
    if g is None:
        g = model.general = General()
    return g


def part(results=1, status="Active", availability=5, datasheet=None, product_url=None, pricing_url=None,
         prices=(), timestamp=None):
    """A record of the parts information service."""
    return {"results": results, "status": status, "availability": availability, "datasheet": datasheet,
            "product_url": product_url, "pricing_url": pricing_url, "prices": list(prices),
            "timestamp": timestamp}


def _bool(params, key, required=False):
    if key not in params:
        if required:
            raise bad("Missing argument '%s'." % key)
        return None
    v = params[key]
    if type(v) is not bool:
        raise bad("Invalid argument '%s': expected a boolean." % key)
    return v


def _uint(params, key):
    v = params.get(key)
    if type(v) is not int or v < 0:
        raise bad("Invalid argument '%s': expected an unsigned integer." % key)
    return v


def _target(m, params):
    """("project" | "sheet" | "board" | "editor", record) of params["obj"]."""
    h = handle(params)
    if h in m.projects:
        return "project", m.projects[h]
    if h in m.editors:
        return "editor", m.editors[h]
    owner = m.projects.get(m.owners.get(h))
    if owner is not None:
        for kind in ("sheets", "boards"):
            for d in owner.state[kind]:
                if d["obj"] == h:
                    return kind[:-1], d
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


# ==== RuleCheck ==============================================================

@method("RuleCheck/run")
def _rc_run(m, params):
    kind, _ = _target(m, params)
    quick = _bool(params, "quick")
    if kind == "sheet":
        raise fail("Rule checks run on projects, boards and library elements.")
    if quick is not None and kind != "board":
        raise bad("Invalid argument 'quick': only design rule checks have a quick variant.")
    return {"messages": copy.deepcopy(state(m).messages.get(params["obj"], []))}


# ==== GraphicsExport =========================================================

def _layers(m, kind, record, realistic):
    if kind == "sheet":
        return SCHEMATIC_LAYERS
    if kind == "board":
        return REALISTIC_LAYERS if realistic else BOARD_LAYERS
    if kind == "editor" and record["type"] in ("symbol", "package"):
        return LIBRARY_LAYERS
    raise fail("This document cannot be exported as graphics.")


@method("GraphicsExport/get_layers")
def _ge_layers(m, params):
    kind, record = _target(m, params)
    realistic = _bool(params, "realistic", required=True)
    return {"layers": [{"name": n} for n in _layers(m, kind, record, realistic)]}


def _region(params):
    r = params.get("region")
    ok = (isinstance(r, list) and len(r) == 2
          and all(isinstance(c, list) and len(c) == 2 and all(type(v) is int for v in c) for c in r))
    if not ok:
        raise bad("Invalid argument 'region': expected two points [x, y] of integers.")
    return r


@method("GraphicsExport/run")
def _ge_run(m, params):
    g = state(m)
    kind, record = _target(m, params)
    if params.get("format") != "png":
        raise bad("Invalid argument 'format': expected 'png'.")
    dpi, max_size = _uint(params, "dpi"), _uint(params, "max_size")
    bg = params.get("background")
    if not (isinstance(bg, str) and len(bg) == 7 and bg[0] == "#"
            and all(c in "0123456789abcdefABCDEF" for c in bg[1:])):
        raise bad("Invalid argument 'background': expected '#rrggbb'.")
    _bool(params, "flip")
    realistic = bool(_bool(params, "realistic"))
    known = _layers(m, kind, record, realistic)
    if "layers" in params:
        layers = params["layers"]
        if not isinstance(layers, list) or not all(isinstance(x, dict) and "name" in x for x in layers):
            raise bad("Invalid argument 'layers': expected maps with 'name'.")
        for x in layers:
            if x["name"] not in known:
                raise fail("Unknown layer '%s'." % (x["name"],))
    if "footprint" in params:
        fp = params["footprint"]
        if not isinstance(fp, str):
            raise bad("Invalid argument 'footprint': expected a UUID.")
        if kind != "editor" or record["type"] != "package":
            raise fail("Only packages have footprints.")
        if fp not in [uuid_of(f) for f in children(record["content"], "footprint")]:
            raise fail("The package has no footprint '%s'." % fp)
    if "region" in params:
        (x1, y1), (x2, y2) = _region(params)
    else:
        w, h = g.document_mm
        x1, y1, x2, y2 = 0, mm_to_nm(fmt(h)), mm_to_nm(fmt(w)), 0
    # The resolution is lowered until the longest side fits max_size.
    longest_in = max(abs(x2 - x1), abs(y2 - y1)) / 25400000.0
    used = dpi if g.dpi_ceiling is None else min(dpi, g.dpi_ceiling)
    if longest_in > 0 and longest_in * used > max_size:
        used = int(max_size / longest_in)
    files = g.files(params) if callable(g.files) else g.files
    out = {"files": [png()] if files is None else files,
           "regions": g.regions if g.regions is not None else [
               {"top_left": [min(x1, x2), max(y1, y2)], "bottom_right": [max(x1, x2), min(y1, y2)]}],
           "errors": list(g.errors)}
    if g.answer_dpi:
        out["dpi"] = used
    return out


# ==== OutputJobs =============================================================

def _jobs(p):
    return p.state.get("output_jobs", [])


def _project_of(m, params):
    p = m.projects.get(handle(params))
    if p is None:
        raise RpcError(INVALID_HANDLE, "Invalid object handle")
    return p


@method("OutputJobs/list")
def _oj_list(m, params):
    return {"jobs": copy.deepcopy(_jobs(_project_of(m, params)))}


@method("OutputJobs/add_defaults")
def _oj_defaults(m, params):
    p = _project_of(m, params)
    with m.change(p, "Add default output jobs"):
        p.state["output_jobs"] = _jobs(p) + [{"uuid": new_uuid(), "name": n, "type": "default"} for n in DEFAULT_JOBS]
    return {"jobs": copy.deepcopy(_jobs(p))}


@method("OutputJobs/run")
def _oj_run(m, params):
    g = state(m)
    p = _project_of(m, params)
    known = {j["uuid"]: j for j in _jobs(p)}
    if "jobs" in params:
        wanted = params["jobs"]
        if not isinstance(wanted, list) or not all(isinstance(u, str) for u in wanted):
            raise bad("Invalid argument 'jobs': expected an array of UUIDs.")
        for u in wanted:
            if u not in known:
                raise fail("No output job with UUID '%s' exists." % u)
        run = [known[u] for u in wanted]
    else:
        run = list(known.values())
    directory = g.directory if g.directory is not None else p.path.rsplit("/", 1)[0] + "/output/v1"
    paths = g.paths
    if paths is None:
        paths = ["%s/%s.out" % (directory, j["name"].replace("/", "_")) for j in run]
    return {"directory": directory, "paths": paths, "warnings": list(g.warnings)}


# ==== PartInformation ========================================================

def _part_node(mpn, mfr, r):
    node = ["part", ["mpn", mpn], ["manufacturer", mfr], ["results", str(r["results"])]]
    if r["status"] is not None:
        node.append(["status", r["status"]])
    if r["availability"] is not None:
        node.append(["availability", fmt(r["availability"])])
    if r["datasheet"] is not None:
        node.append(["resource", ["name", "Datasheet"], ["mediatype", "application/pdf"], ["url", r["datasheet"]]])
    for key in ("product_url", "pricing_url"):
        if r[key] is not None:
            node.append([key, r[key]])
    for q, price in r["prices"]:
        node.append(["price", ["quantity", str(q)], ["price", fmt(price)]])
    if r["timestamp"] is not None:
        node.append(["timestamp", str(r["timestamp"])])
    return node


@method("PartInformation/query")
def _pi_query(m, params):
    g = state(m)
    parts = params.get("parts")
    if not isinstance(parts, list) or not all(
            isinstance(x, dict) and isinstance(x.get("mpn"), str) and isinstance(x.get("manufacturer"), str)
            for x in parts):
        raise bad("Invalid argument 'parts': expected maps with 'mpn' and 'manufacturer'.")
    fetch = _bool(params, "fetch", required=True)
    content, skipped, fetched = ["parts"], [], 0
    for x in parts:
        key = (x["mpn"], x["manufacturer"])
        r = g.parts.get(key)
        if key in g.cached and r is not None:
            content.append(_part_node(*key, r))
            continue
        if not g.available:
            continue
        if r is not None and r.get("timeout"):
            continue  # asked, but no answer in time
        if fetch and fetched < g.fetch_limit and g.quota > 0:
            fetched += 1
            g.quota -= 1
            if r is None:
                r = g.parts[key] = part(results=0, status=None, availability=None)
            r = dict(r, timestamp=r["timestamp"] if r["timestamp"] is not None else int(time.time()))
            g.parts[key] = r
            g.cached.add(key)
            content.append(_part_node(*key, r))
        else:
            skipped.append({"mpn": key[0], "manufacturer": key[1]})
    return {"content": content, "skipped": skipped, "autofetch": g.autofetch, "available": g.available,
            "quota_remaining": g.quota}
