"""Workspace libraries: element contents plus the SQLite index the product queries.

The index has the application's table layout as far as the product reads it:
one table per element type (id, uuid, version, deprecated, library_id,
filepath, ...) and a companion `<table>_tr` with the translated texts, whose
row with the empty locale holds name, description and keywords.
"""

import sqlite3
import threading

from .model_sexpr import children, fixed_uuid, first_atom, fmt, val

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

    def __init__(self, root="/workspace/libraries"):
        self.root = root
        self.db = sqlite3.connect(":memory:", check_same_thread=False)
        self.lock = threading.Lock()
        self.elements = {}  # (type, uuid) -> {"content", "library", "version", "path"}
        self.library_ids = {}  # library uuid -> row id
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

    def add_library(self, name, uuid=None, version="0.1", description=""):
        uuid = uuid or fixed_uuid("library:" + name)
        path = "%s/%s.klib" % (self.root, name.replace(" ", "_"))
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
        path = "%s/%s/%s" % (self.root, type_, uuid)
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
    """pins: (name, x, y, rotation) in mm and degrees."""
    uuid = uuid or fixed_uuid("symbol:" + name)
    s = _head("symbol", uuid, name, **kw)
    for pname, x, y, rot in pins:
        s.append(["pin", fixed_uuid("%s:pin:%s" % (uuid, pname)), ["name", pname],
                  ["position", fmt(x), fmt(y)], ["rotation", fmt(rot)], ["length", "2.54"]])
    return s


def component(name, prefix, signals, variants, uuid=None, default_value="", schematic_only=False, **kw):
    """signals: names, or (name, forced_net); variants: (name, [(suffix, symbol content,
    {symbol pin name: signal name})])."""
    uuid = uuid or fixed_uuid("component:" + name)
    c = _head("component", uuid, name, **kw)
    c += [["schematic_only", "true" if schematic_only else "false"], ["default_value", default_value], ["prefix", prefix]]
    sig_uuid = {}
    for s in signals:
        sname, forced = (s, "") if isinstance(s, str) else s
        sig_uuid[sname] = fixed_uuid("%s:signal:%s" % (uuid, sname))
        c.append(["signal", sig_uuid[sname], ["name", sname], ["role", "passive"], ["required", "false"],
                  ["negated", "false"], ["clock", "false"], ["forced_net", forced]])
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


def package(name, pads, uuid=None, **kw):
    """pads: (name, x, y, width, height, side) with side "top", "bottom" or "tht"."""
    uuid = uuid or fixed_uuid("package:" + name)
    p = _head("package", uuid, name, **kw)
    tht = any(pd[5] == "tht" for pd in pads)
    p.append(["assembly_type", "tht" if tht else "smt"])
    pad_uuid = {pd[0]: fixed_uuid("%s:pad:%s" % (uuid, pd[0])) for pd in pads}
    for pd in pads:
        p.append(["pad", pad_uuid[pd[0]], ["name", pd[0]]])
    fp = ["footprint", fixed_uuid(uuid + ":footprint:default"), ["name", "default"], ["description", ""]]
    for pname, x, y, w, h, side in pads:
        fp.append(["pad", pad_uuid[pname], ["side", side], ["shape", "roundrect"], ["position", fmt(x), fmt(y)],
                   ["rotation", "0.0"], ["size", fmt(w), fmt(h)], ["radius", "0.5"], ["function", "unspecified"]])
    p.append(fp)
    return p


def device(name, comp, pkg, pinout, parts=(), uuid=None, **kw):
    """pinout: {pad name: signal name or None}; parts: (mpn, manufacturer)."""
    uuid = uuid or fixed_uuid("device:" + name)
    d = _head("device", uuid, name, **kw)
    d += [["component", comp[1]], ["package", pkg[1]]]
    sig = {val(s, "name"): s[1] for s in children(comp, "signal")}
    for pad in children(pkg, "pad"):
        s = pinout.get(val(pad, "name"))
        d.append(["pad", pad[1], ["optional", "false"], ["signal", sig[s] if s else "none"]])
    for mpn, manufacturer in parts:
        d.append(["part", mpn, ["manufacturer", manufacturer]])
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
