"""Simulated Kestrune application for tests and demos."""

from .core import (CLIENT_PROOF_LABEL, SERVER_PROOF_LABEL, Call, Conn, Handshake,
                   Host, LogEntry, RpcError, Script, mac)
from .publish import (Published, can_chown, instances_dir, plant_fifo, plant_foreign,
                      plant_symlink, publish)
from .wire import MAX_MESSAGE, F32, BadStr, Map, friendly, strict_equal

__all__ = [
    "CLIENT_PROOF_LABEL", "SERVER_PROOF_LABEL", "Call", "Conn", "Handshake", "Host",
    "LogEntry", "RpcError", "Script", "mac", "Published", "can_chown", "instances_dir",
    "plant_fifo", "plant_foreign", "plant_symlink", "publish", "MAX_MESSAGE", "F32", "BadStr",
    "Map", "friendly", "strict_equal",
]
