"""The Nornir connection plugin "velzar" and its tasks, through InitNornir and a SimpleInventory of simulated devices."""
import os
import subprocess
import sys
import textwrap

import pytest

from fleet_support import REPO, STALLS

nornir = pytest.importorskip(
    "nornir", reason="nornir is not installed in this interpreter's venv (scripts/venvs.sh)")

from nornir import InitNornir  # noqa: E402
from nornir.core.plugins.connections import ConnectionPluginRegister  # noqa: E402

import velzar  # noqa: E402
from velzar.nornir import VelzarConnection, velzar_command, velzar_run  # noqa: E402


@pytest.fixture(scope="module")
def nr(sim, known_hosts, tmp_path_factory):
    folder = tmp_path_factory.mktemp("nornir")
    hosts = []
    for device in sim.devices[:5]:
        password = "wrong" if device.index == 4 else "secret"
        hosts.append(textwrap.dedent("""\
            {name}:
              hostname: {host}
              port: {port}
              username: admin
              password: {password}
              connection_options:
                velzar:
                  extras:
                    known_hosts: {known_hosts}
                    command_timeout: 1.5
            """).format(name=device.hostname, host=device.host, port=device.port, password=password,
                        known_hosts=known_hosts))
    (folder / "hosts.yaml").write_text("".join(hosts))
    (folder / "groups.yaml").write_text("{}\n")
    (folder / "defaults.yaml").write_text("{}\n")
    ConnectionPluginRegister.register("velzar", VelzarConnection)
    runner = InitNornir(
        runner={"plugin": "threaded", "options": {"num_workers": 5}},
        inventory={"plugin": "SimpleInventory",
                   "options": {"host_file": str(folder / "hosts.yaml"), "group_file": str(folder / "groups.yaml"),
                               "defaults_file": str(folder / "defaults.yaml")}},
        logging={"enabled": False})
    yield runner
    runner.close_connections()


def test_velzar_run_on_every_host_with_failures_kept_per_host(nr):
    results = nr.run(task=velzar_run, command="show version")
    assert sorted(results) == ["r0000", "r0001", "r0002", "r0003", "r0004"]
    for name, multi in results.items():
        if name == "r%04d" % STALLS:
            assert multi.failed and isinstance(multi[0].exception, velzar.CommandTimeout)
        elif name == "r0004":
            assert multi.failed and isinstance(multi[0].exception, velzar.AuthenticationError)
        else:
            assert not multi.failed, multi[0].exception
            assert multi[0].result.endswith("\r\n%s#" % name)
            assert multi[0].velzar_result.exit_status == 0
    assert set(results.failed_hosts) == {"r%04d" % STALLS, "r0004"}


def test_velzar_command_runs_in_a_shell_on_the_same_connection(nr):
    healthy = nr.filter(filter_func=lambda host: host.name in ("r0000", "r0001", "r0002"))
    first = healthy.run(task=velzar_command, command="show clock")
    opened = {name: host.connections["velzar"].connection for name, host in healthy.inventory.hosts.items()}
    again = healthy.run(task=velzar_run, command="echo again")
    for name in opened:
        assert first[name][0].result == "*12:00:00.000 UTC Sat Dec 12 2026\n"
        assert first[name][0].velzar_result.ended_by == "prompt"
        assert again[name][0].result == "again\r\n%s#" % name
        # One velzar.Client per host, kept open between tasks.
        assert healthy.inventory.hosts[name].connections["velzar"].connection is opened[name]
        assert opened[name].connected
    healthy.close_connections()
    assert not any(client.connected for client in opened.values())


def test_the_entry_point_in_pyproject_registers_the_plugin(tmp_path):
    # What an installed wheel carries: an entry_points.txt made from pyproject.toml's table.
    try:
        import tomllib
    except ImportError:
        tomllib = pytest.importorskip("tomli", reason="reading pyproject.toml needs tomllib (3.11) or tomli")
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as stream:
        table = tomllib.load(stream)["project"]["entry-points"]["nornir.plugins.connections"]
    info = tmp_path / "velzar-0.0.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: velzar\nVersion: 0.0.0\n")
    (info / "entry_points.txt").write_text(
        "[nornir.plugins.connections]\n" + "".join("%s = %s\n" % item for item in table.items()))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    code = ("from nornir.core.plugins.connections import ConnectionPluginRegister as R\n"
            "R.auto_register()\n"
            "from velzar.nornir import VelzarConnection\n"
            "assert R.get_plugin('velzar') is VelzarConnection, R.available\n"
            "print('registered')\n")
    done = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "registered", done.stderr
