"""Workspace libraries: element contents plus the SQLite index the product queries.

The index has the application's table layout as far as the product reads it:
one table per element type (id, uuid, version, deprecated, library_id,
filepath, ...) and a companion `<table>_tr` with the translated texts, whose
row with the empty locale holds name, description and keywords.
"""

import sqlite3
import threading

from .model_sexpr import children, fixed_uuid, first_atom, fmt, new_uuid, val

TABLES = {
    "symbol": "symbols",
    "package": "packages",
    "component": "components",
    "device": "devices",
    "library": "libraries",
    "package_category": "package_categories",
    "component_category": "component_categories",
}

_EXTRA_COLUMNS = {
    "devices": ", component_uuid TEXT, package_uuid TEXT",
    "package_categories": ", parent_uuid TEXT",
    "component_categories": ", parent_uuid TEXT",
    "libraries": ", icon_png BLOB",
}

# Authoriser actions a read-only query may need (sqlite3 C constants).
_READ_ACTIONS = {
    sqlite3.SQLITE_SELECT,
    sqlite3.SQLITE_READ,
    sqlite3.SQLITE_FUNCTION,
    getattr(sqlite3, "SQLITE_RECURSIVE", 33),
}


class QueryError(Exception):
    pass


class Workspace:
    """Workspace library elements and their database index."""

    def __init__(self):
        self.db = sqlite3.connect(":memory:", check_same_thread=False)
        self.lock = threading.Lock()
        self.elements = {}  # (type, uuid) -> {"content", "library", "version", "path"}
        self.library_ids = {}  # library uuid -> row id
        # Downloadable libraries (RemoteLibrary/list entries). An entry may carry
        # "elements": [(type, content)] that an install brings along.
        self.catalogue = []
        # Changes the database sees only at the next WorkspaceDb/wait.
        self.pending = []
        self._schema()

    def _schema(self):
        sql = []
        for table in TABLES.values():
            sql.append(
                "CREATE TABLE %s (id INTEGER PRIMARY KEY, library_id INTEGER, filepath TEXT, "
                "uuid TEXT NOT NULL, version TEXT, deprecated INTEGER NOT NULL DEFAULT 0%s)"
                % (table, _EXTRA_COLUMNS.get(table, ""))
            )
            sql.append(
                "CREATE TABLE %s_tr (id INTEGER PRIMARY KEY, element_id INTEGER NOT NULL, "
                "locale TEXT NOT NULL, name TEXT, description TEXT, keywords TEXT)" % table
            )
        for table in ("symbols", "packages", "components", "devices"):
            sql.append("CREATE TABLE %s_cat (id INTEGER PRIMARY KEY, element_id INTEGER, category_uuid TEXT)" % table)
        sql.append("CREATE TABLE parts (id INTEGER PRIMARY KEY, device_id INTEGER, mpn TEXT, manufacturer TEXT)")
        with self.lock:
            self.db.executescript(";\n".join(sql) + ";")

    # ---- filling -----------------------------------------------------------

    def add_library(self, name, uuid=None, version="0.1", description="", local=False, path=None):
        """Paths are relative to the libraries root: local libraries live under
        "local/", installed remote ones under "remote/"."""
        uuid = uuid or fixed_uuid("library:" + name)
        path = path or "%s/%s.klib" % ("local" if local else "remote", name.replace(" ", "_"))
        content = ["library", uuid, ["name", name], ["description", description], ["keywords", ""], ["version", version]]
        with self.lock:
            cur = self.db.execute(
                "INSERT INTO libraries (library_id, filepath, uuid, version) VALUES (NULL, ?, ?, ?)", (path, uuid, version)
            )
            self._tr(cur.lastrowid, "libraries", name, description, "")
        self.library_ids[uuid] = cur.lastrowid
        self.elements[("library", uuid)] = {"content": content, "library": uuid, "version": version, "path": path}
        return uuid

    def add(self, type_, content, library, version="0.1", deprecated=False, categories=()):
        """Index an element (content as stored in its main file) in a library."""
        table = TABLES[type_]
        uuid = first_atom(content)
        lib_id = self.library_ids[library]
        path = "%s/%s/%s" % (self.elements[("library", library)]["path"], type_, uuid)
        extra_cols, extra_vals = "", ()
        if type_ == "device":
            extra_cols, extra_vals = ", component_uuid, package_uuid", (val(content, "component"), val(content, "package"))
        elif type_.endswith("_category"):
            extra_cols, extra_vals = ", parent_uuid", (val(content, "parent"),)
        with self.lock:
            cur = self.db.execute(
                "INSERT INTO %s (library_id, filepath, uuid, version, deprecated%s) VALUES (?, ?, ?, ?, ?%s)"
                % (table, extra_cols, ", ?" * len(extra_vals)),
                (lib_id, path, uuid, version, int(deprecated)) + extra_vals,
            )
            eid = cur.lastrowid
            self._tr(eid, table, val(content, "name", ""), val(content, "description", ""), val(content, "keywords", ""))
            for cat in categories:
                self.db.execute("INSERT INTO %s_cat (element_id, category_uuid) VALUES (?, ?)" % table, (eid, cat))
            if type_ == "device":
                for part in children(content, "part"):
                    self.db.execute(
                        "INSERT INTO parts (device_id, mpn, manufacturer) VALUES (?, ?, ?)",
                        (eid, first_atom(part) or "", val(part, "manufacturer", "")),
                    )
        self.elements[(type_, uuid)] = {"content": content, "library": library, "version": version, "path": path}
        return uuid

    def remove_library(self, uuid):
        """Drops a library with its elements from the index."""
        lib_id = self.library_ids.pop(uuid, None)
        if lib_id is None:
            return
        with self.lock:
            for table in TABLES.values():
                if table == "libraries":
                    continue
                ids = [r[0] for r in self.db.execute("SELECT id FROM %s WHERE library_id = ?" % table, (lib_id,))]
                for eid in ids:
                    self.db.execute("DELETE FROM %s_tr WHERE element_id = ?" % table, (eid,))
                    if table == "devices":
                        self.db.execute("DELETE FROM parts WHERE device_id = ?", (eid,))
                self.db.execute("DELETE FROM %s WHERE library_id = ?" % table, (lib_id,))
            self.db.execute("DELETE FROM libraries_tr WHERE element_id = ?", (lib_id,))
            self.db.execute("DELETE FROM libraries WHERE id = ?", (lib_id,))
        for key in [k for k, e in self.elements.items() if e["library"] == uuid]:
            del self.elements[key]

    def remove_element(self, type_, uuid):
        """Drops an element's rows (before it is indexed again after a save)."""
        table = TABLES[type_]
        with self.lock:
            ids = [r[0] for r in self.db.execute("SELECT id FROM %s WHERE uuid = ?" % table, (uuid,))]
            for eid in ids:
                self.db.execute("DELETE FROM %s_tr WHERE element_id = ?" % table, (eid,))
                if table in ("symbols", "packages", "components", "devices"):
                    self.db.execute("DELETE FROM %s_cat WHERE element_id = ?" % table, (eid,))
                if table == "devices":
                    self.db.execute("DELETE FROM parts WHERE device_id = ?", (eid,))
            self.db.execute("DELETE FROM %s WHERE uuid = ?" % table, (uuid,))
        self.elements.pop((type_, uuid), None)

    def library_by_path(self, path):
        for (t, u), e in self.elements.items():
            if t == "library" and e["path"] == path:
                return u
        return None

    def apply_pending(self):
        todo, self.pending = self.pending, []
        for change in todo:
            change()

    def is_local(self, library_uuid):
        el = self.elements.get(("library", library_uuid))
        return bool(el) and el["path"].startswith("local/")

    def _tr(self, eid, table, name, description, keywords):
        self.db.execute(
            "INSERT INTO %s_tr (element_id, locale, name, description, keywords) VALUES (?, '', ?, ?, ?)" % table,
            (eid, name, description, keywords),
        )

    # ---- reading -----------------------------------------------------------

    def get(self, type_, uuid):
        return self.elements.get((type_, uuid))

    def query(self, sql):
        """Run one read-only statement; rows as dicts keyed by column name."""
        with self.lock:
            self.db.execute("PRAGMA query_only = ON")
            self.db.set_authorizer(lambda action, *_: sqlite3.SQLITE_OK if action in _READ_ACTIONS else sqlite3.SQLITE_DENY)
            try:
                cur = self.db.execute(sql)
                cols = [d[0] for d in cur.description or ()]
                return [dict(zip(cols, row)) for row in cur.fetchall()]
            except (sqlite3.Error, sqlite3.Warning) as e:
                raise QueryError(str(e)) from None
            finally:
                self.db.set_authorizer(None)
                self.db.execute("PRAGMA query_only = OFF")


