#!/bin/bash
# Builds velzar and the libssh2 floor for one CPython and runs the benchmark (bench/run.py) in the bench venv; arguments go to run.py.
#
#   VELZAR_BENCH_PYTHON   the CPython to benchmark velzar under (default 3.9)
#   VELZAR_BUILD_ROOT     where the build folders go (default ./build)
#
#   sudo ./scripts/bench.sh              # full run: router, sshd and dropbear (the last two need root)
#   ./scripts/bench.sh --quick --repeat 1
#   ./scripts/bench.sh --servers router --only shell,shell_bulk
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${VELZAR_BENCH_PYTHON:-3.9}
build_root=${VELZAR_BUILD_ROOT:-$root/build}
build="$build_root/py$version"

# A failed set-up is not fatal: what is missing shows up below, in the build
# or as a server run.py skips with a note.
if ! sh "$root/scripts/setup.sh" --bench; then
    echo "bench.sh: scripts/setup.sh failed; going on with what is installed" >&2
fi

# The peers, matplotlib and the interpreter run.py runs under, all pinned.
VELZAR_BUILD_ROOT=$build_root bash "$root/scripts/venvs.sh" bench
bench_python="$build_root/venv/bench/bin/python"

# Only the two modules and the floor: the test suites are not needed for figures.
VELZAR_PYTHONS=$version VELZAR_REQUIRED_PYTHONS=$version VELZAR_CTEST_FILE=0 \
    VELZAR_TARGET="_velzar_wrapper _ssh velzar_floor" VELZAR_BUILD_ROOT=$build_root \
    bash "$root/scripts/build.sh"

# The interpreter build.sh chose for this version, as CMake recorded it.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$python" ]; then
    echo "bench.sh: no Python3_EXECUTABLE in $build/CMakeCache.txt" >&2
    exit 1
fi

# The simulated devices' own venv, and the test account's password for this
# run (in a root-only file), locked again however the run ends.
export VELZAR_SIM_PYTHON="$build_root/venv/sim/bin/python"
export VELZAR_TEST_PASSWORD_FILE="$build_root/bench/test-account.pw"
bash "$root/scripts/test-password.sh" set "$VELZAR_TEST_PASSWORD_FILE" > /dev/null
trap 'bash "$root/scripts/test-password.sh" lock "$VELZAR_TEST_PASSWORD_FILE" > /dev/null' EXIT
"$bench_python" "$root/bench/run.py" --python "$python" --pythonpath "$build" \
    --peer-python "$bench_python" --floor "$build/bench/velzar_floor" \
    --plot "$build_root/bench/velzar-bench.png" "$@"
