#!/usr/bin/env bash
# Proves that scripts/run.sh works where only the build packages are installed: runs it with a
# scratch build directory in a private mount namespace where every test tool is hidden behind an
# empty, non-executable file (CMake also looks in /usr/bin, so hiding them from PATH would not
# do), and checks that `-h` prints the usage.
#   scripts/test-run.sh [BUILD_DIR]     (default build/run-check; emptied first)
# Needs root, as CI runs, or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/run-check}
rm -rf "$build"
mkdir -p "$build"

# The peers, decoders and compilers that only the tests and the other stages use.
tools=(zbarimg curl node nodejs squid openssl prlimit clang-16 clang++-16 wine wine64
  x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix)

unshare_flags=(-m --propagation private)
[[ $(id -u) -eq 0 ]] || unshare_flags=(-r "${unshare_flags[@]}")

BUILD=$build unshare "${unshare_flags[@]}" bash -s "${tools[@]}" <<'INNER'
set -euo pipefail
empty=$BUILD/hidden-tool
: >"$empty"
chmod 0644 "$empty"
for tool in "$@"; do
  for dir in /usr/local/bin /usr/local/sbin /usr/bin /usr/sbin; do
    path=$dir/$tool
    [[ -e $path ]] || continue
    mount --bind "$empty" "$(readlink -f "$path")"
  done
done
for tool in "$@"; do
  if "$tool" --version >/dev/null 2>&1; then
    echo "test-run: $tool still runs; the check would prove nothing" >&2
    exit 1
  fi
done
out=$(LARCHMOOR_RUN_BUILD=$BUILD scripts/run.sh -h 2>&1) || {
  printf '%s\n' "$out" | tail -n 40 >&2
  echo "test-run: scripts/run.sh -h failed without the test tools" >&2
  exit 1
}
if [[ $out != *"Usage of"*"-config"* ]]; then
  printf '%s\n' "$out" | tail -n 40 >&2
  echo "test-run: scripts/run.sh -h printed no usage" >&2
  exit 1
fi
INNER
echo "test-run: scripts/run.sh builds and runs the core without any test tool" >&2