# ---- element builders ------------------------------------------------------
# Contents follow the layout of the application's library files closely enough
# for the product's readers: names as (name ...), UUIDs as first atoms,
# millimetres and degrees as text.


def _head(kind, uuid, name, description="", keywords=""):
    return [kind, uuid, ["name", name], ["description", description], ["keywords", keywords],
            ["author", "Kestrune"], ["version", "0.1"], ["created", "2024-01-01T00:00:00Z"], ["deprecated", "false"]]


def symbol(name, pins, uuid=None, **kw):
    """pins: (name, x, y, rotation) in mm and degrees; x None leaves the position out."""
    uuid = uuid or fixed_uuid("symbol:" + name)
    s = _head("kestrune_symbol", uuid, name, **kw)
    for pname, x, y, rot in pins:
        pin = ["pin", fixed_uuid("%s:pin:%s" % (uuid, pname)), ["name", pname]]
        if x is not None:
            pin.append(["position", fmt(x), fmt(y)])
        s.append(pin + [["rotation", fmt(rot)], ["length", "2.54"]])
    return s


def component(name, prefix, signals, variants, uuid=None, default_value="", schematic_only=False, attributes=(),
              **kw):
    """signals: names, or (name, forced_net[, role[, required]]); variants: (name, [(suffix, symbol content,
    {symbol pin name: signal name})]); attributes: (name, type, value, unit)."""
    uuid = uuid or fixed_uuid("component:" + name)
    c = _head("component", uuid, name, **kw)
    c += [["schematic_only", "true" if schematic_only else "false"], ["default_value", default_value], ["prefix", prefix]]
    c += [_attribute(*a) for a in attributes]
    sig_uuid = {}
    for s in signals:
        s = (s,) if isinstance(s, str) else tuple(s)
        sname, forced, role, required = s + ("", "passive", False)[len(s) - 1:]
        sig_uuid[sname] = fixed_uuid("%s:signal:%s" % (uuid, sname))
        c.append(["signal", sig_uuid[sname], ["name", sname], ["role", role],
                  ["required", "true" if required else "false"], ["negated", "false"], ["clock", "false"],
                  ["forced_net", forced]])
    for vname, gates in variants:
        vu = fixed_uuid("%s:variant:%s" % (uuid, vname))
        v = ["variant", vu, ["norm", ""], ["name", vname], ["description", ""]]
        for suffix, sym, pinmap in gates:
            g = ["gate", fixed_uuid("%s:gate:%s" % (vu, suffix)), ["symbol", sym[1]], ["position", "0.0", "0.0"],
                 ["rotation", "0.0"], ["required", "true"], ["suffix", suffix]]
            for pin in children(sym, "pin"):
                sig = pinmap.get(val(pin, "name"))
                g.append(["pin", pin[1], ["signal", sig_uuid[sig] if sig else "none"], ["text", "signal"]])
            v.append(g)
        c.append(v)
    return c


