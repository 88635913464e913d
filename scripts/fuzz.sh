#!/bin/bash
# Builds velzar's fuzzers into build/fuzz and runs each for a while: prompt search (libFuzzer), TL1 parser, known_hosts, PyVelzarClient arguments.
#
#   scripts/fuzz.sh [SECONDS [NAME...]]   each fuzzer, or those named (prompt tl1 hostkeys client_args),
#                                         for SECONDS (default 60); prints the executions of each
#   scripts/fuzz.sh --build               build only: scripts/test.sh runs each for a few seconds through ctest
#
# The prompt fuzzer is clang's libFuzzer with ASan and UBSan (Debian's clang
# and libclang-rt-dev, scripts/setup.sh); new inputs it keeps go to
# build/fuzz/corpus/prompt, inputs that fail to build/fuzz/findings/. The
# Python fuzzers are hypothesis properties run against the Sanitize build
# (scripts/sanitize.sh builds it when missing), so a memory error in the
# module ends them too; a failure prints its smallest example and is tried
# first on the next run. Seeds: tests/fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
build="$build_root/fuzz"
sanitize="$build_root/sanitize"
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -x "$sanitize/python-sanitize" ]; then
    bash "$root/scripts/sanitize.sh" --build
fi
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
    -DVELZAR_FUZZ_PYTHON="$sanitize/python-sanitize" -DVELZAR_FUZZ_PYTHONPATH="$sanitize" > /dev/null
cmake --build "$build" -j "$jobs"
if [ "${1:-}" = --build ]; then
    exit 0
fi

seconds=${1:-60}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(prompt tl1 hostkeys client_args)
failed=0
for name in "${names[@]}"; do
    echo "velzar: fuzzing $name for $seconds s"
    if [ "$name" = prompt ]; then
        ( ulimit -s 1048576
          "$build/fuzz_prompt" -dict="$root/tests/fuzz/prompt.dict" -max_total_time="$seconds" \
              -print_final_stats=1 -artifact_prefix="$build/findings/" \
              "$build/corpus/prompt" "$root/tests/fuzz/corpus/prompt" 2>&1 |
              grep -E "^stat::|^==|ERROR|mismatch|pattern|output|cuts|SUMMARY|artifact|Done" ) || failed=1
    else
        PYTHONPATH="$sanitize" "$sanitize/python-sanitize" "$root/tests/fuzz/fuzz_$name.py" \
            --seconds "$seconds" --state "$build" || failed=1
    fi
done
exit $failed
