#!/bin/sh
# Fails when a file includes a project header from a layer above its own. The layers, lowest
# first: base; the platform interfaces (platform/*.h); auth, capture, dsm, encoding, input (which
# do not include one another); server; http. Backends (platform/<name>/) sit beside the core: they see
# base and the interfaces, and x11 also sees posix (win32 sees only its own files). Tests are
# above everything they test.
root="${1:-$(dirname "$0")/..}"
cd "$root/vncserver" || exit 2
status=0

allowed() {
  case "$1" in
    base/*) echo "base/" ;;
    platform/posix/*) echo "base/ platform/[^/]*\.h platform/posix/" ;;
    platform/x11/*) echo "base/ platform/[^/]*\.h platform/posix/ platform/x11/" ;;
    platform/recording/*) echo "base/ platform/[^/]*\.h platform/recording/" ;;
    platform/win32/*) echo "base/ platform/[^/]*\.h platform/win32/" ;;
    platform/*) echo "base/ platform/[^/]*\.h" ;;
    auth/* | capture/* | dsm/* | encoding/* | input/*) echo "base/ platform/[^/]*\.h ${1%%/*}/" ;;
    server/*) echo "base/ platform/[^/]*\.h auth/ capture/ dsm/ encoding/ input/ server/" ;;
    http/*) echo "base/ platform/[^/]*\.h auth/ capture/ dsm/ encoding/ input/ server/ http/" ;;
  esac
}

for file in $(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | grep -v '/tests/' | sort); do
  rules="$(allowed "$file")"
  [ -n "$rules" ] || continue
  grep -o '#include "vncserver/[^"]*"' "$file" | sed 's|#include "vncserver/||; s|"$||' |
    while read -r included; do
      ok=no
      for rule in $rules; do
        if echo "$included" | grep -q "^$rule"; then
          # "platform/[^/]*\.h" must match the whole name: an interface, not a backend file.
          case "$rule" in
            *'\.h') echo "$included" | grep -q "^${rule}\$" && ok=yes ;;
            *) ok=yes ;;
          esac
        fi
      done
      if [ "$ok" = no ]; then
        echo "$file includes $included, which sits above it"
        exit 1
      fi
    done || status=1
done
# The component is for any host: the desktop host's toolkit stays in demo/.
if grep -rlE '#include <Q[A-Za-z]*>|#include <Qt' --include='*.h' --include='*.cpp' . ; then
  echo "the files above include Qt, which only the host (demo/) may use"
  status=1
fi
[ "$status" = 0 ] && echo "layers: every include points down"
exit "$status"
