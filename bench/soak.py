"""A long run of velzar under steady mixed load, with its RSS, descriptors and threads sampled and plotted, to show that nothing grows."""

# python3 bench/soak.py [--minutes 20] [--every 5] [--out build/soak]
#
# Runs in one process (the one measured), with velzar importable (PYTHONPATH=
# a build folder); matplotlib, if the interpreter has it (the bench venv),
# draws the plot. Against a simulated router and the hostile device
# (sim/launch.py), in a loop until the time is up:
#   - 4 threads send commands on 2 shared PyVelzarClients;
#   - 2 threads run commands on velzar.Clients that connect and close every 50 commands;
#   - 1 thread drives a velzar.Shell (command, pager-free output) and reopens it now and then;
#   - 1 thread meets the hostile device (a close mid-output, a trickle, a
#     garbage banner, a close at channel open) and connects again each time.
# Every few seconds it samples VmRSS, the open descriptors, the threads and
# the operations so far into soak.csv; at the end it prints the first and
# last thirds' figures and the growth, and writes soak.png.

import argparse
import csv
import gc
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))
import launch  # noqa: E402

import velzar  # noqa: E402
from velzar._velzar_wrapper import PyVelzarClient  # noqa: E402


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.wrong = []

    def add(self, name, ok=True, what=None):
        with self.lock:
            self.done[name] = self.done.get(name, 0) + 1
            if not ok:
                self.wrong.append((name, what))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--every", type=float, default=5.0, help="seconds between samples")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "soak"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # PyVelzarClient's progress lines would fill the terminal.
    sys.stdout.flush()
    report = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    router = launch.start_router()
    hostile = launch.SimServer("hostile.py", ["--ports-file", "{workdir}/ports.json"])
    import json
    with open(os.path.join(hostile.workdir, "ports.json")) as stream:
        ports = json.load(stream)
    stop = threading.Event()
    counters = Counters()
    user, password = "admin", "secret"

    def shared_sender(client, number):
        n = 0
        while not stop.is_set():
            n += 1
            expected = "s%d-%d\n" % (number, n)
            output = client.send("echo s%d-%d" % (number, n))
            counters.add("PyVelzarClient.send", output == expected, output)

    def own_clients(number):
        while not stop.is_set():
            with velzar.Client("127.0.0.1", router.port, username=user, password=password,
                               verify_host_key=False) as client:
                for n in range(50):
                    result = client.run("echo c%d-%d" % (number, n))
                    counters.add("Client.run", result.output == "c%d-%d\n" % (number, n), result.output)
            counters.add("Client connect/close")

    def shells():
        while not stop.is_set():
            with velzar.Client("127.0.0.1", router.port, username=user, password=password,
                               verify_host_key=False) as client:
                with client.shell() as shell:
                    shell.command("terminal length 0")
                    for _ in range(100):
                        out = shell.command("show clock").output
                        counters.add("Shell.command", out.startswith("*"), out)

    def hostile_meetings():
        cases = [("close-mid-output", "run"), ("trickle", "run"), ("garbage-banner", "connect"),
                 ("close-at-channel-open", "run")]
        while not stop.is_set():
            for scenario, step in cases:
                client = velzar.Client("127.0.0.1", ports[scenario], username=user, password=password,
                                       verify_host_key=False, connect_timeout=2, command_timeout=0.3,
                                       read_timeout=0.3)
                try:
                    client.connect()
                    client.run("show version")
                    counters.add("hostile " + scenario, False, "no error")
                except velzar.Error:
                    counters.add("hostile " + scenario)
                finally:
                    client.close()
            wrapper = PyVelzarClient("127.0.0.1", user, password, "hostile#", True, ports["close-mid-output"])
            try:
                wrapper.connect()
                wrapper.send("show version")
            except RuntimeError:
                counters.add("hostile PyVelzarClient")
            wrapper.disconnect()

    shared = [PyVelzarClient("127.0.0.1", user, password, "router#", True, router.port, 30000, 30000)
              for _ in range(2)]
    for client in shared:
        client.connect()
    workers = [threading.Thread(target=shared_sender, args=(shared[i % 2], i)) for i in range(4)]
    workers += [threading.Thread(target=own_clients, args=(i,)) for i in range(2)]
    workers += [threading.Thread(target=shells), threading.Thread(target=hostile_meetings)]
    errors = []

    def guard(thread):
        target = thread._target

        def run(*a):
            try:
                target(*a)
            except BaseException as error:
                errors.append(repr(error))
                stop.set()
        thread._target = run

    for thread in workers:
        guard(thread)
        thread.start()

    samples = []
    start = time.monotonic()
    end = start + args.minutes * 60
    path = os.path.join(args.out, "soak.csv")
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["seconds", "rss_kib", "descriptors", "threads", "operations"])
        while not stop.is_set():
            now = time.monotonic()
            with counters.lock:
                operations = sum(counters.done.values())
            row = [round(now - start, 1), launch.rss_kib(), launch.open_descriptors(), threading.active_count(),
                   operations]
            samples.append(row)
            writer.writerow(row)
            stream.flush()
            if now >= end:
                break
            stop.wait(min(args.every, max(0.0, end - now)))
    stop.set()
    for thread in workers:
        thread.join(60)
    for client in shared:
        client.disconnect()
    router.stop()
    hostile.stop()
    gc.collect()

    third = max(1, len(samples) // 3)
    first, last = samples[:third], samples[-third:]

    def mean(rows, column):
        return sum(r[column] for r in rows) / len(rows)

    report.write("soak: %.1f minutes, %d samples, %d operations\n"
                 % ((samples[-1][0]) / 60, len(samples), samples[-1][4]))
    for name in sorted(counters.done):
        report.write("  %-28s %9d\n" % (name, counters.done[name]))
    report.write("RSS KiB: first third %.0f, last third %.0f, growth %+.0f (%+.2f%%); min %d, max %d\n"
                 % (mean(first, 1), mean(last, 1), mean(last, 1) - mean(first, 1),
                    100.0 * (mean(last, 1) - mean(first, 1)) / mean(first, 1),
                    min(r[1] for r in samples), max(r[1] for r in samples)))
    report.write("descriptors: first third %.1f, last third %.1f, min %d, max %d\n"
                 % (mean(first, 2), mean(last, 2), min(r[2] for r in samples), max(r[2] for r in samples)))
    report.write("threads: min %d, max %d\n" % (min(r[3] for r in samples), max(r[3] for r in samples)))
    report.write("wrong outputs: %d; thread errors: %s\n" % (len(counters.wrong), errors or "none"))
    report.write("samples: %s\n" % path)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        report.write("no matplotlib here: no plot (the bench venv has it)\n")
        return 0 if not errors and not counters.wrong else 1
    minutes = [r[0] / 60 for r in samples]
    figure, axes = plt.subplots(3, 1, figsize=(9, 8), sharex=True)
    axes[0].plot(minutes, [r[1] / 1024 for r in samples])
    axes[0].set_ylabel("RSS (MiB)")
    axes[0].set_ylim(bottom=0)
    axes[1].plot(minutes, [r[2] for r in samples])
    axes[1].set_ylabel("open descriptors")
    axes[1].set_ylim(bottom=0)
    axes[2].plot(minutes, [r[4] / 1000 for r in samples])
    axes[2].set_ylabel("operations (thousands)")
    axes[2].set_xlabel("minutes")
    figure.suptitle("velzar soak: %d threads, %.0f minutes" % (len(workers), minutes[-1]))
    figure.tight_layout()
    png = os.path.join(args.out, "soak.png")
    figure.savefig(png, dpi=100)
    report.write("plot: %s\n" % png)
    return 0 if not errors and not counters.wrong else 1


if __name__ == "__main__":
    sys.exit(main())
