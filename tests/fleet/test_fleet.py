"""velzar.fleet.run against a simulated fleet: mixed failures, work forms, retries, pickling, executors, progress, descriptors."""
import concurrent.futures
import multiprocessing
import os
import pickle
import time

import pytest

import velzar
import velzar.fleet as fleet
from fleet_support import STALLS, fleet_launch, refused_port, support


def version_and_pid(client):
    """Work for other processes: which process ran it, and the device's hostname from its prompt."""
    return os.getpid(), client.run("show version").output.rsplit("\n", 1)[-1]


def failing_work(client):
    raise ValueError("the callable gave up on %s" % client.peer)


def test_each_failure_is_its_own_outcome_and_the_rest_succeed(sim, targets):
    wrong_password = dict(targets[5], password="wrong")
    wrong_key = dict(targets[6], known_hosts=None, host_key="SHA256:" + "A" * 43)
    refused = {"name": "refused", "host": "127.0.0.1", "port": refused_port(), "connect_timeout": 5}
    mixed = targets[:5] + [wrong_password, wrong_key, refused] + targets[7:]
    start = time.monotonic()
    outcomes = fleet.run(mixed, "show version")
    assert time.monotonic() - start < 30
    assert [o.name for o in outcomes] == [t["name"] for t in mixed]
    expected_errors = {
        "r%04d" % STALLS: velzar.CommandTimeout,
        "r0005": velzar.AuthenticationError,
        "r0006": velzar.HostKeyError,
        "refused": velzar.ConnectError,
    }
    for outcome in outcomes:
        assert outcome.attempts == 1
        if outcome.name in expected_errors:
            assert isinstance(outcome.error, expected_errors[outcome.name]), outcome
            assert not outcome.ok and outcome.value in (None, [])
            continue
        assert outcome.ok, outcome
        (result,) = outcome.value
        # Each outcome holds its own device's answer: the prompt names it.
        assert result.output.endswith("\r\n%s#" % outcome.name)
        assert "Processor board ID FTX%08d" % int(outcome.name[1:]) in result.output
        assert outcome.host == "127.0.0.1" and outcome.port == sim.devices[int(outcome.name[1:])].port
        assert outcome.elapsed > 0
    # The stall is cut at the target's command limit, not left to hang.
    stalled = outcomes[STALLS]
    assert 1.5 <= stalled.elapsed < 10
    assert outcomes[7].error.port == refused["port"]


@pytest.mark.parametrize("work, shell, commands", [
    ("show clock", False, ["show clock"]),
    (["show clock", "echo hi"], False, ["show clock", "echo hi"]),
    (["show clock", "echo hi"], True, ["show clock", "echo hi"]),
    (fleet.Commands("show clock", shell=True), False, ["show clock"]),
])
def test_commands_on_exec_channels_or_in_a_shell(targets, work, shell, commands):
    healthy = [t for i, t in enumerate(targets[:6]) if i != STALLS]
    outcomes = fleet.run(healthy, work, shell=shell)
    in_shell = shell or isinstance(work, fleet.Commands) and work.shell
    for outcome in outcomes:
        assert outcome.ok, outcome
        assert [r.command for r in outcome.value] == commands
        clock = outcome.value[0]
        if in_shell:
            # Read to the learned prompt: echo and prompt removed.
            assert clock.output == "*12:00:00.000 UTC Sat Dec 12 2026\n"
            assert clock.ended_by == "prompt"
        else:
            assert clock.output == "*12:00:00.000 UTC Sat Dec 12 2026\r\n%s#" % outcome.name
            assert clock.exit_status == 0
        if len(commands) > 1:
            assert outcome.value[1].output.startswith("hi\r\n" if not in_shell else "hi\n")


