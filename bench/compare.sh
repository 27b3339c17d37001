#!/usr/bin/env bash
# The core against other proxies, on loopback, in one run; prints a markdown table on standard
# output (progress goes to standard error). See bench/README.md for how to read it.
#
#   bench/compare.sh [--reps N] [--idle-reps N] [--relays N] [--mib N] [--conn-seconds S]
#                    [--clients N] [--only direct,proxy,idle,routing] [--build-dir DIR]
#                    [--no-install]
#
#   DIRECT   bulk throughput both ways and connections per second (one client at a time, and
#            --clients clients at once, default 50) through the SOCKS5 port of the core (as built,
#            and built with splicing off: the copy path Windows runs), microsocks and dante, and
#            straight to the same sink or from the same source (no proxy);
#   PROXY    bulk throughput both ways, CONNECT rates and CONNECT latency after a rest through the HTTP
#            port of the core (its upstream: a squid over TLS with Basic credentials), a local
#            squid with a TLS cache_peer to the same upstream, and privoxy forwarding to a
#            stunnel client wrapping the same upstream; beside them a bare TLS client carrying
#            the same CONNECT tunnel (the ceiling);
#   IDLE     proportional resident memory per idle relay, with --relays relays open at once;
#   ROUTING  the key figures of routing_bench.
#
# Throughput and connection rates run in --reps rounds (default 5), every path once per round
# in turn, so that a change of load on the shared machine touches all of them alike; the table
# shows medians, and ratios are medians of the per-round ratios. Idle memory runs --idle-reps
# rounds (default 3). Every proxy is a child process on 127.0.0.1 with its configuration in a
# temporary directory, ended by its process id when the script exits.
set -euo pipefail

reps=5
idle_reps=3
relays=5000
mib=512
conn_seconds=3
clients=50
build_dir=build/compare-rel
install=1
only=direct,proxy,idle,routing
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --idle-reps) idle_reps=$2; shift 2 ;;
    --relays) relays=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --conn-seconds) conn_seconds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) sed -n '2,24p' "$0" | grep '^#'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$reps" -ge 1 ] && [ "$idle_reps" -ge 1 ] && [ "$relays" -ge 1 ] && [ "$clients" -ge 1 ] || {
  echo "compare.sh: counts must be positive" >&2
  exit 2
}

# wanted PART: whether --only names it
wanted() { [[ ",$only," == *",$1,"* ]]; }

cd "$(dirname "$0")/.."
log() { echo "compare: $*" >&2; }

# ---- What is needed: the peers and the build.

if [ "$install" = 1 ]; then
  scripts/deps.sh bench
fi
for p in /usr/sbin/squid /usr/lib/squid/basic_ncsa_auth /usr/bin/microsocks /usr/sbin/danted \
  /usr/sbin/privoxy /usr/bin/stunnel4 /usr/bin/openssl; do
  [ -x "$p" ] || { echo "compare.sh: $p is missing (scripts/deps.sh bench)" >&2; exit 1; }
done
log "building the release preset in $build_dir"
cmake --preset release -B "$build_dir" > /dev/null
cmake --build "$build_dir" -j2 --target larchmoor-core compare_driver routing_bench >&2
core_bin=$build_dir/src/cmd/larchmoor-core
# The same core with splicing off: the copy path, which Windows runs.
log "building the core with splicing off in $build_dir-copy"
cmake --preset release -B "$build_dir-copy" -DLARCHMOOR_SPLICE=OFF > /dev/null
cmake --build "$build_dir-copy" -j2 --target larchmoor-core >&2
copy_bin=$build_dir-copy/src/cmd/larchmoor-core
driver=$build_dir/bench/compare/compare_driver
routing_bin=$build_dir/bench/routing/routing_bench

# Every proxy holds both ends of each idle relay (the upstream squid too): a soft limit of
# 16,000 descriptors, below the hard limit (20,000 on the project's machines), inherited by all.
hard=$(ulimit -H -n)
soft=16000
if [ "$hard" != unlimited ] && [ "$hard" -lt "$soft" ]; then soft=$hard; fi
ulimit -S -n "$soft"
if [ $((2 * relays + 500)) -gt "$soft" ]; then
  echo "compare.sh: $relays idle relays need $((2 * relays + 500)) descriptors, the limit is $soft" >&2
  exit 1
