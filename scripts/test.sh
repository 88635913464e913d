#!/bin/sh
# The whole test run on a fresh Debian 12 or 13 machine: install what is missing, build for every
# CPython, run every suite under each (wheels and their install included), under ASan and UBSan, and
# each fuzzer for a few seconds, through CTest.
#
#   sudo ./scripts/test.sh              everything; ends with CTest's summary line
#   sudo ./scripts/test.sh -R py3.11    arguments go to ctest
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup.sh"
VELZAR_WHEEL_TESTS=1 bash "$root/scripts/build.sh"
# The sanitizer build (CPython 3.11, ASan and UBSan) and the fuzzers, a few
# seconds each: their folders join the same ctest run.
bash "$root/scripts/sanitize.sh" --build
bash "$root/scripts/fuzz.sh" --build
printf 'subdirs("sanitize")\nsubdirs("fuzz")\n' >> "${VELZAR_BUILD_ROOT:-$root/build}/CTestTestfile.cmake"
cd "${VELZAR_BUILD_ROOT:-$root/build}"
exec ctest --output-on-failure --timeout 900 "$@"
