#!/bin/sh
# Builds and runs the benchmarks; extra arguments go to Google Benchmark.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target fernhold_bench fernhold_idle -j"$(nproc)"
build-bench/bench/fernhold_bench "$@"
