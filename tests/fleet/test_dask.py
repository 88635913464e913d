"""velzar.fleet.run on a Dask cluster: a LocalCluster of two worker processes, each driving its share of simulated devices."""
import os

import pytest

from fleet_support import HERE, STALLS

distributed = pytest.importorskip("distributed", reason="no dask/distributed release installed for this interpreter")

import velzar  # noqa: E402
import velzar.fleet as fleet  # noqa: E402


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    # The workers are new processes: they import velzar and the work functions through PYTHONPATH.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, saved) if p)
    try:
        # Older releases keep their worker space in the current folder unless told.
        with distributed.LocalCluster(n_workers=2, threads_per_worker=4, processes=True, dashboard_address=None,
                                      silence_logs=40, local_directory=str(tmp_path_factory.mktemp("dask"))) \
                as local, distributed.Client(local) as client:
            client.wait_for_workers(2)
            yield client
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


def test_each_worker_drives_its_share_and_failures_stay_per_device(cluster, targets):
    from fleet_work import version_and_pid

    worker_pids = set(cluster.run(os.getpid).values())
    assert len(worker_pids) == 2
    outcomes = fleet.run(targets, version_and_pid, executor=cluster.get_executor())
    assert [o.name for o in outcomes] == [t["name"] for t in targets]
    ran_on = {}
    for outcome in outcomes:
        if outcome.name == "r%04d" % STALLS:
            assert isinstance(outcome.error, velzar.CommandTimeout)
            continue
        pid, prompt = outcome.value
        assert prompt == outcome.name + "#"
        ran_on.setdefault(pid, []).append(outcome.name)
    assert set(ran_on) == worker_pids, ran_on


def test_commands_and_errors_come_back_from_the_workers(cluster, targets):
    mixed = targets[:3] + [dict(targets[4], password="wrong")]
    outcomes = fleet.run(mixed, ["show clock", "show version"], executor=cluster.get_executor())
    for outcome in outcomes[:3]:
        assert [r.command for r in outcome.value] == ["show clock", "show version"]
        assert outcome.value[1].output.endswith(outcome.name + "#")
    assert isinstance(outcomes[3].error, velzar.AuthenticationError)
    assert outcomes[3].error.host == "127.0.0.1" and outcomes[3].error.tried == ("password",)
