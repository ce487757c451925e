#!/bin/sh
# Builds Fernhold and serves the X display in DISPLAY, or a private virtual display when there
# is none. Extra arguments go to the server (see build-run/demo/fernhold --help).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DFERNHOLD_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-run --target fernhold -j"$(nproc)"

if [ -z "$DISPLAY" ] || ! xdpyinfo >/dev/null 2>&1; then
  n=50
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "No X display; starting a private one on :$n (1280x800)"
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null' EXIT INT TERM
  export DISPLAY=":$n"
  # A plain coloured desktop, so a viewer shows something; retried until the display is up.
  for _ in $(seq 100); do xsetroot -solid steelblue 2>/dev/null && break; sleep 0.1; done
fi
build-run/demo/fernhold --generate-password "$@"
