#!/bin/bash
# Runs the GoogleTest suites of the core under valgrind's memcheck: any memory error, or a definite leak, fails the run.
#
#   scripts/valgrind.sh [GTEST FILTER]
#
# Uses the suites of the ordinary build (the first interpreter's folder,
# built by scripts/build.sh), building them when missing. Takes several
# minutes: memcheck runs the code some thirty times slower. Left out by
# default: the test that caps the address space at 512 MiB (valgrind itself
# needs more). The simulated devices the suites start run outside valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
filter=${1:-"-PromptScanMemoryTest.WindowSearchWorksUnderA512MiBAddressSpace"}
if ! command -v valgrind > /dev/null; then
    echo "velzar: valgrind is missing (sudo apt-get install valgrind)" >&2
    exit 1
fi
# The folder that builds the core's suites (scripts/build.sh: the first interpreter's).
folder=$(grep -l "^VELZAR_BUILD_CORE_TESTS:BOOL=ON" "$build_root"/py3.*/CMakeCache.txt 2>/dev/null | head -n 1 || true)
if [ -z "$folder" ]; then
    VELZAR_PYTHONS=3.7 VELZAR_TARGET=velzar_core_tests VELZAR_CTEST_FILE=0 bash "$root/scripts/build.sh"
    folder=$(grep -l "^VELZAR_BUILD_CORE_TESTS:BOOL=ON" "$build_root"/py3.*/CMakeCache.txt | head -n 1)
fi
folder=$(dirname "$folder")
cmake --build "$folder" --target velzar_core_tests > /dev/null
tests="$folder/tests/velzar_core_tests"
log="$build_root/valgrind.log"
echo "velzar: memcheck on $tests (filter $filter); log in $log"
status=0
VELZAR_SIM_PYTHON=${VELZAR_SIM_PYTHON:-$(venv_python sim)} \
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=30 --log-file="$log" \
    "$tests" --gtest_filter="$filter" || status=$?
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable" "$log" | sed 's/^==[0-9]*== //'
exit $status
