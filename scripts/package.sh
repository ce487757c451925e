#!/bin/sh
# Builds the Debian package (build-package/fernhold_*.deb) and checks it as a user would meet
# it: lintian, both manual pages, an install with apt-get, the installed program serving real
# viewers (the end-to-end tests run against /usr/bin/fernhold and the installed PAM service),
# then removal (only the configuration files stay) and purge (nothing stays).
# Run as root on a machine where the package may be installed and removed.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
need=""
for p in lintian man-db dpkg-dev fakeroot; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
done
if [ -n "$need" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
fi

rm -rf build-package
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DFERNHOLD_BENCHMARKS=OFF >/dev/null
cmake --build build-package -j"$(nproc)"
(cd build-package && cpack -G DEB >/dev/null)
deb="$(ls build-package/fernhold_*.deb)"
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "== lintian"
# Errors fail the check; warnings are printed for the record.
lintian --fail-on error --no-tag-display-limit "$deb" || { echo "lintian reports errors"; exit 1; }

echo "== manual pages"
for page in docs/man/fernhold.1 docs/man/fernhold-gui.1; do
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
  echo "$page renders"
done

echo "== install"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q -o Dpkg::Options::=--force-confold "./$deb" >/dev/null
/usr/bin/fernhold --help >/dev/null
[ "$(stat -c %a /etc/fernhold/option.ini)" = 600 ] || { echo "option.ini is not mode 0600"; exit 1; }

echo "== the installed program serves viewers"
[ -x build/tests/test_e2e ] || cmake --build build --target test_e2e -j"$(nproc)"
FERNHOLD_PROGRAM=/usr/bin/fernhold build/tests/test_e2e \
  --gtest_filter='ViewerTest.FullColourViewerShowsTheScreenAndFollowsChanges:ViewerTest.WrongPasswordIsRefused:LogonTest.*:StartupTest.BrowserPortIsServedOrItsFailureReported'

echo "== remove"
files="$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\.||' | grep -v '/$')"
apt-get remove -y -q fernhold >/dev/null
for f in $files; do
  if [ -e "$f" ] && ! grep -qx "$f" packaging/debian/conffiles; then
    echo "left behind after removal: $f"; exit 1
  fi
done
for f in $(cat packaging/debian/conffiles); do
  [ -e "$f" ] || { echo "configuration file removed with the program: $f"; exit 1; }
done

echo "== purge"
apt-get purge -y -q fernhold >/dev/null
for f in $files; do
  [ ! -e "$f" ] || { echo "left behind after purge: $f"; exit 1; }
done
[ ! -e /etc/fernhold ] || { echo "left behind after purge: /etc/fernhold"; exit 1; }
# The tests' own PAM service (the package took it along with its purge).
scripts/deps.sh
echo "package check passed"
