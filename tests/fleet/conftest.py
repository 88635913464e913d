"""Fixtures of velzar.fleet's suites: a small simulated fleet with one stalling device, and its known_hosts."""
import pytest

from fleet_support import STALLS, fleet_launch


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
