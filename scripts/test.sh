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
# Every build of the run (four interpreters, their wheels, the offline build
# test) compiles the same core: ccache compiles it once. CMake takes the
# launcher from the environment, pip's builds included; their build folders
# differ, so the folder is kept out of the cache key.
if command -v ccache > /dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR="${VELZAR_BUILD_ROOT:-$root/build}/ccache" CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$root"
fi
VELZAR_WHEEL_TESTS=1 bash "$root/scripts/build.sh"
# The sanitizer build (CPython 3.11, ASan and UBSan) and the fuzzers, a few
# seconds each: their folders join the same ctest run.
bash "$root/scripts/sanitize.sh" --build
bash "$root/scripts/fuzz.sh" --build
printf 'subdirs("sanitize")\nsubdirs("fuzz")\n' >> "${VELZAR_BUILD_ROOT:-$root/build}/CTestTestfile.cmake"
cd "${VELZAR_BUILD_ROOT:-$root/build}"
# Two at a time: most tests wait on a device, not on a processor.
exec ctest --output-on-failure --timeout 900 -j 2 "$@"
