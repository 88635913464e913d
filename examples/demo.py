"""velzar demo: a router session and a TL1 session against the bundled simulated devices.

Run it with the interpreter you built velzar for, the build folder on the path:

    PYTHONPATH=build/py3.9 python3.9 examples/demo.py

It starts both simulated devices on 127.0.0.1 (ephemeral ports, under the
interpreter sim/launch.py picks: $VELZAR_SIM_PYTHON, the sim venv, or
Debian's python3), drives them the way a network automation script would,
and stops them again.
"""
from __future__ import annotations

import importlib.util
import os
import sys
import time
from types import ModuleType
from typing import Any

from velzar._velzar_wrapper import PyVelzarClient

HERE = os.path.dirname(os.path.abspath(__file__))


def load_launcher() -> ModuleType:
    """sim/launch.py, which starts the simulated devices (loaded by path)."""
    spec = importlib.util.spec_from_file_location(
        "velzar_sim_launch", os.path.join(HERE, "..", "sim", "launch.py"))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The launcher is untyped (loaded by path): its servers are Any here.
def start_device(launch: ModuleType, kind: str) -> Any:
    """Starts a simulated device; returns it (its .port, its .stop())."""
    try:
        return launch.SimServer("devices.py", ["--device", kind], events=False)
    except RuntimeError as error:
        sys.exit("the simulated %s did not start (is asyncssh installed for %s?): %s"
                 % (kind, launch.sim_python(), error))


def banner(title: str) -> None:
    print("\n=== %s ===" % title, flush=True)


def show(label: str, text: str) -> None:
    print("%s:" % label)
    for line in text.replace("\r\n", "\n").split("\n"):
        print("    | " + line)
    sys.stdout.flush()


def router_session(port: int) -> None:
    banner("Router at 127.0.0.1:%d (password login, prompt 'router#')" % port)
    router = PyVelzarClient("127.0.0.1", "admin", "secret", r"router#\s*$", True, port,
                            command_timeout_ms=5000, read_timeout_ms=3000)
    print("settings: command_timeout=%d ms, read_timeout=%d ms" % (router.command_timeout, router.read_timeout))
    sys.stdout.flush()
    router.connect()
    print("connected:", router.is_connected, flush=True)

    start = time.monotonic()
    output = router.send("show version")
    show("show version (%.1f ms, ended by the prompt)" % ((time.monotonic() - start) * 1000), output)

    output = router.send("prompt-open")
    show("a command whose channel stays open, ended by the prompt", output)

    try:
        router.send("silent", read_timeout_ms=500)
    except RuntimeError as error:
        print("a silent command fails cleanly: RuntimeError(%r)" % str(error))
    print("still connected:", router.is_connected)

    router.disconnect()
    print("disconnected:", not router.is_connected, flush=True)


def tl1_session(port: int) -> None:
    banner("TL1 network element at 127.0.0.1:%d (no SSH user authentication)" % port)
    element = PyVelzarClient("127.0.0.1", port=port, terminal_type="vt100", use_pty=True)
    element.connect()
    first = element.get_initial_output(1000)
    show("what the element prints on a new shell", first)

    prompt = first.rstrip()[-1:]
    print("learned prompt: %r" % prompt, flush=True)
    element.set_prompt(prompt + "$")

    output = element.send("RTRV-HDR:::100;")
    show("RTRV-HDR:::100;", output)
    output = element.send("RTRV-ALM-ALL:::101;")
    show("RTRV-ALM-ALL:::101;", output)
    element.disconnect()


def main() -> None:
    launch = load_launcher()
    router = start_device(launch, "router")
    try:
        tl1 = start_device(launch, "tl1")
    except SystemExit:
        router.stop()
        raise
    try:
        router_session(router.port)
        tl1_session(tl1.port)
    finally:
        router.stop()
        tl1.stop()
    print("\ndemo finished")


if __name__ == "__main__":
    main()
