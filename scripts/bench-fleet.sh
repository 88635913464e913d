#!/bin/bash
# Benchmarks fleets of simulated routers (bench/fleet.py): velzar's thread pool against the peers, Dask, memory per connection.
#
#   ./scripts/bench-fleet.sh                 # fleets of 100, 500 and 1,000 (about 10 minutes)
#   ./scripts/bench-fleet.sh --quick         # fleets of 20 and 50, a smoke run
#   ./scripts/bench-fleet.sh --repeat 3 --known-hosts
#
# Runs under the bench venv (scripts/venvs.sh bench: the peers and matplotlib);
# velzar is built for that venv's CPython into build/py3.X, and the Dask run
# uses build/venv/py3.X (dask, distributed). Arguments go to bench/fleet.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

bash "$root/scripts/venvs.sh" bench sim
bench_python=$(venv_python bench)
version=$("$bench_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# Only the two modules: the test suites are not needed for figures.
for target in _velzar_wrapper _ssh; do
    VELZAR_PYTHONS=$version VELZAR_REQUIRED_PYTHONS=$version VELZAR_CTEST_FILE=0 VELZAR_TARGET=$target \
        VELZAR_BUILD_ROOT=$build_root bash "$root/scripts/build.sh" > /dev/null
done
build="$build_root/py$version"

export VELZAR_SIM_PYTHON
VELZAR_SIM_PYTHON=$(venv_python sim)
dask_python=$(venv_python "py$version")
dask_args=()
if "$dask_python" -c 'import distributed' 2> /dev/null; then
    dask_args=(--dask-python "$dask_python")
else
    echo "bench-fleet.sh: no dask/distributed in build/venv/py$version: no Dask run" >&2
fi
mkdir -p "$build_root/bench"
exec "$bench_python" "$root/bench/fleet.py" --pythonpath "$build" "${dask_args[@]}" \
    --plot "$build_root/bench/velzar-fleet.png" --json "$build_root/bench/velzar-fleet.json" "$@"
