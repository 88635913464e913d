"""Loaded by every interpreter of a Sanitize test run: the interpreter under test runs with the ASan runtime, others not."""
import os
import sys


def _asan_loaded(runtime):
    with open("/proc/self/maps") as maps:
        return runtime.split(":")[0] in maps.read()


def _leak_check():
    # Before the interpreter is torn down: what is unreachable now is lost
    # for good, while CPython's own objects are all still in reach (at
    # process exit CPython leaves many on purpose). A leak ends the process
    # with LSan's report and exit code.
    import ctypes
    import time
    # A joined thread may still be ending in the kernel, and LSan's tracer
    # fails on a thread that goes away while it stops them all: wait until
    # the number of threads holds still (a second at most).
    count = None
    for _ in range(50):
        now = len(os.listdir("/proc/self/task"))
        if now == count:
            break
        count = now
        time.sleep(0.02)
    ctypes.CDLL(None).__lsan_do_leak_check()


def _setup():
    runtime = os.environ.get("VELZAR_ASAN_RUNTIME", "")
    interpreter = os.environ.get("VELZAR_SANITIZE_PYTHON", "")
    # Only the interpreter under test (and its child interpreters): the
    # simulated devices run under another venv's python.
    if not runtime or os.path.abspath(sys.executable) != os.path.abspath(interpreter):
        return
    if not _asan_loaded(runtime):
        if not hasattr(sys, "orig_argv"):
            return  # before 3.10 the command line cannot be given again: only preloaded processes run
        before = os.environ.get("LD_PRELOAD", "")
        os.environ["VELZAR_PRELOAD_BEFORE"] = before
        os.environ["LD_PRELOAD"] = runtime + (":" + before if before else "")
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(sys.executable, [sys.executable] + sys.orig_argv[1:])
    # Children see the LD_PRELOAD this process was given, without the runtime.
    before = os.environ.pop("VELZAR_PRELOAD_BEFORE", None)
    if before:
        os.environ["LD_PRELOAD"] = before
    else:
        os.environ.pop("LD_PRELOAD", None)
    # The leak check runs in the interpreter the wrapper started, not in the
    # child interpreters the tests start: LSan's tracer fails now and then
    # (signal 11) on a child whose threads are just ending as it exits.
    if os.environ.pop("VELZAR_SANITIZE_TOP", None):
        import atexit
        atexit.register(_leak_check)


_setup()
