#!/usr/bin/python3
"""Benchmarks fleets of simulated routers (100, 500, 1,000; one `show version` each): velzar's thread pool against netmiko, scrapli, asyncssh and parallel-ssh, a Dask cluster, and memory per connection."""

# Runs under the bench venv (matplotlib and the peers); every measurement runs
# in a fresh process (bench/fleet_worker.py), so one client's imports, threads
# and caches never weigh on another. The devices are sim/fleet_devices.py
# processes, started once per fleet size through sim/fleet_launch.py and
# shared by every client of that size; repetitions are interleaved (rep 1 of
# every client, then rep 2), so ratios compare runs a few seconds apart.
#
#   python bench/fleet.py --pythonpath build/fleet-dev [--sizes 100,500,1000] [--repeat 2] [--plot out.png]

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))
import fleet_launch  # noqa: E402

PEERS = ("velzar", "velzar-shell", "netmiko", "scrapli", "asyncssh", "parallel-ssh")
# What the targets compare: velzar's exec fleet against the other libraries.
RIVALS = ("velzar", "netmiko", "scrapli", "asyncssh", "parallel-ssh")
WHAT = {
    "velzar": "velzar.fleet.run, 64 threads, exec channel",
    "velzar-kh": "the same, host keys checked in a known_hosts file of the whole fleet",
    "velzar-shell": "velzar.fleet.run(shell=True), 64 threads, prompt learned",
    "netmiko": "netmiko 4 ConnectHandler + send_command, 64 threads (paramiko, shell)",
    "scrapli": "scrapli IOSXEDriver, ssh2 transport, 64 threads (shell)",
    "asyncssh": "asyncssh connect + run, asyncio.gather, 64 at a time (exec)",
    "parallel-ssh": "parallel-ssh ParallelSSHClient, pool of 64 (libssh2 + gevent, exec)",
    "dask": "velzar.fleet.run on a LocalCluster, 2 worker processes x 32 threads",
}
WORKER_TIMEOUT = 1800


