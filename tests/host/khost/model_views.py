"""Showing boards in 3D: BoardEditor/show takes an optional boolean `view_3d`."""

from . import model as _model
from .model import _bad, method

_board_show = _model._METHODS["BoardEditor/show"]


@method("BoardEditor/show")
def _be_show(m, params):
    view_3d = params.get("view_3d", False)
    if type(view_3d) is not bool:
        raise _bad("Invalid argument 'view_3d': expected a boolean.")
    return _board_show(m, params)
