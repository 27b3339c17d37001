#!/usr/bin/env bash
# Cross-builds the static Windows x64 (x86_64-w64-mingw32) libraries of the core on Debian 12,
# from Debian's own source archive only:
#
#   scripts/windows-deps.sh CACHE_DIR
#
# Installs (apt-get) the mingw-w64 -posix toolchain, wine, Xvfb (a display for the windows of
# the .exe under wine) and the build tools when missing, then
# fills CACHE_DIR/x86_64-w64-mingw32/{include,lib} with static OpenSSL 3.0, RE2, zlib, libpng,
# libqrencode, utf8proc and GoogleTest/GoogleMock, plus include/boost -> Debian's Boost 1.81
# headers (header-only use). Downloads stay in CACHE_DIR/downloads.
#
# Idempotent: a library is built only when its stamp, named after the Debian version and the
# recipe revision below, is missing, so a second run takes seconds. Env: JOBS (default 2),
# SKIP_APT=1 (do not install packages).
#
# Sources: `apt-get source` (a deb-src entry mirroring the deb ones is added when missing), with
# Debian's patches where the archive serves the whole source package, else the hash-checked
# upstream .orig tarball alone (the mirror serves some security updates only partly).
# GoogleTest comes from Debian's googletest package (/usr/src/googletest).

set -Eeuo pipefail
trap 'echo "[windows-deps] FAILED (line $LINENO): $BASH_COMMAND" >&2' ERR

[[ $# -eq 1 ]] || { echo "usage: $0 CACHE_DIR" >&2; exit 2; }
mkdir -p "$1"
CACHE=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
TRIPLET=x86_64-w64-mingw32
PREFIX=$CACHE/$TRIPLET
DL=$CACHE/downloads
WORK=$CACHE/work
STAMPS=$CACHE/stamps
JOBS=${JOBS:-2}
# Bump when a build recipe below changes, so that every library is built again.
RECIPE=1
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$DL" "$WORK" "$STAMPS"

log() { printf '[windows-deps] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- packages
PKGS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 xvfb libboost1.81-dev googletest
  cmake ninja-build ccache make perl python3 pkg-config unicode-data dpkg-dev patch xz-utils bzip2)

apt_updated=0
apt_update_once() {
  if [[ $apt_updated -eq 0 ]]; then apt-get update -qq; apt_updated=1; fi
}

if [[ ${SKIP_APT:-0} != 1 ]]; then
  missing=()
  for p in "${PKGS[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *'ok installed'* ]] || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    log "apt-get install ${missing[*]}"
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    apt_update_once
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi

# deb-src entries mirroring the deb ones (apt-get source needs them).
ensure_deb_src() {
  # (no 'grep -q' at the end of a pipe here: with pipefail its early exit fails the pipe)
  if [[ $(apt-cache showsrc zlib 2>/dev/null | grep -c '^Package:') -gt 0 ]]; then return; fi
  local f out=/etc/apt/sources.list.d/deb-src-larchmoor-windows.sources
  log "adding deb-src entries ($out)"
  : >"$out.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$out" ]] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$out.tmp"
    echo >>"$out.tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"${out%.sources}.list"
  fi
  mv "$out.tmp" "$out"
  apt_updated=0
  apt_update_once
}

# The versions of source package $1 in the archive, newest first.
srcversions() {
  ensure_deb_src
  apt-cache showsrc "$1" | awk '/^Version:/{print $2}' | sort -u | sort -rV
}

