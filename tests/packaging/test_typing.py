"""Type checks where mypy is installed (the 3.11 venv): stubtest against the built module, mypy --strict on the examples and on misuse."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

from package_files import REPO

try:
    import mypy  # noqa: F401
except ImportError:
    mypy = None

# Collected and skipped (not an empty module) where mypy is missing.
pytestmark = pytest.mark.skipif(mypy is None, reason="mypy is installed in the 3.11 venv only")

BUILD_DIR = os.environ.get("VELZAR_BUILD_DIR", "")


def run(args, cwd, env=None, timeout=300):
    child_env = dict(os.environ)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-m"] + args, cwd=cwd, env=child_env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=timeout)


@pytest.mark.skipif(not BUILD_DIR, reason="needs the build tree (VELZAR_BUILD_DIR)")
@pytest.mark.parametrize("module", ["velzar._velzar_wrapper", "velzar._ssh"])
def test_stubtest_finds_the_stub_true_to_the_module(tmp_path, module):
    # Run from the build tree: the stub and the module it describes sit side by side there.
    result = run(["mypy.stubtest", module], cwd=BUILD_DIR, env={"PYTHONPATH": BUILD_DIR, "MYPY_CACHE_DIR": str(tmp_path)})
    assert result.returncode == 0, result.stdout
    assert "Success" in result.stdout


def test_the_package_passes_strict(tmp_path):
    # velzar.Client and everything on it: typed code, and the stubs it calls.
    result = run(["mypy", "--strict", "--cache-dir", str(tmp_path), "-p", "velzar"], cwd=REPO,
                 env={"MYPYPATH": REPO})
    assert result.returncode == 0, result.stdout


def test_examples_pass_strict(tmp_path):
    result = run(["mypy", "--strict", "--cache-dir", str(tmp_path), "examples/"], cwd=REPO,
                 env={"MYPYPATH": REPO})
    assert result.returncode == 0, result.stdout


MISUSE = """\
    import velzar
    client = velzar.PyVelzarClient("127.0.0.1", port="22")  # error: arg-type
    client.send("show version", timeout_ms=5)  # error: call-arg
    count: int = client.send("show version")  # error: assignment
    client.connect().upper()  # error: attr-defined
    client.is_connected = False  # error: misc
    velzar.PyVelzarClient()  # error: call-arg
    banner: str = client.get_initial_output(1500)
    client.set_prompt("<$")
    timeout: int = client.command_timeout + client.read_timeout
    version: str = velzar.__version__
    client2 = velzar.Client("192.0.2.1", 22, "admin")  # error: misc
    with velzar.Client("192.0.2.1", username="admin", connect_timeout=2.5) as c:
        r = c.run("show version", timeout=30.0)
        n: int = r.output  # error: assignment
        status: int = r.exit_status  # error: assignment
        c.run(b"show clock")  # error: arg-type
        with c.shell(pager=False) as sh:
            out: str = sh.command("show clock").output
            sh.read_until("#", timeout="5")  # error: arg-type
"""


def test_strict_catches_misuse(tmp_path):
    # Each line marked "error: <code>" must be reported with that code, and
    # only those: the stub is what mypy sees, not Any.
    (tmp_path / "misuse.py").write_text(textwrap.dedent(MISUSE))
    result = run(["mypy", "--strict", "--show-error-codes", "--cache-dir", str(tmp_path / "cache"),
                  "misuse.py"], cwd=str(tmp_path), env={"MYPYPATH": REPO})
    reported = {}
    for match in re.finditer(r"^misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M):
        reported.setdefault(int(match.group(1)), set()).add(match.group(2))
    expected = {number: {line.split("# error: ")[1]}
                for number, line in enumerate(textwrap.dedent(MISUSE).splitlines(), 1)
                if "# error: " in line}
    assert reported == expected, result.stdout
