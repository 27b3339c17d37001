#!/usr/bin/env bash
# Builds the Windows x64 core (scripts/build-windows.sh) and tests it under wine:
#   1. the unit and integration tests of the Windows build, through ctest with wine as the
#      emulator; the tests that need Linux-only peers (squid, the curl/node end-to-end suite)
#      are not built for Windows, and the labels `squid` and `curl` are excluded as well;
#   2. a smoke test of larchmoor-core.exe driven from Linux: start it with a configuration,
#      fetch /v1/status with curl, relay one SOCKS5 connection to a local server, quit through
#      /v1/quit; stop a second run with Ctrl+C (SIGINT, which wine turns into CTRL_C_EVENT);
#      end the session of a third run (wineboot --end-session, which sends WM_QUERYENDSESSION
#      and WM_ENDSESSION to every top-level window, on a virtual display) with a PAC URL stored
#      as REG_EXPAND_SZ; QR mode writing a PNG that zbarimg decodes.
# What wine does not implement faithfully (the stored PAC URL and bypass list, netsh, the
# console's close event) is not asserted here: see docs/windows.md.
#
# Env: LARCHMOOR_WIN_BUILD (default build/win), LARCHMOOR_WIN_CACHE (see build-windows.sh),
# JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LARCHMOOR_WIN_BUILD:-build/win}
export LARCHMOOR_WIN_BUILD=$BUILD

log() { printf '[test-windows] %s\n' "$*" >&2; }

t0=$(date +%s)
scripts/deps.sh test # curl, zbar-tools
scripts/build-windows.sh
log "build: $(($(date +%s) - t0)) s"

# ---------------------------------------------------------------- wine
# A prefix of this build's own (made in seconds), so no earlier run's settings carry over.
export WINEPREFIX=$ROOT/$BUILD/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE=/usr/lib/wine/wine64
[[ -x $WINE ]] || WINE=$(command -v wine)
# A window needs a display under wine, the core's hidden session window too: a virtual one
# (Xvfb, installed by windows-deps.sh), given to every wine process from the first, so that
# wine's desktop process is made with it. Without Xvfb the session test below is skipped.
xvfb=
if command -v Xvfb >/dev/null; then
  display_file=$ROOT/$BUILD/xvfb.display
  rm -f "$display_file"
  Xvfb -displayfd 3 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  if [[ -s $display_file ]]; then
    export DISPLAY=":$(head -n 1 "$display_file")"
  else
    log "Xvfb did not start; the session test is skipped"
    kill "$xvfb" 2>/dev/null || true
    xvfb=
  fi
else
  log "no Xvfb; the session test is skipped"
fi
stop_xvfb() { [[ -z $xvfb ]] || kill "$xvfb" 2>/dev/null || true; }
trap stop_xvfb EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  t1=$(date +%s)
  "$WINE" wineboot --init >/dev/null 2>&1
  wineserver --wait
  log "wine prefix made in $(($(date +%s) - t1)) s"
fi
# One server for every wine start (about 0.1 s each instead of seconds), and wine's
# background services started now, detached from any pipe: otherwise the first test program's
# output pipe is inherited by them and ctest waits on it until its timeout.
wineserver -p
cleanup() {
  wineserver -k 2>/dev/null || true
  stop_xvfb
}
trap cleanup EXIT
"$WINE" cmd /c exit >/dev/null 2>&1 </dev/null || true

# ---------------------------------------------------------------- tests
# Tests left out under wine, each for a reason of wine's or of the Linux peers (docs/windows.md
# lists what a real Windows machine must check in their place):
excluded=(
  # zbarimg decodes the PNG: a Linux program, which a process under wine cannot start and wait
  # for. The smoke test below decodes the .exe's PNG from Linux instead.
  QRTest.ImagesDecodeToTheirTextExactly
  QRTest.SmallestVersionAtLevelM
  QRTest.ReplacesAnExistingFileWhole
  EntryTest.QRModeWinsAndReadsNoConfiguration
  # They read what reached the recording stand-in of the system proxy, which the Windows build
  # replaces by WinINet, the registry and netsh (the Linux suite runs them).
  AppTest.SystemProxyModes
  AppTest.FailedSystemProxyIsLoggedBeforeTheActivationLine
  AppTest.TakenPortFailsStartBeforeTheSystemProxyIsTouched
  # wine refuses to rename over a file that any handle holds open, whatever the handle shares;
  # Windows 10 replaces it under a reader that shares delete. Under wine the statistics file is
  # then written in place, where a reader can see it cut.
  RecorderTest.AReaderNeverSeesPartOfTheFile
  RecorderWindowsTest.AReaderThatSharesDeleteDoesNotKeepTheFileFromBeingReplaced
  # wine completes a read pending on a closed socket with ERROR_HANDLES_CLOSED, where Windows
  # reports ERROR_OPERATION_ABORTED.
  TcpConnTest.CloseEndsAPendingReadAsAborted
  # The test moves a socket between io_contexts with release(), which wine does not implement.
  TcpConnTest.RebindMovesCompletionsAndTheDeadlineToTheNewOwner
)
exclude_re="^($(IFS='|'; echo "${excluded[*]}" | sed 's/\./\\./g'))\$"
t2=$(date +%s)
ctest --test-dir "$BUILD" -LE 'squid|curl' -E "$exclude_re" -j "${JOBS:-2}" --timeout 300 \
  --output-on-failure
