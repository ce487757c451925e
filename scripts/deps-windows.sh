#!/bin/sh
# Installs what the Windows cross build and its Wine test run need; does nothing when all is
# present. Kept apart from deps.sh so that a Linux-only machine never pulls in a cross toolchain
# and Wine. Run as root, or with sudo available.
#
# libzip and GoogleTest have no mingw packages; scripts/build-windows.sh builds them for the
# target from Debian's own source packages, which apt's source verb fetches. That needs deb-src
# lines: they go into a sources file of our own, and no other source list is touched.
set -e
PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
libgcrypt-mingw-w64-dev wine64 xvfb dpkg-dev cmake python3"
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

srcfile=/etc/apt/sources.list.d/fernhold-src.sources
if [ ! -f "$srcfile" ]; then
  # The same archives and suites as the machine's own binary lines, so the sources match the
  # installed packages' versions.
  . /etc/os-release
  $SUDO tee "$srcfile" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME} ${VERSION_CODENAME}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  updated=no
else
  updated=yes
fi

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ] || [ "$updated" = no ]; then
  $SUDO apt-get update -q || true
fi
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
$SUDO apt-get install -y -q --no-install-recommends $missing
