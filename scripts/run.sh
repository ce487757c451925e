#!/bin/sh
# Builds Fernhold and serves the X display in DISPLAY, or a private virtual display when there
# is none. Extra arguments go to the server (see build-run/demo/fernhold --help); with --gui
# first, the desktop program fernhold-gui runs instead, its window on the same display.
set -e
cd "$(dirname "$0")/.."
program=fernhold
if [ "$1" = "--gui" ]; then
  program=fernhold-gui
  shift
fi
scripts/deps.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DFERNHOLD_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-run --target "$program" -j"$(nproc)"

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
if [ "$program" = fernhold-gui ]; then
  # A private display has no desktop around the window: the window stays up while the server
  # runs, and closing it ends the program.
  [ -n "$XVFB_PID" ] && echo "Viewers of display $DISPLAY see the window; connect one to use it"
  build-run/demo/fernhold-gui "$@"
else
  build-run/demo/fernhold --generate-password "$@"
fi
