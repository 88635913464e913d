"""Runs hypothesis properties as time-boxed fuzzers: examples until the time is up, executions counted, the first failure ends the run."""
import argparse
import os
import sys
import time

from hypothesis import HealthCheck, Phase, settings
from hypothesis.configuration import set_hypothesis_home_dir
from hypothesis.database import DirectoryBasedExampleDatabase

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")

executions = {}


def count(name):
    """Called by a property for each example it runs."""
    executions[name] = executions.get(name, 0) + 1


def corpus(name, mode="r"):
    """The seed files of tests/fuzz/corpus/<name>, as text (or bytes with mode "rb"), in name order."""
    folder = os.path.join(CORPUS, name)
    seeds = []
    for entry in sorted(os.listdir(folder)):
        with open(os.path.join(folder, entry), mode, **({} if "b" in mode else {"newline": ""})) as stream:
            seeds.append(stream.read())
    return seeds


def main(name, properties, wrap=None):
    """Runs each property (a @given function) in turns of a few dozen examples until --seconds are up.
    Failures found before are tried first (hypothesis' database, in build/fuzz/hypothesis)."""
    parser = argparse.ArgumentParser(description="velzar fuzzer: " + name)
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to run (default 5)")
    parser.add_argument("--state", default=os.environ.get("VELZAR_FUZZ_STATE", os.path.join(REPO, "build", "fuzz")),
                        help="where failures are kept for the next run")
    args = parser.parse_args()
    # hypothesis' own caches go there too, not into the working folder.
    set_hypothesis_home_dir(os.path.join(args.state, "hypothesis"))
    database = DirectoryBasedExampleDatabase(os.path.join(args.state, "hypothesis", name))
    turn = settings(max_examples=40, deadline=None, database=database, derandomize=False,
                    suppress_health_check=list(HealthCheck),
                    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink])
    runs = [turn(prop) for prop in properties]
    if wrap is not None:
        runs = [wrap(run) for run in runs]
    started = time.monotonic()
    end = started + args.seconds
    failed = False
    while time.monotonic() < end and not failed:
        for prop in runs:
            try:
                prop()
            except Exception:
                import traceback
                traceback.print_exc()
                print("%s: FINDING in %s (the falsifying example is above)" % (name, prop.__name__))
                failed = True
                break
    elapsed = time.monotonic() - started
    total = sum(executions.values())
    detail = ", ".join("%s %d" % item for item in sorted(executions.items()))
    print("%s: %d executions in %.1f s (%s)" % (name, total, elapsed, detail))
    sys.stdout.flush()
    return 1 if failed else 0
