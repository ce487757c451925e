#!/bin/sh
# Builds and runs the tests under a sanitizer: "address" (ASan + UBSan) or "thread" (TSan).
set -e
kind="${1:-address}"
cd "$(dirname "$0")/.."
scripts/deps.sh
dir="build-$kind"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DFERNHOLD_SANITIZE="$kind" -DFERNHOLD_BENCHMARKS=OFF -DFERNHOLD_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/scripts/tsan.supp"
cd "$dir" && ctest --output-on-failure -j2 --timeout 900