log "tests under wine: $(($(date +%s) - t2)) s"

# ---------------------------------------------------------------- smoke test
EXE=$ROOT/$BUILD/src/cmd/larchmoor-core.exe
TMP=$(mktemp -d)
pids=()
smoke_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
  cleanup
}
trap smoke_cleanup EXIT

fail() {
  log "SMOKE FAILED: $*"
  for f in "$TMP"/run*/out.txt "$TMP"/run*/err.txt "$TMP"/conf/core.log; do
    [[ -f $f ]] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# The origin: a local web server with one file, on a port the system gives it; its port is
# read back once it listens.
mkdir -p "$TMP/www" "$TMP/conf"
token="larchmoor-windows-smoke-$RANDOM$RANDOM"
printf '%s' "$token" >"$TMP/www/token.txt"
python3 - "$TMP/www" "$TMP/origin.port" >/dev/null 2>&1 <<'PY' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
PY
pids+=($!)
for ((i = 0; i < 300; i++)); do
  [[ -s $TMP/origin.port ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the origin server ended before it listened"
  sleep 0.1
done
[[ -s $TMP/origin.port ]] || fail "the origin server did not listen within 30 s"
ORIGIN=$(cat "$TMP/origin.port")

# The core's ports must be written into its configuration before it starts, so they are ports
# that were free a moment ago; a start that finds one taken meanwhile is retried on new ones.
sysproxy_mode=pac
pick_ports() {
  read -r SOCKS HTTP CONTROL UPSTREAM < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
  # Mode "pac" runs the Windows system-proxy path (registry read, backup file, PAC file,
  # WinINet, netsh); only what wine keeps faithfully is checked. The upstream port is closed
  # and the rule text given, so nothing but loopback is dialled and nothing downloaded.
  cat >"$TMP/conf/config.json" <<JSON
{"version": 1, "active_id": "a", "route_mode": "global", "sysproxy_mode": "$sysproxy_mode",
 "socks_port": $SOCKS, "http_port": $HTTP, "control_port": $CONTROL, "mux_pool": 1,
 "enable_stats": true, "show_speed": false, "gfwlist_text": "||example.com\\n",
 "servers": [{"id": "a", "name": "smoke", "host": "127.0.0.1", "port": $UPSTREAM,
              "scheme": "http"}]}
JSON
}
pick_ports
cfg=$(winepath -w "$TMP/conf/config.json" 2>/dev/null)

start_core() { # $1: run directory
  local attempt i
  for ((attempt = 1; attempt <= 3; attempt++)); do
    mkdir -p "$1"
    (cd "$1" && exec "$WINE" "$EXE" -config "$cfg" >out.txt 2>err.txt </dev/null) &
    core=$!
    pids+=("$core")
    for ((i = 0; i < 300; i++)); do
      status=$(curl -s -m 2 "http://127.0.0.1:$CONTROL/v1/status" || true)
      [[ -n $status ]] && return 0
      kill -0 "$core" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$core" 2>/dev/null && fail "the control port did not answer within 60 s"
    grep -q "listen" "$1/err.txt" || fail "the core ended before its control port answered"
    log "a port was taken meanwhile ($(head -c 200 "$1/err.txt")); new ports"
    pick_ports
  done
  fail "the core could not listen in three attempts"
}

wait_exit() { # $1: pid; sets rc; fails after 30 s
  local i
  for ((i = 0; i < 150; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      rc=0
      wait "$1" || rc=$?
      return 0
    fi
    sleep 0.2
  done
  fail "the core did not end within 30 s"
}

t3=$(date +%s)
start_core "$TMP/run1"
[[ $status == '{"active":"smoke","ok":true,"proxy":"pac","route":"global"}' ]] ||
  fail "unexpected /v1/status: $status"

got=$(curl -s -m 20 --socks5 "127.0.0.1:$SOCKS" "http://127.0.0.1:$ORIGIN/token.txt") ||
  fail "curl through the SOCKS5 port failed"
[[ $got == "$token" ]] || fail "relayed body '$got', want '$token'"
grep -q "DIRECT 127.0.0.1:$ORIGIN" "$TMP/conf/core.log" || fail "no DIRECT line in core.log"
grep -q "已激活 smoke" "$TMP/run1/out.txt" || fail "no activation line on standard output"
grep -q "系统代理: " "$TMP/conf/core.log" && fail "the system proxy step logged an error"
[[ -f $TMP/conf/proxy.pac ]] || fail "no proxy.pac"
grep -q '"proxy_enable"' "$TMP/conf/sysproxy.bak.json" || fail "no backup of the settings"

# A second core on the same ports must fail to start: Windows lets a port be shared unless
# the listener asks for exclusive use.
mkdir -p "$TMP/run1b"
rc=0
(cd "$TMP/run1b" && timeout 60 "$WINE" "$EXE" -config "$cfg" >out.txt 2>err.txt </dev/null) || rc=$?
[[ $rc == 1 ]] || fail "a second core on taken ports ended with status $rc, want 1"
grep -q "listen" "$TMP/run1b/err.txt" || fail "no listen error from the second core"

code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$CONTROL/v1/quit" || true)
[[ $code == 204 ]] || fail "/v1/quit answered $code"
wait_exit "$core"
[[ $rc == 0 ]] || fail "exit status $rc after /v1/quit"
log "smoke: status, SOCKS5 relay, quit: ok"

# Ctrl+C: Stop runs (the system proxy restored from the backup, the log closed), status 0.
start_core "$TMP/run2"
kill -INT "$core"
wait_exit "$core"
[[ $rc == 0 ]] || fail "exit status $rc after Ctrl+C"
[[ ! -s $TMP/run2/err.txt ]] || fail "standard error after Ctrl+C: $(cat "$TMP/run2/err.txt")"
log "smoke: Ctrl+C: ok"

# The end of the user's session (logoff, shutdown). A console process that loads user32, as
# the core does, gets no console event for it: Windows, and wine's `wineboot --end-session`,
# send WM_QUERYENDSESSION and WM_ENDSESSION to its top-level windows instead. Stop must run to
# its end (the registry back as the backup holds it) and the process end with status 0. The
# user's settings hold texts as REG_EXPAND_SZ, which must reach the backup as stored.
reg_value() { # $1: name; prints the value's type and data as reg query shows them
  "$WINE" reg query "$settings_key" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v n="$1" '$1 == n { $1 = ""; sub(/^ +/, ""); print }'
}
settings_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
if [[ -n $xvfb ]]; then
  "$WINE" reg add "$settings_key" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
  "$WINE" reg add "$settings_key" /v AutoConfigURL /t REG_EXPAND_SZ \
    /d 'http://pac.example/%USERNAME%.pac' /f >/dev/null 2>&1
  "$WINE" reg add "$settings_key" /v ProxyOverride /t REG_EXPAND_SZ \
    /d '<local>;%USERDNSDOMAIN%' /f >/dev/null 2>&1
  [[ $(reg_value AutoConfigURL) == 'REG_EXPAND_SZ http://pac.example/%USERNAME%.pac' ]] ||
    fail "reg add did not store an expandable PAC URL: $(reg_value AutoConfigURL)"
  rm -f "$TMP/conf/sysproxy.bak.json"
  sysproxy_mode=auto
  pick_ports
  start_core "$TMP/run3"
  backup=$(cat "$TMP/conf/sysproxy.bak.json")
  grep -qF '"auto_config_url": "http://pac.example/%USERNAME%.pac"' <<<"$backup" ||
    fail "the backup lost the REG_EXPAND_SZ PAC URL: $backup"
  grep -qF '"proxy_override": "\u003clocal\u003e;%USERDNSDOMAIN%"' <<<"$backup" ||
    fail "the backup lost the REG_EXPAND_SZ bypass list: $backup"
  [[ $(reg_value ProxyEnable) == 'REG_DWORD 0x1' ]] ||
    fail "mode auto did not switch the proxy on: $(reg_value ProxyEnable)"
  # The window is made once Start has returned, shortly after the control port answers: a
  # session end that found none yet is sent again.
  for ((attempt = 1; attempt <= 5; attempt++)); do
    timeout 60 "$WINE" wineboot --end-session --shutdown >/dev/null 2>&1 </dev/null || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$core" 2>/dev/null || break 2
      sleep 0.2
    done
  done
  wait_exit "$core"
  [[ $rc == 0 ]] || fail "exit status $rc after the session ended"
  # Restored from the backup: its PAC URL switched on, the fixed proxy off.
  [[ $(reg_value ProxyEnable) == 'REG_DWORD 0x0' ]] ||
    fail "the settings were not restored when the session ended: $(reg_value ProxyEnable)"
  [[ ! -s $TMP/run3/err.txt ]] || fail "standard error at the session's end: $(cat "$TMP/run3/err.txt")"
  log "smoke: session end and REG_EXPAND_SZ settings: ok"
fi

qr_text='ss://smoke@127.0.0.1:8443#节点 01'
(cd "$TMP" && "$WINE" "$EXE" -qr-encode "$qr_text" -qr-out "$(winepath -w "$TMP/qr.png")" \
  </dev/null) || fail "QR mode failed"
# -Sbinary: the bytes as encoded; zbar's guess of a character set misreads short UTF-8 texts.
decoded=$(zbarimg --raw -q -Sbinary "$TMP/qr.png" 2>/dev/null) || fail "zbarimg could not read the PNG"
[[ $decoded == "$qr_text" ]] || fail "QR decodes to '$decoded', want '$qr_text'"
log "smoke: QR: ok"
log "smoke test: $(($(date +%s) - t3)) s; all Windows checks passed in $(($(date +%s) - t0)) s"
