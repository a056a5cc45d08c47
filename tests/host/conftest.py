import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from khost import Host  # noqa: E402
from khost.client import Client, connect  # noqa: E402
from khost.model import Model  # noqa: E402
from khost.model_demo import build_demo  # noqa: E402


@pytest.fixture
def host(tmp_path):
    """A started host with the model installed."""
    h = Host(str(tmp_path)).start()
    yield h
    h.stop()


@pytest.fixture
def client(host):
    """An authenticated client of `host`."""
    c = connect(host)
    yield c
    c.close()


@pytest.fixture
def m():
    """A model without a transport."""
    return Model()


@pytest.fixture
def demo(m):
    """The demo project in `m`."""
    return build_demo(m)


__all__ = ["Client", "connect"]
