#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that are missing for the given purpose:
#   scripts/deps.sh build   what the core needs to build and run
#   scripts/deps.sh test    that, plus the test peers (curl, squid, zbar-tools, openssl, node),
#                           ip for the tests in a private network, and the fuzzing compiler
#   scripts/deps.sh fuzz    that, plus the fuzzing compiler (Clang 16 with libFuzzer)
#   scripts/deps.sh bench   that, plus squid and the proxies that bench/compare.sh measures
#                           the core against (microsocks, dante, privoxy, stunnel)
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libre2-dev libqrencode-dev libpng-dev zlib1g-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
test_pkgs=(curl squid zbar-tools openssl ca-certificates nodejs iproute2)
fuzz_pkgs=(clang-16 libclang-rt-16-dev)
bench_pkgs=(squid openssl curl microsocks dante-server privoxy stunnel4)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  test) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  fuzz) want+=("${fuzz_pkgs[@]}") ;;
  bench) want+=("${bench_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
