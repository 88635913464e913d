"""This interpreter's repaired wheel: its contents and tag, and a session run from a fresh venv with the system's libssh2 out of the way."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

from package_files import SOURCE_PACKAGE, python_files, source_version

WHEEL_DIR = os.environ.get("VELZAR_WHEEL_DIR", "")
AUDITWHEEL = os.environ.get("VELZAR_AUDITWHEEL", "")
BUILD_DIR = os.environ.get("VELZAR_BUILD_DIR", "")
TAG = "cp%d%d" % sys.version_info[:2]

pytestmark = pytest.mark.skipif(not WHEEL_DIR, reason="no wheel built in this run (VELZAR_WHEEL_TESTS=OFF)")


# What the installed wheel sees: not the build tree the suites import from.
CLEAN_ENV = dict((k, v) for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME"))


def run(argv, timeout=300, **kwargs):
    kwargs.setdefault("env", CLEAN_ENV)
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def wheel():
    found = glob.glob(os.path.join(WHEEL_DIR, "velzar-*-%s-%s*-*.whl" % (TAG, TAG)))
    assert len(found) == 1, "expected one %s wheel in %s, found %s" % (TAG, WHEEL_DIR, found)
    return found[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh venv of this CPython with nothing but the wheel installed."""
    folder = str(tmp_path_factory.mktemp("venv"))
    base = getattr(sys, "_base_executable", sys.executable)
    result = run([base, "-m", "venv", folder])
    assert result.returncode == 0, result.stdout
    python = os.path.join(folder, "bin", "python")
    result = run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--disable-pip-version-check",
                  "-q", wheel], env=dict(CLEAN_ENV, PIP_ROOT_USER_ACTION="ignore"))
    assert result.returncode == 0, result.stdout
    return python


def test_wheel_name_and_metadata(wheel):
    name = os.path.basename(wheel)
    match = re.match(r"velzar-([^-]+)-(cp\d+)-(cp\d+m?)-(manylinux_\d+_\d+_x86_64)\.whl$", name)
    assert match, name
    assert match.group(1) == source_version()
    assert match.group(2) == TAG
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read("velzar-%s.dist-info/METADATA" % match.group(1)).decode()
        tags = archive.read("velzar-%s.dist-info/WHEEL" % match.group(1)).decode()
    assert "\nVersion: %s\n" % source_version() in metadata
    assert "\nRequires-Python: >=3.7\n" in metadata
    assert "Tag: %s-%s-%s" % match.group(2, 3, 4) in tags


