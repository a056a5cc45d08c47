"""Changes to the workspace libraries: downloadable libraries (RemoteLibrary).

The database sees an install or uninstall only at the next WorkspaceDb/wait,
as in the application, so a client that skips the wait reads stale rows.
"""

import copy

from .model import INVALID_ARGS, RpcError, method


def _uuid_list(params, key):
    v = params.get(key)
    if not isinstance(v, list) or not all(isinstance(u, str) for u in v):
        raise RpcError(INVALID_ARGS, "Invalid argument '%s': expected an array of UUIDs." % key)
    return v


@method("RemoteLibrary/list")
def _rl_list(m, params):
    return {"libraries": [{k: copy.deepcopy(v) for k, v in e.items() if k != "elements"}
                          for e in m.workspace.catalogue]}


@method("RemoteLibrary/apply")
def _rl_apply(m, params):
    ws = m.workspace
    install, uninstall = _uuid_list(params, "install"), _uuid_list(params, "uninstall")
    by_uuid = {e.get("uuid"): e for e in ws.catalogue if isinstance(e.get("uuid"), str)}
    for u in install + uninstall:
        if u not in by_uuid:
            raise RpcError(INVALID_ARGS, "Unknown remote library '%s'." % u)
    for u in install:
        entry = by_uuid[u]
        entry["installed_version"] = entry.get("online_version")
        ws.pending.append(lambda e=entry: _install(ws, e))
    for u in uninstall:
        by_uuid[u]["installed_version"] = None
        ws.pending.append(lambda u=u: ws.remove_library(u))
    return {}


def _install(ws, entry):
    ws.remove_library(entry["uuid"])  # an update replaces the installed version
    name = entry.get("name") if isinstance(entry.get("name"), str) else entry["uuid"]
    version = entry.get("online_version") if isinstance(entry.get("online_version"), str) else "0.1"
    desc = entry.get("description") if isinstance(entry.get("description"), str) else ""
    ws.add_library(name, entry["uuid"], version=version, description=desc)
    for type_, content in entry.get("elements", ()):
        ws.add(type_, copy.deepcopy(content), entry["uuid"], version=version)