fi

# ---- Children, each ended by its process id on the way out.

work=$(mktemp -d /tmp/larchmoor-compare.XXXXXX)
chmod 755 "$work"
declare -A pid_of=()

# The descendants of a process, deepest last (a forking proxy's workers, squid's helpers).
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2> /dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Still running (a child that ended but is not yet reaped counts as ended).
alive() { [ -e "/proc/$1" ] && ! grep -q ') Z' "/proc/$1/stat" 2> /dev/null; }

cleanup() {
  local name pid left i
  local -a all=()
  for name in "${!pid_of[@]}"; do
    pid=${pid_of[$name]}
    all+=("$pid" $(descendants "$pid"))
  done
  for pid in "${all[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  # Ten seconds for all of them together, then whatever is left is killed.
  for ((i = 0; i < 100; i++)); do
    left=0
    for pid in "${all[@]}"; do alive "$pid" && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for pid in "${all[@]}"; do kill -KILL "$pid" 2> /dev/null || true; done
  for name in "${!pid_of[@]}"; do wait "${pid_of[$name]}" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME COMMAND...: runs the command in the background, its output in $work/NAME.out.
start() {
  local name=$1
  shift
  "$@" > "$work/$name.out" 2>&1 &
  pid_of[$name]=$!
}

# ready NAME PORT: waits until the port accepts (30 s at most) and the process still runs.
ready() {
  if ! "$driver" wait --proxy="$2" || ! alive "${pid_of[$1]}"; then
    echo "compare.sh: $1 did not start; its output:" >&2
    tail -n 30 "$work/$1.out" "$work/$1"/*.log 2> /dev/null >&2 || true
    exit 1
  fi
}

mapfile -t port < <("$driver" ports --count=13)
up_tls=${port[0]} up_http=${port[1]} core_socks=${port[2]} core_http=${port[3]}
core_control=${port[4]} ms_port=${port[5]} dante_port=${port[6]} squid_port=${port[7]}
stunnel_port=${port[8]} privoxy_port=${port[9]}
copy_socks=${port[10]} copy_http=${port[11]} copy_control=${port[12]}
user=bench
password=bench-pw
# A name only the upstream knows (from its own hosts file): the core routes it through the tunnel
# by its rule list, and no proxy looks it up anywhere else.
proxied=proxied.example
load_before=$(uptime)

# ---- The upstream: squid with TLS and Basic credentials, as the tunnel tests start it.

squid_common() { # DIR: the settings both squids share
  cat << EOF
pid_filename $1/squid.pid
access_log stdio:$1/access.log
cache_log $1/cache.log
coredump_dir $1
cache_store_log none
cache deny all
cache_mem 8 MB
visible_hostname localhost
dns_nameservers 127.0.0.1
hosts_file $1/hosts
pinger_enable off
icp_port 0
shutdown_lifetime 0 seconds
max_filedescriptors $soft
EOF
  [ "$(id -u)" = 0 ] && echo "cache_effective_user proxy"
  return 0
}
squid_dir() { # DIR: made, with the hosts file, readable by the user squid switches to
  mkdir -p "$1"
  echo "127.0.0.1 localhost $proxied" > "$1/hosts"
}
squid_own() {
  if [ "$(id -u)" = 0 ]; then chown -R proxy:proxy "$1"; fi
}

up=$work/upstream
squid_dir "$up"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$up/key.pem" -out "$up/cert.pem" -days 2 \
  -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2> /dev/null
echo "$user:$(openssl passwd -apr1 "$password")" > "$up/htpasswd"
{
  echo "http_port 127.0.0.1:$up_http"
  echo "https_port 127.0.0.1:$up_tls tls-cert=$up/cert.pem tls-key=$up/key.pem"
  squid_common "$up"
  cat << EOF
auth_param basic program /usr/lib/squid/basic_ncsa_auth $up/htpasswd
auth_param basic realm larchmoor-bench
acl authed proxy_auth REQUIRED
acl loopback dst 127.0.0.0/8 ::1
http_access deny !loopback
http_access allow authed
http_access deny all
EOF
} > "$up/squid.conf"
squid_own "$up"
start upstream /usr/sbin/squid -N -n upstream -f "$up/squid.conf"
ready upstream "$up_tls"

# ---- The core: SOCKS5 and HTTP ports, the upstream above, the name routed through it.

core_config() { # DIR SOCKS HTTP CONTROL
  mkdir -p "$1"
  cat > "$1/config.json" << EOF
{
  "active_id": "up",
  "route_mode": "blacklist",
  "sysproxy_mode": "unchanged",
  "socks_port": $2,
  "http_port": $3,
  "control_port": $4,
  "gfwlist_text": "! bench\n||$proxied\n",
  "servers": [{"id": "up", "name": "bench upstream", "host": "127.0.0.1", "port": $up_tls,
               "scheme": "https", "username": "$user", "password": "$password",
               "allow_insecure": true}]
}
EOF
}
core_config "$work/core" "$core_socks" "$core_http" "$core_control"
core_config "$work/core-copy" "$copy_socks" "$copy_http" "$copy_control"
launch_core() {
  start core "$core_bin" -config "$work/core/config.json"
  ready core "$core_socks"
  ready core "$core_http"
}
launch_core
launch_core_copy() {
  start core_copy "$copy_bin" -config "$work/core-copy/config.json"
  ready core_copy "$copy_socks"
}
launch_core_copy

# ---- DIRECT peers.

launch_microsocks() {
  start microsocks /usr/bin/microsocks -i 127.0.0.1 -p "$ms_port"
  ready microsocks "$ms_port"
}
launch_microsocks

mkdir -p "$work/dante"
cat > "$work/dante/danted.conf" << EOF
logoutput: $work/dante/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
EOF
launch_dante() {
  start dante /usr/sbin/danted -f "$work/dante/danted.conf" -p "$work/dante/danted.pid"
  ready dante "$dante_port"
}
launch_dante

# ---- PROXY peers: a local squid with the upstream as a TLS cache_peer ...

sq=$work/squid
squid_dir "$sq"
{
  echo "http_port 127.0.0.1:$squid_port"
  squid_common "$sq"
  cat << EOF
cache_peer 127.0.0.1 parent $up_tls 0 no-query no-digest no-netdb-exchange tls tls-flags=DONT_VERIFY_PEER login=$user:$password name=upstream
never_direct allow all
acl localsrc src 127.0.0.0/8
http_access allow localsrc
http_access deny all
EOF
} > "$sq/squid.conf"
squid_own "$sq"
launch_squid() {
  start squid /usr/sbin/squid -N -n peer -f "$sq/squid.conf"
  ready squid "$squid_port"
}
launch_squid

# ... and privoxy forwarding to a stunnel client that wraps the upstream.

mkdir -p "$work/stunnel"
cat > "$work/stunnel/stunnel.conf" << EOF
foreground = yes
pid =
output = $work/stunnel/stunnel.log
debug = 3
[upstream]
client = yes
accept = 127.0.0.1:$stunnel_port
connect = 127.0.0.1:$up_tls
EOF

mkdir -p "$work/privoxy"
basic=$(printf '%s' "$user:$password" | openssl base64 -A)
cat > "$work/privoxy/bench.action" << EOF
{+add-header{Proxy-Authorization: Basic $basic}}
/
EOF
cat > "$work/privoxy/config" << EOF
confdir $work/privoxy
logdir $work/privoxy
logfile privoxy.log
actionsfile bench.action
listen-address 127.0.0.1:$privoxy_port
forward / 127.0.0.1:$stunnel_port
max-client-connections $((relays + 500))
socket-timeout 300
enable-remote-toggle 0
enable-edit-actions 0
EOF
# privoxy and the stunnel client under it count as one proxy.
launch_privoxy() {
  start stunnel /usr/bin/stunnel4 "$work/stunnel/stunnel.conf"
  ready stunnel "$stunnel_port"
  start privoxy /usr/sbin/privoxy --no-daemon "$work/privoxy/config"
  ready privoxy "$privoxy_port"
}
launch_privoxy

# ---- Measuring.

results=$work/results
: > "$results"

# run SECTION PATH ROUND DRIVER-ARGS...: one measurement, its name=value pairs kept.
run() {
  local section=$1 path=$2 round=$3 out
  shift 3
  if out=$("$driver" "$@" 2> "$work/driver.err"); then
    echo "$section $path $round $out" >> "$results"
  else
    log "$section $path round $round failed: $(tail -n 3 "$work/driver.err")"
    echo "$section $path $round failed=1" >> "$results"
  fi
}

direct_paths=(direct core core_copy microsocks dante)
proxy_paths=(tls core squid privoxy)
# The driver's arguments for a path; the process ids are read when called, as a proxy started
# again for the idle runs has new ones.
direct_args() {
  case $1 in
    direct) echo "--via=direct" ;;
    core) echo "--via=socks5 --proxy=$core_socks --watch=${pid_of[core]}" ;;
    core_copy) echo "--via=socks5 --proxy=$copy_socks --watch=${pid_of[core_copy]}" ;;
    microsocks) echo "--via=socks5 --proxy=$ms_port --watch=${pid_of[microsocks]}" ;;
    dante) echo "--via=socks5 --proxy=$dante_port --watch=${pid_of[dante]}" ;;
  esac
}
proxy_args() {
  local up="--name=$proxied --upstream=${pid_of[upstream]}"
  case $1 in
    tls) echo "--via=tls --proxy=$up_tls --auth=$user:$password $up" ;;
    core) echo "--via=http --proxy=$core_http --watch=${pid_of[core]} $up" ;;
    squid) echo "--via=http --proxy=$squid_port --watch=${pid_of[squid]} $up" ;;
    privoxy) echo "--via=http --proxy=$privoxy_port --watch=${pid_of[privoxy]},${pid_of[stunnel]} $up" ;;
  esac
}

# stop NAME: ends one proxy (and its workers) by process id, as the exit does for all.
stop() {
  local pid=${pid_of[$1]} i
  local -a all=("$pid" $(descendants "$pid"))
  kill -TERM "${all[@]}" 2> /dev/null || true
  for ((i = 0; i < 100; i++)); do
    local left=0 p
    for p in "${all[@]}"; do alive "$p" && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  kill -KILL "${all[@]}" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  unset "pid_of[$1]"
}

# fresh PATH: the proxy of a path started again, so that memory freed but kept by earlier runs
# does not hide what new relays cost.
fresh() {
  case $1 in
    core) stop core; launch_core ;;
    microsocks) stop microsocks; launch_microsocks ;;
    dante) stop dante; launch_dante ;;
    squid) stop squid; launch_squid ;;
    privoxy) stop privoxy; stop stunnel; launch_privoxy ;;
  esac
}

# rotated R NAME...: the names, starting with the R-th (1-based, wrapping), so that no path
# always runs first in a round.
rotated() {
  local r=$1
  shift
  local -a names=("$@")
  local n=${#names[@]} i
  for ((i = 0; i < n; i++)); do echo "${names[$(((r - 1 + i) % n))]}"; done
}

# measure KIND SECTION ROUND DRIVER-ARGS...: one run for each path of KIND (direct or proxy),
# in the round's order, with the path's own arguments after DRIVER-ARGS.
measure() {
  local kind=$1 section=$2 r=$3 p
  shift 3
  local -n paths="${kind}_paths"
  for p in $(rotated "$r" "${paths[@]}"); do
    # shellcheck disable=SC2046
    run "$section" "$p" "$r" "$@" $("${kind}_args" "$p")
  done
}

for ((r = 1; r <= reps; r++)); do
  wanted direct || wanted proxy || break
  log "round $r of $reps: throughput and connection rates"
  if wanted direct; then
    measure direct direct_bulk "$r" throughput --mib="$mib"
    measure direct direct_bulk_down "$r" throughput --mib="$mib" --direction=down
    measure direct direct_conn "$r" connect --seconds="$conn_seconds"
    measure direct direct_connN "$r" connect --seconds="$conn_seconds" --clients="$clients"
  fi
  if wanted proxy; then
    measure proxy proxy_bulk "$r" throughput --mib="$mib"
    measure proxy proxy_bulk_down "$r" throughput --mib="$mib" --direction=down
    measure proxy proxy_conn "$r" connect --seconds="$conn_seconds"
    measure proxy proxy_connN "$r" connect --seconds="$conn_seconds" --clients="$clients"
    measure proxy proxy_latency "$r" latency --count=8 --burst=4 --gap-ms=3200
  fi
done

for ((r = 1; r <= idle_reps; r++)); do
  wanted idle || break
  log "round $r of $idle_reps: $relays idle relays per proxy"
  for p in $(rotated "$r" core microsocks dante); do
    fresh "$p"
    # shellcheck disable=SC2086
    run direct_idle "$p" "$r" idle --relays="$relays" $(direct_args "$p")
  done
  for p in $(rotated "$r" core squid privoxy); do
    fresh "$p"
    # shellcheck disable=SC2086
    run proxy_idle "$p" "$r" idle --relays="$relays" $(proxy_args "$p")
    sleep 1 # the upstream closes the tunnels just ended
  done
done

routing_out=$work/routing.txt
: > "$routing_out"
if wanted routing; then
  log "routing_bench"
  "$routing_bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_color=false 2>&1 | sed 's/\x1b\[[0-9;]*m//g' > "$routing_out" || true
fi
load_after=$(uptime)

# ---- The table.

# median SECTION PATH KEY: the median of KEY over the rounds ("-" when there is none).
median() {
  awk -v s="$1" -v p="$2" -v k="$3" '
    $1 == s && $2 == p { for (i = 4; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) v[n++] = kv[2] + 0 } }
    END {
      if (n == 0) { print "-"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      print m
    }' "$results"
}
# ratio SECTION PATH KEY BASE: the median over the rounds of PATH's KEY / BASE's KEY.
ratio() {
  awk -v s="$1" -v p="$2" -v k="$3" -v b="$4" '
    function get(f,   i, kv) { for (i = 4; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] + 0 } return -1 }
    $1 == s && $2 == p { a[$3] = get() } $1 == s && $2 == b { c[$3] = get() }
    END {
      for (r in a) if ((r in c) && a[r] > 0 && c[r] > 0) v[n++] = a[r] / c[r]
      if (n == 0) { print "-"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.2f\n", m
    }' "$results"
}
fmt() { # FORMAT VALUE: printf unless the value is missing
  if [ "$2" = "-" ]; then echo "-"; else printf "$1" "$2"; fi
}
# meets VALUE OP LIMIT: "yes" or "no" ("-" when the value is missing)
meets() {
  if [ "$1" = "-" ] || [ "$3" = "-" ]; then echo "-"; return; fi
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { ok = (op == ">=") ? (a >= b) : (op == "<=") ? (a <= b) : (a < b); print ok ? "yes" : "no" }'
}
routing_time() { # NAME: the median time and unit of a routing benchmark
  awk -v n="$1_median" '$1 == n { print $2, $3; exit }' "$routing_out"
}
failures=$(grep -c 'failed=1' "$results" || true)

cat << EOF
# larchmoor-core against other proxies (loopback)

- when: $(date -u '+%Y-%m-%d %H:%M UTC'); kernel $(uname -r); $(nproc) cores
- load before: ${load_before#*load average: }; after: ${load_after#*load average: } (1, 5, 15 min; a shared machine)
- rounds: $reps for throughput and rates ($mib MiB per bulk run, $conn_seconds s per rate run, the order of the paths rotating), $idle_reps for idle memory ($relays relays); parts run: $only
- failed runs: $failures
- CPU per GiB: "proxy" is the proxy's processes (all threads and workers) from /proc/<pid>/stat; "all" adds the load client and sink, which share the cores with the proxy
EOF

if wanted direct; then
  cat << EOF

## DIRECT: SOCKS5 CONNECT to a loopback sink and echo

Bulk: "up" from the client to a sink, "down" from a source to the client, one connection each.
Connections: connect, SOCKS5 exchange, 32 bytes echoed, close; "1 client" one connection after the
other, "$clients clients" that many such loops at once.

| path | up MiB/s | / direct | / dante | proxy CPU s/GiB | all CPU s/GiB | down MiB/s | proxy CPU s/GiB | conn/s, 1 client | / microsocks | proxy CPU ms/conn | conn/s, $clients clients | / microsocks | proxy CPU ms/conn |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
EOF
for p in "${direct_paths[@]}"; do
  label=$p
  [ "$p" = core ] && label="**core (SOCKS5 port)**"
  [ "$p" = core_copy ] && label="**core, splicing off (the copy path)**"
  [ "$p" = direct ] && label="direct connection (no proxy)"
  echo "| $label | $(fmt %.0f "$(median direct_bulk "$p" MiB_s)") | $(ratio direct_bulk "$p" MiB_s direct) | $(ratio direct_bulk "$p" MiB_s dante) | $(fmt %.2f "$(median direct_bulk "$p" proxy_cpu_s_per_GiB)") | $(fmt %.2f "$(median direct_bulk "$p" all_cpu_s_per_GiB)") | $(fmt %.0f "$(median direct_bulk_down "$p" MiB_s)") | $(fmt %.2f "$(median direct_bulk_down "$p" proxy_cpu_s_per_GiB)") | $(fmt %.0f "$(median direct_conn "$p" conn_s)") | $(ratio direct_conn "$p" conn_s microsocks) | $(fmt %.3f "$(median direct_conn "$p" proxy_cpu_ms_per_conn)") | $(fmt %.0f "$(median direct_connN "$p" conn_s)") | $(ratio direct_connN "$p" conn_s microsocks) | $(fmt %.3f "$(median direct_connN "$p" proxy_cpu_ms_per_conn)") |"
done
fi

if wanted proxy; then
  cat << EOF

## PROXY: HTTP CONNECT through the upstream squid (TLS, Basic credentials)

The upstream squid (one process, shared by every path) ends every tunnel; its CPU is shown apart.
Bulk: "up" from the client to a sink, "down" from a source to the client. CONNECT/s: one client
at a time, back to back, and $clients clients at once. Latency: the median time from connect to the echo's
answer over two bursts of 4 connections one after the other, each burst after 3.2 s of rest: the
core's pool (4 connections, topped up every 3 s) is then full, as after a pause in browsing.

| path | up MiB/s | / bare TLS | proxy CPU s/GiB | all CPU s/GiB | upstream CPU s/GiB | down MiB/s | / bare TLS | proxy CPU s/GiB | CONNECT/s | / squid | proxy CPU ms/conn | upstream CPU ms/conn | CONNECT/s, $clients clients | / squid | proxy CPU ms/conn | latency ms | squid / this |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
EOF
for p in "${proxy_paths[@]}"; do
  case $p in
    tls) label="bare TLS client, same tunnel (ceiling)" ;;
    core) label="**core (HTTP port, warm pool)**" ;;
    squid) label="squid, TLS cache_peer" ;;
    privoxy) label="privoxy + stunnel client" ;;
  esac
  echo "| $label | $(fmt %.0f "$(median proxy_bulk "$p" MiB_s)") | $(ratio proxy_bulk "$p" MiB_s tls) | $(fmt %.2f "$(median proxy_bulk "$p" proxy_cpu_s_per_GiB)") | $(fmt %.2f "$(median proxy_bulk "$p" all_cpu_s_per_GiB)") | $(fmt %.2f "$(median proxy_bulk "$p" upstream_cpu_s_per_GiB)") | $(fmt %.0f "$(median proxy_bulk_down "$p" MiB_s)") | $(ratio proxy_bulk_down "$p" MiB_s tls) | $(fmt %.2f "$(median proxy_bulk_down "$p" proxy_cpu_s_per_GiB)") | $(fmt %.0f "$(median proxy_conn "$p" conn_s)") | $(ratio proxy_conn "$p" conn_s squid) | $(fmt %.3f "$(median proxy_conn "$p" proxy_cpu_ms_per_conn)") | $(fmt %.3f "$(median proxy_conn "$p" upstream_cpu_ms_per_conn)") | $(fmt %.0f "$(median proxy_connN "$p" conn_s)") | $(ratio proxy_connN "$p" conn_s squid) | $(fmt %.3f "$(median proxy_connN "$p" proxy_cpu_ms_per_conn)") | $(fmt %.2f "$(median proxy_latency "$p" latency_ms)") | $(ratio proxy_latency squid latency_ms "$p") |"
done
fi

if wanted idle; then
  cat << EOF

## IDLE: memory per idle relay, $relays open at once

Proportional resident memory (PSS, shared pages split between the processes that share them) of
the proxy's processes, after minus before; the kernel's socket buffers are not in it.

| proxy | path | KiB per relay | descriptors per relay | processes | seconds to open all |
|---|---|---|---|---|---|
EOF
for p in core microsocks dante; do
  label=$p
  [ "$p" = core ] && label="**core**"
  echo "| $label | SOCKS5, DIRECT | $(fmt %.2f "$(median direct_idle "$p" KiB_per_relay)") | $(fmt %.2f "$(median direct_idle "$p" fds_per_relay)") | $(median direct_idle "$p" processes) | $(fmt %.1f "$(median direct_idle "$p" open_s)") |"
done
for p in core squid privoxy; do
  label=$p
  [ "$p" = core ] && label="**core**"
  [ "$p" = privoxy ] && label="privoxy + stunnel"
  echo "| $label | HTTP CONNECT, through the upstream | $(fmt %.2f "$(median proxy_idle "$p" KiB_per_relay)") | $(fmt %.2f "$(median proxy_idle "$p" fds_per_relay)") | $(median proxy_idle "$p" processes) | $(fmt %.1f "$(median proxy_idle "$p" open_s)") |"
done
fi

# ---- Targets.

d_ratio=$(ratio direct_bulk core MiB_s direct)
d_dante=$(ratio direct_bulk core MiB_s dante)
c_ratio=$(ratio direct_conn core conn_s microsocks)
cN_ratio=$(ratio direct_connN core conn_s microsocks)
p_ratio=$(ratio proxy_bulk core MiB_s tls)
p_cpu=$(median proxy_bulk core proxy_cpu_s_per_GiB)
k_ratio=$(ratio proxy_conn core conn_s squid)
l_ratio=$(ratio proxy_latency squid latency_ms core)
mem_d=$(median direct_idle core KiB_per_relay)
mem_p=$(median proxy_idle core KiB_per_relay)
min_of() { # the smallest of the numeric arguments, "-" when none is numeric
  printf '%s\n' "$@" | awk '$1 != "-" { if (n++ == 0 || $1 < m) m = $1 } END { print n ? m : "-" }'
}
peer_d=$(min_of "$(median direct_idle microsocks KiB_per_relay)" "$(median direct_idle dante KiB_per_relay)")
peer_p=$(min_of "$(median proxy_idle squid KiB_per_relay)" "$(median proxy_idle privoxy KiB_per_relay)")
fast_us=$(routing_time BM_DecideBlacklist/fast:1)
contains_ns=$(routing_time BM_Contains)
scan_line=$(grep -m1 'rule-by-rule scan' "$routing_out" || true)
scan_ratio=$(echo "$scan_line" | awk -F': ' '{ split($2, a, " "); print (a[1] == "" ? "-" : a[1]) }')
fast_v=$(echo "$fast_us" | awk '{ print ($1 == "" ? "-" : $1) }')
contains_v=$(echo "$contains_ns" | awk '{ print ($1 == "" ? "-" : $1) }')

cat << EOF

## Targets

| figure | measured | target | met |
|---|---|---|---|
| DIRECT throughput, core / direct connection | $d_ratio | ≥ 0.9 | $(meets "$d_ratio" ">=" 0.9) |
| DIRECT throughput, core / dante (same run: the fair comparison on 2 shared cores) | $d_dante | (for reading the line above) | |
| SOCKS5 connections/s, core / microsocks, 1 client | $c_ratio | ≥ 1.5 | $(meets "$c_ratio" ">=" 1.5) |
| SOCKS5 connections/s, core / microsocks, $clients clients | $cN_ratio | ≥ 1.5 | $(meets "$cN_ratio" ">=" 1.5) |
| PROXY throughput, core / bare TLS client | $p_ratio | ≥ 0.9 | $(meets "$p_ratio" ">=" 0.9) |
| PROXY CPU of the core's process, s/GiB | $(fmt %.2f "$p_cpu") | ≤ 0.75 | $(meets "$p_cpu" "<=" 0.75) |
| CONNECT rate, core / squid (back to back) | $k_ratio | ≥ 1.5 | $(meets "$k_ratio" ">=" 1.5) |
| CONNECT latency after a rest, squid / core | $l_ratio | (the warm pool's gain) | |
| idle relay memory (SOCKS5), core vs lowest peer, KiB | $(fmt %.2f "$mem_d") vs $(fmt %.2f "$peer_d") | below every peer | $(meets "$mem_d" "<" "$peer_d") |
| idle relay memory (HTTP CONNECT), core vs lowest peer, KiB | $(fmt %.2f "$mem_p") vs $(fmt %.2f "$peer_p") | below every peer | $(meets "$mem_p" "<" "$peer_p") |
EOF

# ratio_best SECTION PATH KEY PEER...: the median over the rounds of PATH's KEY / the highest KEY
# of the peers in the same round.
ratio_best() {
  local section=$1 path=$2 key=$3
  shift 3
  awk -v s="$section" -v p="$path" -v k="$key" -v peers=" $* " '
    function get(f,   i, kv) { for (i = 4; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] + 0 } return -1 }
    $1 == s && $2 == p { a[$3] = get() }
    $1 == s && index(peers, " " $2 " ") { v0 = get(); if (v0 > 0 && (!($3 in best) || v0 > best[$3])) best[$3] = v0 }
    END {
      for (r in a) if ((r in best) && a[r] > 0) v[n++] = a[r] / best[r]
      if (n == 0) { print "-"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.2f\n", m
    }' "$results"
}
us() { # VALUE in ms: in microseconds, "-" when missing
  if [ "$1" = "-" ]; then echo "-"; else awk -v v="$1" 'BEGIN { printf "%.0f", v * 1000 }'; fi
}
g_conn=$(ratio_best direct_connN core conn_s microsocks dante)
g_conn_us=$(us "$(median direct_connN core proxy_cpu_ms_per_conn)")
g_tls=$(ratio proxy_connN core conn_s squid)
g_tls_us=$(us "$(median proxy_connN core proxy_cpu_ms_per_conn)")
g_splice=$(median direct_bulk core proxy_cpu_s_per_GiB)
g_copy=$(median direct_bulk core_copy proxy_cpu_s_per_GiB)
g_up=$(ratio proxy_bulk core proxy_cpu_s_per_GiB squid)
g_down=$(ratio proxy_bulk_down core proxy_cpu_s_per_GiB squid)
cat << EOF

## Goals of the connection layer

| figure | measured | goal | met |
|---|---|---|---|
| SOCKS5 connections/s, $clients clients, core / best peer | $g_conn | ≥ 1.5 | $(meets "$g_conn" ">=" 1.5) |
| SOCKS5 connection, CPU of the core, µs | $g_conn_us | ≤ 100 | $(meets "$g_conn_us" "<=" 100) |
| CONNECT through the TLS upstream, $clients clients, core / squid | $g_tls | ≥ 1.5 | $(meets "$g_tls" ">=" 1.5) |
| CONNECT, CPU of the core per connection, µs | $g_tls_us | ≤ 500 | $(meets "$g_tls_us" "<=" 500) |
| DIRECT bulk, CPU of the core, s/GiB (splicing) | $(fmt %.2f "$g_splice") | ≤ 0.3 | $(meets "$g_splice" "<=" 0.3) |
| DIRECT bulk, CPU of the core, s/GiB (copy path) | $(fmt %.2f "$g_copy") | ≤ 0.6 | $(meets "$g_copy" "<=" 0.6) |
| PROXY bulk up, CPU of the core / squid's | $g_up | ≤ 0.6 | $(meets "$g_up" "<=" 0.6) |
| PROXY bulk down, CPU of the core / squid's | $g_down | ≤ 0.6 | $(meets "$g_down" "<=" 0.6) |
| idle relay memory (SOCKS5), KiB | $(fmt %.2f "$mem_d") | ≤ 10 | $(meets "$mem_d" "<=" 10) |
| idle relay memory (HTTP CONNECT), KiB | $(fmt %.2f "$mem_p") | ≤ 45 | $(meets "$mem_p" "<=" 45) |
EOF

wanted routing || exit 0
cat << EOF

## ROUTING (routing_bench, medians of 3)

| figure | measured | target |
|---|---|---|
| rule list Parse (about 4,400 rules) | $(routing_time BM_Parse) | |
| blacklist Decide, combined matchers | ${fast_us:--} | < 10 us ($(meets "$fast_v" "<" 10)) |
| blacklist Decide, rule-by-rule scan / combined | ${scan_ratio:--} | ≥ 100 ($(meets "$scan_ratio" ">=" 100)) |
| blacklist Decide of a never-seen host | $(routing_time BM_DecideBlacklistUnseen/iterations:100000) | |
| awaitable Decide (as route-and-dial calls it) | $(routing_time BM_DecideBlacklistAwaited) | |
| China table Contains, binary search | ${contains_ns:--} | < 100 ns ($(meets "$contains_v" "<" 100)) |
EOF
