import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from khost import Host  # noqa: E402


@pytest.fixture
def env_dirs(tmp_path):
    """Fresh TMPDIR, HOME and config folder, and the environment that points
    the program at them (with no instance preference left over)."""
    dirs = {"tmpdir": tmp_path / "tmp", "home": tmp_path / "home",
            "config": tmp_path / "config"}
    for d in dirs.values():
        d.mkdir()
    env = dict(os.environ)
    env.pop("KESTRUNE_INSTANCE", None)
    env.update(TMPDIR=str(dirs["tmpdir"]), HOME=str(dirs["home"]),
               KESTRUNE_MCP_CONFIG_DIR=str(dirs["config"]))
    dirs["env"] = env
    return dirs


@pytest.fixture
def host(env_dirs):
    """The simulated application, published in env_dirs' TMPDIR."""
    h = Host(str(env_dirs["tmpdir"])).start()
    yield h
    h.stop()


@pytest.fixture
def mcp(env_dirs, host):
    """The built kestrune-mcp, started as an MCP client starts it, against the
    simulated application; already initialized."""
    from mcp_client import Mcp
    m = Mcp(env=env_dirs["env"])
    m.initialize()
    yield m
    m.stop()


@pytest.fixture
def demo(host):
    """The demo project open in the simulated application (see khost.model_demo)."""
    from khost.model_demo import build_demo
    with host.model.lock:
        return build_demo(host.model)