def test_a_callable_gets_a_connected_client(targets):
    healthy = targets[:3]
    outcomes = fleet.run(healthy, lambda client: (client.connected, client.run("echo %s" % client.port).output))
    assert [o.value for o in outcomes] == [(True, "%d\r\n%s#" % (t["port"], t["name"])) for t in healthy]
    failed = fleet.run(healthy[:2], failing_work)
    for outcome, target in zip(failed, healthy):
        assert isinstance(outcome.error, ValueError) and outcome.value is None
        assert str(outcome.error) == "the callable gave up on 127.0.0.1:%d" % target["port"]


def test_commands_that_fail_part_way_keep_the_results_before(targets):
    (outcome,) = fleet.run(targets[:1], ["show clock", "stall", "show version"], timeout=0.5)
    assert isinstance(outcome.error, velzar.CommandTimeout) and outcome.error.command == "stall"
    assert [r.command for r in outcome.value] == ["show clock"]
    assert outcome.results == outcome.value


def test_connection_errors_are_retried_and_login_or_key_errors_are_not(targets):
    port = refused_port()
    cases = [
        ({"name": "refused", "host": "127.0.0.1", "port": port}, velzar.ConnectError, 3),
        (dict(targets[0], password="wrong"), velzar.AuthenticationError, 1),
        (dict(targets[1], known_hosts=None, host_key="SHA256:" + "B" * 43), velzar.HostKeyError, 1),
    ]
    outcomes = fleet.run([c[0] for c in cases], "show clock", retries=2, retry_delay=0.01)
    for (target, error, attempts), outcome in zip(cases, outcomes):
        assert isinstance(outcome.error, error), outcome
        assert outcome.attempts == attempts, outcome
    (recovered,) = fleet.run(targets[2:3], "show clock", retries=2, retry_delay=0.01)
    assert recovered.ok and recovered.attempts == 1


def test_targets_outcomes_and_errors_pickle(targets):
    mixed = targets[:4] + [{"name": "refused", "host": "127.0.0.1", "port": refused_port()},
                           dict(targets[5], password="wrong")]
    assert pickle.loads(pickle.dumps(mixed)) == mixed
    job = fleet.Commands(["show clock", "show version"], shell=True, timeout=3)
    assert pickle.loads(pickle.dumps(job)) == job
    outcomes = fleet.run(mixed, ["show clock", "show version"])
    assert sum(o.ok for o in outcomes) == 3
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        for outcome in pickle.loads(pickle.dumps(outcomes, protocol)):
            original = outcomes[[o.name for o in outcomes].index(outcome.name)]
            fields = ("name", "host", "port", "elapsed", "attempts", "value")
            assert [getattr(outcome, f) for f in fields] == [getattr(original, f) for f in fields]
            assert type(outcome.error) is type(original.error)
            if original.error is not None:
                assert str(outcome.error) == str(original.error)
                assert vars(outcome.error) == vars(original.error)
            for result in outcome.results:
                assert result.output.endswith("#") and result.elapsed > 0


def test_a_process_pool_takes_the_same_call(targets):
    # spawn: the children start clean, as on a cluster, and import velzar and this module afresh.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        outcomes = fleet.run(targets[:6], version_and_pid, executor=pool)
        by_command = fleet.run(targets[:2], "show clock", executor=pool)
    pids = {o.value[0] for o in outcomes if o.ok}
    assert os.getpid() not in pids and 1 <= len(pids) <= 2
    for outcome in outcomes:
        if outcome.name == "r%04d" % STALLS:
            assert isinstance(outcome.error, velzar.CommandTimeout)
        else:
            assert outcome.value[1] == outcome.name + "#"
    assert [o.value[0].output.endswith(o.name + "#") for o in by_command] == [True, True]


def test_work_that_cannot_travel_to_another_process_fails_per_device(targets):
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        outcomes = fleet.run(targets[:2], lambda client: None, executor=pool)
    for outcome in outcomes:
        # pickle's own error, or (3.13) the AttributeError it lets through for a local object.
        assert isinstance(outcome.error, (pickle.PicklingError, AttributeError)), outcome
        assert "lambda" in str(outcome.error) and outcome.attempts == 0