def _attribute(name, type_, value, unit):
    return ["attribute", name, ["type", type_], ["unit", unit], ["value", value]]


def polygon(layer, pts, width="0.2"):
    return ["polygon", new_uuid(), ["layer", layer], ["width", width], ["fill", "false"], ["grab_area", "false"],
            *[["vertex", ["position", fmt(x), fmt(y)], ["angle", "0.0"]] for x, y in pts]]


def _rect(x0, y0, x1, y1):
    return [(x0, y1), (x1, y1), (x1, y0), (x0, y0), (x0, y1)]


def package(name, pads, uuid=None, courtyard=None, extra=(), **kw):
    """pads: (name, x, y, width, height, side[, rotation]) with side "top", "bottom" or "tht" (a drilled
    pad, 0.8 mm hole); courtyard: (x0, y0, x1, y1) adds a courtyard and a package outline; extra:
    more footprint items."""
    uuid = uuid or fixed_uuid("package:" + name)
    p = _head("package", uuid, name, **kw)
    tht = any(pd[5] == "tht" for pd in pads)
    p.append(["assembly_type", "tht" if tht else "smt"])
    pad_uuid = {pd[0]: fixed_uuid("%s:pad:%s" % (uuid, pd[0])) for pd in pads}
    for pd in pads:
        p.append(["pad", pad_uuid[pd[0]], ["name", pd[0]]])
    fp = ["footprint", fixed_uuid(uuid + ":footprint:default"), ["name", "default"], ["description", ""]]
    for pname, x, y, w, h, side, *rot in pads:
        pad = ["pad", pad_uuid[pname], ["side", "top" if side == "tht" else side], ["shape", "roundrect"],
               ["position", fmt(x), fmt(y)], ["rotation", fmt(rot[0] if rot else 0)], ["size", fmt(w), fmt(h)],
               ["radius", "0.5"], ["stop_mask", "auto"], ["solder_paste", "auto" if side != "tht" else "off"],
               ["clearance", "0.0"], ["function", "unspecified"], ["package_pad", pad_uuid[pname]]]
        if side == "tht":
            pad.append(["hole", new_uuid(), ["diameter", "0.8"], ["vertex", ["position", "0.0", "0.0"], ["angle", "0.0"]]])
        fp.append(pad)
    if courtyard:
        x0, y0, x1, y1 = courtyard
        fp.append(polygon("top_package_outlines", _rect(x0 + 0.25, y0 + 0.25, x1 - 0.25, y1 - 0.25)))
        fp.append(polygon("top_courtyard", _rect(x0, y0, x1, y1)))
    fp += list(extra)
    p.append(fp)
    return p