def measure(client, targets_path, workers, python, pythonpath):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (pythonpath, env.get("PYTHONPATH")) if p)
    env["PYTHONWARNINGS"] = "ignore"
    name = "velzar" if client == "velzar-kh" else client
    done = subprocess.run([python, os.path.join(HERE, "fleet_worker.py"), name, targets_path, str(workers)],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=WORKER_TIMEOUT)
    if done.returncode != 0 or not done.stdout.strip():
        return {"client": client, "error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    report = json.loads(done.stdout.strip().splitlines()[-1])
    report["client"] = client
    return report


def median(values):
    return statistics.median(values) if values else float("nan")


def run(args):
    sizes = [int(s) for s in args.sizes.split(",")]
    clients = [c for c in args.clients.split(",") if c]
    results = []
    for size in sizes:
        print("\n== %d devices ==" % size, flush=True)
        with fleet_launch.FleetSim(size) as sim, tempfile.TemporaryDirectory(prefix="velzar-fleet-bench-") as tmp:
            pinned = os.path.join(tmp, "pinned.json")
            with open(pinned, "w") as out:
                json.dump(sim.targets(pin=True, command_timeout=60), out)
            checked = os.path.join(tmp, "known_hosts.json")
            known = sim.write_known_hosts(os.path.join(tmp, "known_hosts"))
            with open(checked, "w") as out:
                json.dump(sim.targets(known_hosts=known, command_timeout=60), out)
            plan = list(clients)
            if args.known_hosts:
                plan.append("velzar-kh")
            if size == args.dask_size and args.dask_python:
                plan.append("dask")
            for rep in range(args.repeat):
                for client in plan:
                    python = args.dask_python if client == "dask" else sys.executable
                    report = measure(client, checked if client == "velzar-kh" else pinned, args.workers, python,
                                     args.pythonpath)
                    report.update(size=size, rep=rep)
                    results.append(report)
                    show(report)
            if size == args.memory_size:
                report = measure("memory", pinned, args.workers, sys.executable, args.pythonpath)
                report.update(size=size, rep=0)
                results.append(report)
                show(report)
    return results


def show(report):
    if "error" in report:
        print("  %-13s failed to run: %s" % (report["client"], report["error"]), flush=True)
        return
    line = "  %-13s rep %d: wall %7.2f s, client CPU %7.2f s (%6.2f ms/device), %d ok, %d failed" % (
        report["client"], report["rep"], report["wall"], report["cpu"], 1000 * report["cpu"] / report["devices"],
        report["ok"], report["failed"])
    if report["failed"]:
        line += " (first: %s)" % report["first_failure"][0][1][:100]
    print(line, flush=True)


def table(results, args):
    print("\n%-6s %-13s %9s %7s %12s %7s %7s  %s" % ("fleet", "client", "wall s", "xbest", "CPU ms/dev", "xvelzar",
                                                     "failed", "what"))
    summary = {}
    for size in sorted({r["size"] for r in results}):
        rows = {}
        for r in results:
            if r["size"] == size and "error" not in r and r["client"] != "memory":
                rows.setdefault(r["client"], []).append(r)
        if not rows:
            continue
        wall = {c: median([r["wall"] for r in rs]) for c, rs in rows.items()}
        cpu = {c: median([1000 * r["cpu"] / r["devices"] for r in rs]) for c, rs in rows.items()}
        failed = {c: max(r["failed"] for r in rs) for c, rs in rows.items()}
        complete = [c for c in wall if failed[c] == 0 and c != "dask"]
        best_wall = min(wall[c] for c in complete) if complete else float("nan")
        for client in sorted(rows, key=lambda c: wall[c]):
            print("%-6d %-13s %9.2f %7.2f %12.2f %7.2f %7d  %s" % (
                size, client, wall[client], wall[client] / best_wall, cpu[client],
                cpu[client] / cpu["velzar"] if "velzar" in cpu else float("nan"), failed[client], WHAT.get(client, "")))
        summary[size] = {"wall": wall, "cpu_ms_per_device": cpu, "failed": failed}
    print("\nTargets:")
    for size, s in sorted(summary.items()):
        peers = {c: v for c, v in s["cpu_ms_per_device"].items() if c in RIVALS and s["failed"][c] == 0}
        if "velzar" in peers:
            least = min(peers, key=peers.get)
            print("  %5d devices: least client CPU per device: %s (velzar %.2f ms, next %s)  %s" % (
                size, least, peers["velzar"],
                ", ".join("%s %.2f" % (c, v) for c, v in sorted(peers.items(), key=lambda i: i[1]) if c != "velzar")[:90],
                "MET" if least == "velzar" else "NOT MET"))
            walls = {c: v for c, v in s["wall"].items() if c in RIVALS and s["failed"][c] == 0}
            best = min(walls, key=walls.get)
            ratio = walls["velzar"] / walls[best]
            print("  %5d devices: wall within 1.2x of the best: velzar %.2f s, best %s %.2f s, ratio %.2f  %s" % (
                size, walls["velzar"], best, walls[best], ratio, "MET" if ratio <= 1.2 else "NOT MET"))
        if "dask" in s["wall"] and "velzar" in s["wall"]:
            dask = [r for r in results if r["size"] == size and r["client"] == "dask" and "error" not in r]
            print("  %5d devices on Dask: %.2f s in all (cluster start %.2f s, run %.2f s, workers' CPU %.2f s) "
                  "against the thread pool's %.2f s: the cluster costs %.2fx" % (
                      size, s["wall"]["dask"], median([r["cluster_start"] for r in dask]),
                      median([r["run_wall"] for r in dask]), median([r["workers_cpu"] for r in dask]),
                      s["wall"]["velzar"], s["wall"]["dask"] / s["wall"]["velzar"]))
    for r in results:
        if r["client"] == "memory" and "error" not in r:
            print("  %d velzar clients connected at once in one process: %.1f KB RSS each (%.1f KB after a command "
                  "on each; %d connected)  %s" % (r["devices"], r["kb_per_connection"],
                                                  r["kb_per_connection_after_commands"], r["connected"],
                                                  "MET" if r["kb_per_connection_after_commands"] < 100 else "NOT MET"))
    return summary


def plot(results, summary, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no matplotlib: no plot")
        return
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    clients = sorted({c for s in summary.values() for c in s["wall"] if c != "dask"})
    for client in clients:
        sizes = [n for n in sorted(summary) if client in summary[n]["wall"]]
        left.plot(sizes, [summary[n]["wall"][client] for n in sizes], marker="o", label=client)
        right.plot(sizes, [summary[n]["cpu_ms_per_device"][client] for n in sizes], marker="o", label=client)
    for n, s in summary.items():
        if "dask" in s["wall"]:
            left.plot([n], [s["wall"]["dask"]], marker="*", markersize=12, linestyle="", label="velzar on Dask")
    left.set(xlabel="devices", ylabel="wall time (s)", title="Fleet wall time (one show version each)")
    right.set(xlabel="devices", ylabel="client CPU per device (ms)", title="Client CPU per device")
    right.set_yscale("log")
    for axis in (left, right):
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=8)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    print("plot: %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pythonpath", required=True, help="an importable velzar (a build folder)")
    parser.add_argument("--sizes", default="100,500,1000")
    parser.add_argument("--clients", default=",".join(PEERS))
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--workers", type=int, default=64)
    parser.add_argument("--known-hosts", action="store_true",
                        help="also velzar checking host keys in a known_hosts file of the whole fleet")
    parser.add_argument("--dask-python", default=None, help="an interpreter with dask and distributed")
    parser.add_argument("--dask-size", type=int, default=500)
    parser.add_argument("--memory-size", type=int, default=1000)
    parser.add_argument("--plot", default=os.path.join(ROOT, "build", "bench", "velzar-fleet.png"))
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench", "velzar-fleet.json"))
    parser.add_argument("--quick", action="store_true", help="fleets of 20 and 50, once: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.repeat, args.dask_size, args.memory_size = "20,50", 1, 50, 50
    start = time.monotonic()
    results = run(args)
    summary = table(results, args)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(results, out, indent=1)
    plot(results, summary, args.plot)
    print("bench/fleet.py: %.0f s" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
