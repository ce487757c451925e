#!/bin/sh
# Runs the Windows unit tests (built by scripts/build-windows.sh) under Wine, in a Wine prefix
# made for the run in a temporary folder and removed afterwards, so nothing of a user's own
# Wine setup is used or changed. Extra arguments go to the test program (--gtest_filter=...).
# Then checks the host fernhold.exe from outside (scripts/windows-host-test.py): its start,
# its failures, a viewer on loopback and Ctrl+C.
#   scripts/test-windows.sh [build folder] [test arguments...]
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
[ -d "$build" ] && build="$(cd "$build" && pwd)"
[ $# -gt 0 ] && shift
program="$build/vncserver/test_windows.exe"
[ -f "$program" ] || { echo "no $program: run scripts/build-windows.sh first" >&2; exit 2; }

# Debian's wine64 package installs the loader outside PATH.
wine="$(command -v wine64 || command -v wine || true)"
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || { echo "Wine is missing: run scripts/deps-windows.sh" >&2; exit 2; }
wineserver="$(command -v wineserver || true)"
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/fernhold-wine.XXXXXX")"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
# No desktop integration and no Mono or Gecko prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
xvfb=""
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT INT TERM

# Without an X display Wine has no desktop: no window can be made and the screen cannot be
# copied. The tests get a private Xvfb, never the user's display; Xvfb picks a free display
# number itself and writes it to the file given by -displayfd. The host check expects its size.
desktop=1024x768
command -v Xvfb >/dev/null || { echo "Xvfb is missing: run scripts/deps-windows.sh" >&2; exit 2; }
Xvfb -displayfd 3 -screen 0 "${desktop}x24" -nolisten tcp 3>"$WINEPREFIX/display" \
  >"$WINEPREFIX/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$WINEPREFIX/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$WINEPREFIX/display" ] || { echo "Xvfb did not start:" >&2; cat "$WINEPREFIX/xvfb.log" >&2; exit 2; }
DISPLAY=":$(head -n 1 "$WINEPREFIX/display")"
export DISPLAY
unset XAUTHORITY

start=$(date +%s)
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
echo "Wine prefix ready in $(($(date +%s) - start)) s"

# From the program's folder: the module loader's tests load the library beside it.
cd "$(dirname "$program")"
start=$(date +%s)
status=0
# A test that hangs ends the run instead of the CI job.
timeout --kill-after=10 "${FERNHOLD_WINE_TIMEOUT:-900}" \
  "$wine" "./$(basename "$program")" --gtest_color=no "$@" || status=$?
echo "Windows unit tests ran in $(($(date +%s) - start)) s (exit $status)"

# The host from a folder of its own, with its settings beside it as a Windows user keeps them.
host="$build/demo/fernhold.exe"
[ -f "$host" ] || { echo "no $host: run scripts/build-windows.sh first" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is missing: run scripts/deps-windows.sh" >&2; exit 2; }
folder="$WINEPREFIX/fernhold"
mkdir -p "$folder"
cp "$host" "$folder/"
printf '[option]\r\nPassword=secret\r\n' >"$folder/option.ini"
start=$(date +%s)
hoststatus=0
timeout --kill-after=10 "${FERNHOLD_WINE_HOST_TIMEOUT:-300}" \
  python3 "$root/scripts/windows-host-test.py" "$wine" "$folder" "$desktop" || hoststatus=$?
echo "Windows host checks ran in $(($(date +%s) - start)) s (exit $hoststatus)"
[ "$status" = 0 ] || exit "$status"
exit "$hoststatus"
