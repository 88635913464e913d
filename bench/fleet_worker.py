"""One measurement of bench/fleet.py in a fresh process: one client library runs `show version` on every device of a fleet."""

# python fleet_worker.py CLIENT TARGETS.json WORKERS
# prints one JSON line: wall and CPU seconds of the fleet (imports and set-up
# excluded), devices ok and failed, the first failure, peak RSS. "memory"
# holds every connection open at once and reports RSS per connection.

import json
import os
import resource
import sys
import time
import warnings

from worker_common import cpu_seconds

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))
from launch import rss_kib  # noqa: E402

warnings.filterwarnings("ignore")  # cryptography's deprecation noise in the peers
COMMAND = "show version"


def check(name, text):
    # The device's prompt ends its output: the answer came from the right one.
    return ("%s#" % name) in text


def velzar_threads(targets, workers, shell=False):
    import velzar.fleet

    outcomes = velzar.fleet.run(targets, COMMAND, workers=workers, progress=False, shell=shell)
    return [(o.name, o.ok and (shell or check(o.name, o.value[0].output)), o.error) for o in outcomes]


def velzar_shell(targets, workers):
    return velzar_threads(targets, workers, shell=True)


def _pool(targets, workers, one):
    from concurrent.futures import ThreadPoolExecutor

    def guarded(target):
        try:
            return target["name"], one(target), None
        except Exception as error:  # a failure counts, it does not stop the fleet
            return target["name"], False, error

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(guarded, targets))


def netmiko_threads(targets, workers):
    from netmiko import ConnectHandler

    def one(t):
        with ConnectHandler(device_type="cisco_ios", host=t["host"], port=t["port"], username=t["username"],
                            password=t["password"], fast_cli=True, ssh_strict=False, system_host_keys=False,
                            alt_host_keys=False, allow_agent=False, use_keys=False) as conn:
            return "Processor board ID" in conn.send_command(COMMAND)
    return _pool(targets, workers, one)


def scrapli_threads(targets, workers):
    from scrapli.driver.core import IOSXEDriver

    def one(t):
        # ssh2 (libssh2) transport: in this process, so its CPU is counted.
        with IOSXEDriver(host=t["host"], port=t["port"], auth_username=t["username"], auth_password=t["password"],
                         auth_strict_key=False, transport="ssh2", timeout_ops=30) as conn:
            return "Processor board ID" in conn.send_command(COMMAND).result
    return _pool(targets, workers, one)


def asyncssh_gather(targets, workers):
    import asyncio
    import asyncssh

    async def one(t, gate):
        async with gate:
            try:
                async with asyncssh.connect(t["host"], t["port"], username=t["username"], password=t["password"],
                                            known_hosts=None, agent_path=None, client_keys=None) as conn:
                    done = await conn.run(COMMAND)
                    return t["name"], check(t["name"], done.stdout), None
            except Exception as error:
                return t["name"], False, error

    async def main():
        gate = asyncio.Semaphore(workers)
        return await asyncio.gather(*(one(t, gate) for t in targets))
    return asyncio.run(main())


def pssh_gevent(targets, workers):
    from pssh.clients import ParallelSSHClient
    from pssh.config import HostConfig

    hosts = [t["host"] for t in targets]
    config = [HostConfig(port=t["port"], user=t["username"], password=t["password"]) for t in targets]
    client = ParallelSSHClient(hosts, host_config=config, pool_size=workers, num_retries=1, timeout=30)
    output = client.run_command(COMMAND, stop_on_errors=False)
    client.join(output)
    found = []
    for t, host_output in zip(targets, output):
        if host_output.exception is not None:
            found.append((t["name"], False, host_output.exception))
        else:
            found.append((t["name"], check(t["name"], "\n".join(host_output.stdout)), None))
    return found


def dask_cluster(targets, workers):
    # The cluster's start-up is part of what it costs; it is reported apart too.
    import distributed
    import psutil
    import velzar.fleet

    start = time.monotonic()
    import tempfile

    space = tempfile.TemporaryDirectory(prefix="velzar-dask-")
    with space, distributed.LocalCluster(n_workers=2, threads_per_worker=max(1, workers // 2), processes=True,
                                  dashboard_address=None, silence_logs=40, local_directory=space.name) as cluster, \
            distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        pids = list(client.run(os.getpid).values())
        procs = [psutil.Process(p) for p in pids]
        before = sum(sum(p.cpu_times()[:2]) for p in procs)
        started = time.monotonic()
        extra["cluster_start"] = started - start
        outcomes = velzar.fleet.run(targets, COMMAND, executor=client.get_executor())
        extra["workers_cpu"] = sum(sum(p.cpu_times()[:2]) for p in procs) - before
        extra["run_wall"] = time.monotonic() - started
    return [(o.name, o.ok and check(o.name, o.value[0].output), o.error) for o in outcomes]


def memory(targets, workers):
    """Every device connected at once by velzar.Client, then RSS per connection."""
    from concurrent.futures import ThreadPoolExecutor
    import velzar
    import velzar.fleet._limits

    velzar.fleet._limits.room_for(len(targets))
    clients = [velzar.Client(**{k: v for k, v in t.items() if k != "name"}) for t in targets]
    # Warm-up: one connection pays for libssh2's and OpenSSL's first-use allocations.
    probe = velzar.Client(**{k: v for k, v in targets[0].items() if k != "name"})
    probe.connect()
    probe.run(COMMAND)
    probe.close()
    import threading
    pool = ThreadPoolExecutor(workers)
    # Every pool thread started (and its stack touched) before the baseline:
    # threads are the pool's cost, not the connections'.
    gate = threading.Barrier(workers)
    list(pool.map(lambda _: gate.wait(), range(workers)))
    base = rss_kib()
    list(pool.map(lambda c: c.connect(), clients))
    connected = sum(c.connected for c in clients)
    held = rss_kib()
    # Still usable: each runs a command on its open connection.
    answers = list(pool.map(lambda c: c.run(COMMAND).output, clients))
    after_commands = rss_kib()
    pool.shutdown()
    extra.update(connected=connected, rss_base_kb=base, rss_held_kb=held, rss_after_commands_kb=after_commands,
                 kb_per_connection=(held - base) / max(1, connected),
                 kb_per_connection_after_commands=(after_commands - base) / max(1, connected))
    found = [(t["name"], check(t["name"], a), None) for t, a in zip(targets, answers)]
    for c in clients:
        c.close()
    return found


CLIENTS = {
    "velzar": velzar_threads, "velzar-shell": velzar_shell, "netmiko": netmiko_threads,
    "scrapli": scrapli_threads, "asyncssh": asyncssh_gather, "parallel-ssh": pssh_gevent,
    "dask": dask_cluster, "memory": memory,
}
extra = {}


def main():
    name, path, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(path) as stream:
        targets = json.load(stream)
    run = CLIENTS[name]
    if name not in ("memory",):
        import velzar.fleet._limits
        velzar.fleet._limits.room_for(workers)
    start_cpu, start = cpu_seconds(), time.monotonic()
    found = run(targets, workers)
    wall, used = time.monotonic() - start, cpu_seconds() - start_cpu
    failures = [(n, "%s: %s" % (type(e).__name__, e) if e else "wrong output") for n, ok, e in found if not ok]
    report = {"client": name, "devices": len(targets), "workers": workers, "wall": wall, "cpu": used,
              "ok": len(found) - len(failures), "failed": len(failures), "first_failure": failures[:1],
              "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
    report.update(extra)
    sys.stdout.write(json.dumps(report) + "\n")


if __name__ == "__main__":
    main()
