#!/bin/sh
# The Windows host end to end under Wine, driven from Linux: the Linux build's test_wine runs
# fernhold.exe and keylog.exe of the Windows build on a private Xvfb in a Wine prefix of its own
# and connects the test viewer and TigerVNC's viewer to it. The program removes its prefix
# itself; this wrapper bounds the run and, should it be cut short, ends what it left running.
#   scripts/test-wine-e2e.sh [Windows build folder] [Linux build folder] [test arguments...]
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
windows="${1:-$root/build-windows}"
linux="${2:-$root/build}"
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
program="$linux/tests/test_wine"
[ -x "$program" ] || { echo "no $program: build the Linux tests first (scripts/test.sh)" >&2; exit 2; }
for exe in demo/fernhold.exe vncserver/keylog.exe; do
  [ -f "$windows/$exe" ] || { echo "no $windows/$exe: run scripts/build-windows.sh first" >&2; exit 2; }
done
wineserver="$(command -v wineserver || true)"
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

# The program makes its Wine prefix under TMPDIR: a folder of this run's own, so that what a
# cut-short run leaves is found and ended here, and nothing of another run's.
TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/fernhold-wine-e2e.XXXXXX")"
export TMPDIR
cleanup() {
  for prefix in "$TMPDIR"/*/; do
    [ -d "$prefix/drive_c" ] && WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  done
  rm -rf "$TMPDIR"
}
trap cleanup EXIT INT TERM

export FERNHOLD_WINDOWS_BUILD="$(cd "$windows" && pwd)"
start=$(date +%s)
status=0
# timeout signals the whole process group: the program, its Xvfb and the Wine programs.
timeout --kill-after=10 "${FERNHOLD_WINE_E2E_TIMEOUT:-300}" "$program" --gtest_color=no "$@" ||
  status=$?
echo "Windows host end to end under Wine ran in $(($(date +%s) - start)) s (exit $status)"
exit "$status"
