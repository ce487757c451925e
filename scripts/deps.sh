#!/bin/sh
# Installs the Debian packages Fernhold needs to build, run and test; does nothing when all
# are present. Run as root, or with sudo available.
set -e
PACKAGES="build-essential cmake pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
zlib1g-dev libzip-dev libpng-dev libgcrypt20-dev nettle-dev novnc chromium nlohmann-json3-dev libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxi-dev libxtst-dev
xvfb xauth x11-utils x11-xkb-utils x11-xserver-utils tigervnc-viewer libpam0g-dev libsystemd-dev
qt6-base-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# The PAM service for account logons (without it the server checks accounts with "login").
pamfile="$(dirname "$0")/../config/pam.d/fernhold"
if [ "$(id -u)" = 0 ] && ! cmp -s "$pamfile" /etc/pam.d/fernhold; then install -m 644 "$pamfile" /etc/pam.d/fernhold; fi
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
$SUDO apt-get install -y -q --no-install-recommends $missing