def test_wheel_carries_the_package_and_its_libraries(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
    package = sorted(n[len("velzar/"):] for n in names if n.startswith("velzar/"))
    extensions = sorted(n for n in package if n.endswith(".so"))
    assert [n.split(".cpython-")[0] for n in extensions] == ["_ssh", "_velzar_wrapper"], extensions
    assert [n for n in package if not n.endswith(".so")] == python_files(SOURCE_PACKAGE)
    libs = [n[len("velzar.libs/"):] for n in names if n.startswith("velzar.libs/")]
    for library in ("libssh2", "libcrypto"):
        assert any(lib.startswith(library + "-") for lib in libs), (library, libs)
    assert all(n.split("/")[0] in ("velzar", "velzar.libs") or ".dist-info/" in n for n in names), names


def test_auditwheel_finds_nothing_external(wheel):
    if not AUDITWHEEL:
        pytest.skip("no auditwheel given (VELZAR_AUDITWHEEL)")
    result = run([AUDITWHEEL, "show", wheel])
    assert result.returncode == 0, result.stdout
    text = " ".join(result.stdout.split())
    platform = re.search(r'consistent with the following platform tag: "([^"]+)"', text)
    assert platform and wheel.endswith("-%s.whl" % platform.group(1)), text
    # Only the C and C++ runtimes may come from the system; the grafted
    # libraries carry a hash in their names (libcrypto-1a2b3c4d.so.3).
    assert not re.search(r"\blib(ssh2|crypto|ssl)\.so", text), text


def system_libraries():
    """The files of libssh2 and its crypto library that the build tree's
    module loads from the system: the ones to hide."""
    module = glob.glob(os.path.join(BUILD_DIR, "velzar", "_velzar_wrapper*.so"))
    assert module, "no module in the build tree %r" % BUILD_DIR
    result = run(["ldd", module[0]])
    found = re.findall(r"^\s*(lib(?:ssh2|crypto)\.so[.\d]*) => (\S+)", result.stdout, re.M)
    assert sorted(name.split(".")[0] for name, _ in found) == ["libcrypto", "libssh2"], result.stdout
    return sorted(os.path.realpath(path) for _, path in found)


SESSION = textwrap.dedent("""
    import ctypes, json, sys
    port, report = int(sys.argv[1]), sys.argv[2]
    hidden = []
    for name in ("libssh2.so.1", "libcrypto.so.3"):
        try:
            ctypes.CDLL(name)
        except OSError:
            hidden.append(name)
    import velzar
    client = velzar.PyVelzarClient("127.0.0.1", "admin", "secret", r"router#\\s*$", True, port,
                                   command_timeout_ms=10000, read_timeout_ms=5000)
    client.connect()
    output = client.send("show version")
    client.disconnect()
    with velzar.Client("127.0.0.1", port, username="admin", password="secret", verify_host_key=False) as c:
        output += c.run("show clock").output
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "libssh2" in line or "libcrypto" in line})
    with open(report, "w") as stream:
        json.dump({"hidden": hidden, "version": velzar.__version__, "file": velzar.__file__,
                   "output": output, "loaded": loaded}, stream)
""")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="a private mount namespace (unshare -m) needs root")
def test_installed_wheel_runs_a_session_without_system_libssh2(venv, tmp_path):
    import support
    hide = system_libraries()
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    site = run([venv, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).stdout.strip()
    installed = sorted(glob.glob(os.path.join(site, "velzar", "_*.cpython-*.so")))
    assert [os.path.basename(path).split(".")[0] for path in installed] == ["_ssh", "_velzar_wrapper"], installed
    (tmp_path / "session.py").write_text(SESSION)
    report = tmp_path / "report.json"
    # In a mount namespace of its own, the system's libssh2 and libcrypto are
    # empty files: loading them fails, as on a machine without them.
    mounts = " && ".join("mount --bind %s %s" % (empty, path) for path in hide)
    script = '%s && ldd "$1" "$2" > "$3" && exec "$4" "$5" "$6" "$7"' % mounts
    router = support.start_router()
    try:
        result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                      installed[0], installed[1], str(tmp_path / "ldd.txt"), venv, str(tmp_path / "session.py"),
                      str(router.port), str(report)], cwd=str(tmp_path))
    finally:
        router.stop()
    assert result.returncode == 0, result.stdout
    with open(str(report)) as stream:
        session = json.load(stream)
    libs = os.path.join(site, "velzar.libs")
    assert session["hidden"] == ["libssh2.so.1", "libcrypto.so.3"]
    assert session["version"] == source_version()
    assert session["file"] == os.path.join(site, "velzar", "__init__.py")
    assert "router#" in session["output"] and "Version" in session["output"], session["output"]
    assert "UTC" in session["output"], session["output"]  # velzar.Client's show clock
    assert session["loaded"] and all(path.startswith(libs + os.sep) for path in session["loaded"]), session
    ldd = (tmp_path / "ldd.txt").read_text()
    assert "not found" not in ldd, ldd
    # Both modules, each: ldd prints one block per file.
    for block in re.split(r"^\S.*:\s*$", ldd, flags=re.M)[1:]:
        resolved = dict((name.split("-")[0].split(".")[0], os.path.normpath(path))
                        for name, path in re.findall(r"^\s*(\S+) => (\S+)", block, re.M))
        for library in ("libssh2", "libcrypto"):
            assert os.path.dirname(resolved.get(library, "")) == libs, ldd
    # Outside the namespace nothing changed.
    for path in hide:
        assert os.path.getsize(path) > 0, path


def test_installed_wheel_is_typed(venv):
    site = run([venv, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).stdout.strip()
    for name in ("py.typed", "_velzar_wrapper.pyi", "_ssh.pyi"):
        assert os.path.exists(os.path.join(site, "velzar", name)), name
