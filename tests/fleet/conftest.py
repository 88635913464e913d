"""Fixtures of velzar.fleet's suites: a small simulated fleet with one stalling device, and its known_hosts."""
import importlib.util
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
import support  # noqa: E402  (child interpreters, the sim's interpreter)


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


fleet_launch = _load("velzar_fleet_launch", os.path.join(REPO, "sim", "fleet_launch.py"))

STALLS = 3  # the index of the device whose commands never answer


@pytest.fixture(scope="module")
def sim():
    """Twelve routers, r0000..r0011, over two processes; r0003 never answers a command."""
    with fleet_launch.FleetSim(12, processes=2, stall=[STALLS]) as fleet:
        yield fleet


@pytest.fixture(scope="module")
def known_hosts(sim, tmp_path_factory):
    return sim.write_known_hosts(str(tmp_path_factory.mktemp("fleet") / "known_hosts"))


@pytest.fixture
def targets(sim, known_hosts):
    """One target per device, host keys checked against the fleet's known_hosts; short limits."""
    return sim.targets(known_hosts=known_hosts, connect_timeout=10, command_timeout=1.5, read_timeout=1.5)


def refused_port():
    """A loopback port nothing listens on (bound, then closed)."""
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
