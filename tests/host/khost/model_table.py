"""The method table of the simulated application and the argument readers
its areas share.

Each area (a model_*.py module) registers the methods of the application
classes it owns with @method; a name registered twice is refused, so which
handler answers never depends on the order in which the areas are imported.
Every handler takes the model and the request params (a dict) and returns
the result map or raises RpcError.
"""

import importlib
import os
import pkgutil
import re

from .model_sexpr import SexprError, is_list, normalise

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
        if name in _METHODS:
            raise ValueError("The method '%s' is registered twice (%s and %s)."
                             % (name, _METHODS[name].__module__, fn.__module__))
        _METHODS[name] = fn
        return fn
    return deco


def methods():
    """Every method of every area, by name."""
    for info in pkgutil.iter_modules([os.path.dirname(__file__)]):
        if info.name.startswith("model_"):
            importlib.import_module("." + info.name, __package__)
    return dict(_METHODS)


# ---- arguments -------------------------------------------------------------------

def bad(msg):
    return RpcError(INVALID_ARGS, msg)


def fail(msg):
    return RpcError(FAILED, msg)


def arg_str(params, key, optional=False):
    v = params.get(key)
    if v is None and optional:
        return None
    if not isinstance(v, str):
        raise bad("Invalid argument '%s': expected a string." % key)
    return v


def arg_list(params, key):
    if key not in params:
        return []
    v = params[key]
    if not isinstance(v, list):
        raise bad("Invalid argument '%s': expected an array." % key)
    return v


def items(params, key):
    out = []
    for it in arg_list(params, key):
        try:
            out.append(normalise(it))
        except SexprError as e:
            raise bad("Invalid S-expression in '%s': %s." % (key, e))
        if not is_list(out[-1]):
            raise bad("Invalid S-expression in '%s': an item must be a list." % key)
    return out


def edit_args(params):
    """The add, update, remove and simplify members of a sheet or board edit, checked."""
    add, update = items(params, "add"), items(params, "update")
    remove = arg_list(params, "remove")
    if not all(isinstance(u, str) for u in remove):
        raise bad("Invalid argument 'remove': expected an array of UUIDs.")
    simplify = params.get("simplify", False)
    if type(simplify) is not bool:
        raise bad("Invalid argument 'simplify': expected a boolean.")
    return add, update, remove, simplify


def handle(params):
    """The "obj" of a request; handles are ints, so 1.0 or true never match one."""
    h = params.get("obj")
    if h is None:
        raise bad("Missing argument 'obj'.")
    if type(h) not in (int, str):
        raise RpcError(INVALID_HANDLE, "Invalid object handle")
    return h


def abs_path(path, base):
    if path.startswith("/") or path.startswith("\\") or re.match(r"^[A-Za-z]:[\\/]", path):
        return path
    return base.rstrip("/") + "/" + path if path else base
