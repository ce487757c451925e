#!/bin/sh
# Builds the benchmarks in build-bench (Release) and prints their figures: the encoders on
# generated and real 1920x1080 frames (Google Benchmark; arguments replace the default filter
# and go to it), the server's CPU and updates per viewer with 1 to 50 viewers of a moving
# screen, and how long a new viewer waits for its first whole picture. A few minutes in all.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" \
  --target fernhold_bench fernhold_idle fernhold_viewers fernhold_firstpicture
[ $# -gt 0 ] || set -- --benchmark_filter='BM_(Hextile|Zrle)/'
build-bench/bench/fernhold_bench "$@"
echo
build-bench/bench/fernhold_viewers
echo
build-bench/bench/fernhold_firstpicture