# Unpacks Debian source package $1 into a fresh directory $2: the newest version whose
# upstream tarball the archive serves, with Debian's patches when its .dsc and .debian.tar are
# served too. apt checks every file's hash against the signed index.
get_source() {
  local pkg=$1 dest=$2 v up f orig="" best="" versions
  versions=$(srcversions "$pkg")
  for v in $versions; do
    up=${v#*:}
    up=${up%-*}
    if [[ -n $orig && $up != "$best" ]]; then break; fi # only revisions of that upstream
    (cd "$DL" && apt-get source --download-only -qq "$pkg=$v" >/dev/null 2>&1) || true
    if [[ -z $orig ]]; then
      for f in "$DL/${pkg}_${up}.orig.tar."{gz,xz,bz2}; do [[ -f $f ]] && { orig=$f; best=$up; }; done
      [[ -n $orig ]] || continue
    fi
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    if [[ -f "$DL/${pkg}_${v#*:}.dsc" ]] &&
      dpkg-source -x "$DL/${pkg}_${v#*:}.dsc" "$dest" >"$dest.unpack.log" 2>&1; then
      log "$pkg: Debian source $v (with Debian's patches)"
      return 0
    fi
  done
  [[ -n $orig ]] || { log "no source tarball of $pkg could be downloaded"; return 1; }
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xf "$orig" -C "$dest" --strip-components=1
  log "$pkg: upstream $(basename "$orig") without Debian's patches (the archive serves no complete source package)"
}

cmake_dep() { # src_dir build_dir [cmake args...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DMINGW_DEPS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.configure.log" 2>&1 ||
    { tail -n 40 "$bld.configure.log" >&2; return 1; }
  cmake --build "$bld" -j "$JOBS" >"$bld.build.log" 2>&1 ||
    { tail -n 40 "$bld.build.log" >&2; return 1; }
  cmake --install "$bld" >"$bld.install.log" 2>&1
}

# step NAME VERSION FUNCTION: runs FUNCTION unless its stamp exists.
step() {
  local name=$1 ver=$2 fn=$3 stamp="$STAMPS/$1-$2-r$RECIPE.done"
  if [[ -f $stamp ]]; then
    log "$name $ver: cached"
    return
  fi
  log "$name $ver: building"
  local TIMEFORMAT="[windows-deps] $name: %R s wall, %U s user + %S s sys CPU"
  time "$fn"
  rm -rf "${WORK:?}/$name" "$WORK/$name".*.log
  rm -f "$STAMPS/$name"-*.done
  touch "$stamp"
}

srcver() { # newest version of a source package in the archive
  srcversions "$1" | awk 'NR==1'
}

# ---------------------------------------------------------------- builds
build_boost() { # header-only: Debian's headers serve any target
  local inc
  inc=$(dpkg -L libboost1.81-dev | awk '/\/include\/boost$/ && !n++')
  ln -sfn "$inc" "$PREFIX/include/boost"
}

build_zlib() {
  get_source zlib "$WORK/zlib/src"
  (cd "$WORK/zlib/src" &&
    CHOST=$TRIPLET CC=$TRIPLET-gcc-posix AR=$TRIPLET-ar RANLIB=$TRIPLET-ranlib \
      CFLAGS="-O2" ./configure --static --prefix="$PREFIX" --libdir="$PREFIX/lib" \
      >../configure.log 2>&1 &&
    make -j "$JOBS" libz.a >../build.log 2>&1 &&
    make install >../install.log 2>&1) ||
    { tail -n 40 "$WORK"/zlib/*.log >&2; return 1; }
}

build_libpng() {
  get_source libpng1.6 "$WORK/libpng/src"
  cmake_dep "$WORK/libpng/src" "$WORK/libpng/build" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_qrencode() {
  get_source qrencode "$WORK/qrencode/src"
  cmake_dep "$WORK/qrencode/src" "$WORK/qrencode/build" -DWITH_TOOLS=NO -DWITH_TESTS=NO
}

build_utf8proc() {
  get_source utf8proc "$WORK/utf8proc/src"
  cmake_dep "$WORK/utf8proc/src" "$WORK/utf8proc/build" -DUTF8PROC_INSTALL=ON \
    -DUTF8PROC_ENABLE_TESTING=OFF
  # The header marks its functions dllimport on Windows unless told the library is static;
  # the pkg-config file is how the core's build learns the flags.
  local pc=$PREFIX/lib/pkgconfig/libutf8proc.pc
  [[ -f $pc ]] || { log "utf8proc installed no $pc"; return 1; }
  grep -q UTF8PROC_STATIC "$pc" || sed -i 's/^Cflags:.*/& -DUTF8PROC_STATIC/' "$pc"
}

build_re2() {
  get_source re2 "$WORK/re2/src"
  # Debian's orig tarball drops the generated Unicode and Perl tables; they are made again as
  # Debian's own build does, from the unicode-data package.
  (cd "$WORK/re2/src" &&
    sed -i -e 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' \
      -e 's|^from six.moves import urllib|import urllib.request|' re2/unicode.py &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_dep "$WORK/re2/src" "$WORK/re2/build" -DRE2_BUILD_TESTING=OFF
}

# RE2's CMake build of this version installs no pkg-config file, which is how the core finds
# RE2 (as on Linux).
build_re2_pc() {
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: regular expression engine
Version: $(srcver re2 | sed 's/+.*//')
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
EOF
}

build_googletest() {
  mkdir -p "$WORK/googletest"
  cmake_dep /usr/src/googletest "$WORK/googletest/build" -DBUILD_GMOCK=ON
}

build_openssl() {
  # OpenSSL's Windows defaults for its configuration, engine and module directories: the
  # default ($prefix/ssl, a path of this build machine) would be read on Windows as that path
  # on the current drive, where any user can create it and plant an openssl.cnf. The core
  # also initialises OpenSSL without loading a configuration file.
  local winpaths=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  get_source openssl "$WORK/openssl/src"
  (cd "$WORK/openssl/src" &&
    ./Configure mingw64 no-shared no-tests \
      --cross-compile-prefix=$TRIPLET- CC=gcc-posix \
      --prefix="$PREFIX" --libdir=lib \
      >../configure.log 2>&1 &&
    make -j "$JOBS" build_libs "${winpaths[@]}" >../build.log 2>&1 &&
    make install_dev >../install.log 2>&1) ||
    { tail -n 40 "$WORK"/openssl/*.log >&2; return 1; }
}

t_all=$(date +%s)
step boost "$(dpkg-query -W -f='${Version}' libboost1.81-dev)" build_boost
step zlib "$(srcver zlib)" build_zlib
step libpng "$(srcver libpng1.6)" build_libpng
step qrencode "$(srcver qrencode)" build_qrencode
step utf8proc "$(srcver utf8proc)" build_utf8proc
step re2 "$(srcver re2)" build_re2
step re2-pc "$(srcver re2)" build_re2_pc
step googletest "$(dpkg-query -W -f='${Version}' googletest)" build_googletest
step openssl "$(srcver openssl)" build_openssl
log "done in $(($(date +%s) - t_all)) s; prefix $PREFIX ($(du -sh "$PREFIX" | cut -f1))"
