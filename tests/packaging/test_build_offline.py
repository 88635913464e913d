"""pip builds velzar without build isolation and without an index, from what an offline builder installs first."""
import os
import subprocess
import sys
import zipfile

import pytest

from package_files import REPO, SOURCE_PACKAGE, python_files


def test_wheel_builds_offline_and_holds_the_package(tmp_path):
    # The README's offline recipe: scikit-build-core and pybind11 are already
    # installed (this venv has them), nothing may be fetched.
    for module in ("scikit_build_core", "pybind11"):
        pytest.importorskip(module, reason="the offline build needs %s installed" % module)
    env = dict((k, v) for k, v in os.environ.items() if k != "PYTHONPATH")
    env.update(PIP_ROOT_USER_ACTION="ignore", PIP_NO_INDEX="1")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-w", str(tmp_path), REPO],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    assert result.returncode == 0, result.stdout
    wheels = list(tmp_path.glob("velzar-*.whl"))
    assert len(wheels) == 1, result.stdout
    tag = "cp%d%d" % sys.version_info[:2]
    assert "-%s-%s" % (tag, tag) in wheels[0].name
    with zipfile.ZipFile(str(wheels[0])) as archive:
        names = sorted(n for n in archive.namelist() if not n.endswith("/"))
    package = [n[len("velzar/"):] for n in names if n.startswith("velzar/")]
    assert [n for n in package if not n.endswith(".so")] == python_files(SOURCE_PACKAGE)
    assert sorted(n.split(".")[0] for n in package if n.endswith(".so")) == ["_ssh", "_velzar_wrapper"]
    # Tests, benchmarks and the helper modules stay out of the wheel.
    assert all(n.startswith("velzar/") or ".dist-info/" in n for n in names), names
