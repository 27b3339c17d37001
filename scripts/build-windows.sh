#!/usr/bin/env bash
# Cross-builds the Windows x64 core on Debian 12: a static larchmoor-core.exe that imports only
# Windows system DLLs, and the test programs (run under wine by scripts/test-windows.sh).
#
#   scripts/build-windows.sh [cmake --build arguments, e.g. --target larchmoor-core]
#
# Installs the mingw-w64 -posix toolchain and wine with apt-get when missing and builds the
# static libraries into a cache that later runs reuse (scripts/windows-deps.sh).
# Env: LARCHMOOR_WIN_CACHE (default /var/cache/larchmoor-windows: outside the work tree, so a
# fresh clone on the same machine still finds it), LARCHMOOR_WIN_BUILD (default build/win),
# JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE=${LARCHMOOR_WIN_CACHE:-/var/cache/larchmoor-windows}
BUILD=${LARCHMOOR_WIN_BUILD:-build/win}
JOBS=${JOBS:-2}
export JOBS

scripts/windows-deps.sh "$CACHE"

# Compiled objects are kept in the cache too (ccache, installed by windows-deps.sh), so that a
# later run on this machine, a fresh clone included, recompiles only what changed.
export CCACHE_DIR=$CACHE/ccache CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}
# The precompiled headers are cached too, which ccache allows only when told that their
# definitions and time macros may be ignored (they hold neither).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths inside the work tree count relative to it, so clones in other folders share objects.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  # Release at -O2: what users run, and quicker to compile than -O3. -s strips the symbols
  # from the programs (the .exe is shipped; a crash is read with a separate unstripped build).
  cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DMINGW_DEPS_PREFIX="$CACHE/x86_64-w64-mingw32" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s" \
    -DCMAKE_UNITY_BUILD=ON -DLARCHMOOR_TESTS=ON -DLARCHMOOR_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" "$@"

exe=$BUILD/src/cmd/larchmoor-core.exe
if [[ -f $exe ]]; then
  # Anything but the system's own DLLs would have to be shipped beside the .exe.
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/{print $3}')
  echo "larchmoor-core.exe: $(stat -c %s "$exe") bytes; imports:" $dlls >&2
  system='^(KERNEL32|ADVAPI32|WS2_32|MSWSOCK|CRYPT32|USER32|SHELL32|GDI32|ole32|OLEAUT32|bcrypt|msvcrt|api-ms-win-crt-[a-z0-9-]+)\.dll$'
  for dll in $dlls; do
    if ! grep -qiE "$system" <<<"$dll"; then
      echo "larchmoor-core.exe imports $dll, which Windows does not ship" >&2
      exit 1
    fi
  done
  # The version resource (type 16) is what Explorer and installers show.
  if ! x86_64-w64-mingw32-objdump -p "$exe" | grep -q 'Entry: ID: 0x000010,'; then
    echo "larchmoor-core.exe has no version resource" >&2
    exit 1
  fi
  for notice in LICENSE THIRD-PARTY-NOTICES.txt DATA-NOTICE.txt; do
    cmp -s "$notice" "$(dirname "$exe")/$notice" || { echo "$notice is not beside $exe" >&2; exit 1; }
  done
fi