def test_progress_bar_counts_done_and_failed_only_when_asked_or_on_a_terminal(targets, capsys):
    work = targets[:3] + [{"name": "refused", "host": "127.0.0.1", "port": refused_port()}]
    fleet.run(work, "show clock", progress=True)
    bar = capsys.readouterr().err
    assert "4/4" in bar and "ok 3, failed 1" in bar and "dev/s" in bar
    fleet.run(work, "show clock")  # stderr is not a terminal here
    fleet.run(work, "show clock", progress=False)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("call, error", [
    (lambda t: fleet.run(t, "show clock", workers=0), ValueError),
    (lambda t: fleet.run(t, "show clock", retries=-1), ValueError),
    (lambda t: fleet.run(["127.0.0.1"], "show clock"), TypeError),
    (lambda t: fleet.run(t, 42), TypeError),
    (lambda t: fleet.run(t, [], shell=True), TypeError),
    (lambda t: fleet.run(t, lambda client: None, shell=True), ValueError),
])
def test_mistakes_in_the_call_raise_before_any_connection(targets, call, error):
    with pytest.raises(error):
        call(targets[:1])


def test_a_target_velzar_client_rejects_fails_alone(targets):
    outcomes = fleet.run([dict(targets[0], colour="blue"), targets[1]], "show clock")
    assert isinstance(outcomes[0].error, TypeError) and outcomes[0].attempts == 0
    assert outcomes[1].ok
    assert fleet.run([], "show clock") == []


LIMIT_CHILD = """
    import json, logging, resource, sys
    import velzar.fleet as fleet
    soft, hard = {limits}
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logging.getLogger("velzar.fleet").addHandler(handler)
    logging.getLogger("velzar.fleet").setLevel(logging.INFO)
    outcomes = fleet.run(json.loads(sys.argv[1]) if len(sys.argv) > 1 else {targets}, "show clock", workers=40)
    print(json.dumps({{"ok": sum(o.ok for o in outcomes), "errors": [repr(o.error) for o in outcomes if o.error],
                      "soft": resource.getrlimit(resource.RLIMIT_NOFILE)[0],
                      "log": [(r.levelname, r.getMessage()) for r in records]}}))
"""


@pytest.mark.parametrize("limits, raised, capped", [
    ((40, 4096), True, False),   # room above: the soft limit goes up, logged
    ((60, 60), False, True),     # no room: fewer at once, logged, every device still done
])
def test_a_low_open_file_limit_is_raised_or_the_pool_shrinks(sim, known_hosts, limits, raised, capped):
    import json
    targets = [t for t in sim.targets(known_hosts=known_hosts, command_timeout=5) if t["name"] != "r%04d" % STALLS]
    targets = (targets * 4)[:40]
    done = support.run_python(LIMIT_CHILD.format(limits=limits, targets=repr(targets)), timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["ok"] == 40, report["errors"]
    messages = " ".join(m for _, m in report["log"])
    assert ("raised the open-file limit" in messages) == raised, report["log"]
    assert ("the fleet runs" in messages) == capped, report["log"]
    assert report["soft"] > limits[0] if raised else report["soft"] == limits[0]


def test_three_hundred_devices_finish_in_bounded_time_without_leaking_descriptors(tmp_path):
    with fleet_launch.FleetSim(300, processes=2) as big:
        known = big.write_known_hosts(str(tmp_path / "known_hosts"))
        targets = big.targets(known_hosts=known, command_timeout=30)
        before = support.open_descriptors()
        start = time.monotonic()
        outcomes = fleet.run(targets, "show version")
        wall = time.monotonic() - start
        after = support.open_descriptors()
    failed = [o for o in outcomes if not o.ok]
    assert not failed, failed[:3]
    assert wall < 120, wall  # a hang guard; the bench measures the speed
    assert after <= before, (before, after)
    assert len({o.value[0].output.rsplit("\n", 1)[-1] for o in outcomes}) == 300
