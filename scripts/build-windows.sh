#!/bin/sh
# Cross-builds the Windows programs with mingw-w64 into their own build folder (default
# build-windows; never the Linux one): the core, the win32 backend and the Windows unit tests.
# Needs scripts/deps-windows.sh first. libzip and GoogleTest have no mingw packages: they are
# built for the target from Debian's own source packages (apt-get source), once, and kept in
# <build>/third-party. Run the tests with scripts/test-windows.sh.
#   scripts/build-windows.sh [build folder]     (JOBS=n sets the parallel jobs, default 2)
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build-windows}" && cd "${1:-$root/build-windows}" && pwd)"
jobs="${JOBS:-2}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
third="$build/third-party"
prefix="$third/prefix"
mkdir -p "$third/src" "$prefix"

# The target's pkg-config files only: the mingw sysroot's and ours, never the build machine's.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR=/
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
else
  launcher=""
fi

# Unpacks Debian's source package $1 (once) and prints its folder.
debian_source() {
  dir="$(find "$third/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1)"
  if [ -z "$dir" ]; then
    (cd "$third/src" && apt-get source -q --download-only "$1" >/dev/null &&
      dpkg-source -x --no-check "$(ls "$1"_*.dsc | head -n 1)" >/dev/null)
    dir="$(find "$third/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1)"
  fi
  [ -n "$dir" ] || { echo "cannot unpack Debian's $1 source package (deb-src lines: scripts/deps-windows.sh)" >&2; exit 1; }
  echo "$dir"
}

# Builds and installs one CMake project for the target into the prefix, once.
third_party() {
  name="$1"; shift
  stamp="$prefix/.$name-installed"
  [ -f "$stamp" ] && return 0
  src="$(debian_source "$name")"
  echo "building $name for Windows from $(basename "$src")"
  cmake -S "$src" -B "$third/build-$name" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFERNHOLD_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF $launcher "$@" >/dev/null
  cmake --build "$third/build-$name" -j"$jobs" >/dev/null
  cmake --install "$third/build-$name" >/dev/null
  touch "$stamp"
}

# Only what the server uses: zlib's deflate; no other compressors, no encryption, no tools.
third_party libzip -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
third_party googletest -Dgtest_disable_pthreads=OFF

cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFERNHOLD_WINDOWS_PREFIX="$prefix" \
  -DFERNHOLD_BACKEND=win32 -DFERNHOLD_WERROR=ON -DFERNHOLD_BENCHMARKS=OFF $launcher >/dev/null
cmake --build "$build" -j"$jobs"
