#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs them.
#
#   scripts/fuzz.sh TARGET SECONDS   fuzz TARGET (message_loop, folder_archive, mslogon,
#                                    http_request, websocket, or all: each in turn) for SECONDS, starting
#                                    from its seeds in fuzz/corpus/TARGET; exits non-zero when
#                                    any target crashed
#   scripts/fuzz.sh TARGET FILE      run the one input FILE (a reproducer) and show what happens
#                                    (for message_loop, with the server's trace)
#
# Each run works in build-fuzz/run/TARGET (its growing corpus, crash-* files and the log). The
# targets write, rename and delete files wherever their input says, so they run in a sandbox:
# an empty read-only root holding only the program and its libraries, a private /tmp of 256 MiB,
# and that work folder.
set -e
cd "$(dirname "$0")/.."
root="$(pwd)"
targets="message_loop folder_archive mslogon http_request websocket"
target="${1:-}"
what="${2:-60}"
case " all $targets " in
  *" $target "*) ;;
  *) echo "usage: scripts/fuzz.sh {all|${targets% *}|${targets##* }} {SECONDS|FILE}" >&2; exit 2 ;;
esac

scripts/deps.sh
missing=""
# llvm-14 brings the symbolizer that puts names and lines into crash reports.
for p in clang libclang-rt-14-dev llvm-14 bubblewrap; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q || true
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -DFERNHOLD_FUZZ=ON -DBUILD_TESTING=OFF \
  -DFERNHOLD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
if ! cmake --build "$build" -j"$(nproc)" --target fuzz_message_loop fuzz_folder_archive fuzz_mslogon fuzz_http_request fuzz_websocket \
     >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

symbolizer="$(readlink -f "$(command -v llvm-symbolizer || command -v llvm-symbolizer-14)")"

# sandbox WORK PROGRAM ARGS...: runs the program in the sandbox, with WORK writable. Inside, the
# program is /sandbox/program and WORK is /sandbox/work (name paths in ARGS that way): the
# sandbox's own /tmp would hide them if the checkout lay below /tmp, and the message loop empties
# /tmp between inputs.
sandbox() {
  work="$1"
  program="$2"
  shift 2
  binds=""
  for file in $(ldd "$program" | grep -o '/[^ ]*') \
      ${symbolizer:+$symbolizer $(ldd "$symbolizer" | grep -o '/[^ ]*')}; do
    binds="$binds --ro-bind $file $file"
  done
  # shellcheck disable=SC2086
  bwrap --die-with-parent --new-session --unshare-all --cap-drop ALL --clearenv \
    --tmpfs / $binds --ro-bind "$program" /sandbox/program --dev /dev --proc /proc \
    --size 268435456 --tmpfs /tmp --bind "$work" /sandbox/work --remount-ro / \
    --chdir /sandbox/work \
    --setenv FERNHOLD_FUZZ_SANDBOX 1 --setenv HOME /tmp --setenv TMPDIR /tmp \
    ${FERNHOLD_FUZZ_TRACE:+--setenv FERNHOLD_FUZZ_TRACE "$FERNHOLD_FUZZ_TRACE"} \
    ${symbolizer:+--setenv ASAN_SYMBOLIZER_PATH "$symbolizer"} \
    --setenv ASAN_OPTIONS "detect_leaks=1" \
    --setenv UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1" \
    /sandbox/program "$@"
}

options() {
  case "$1" in
    message_loop) echo "-dict=$2/message_loop.dict" ;;
    folder_archive) echo "-max_len=32768" ;;
    mslogon) echo "-max_len=400" ;;
    http_request) echo "-max_len=20000" ;;
    websocket) echo "-max_len=4096" ;;
  esac
}

if [ -f "$what" ]; then
  [ "$target" != all ] || { echo "a reproducer runs on one target" >&2; exit 2; }
  work="$build/run/$target-reproduce"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$what" "$work/input"
  # The message loop then prints what the server did with the input.
  FERNHOLD_FUZZ_TRACE=1
  sandbox "$work" "$build/fuzz/fuzz_$target" /sandbox/work/input
  exit $?
fi
case "$what" in
  '' | *[!0-9]*) echo "not a number of seconds, nor a file: $what" >&2; exit 2 ;;
esac

[ "$target" = all ] && target="$targets"
failed=""
for t in $target; do
  work="$build/run/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  cp -R fuzz/corpus/"$t"/. "$work/corpus/"
  cp fuzz/*.dict "$work/"
  echo "== $t: $what s"
  # shellcheck disable=SC2046
  if sandbox "$work" "$build/fuzz/fuzz_$t" -max_total_time="$what" -timeout=25 \
       -print_final_stats=1 -artifact_prefix=/sandbox/work/crashes/ \
       $(options "$t" /sandbox/work) /sandbox/work/corpus >"$work/log" 2>&1; then
    # The last status line: coverage (cov), features (ft), corpus, executions per second.
    grep -E '^#[0-9]+' "$work/log" | tail -n 1
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log"
  else
    tail -n 60 "$work/log"
    if [ -n "$(ls "$work/crashes")" ]; then
      echo "== $t failed on $(ls "$work"/crashes/*) (scripts/fuzz.sh $t FILE runs it again)"
    else
      echo "== $t failed before fuzzing (see $work/log)"
    fi
    failed="$failed $t"
  fi
done
[ -z "$failed" ] || { echo "crashed:$failed"; exit 1; }
