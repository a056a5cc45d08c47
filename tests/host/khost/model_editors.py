"""Library element editors: each keeps its own undo stack of labelled steps,
apart from any project's.

An editor record (see model.py, LibraryElementEditor/open) gets "undo" and
"redo" lists of (label, content) pairs: the content before the step on the
undo side, the content after it on the redo side. `step` records a change;
tests may call it directly to put a step on a stack.
"""

import contextlib
import copy

from . import model as _model
from .model import INVALID_HANDLE, RpcError, _fail, _handle, method

_project_undo = _model._METHODS["UndoStack/get"], _model._METHODS["UndoStack/undo"], _model._METHODS["UndoStack/redo"]


def stacks(e):
    return e.setdefault("undo", []), e.setdefault("redo", [])


def push_step(e, label, before):
    """Puts a step on the editor's stack: `before` is the content an undo restores."""
    undo, redo = stacks(e)
    undo.append((label, before))
    redo.clear()
    e["dirty"] = True


@contextlib.contextmanager
def step(e, label):
    """One undo step of an editor: a failure inside leaves its content untouched."""
    before = copy.deepcopy(e["content"])
    try:
        yield
    except BaseException:
        e["content"] = before
        raise
    push_step(e, label, before)


def _editor_of(m, params):
    """The editor record of params["obj"], or None when it names a project."""
    h = _handle(params)
    if h in m.editors:
        return m.editors[h]
    if h in m.projects:
        return None
    raise RpcError(INVALID_HANDLE, "Invalid object handle")


@method("UndoStack/get")
def _us_get(m, params):
    e = _editor_of(m, params)
    if e is None:
        return _project_undo[0](m, params)
    undo, redo = stacks(e)
    return {"id": len(undo), "prev": undo[-1][0] if undo else None, "next": redo[-1][0] if redo else None}


def _move(m, params, forward):
    e = _editor_of(m, params)
    if e is None:
        return _project_undo[2 if forward else 1](m, params)
    undo, redo = stacks(e)
    source, target = (redo, undo) if forward else (undo, redo)
    if not source:
        raise _fail("Nothing to redo." if forward else "Nothing to undo.")
    label, content = source.pop()
    target.append((label, e["content"]))
    e["content"] = content
    e["dirty"] = True
    return {}


@method("UndoStack/undo")
def _us_undo(m, params):
    return _move(m, params, False)


@method("UndoStack/redo")
def _us_redo(m, params):
    return _move(m, params, True)