def device(name, comp, pkg, pinout, parts=(), uuid=None, attributes=(), **kw):
    """pinout: {pad name: signal name or None}; parts: (mpn, manufacturer[, [(attribute)]]);
    attributes: (name, type, value, unit)."""
    uuid = uuid or fixed_uuid("device:" + name)
    d = _head("device", uuid, name, **kw)
    d += [["component", comp[1]], ["package", pkg[1]]]
    sig = {val(s, "name"): s[1] for s in children(comp, "signal")}
    for pad in children(pkg, "pad"):
        s = pinout.get(val(pad, "name"))
        d.append(["pad", pad[1], ["optional", "false"], ["signal", sig[s] if s else "none"]])
    for mpn, manufacturer, *attrs in parts:
        d.append(["part", mpn, ["manufacturer", manufacturer], *[_attribute(*a) for a in (attrs[0] if attrs else ())]])
    d += [_attribute(*a) for a in attributes]
    return d


def category(kind, name, uuid=None):
    uuid = uuid or fixed_uuid("%s:%s" % (kind, name))
    return _head(kind, uuid, name) + [["parent", "none"]]


def variant_gates(comp, variant_name=None):
    """The gates of a component variant (the first variant when none is named)."""
    for v in children(comp, "variant"):
        if variant_name is None or val(v, "name") == variant_name or first_atom(v) == variant_name:
            return v, children(v, "gate")
    return None, []


def footprint(pkg, fp_uuid=None):
    for fp in children(pkg, "footprint"):
        if fp_uuid is None or first_atom(fp) == fp_uuid:
            return fp
    return None


def signal_names(comp):
    return {s[1]: val(s, "name") for s in children(comp, "signal")}
