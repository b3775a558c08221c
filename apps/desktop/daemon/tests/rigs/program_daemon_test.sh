#!/usr/bin/env bash
# The shipped program with a fake daemon in ~/.quenzar/bin (a development build's candidate):
# it starts the daemon without holding up its start-up, records a healthy start, launches a daemon
# that died again, and its exit stops the daemon so that no daemon survives; a daemon that keeps
# dying asks for a repair.
# Usage: program_daemon_test.sh <harness> <fake_daemon.js> <node_modules>
#   (run under fixtures/isolated.sh and xvfb-session: a private network, processes and display)
set -uo pipefail
HARNESS=$1
FAKE=$2
export NODE_PATH=$3
T=$(mktemp -d)
PROGRAM=
cleanup() {
  [ -n "$PROGRAM" ] && kill -KILL "$PROGRAM" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
export QUENZAR_DATA_DIR=$T/data XDG_DATA_HOME=$T/xdg
LOG=$XDG_DATA_HOME/com.quenzar.desktop/logs/hud.log
EVENTS=$T/events
fail() { echo "FAIL: $*"; echo "--- events"; cat "$EVENTS" 2>/dev/null; echo "--- hud.log"; grep daemon "$LOG" 2>/dev/null; exit 1; }

# wait_for TEXT SECONDS FILE
. "$(dirname "$0")/../../../../../tests/rigs/script-support.sh"
node_processes() { grep -lx node /proc/[0-9]*/comm 2>/dev/null | wc -l; }
start_program() {
  "$HARNESS" >>"$EVENTS" 2>>"$T/program.err" &
  PROGRAM=$!
}
# Ends the program with SIGTERM once its set-up is done.
stop_program() {
  wait_for "setup complete" 30 "$LOG" || fail "the set-up did not finish"
  kill -TERM "$PROGRAM"
  for _ in $(seq 1 100); do kill -0 "$PROGRAM" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PROGRAM" 2>/dev/null && fail "SIGTERM did not end the program"
  wait "$PROGRAM"
  local status=$?
  PROGRAM=
  [ "$status" -eq 0 ] || fail "exit status $status"
}

mkdir -p "$HOME/.quenzar/bin"
DAEMON=$HOME/.quenzar/bin/quenzar-daemon
cat >"$DAEMON" <<SCRIPT
#!/bin/sh
exec node "$FAKE" --port 8769 --token tok --token-file "\$QUENZAR_DATA_DIR/ipc-token" --pid-file "\$QUENZAR_DATA_DIR/daemon.pid"
SCRIPT
chmod 755 "$DAEMON"

# A healthy start, then the exit.
start_program
HEALTH=$QUENZAR_DATA_DIR/daemon-health.json
for _ in $(seq 1 300); do [ "$(cat "$HEALTH" 2>/dev/null)" = '{"consecutive_failed_starts":0}' ] && break; sleep 0.1; done
[ "$(cat "$HEALTH" 2>/dev/null)" = '{"consecutive_failed_starts":0}' ] || fail "no healthy start recorded"
# A daemon that dies after a healthy start is launched again.
FIRST=$(cat "$QUENZAR_DATA_DIR/daemon.pid")
kill -KILL "$FIRST"
wait_for "daemon_spawner: restarting daemon in 1s" 30 "$LOG" || fail "the death of a healthy daemon was not noticed"
for _ in $(seq 1 300); do
  PID=$(cat "$QUENZAR_DATA_DIR/daemon.pid" 2>/dev/null)
  [ "$PID" != "$FIRST" ] && grep -qF "daemon_spawner: daemon started (pid $PID)" "$LOG" && break
  sleep 0.1
done
[ "$PID" != "$FIRST" ] || fail "no new daemon after the restart"
stop_program
PID=$(cat "$QUENZAR_DATA_DIR/daemon.pid")
grep -qF "daemon_spawner: daemon started (pid $PID)" "$LOG" || fail "the started pid is not the daemon's"
grep -qF "daemon_spawner: stopping daemon (pid $PID)" "$LOG" || fail "the exit did not stop the daemon"
[ -e "/proc/$PID" ] && fail "the daemon survived the program: $(cat /proc/$PID/stat)"
[ "$(node_processes)" -eq 0 ] || fail "a node process survived"
[ "$(stat -c %a "$QUENZAR_DATA_DIR")" = 700 ] || fail "data directory mode $(stat -c %a "$QUENZAR_DATA_DIR")"
[ "$(stat -c %a "$QUENZAR_DATA_DIR/daemon.log")" = 600 ] || fail "daemon.log mode"
[ "$(stat -c %a "$HEALTH")" = 600 ] || fail "daemon-health.json mode"

# A daemon that dies at once: the first failed start is counted, the second asks for a repair.
printf '#!/bin/sh\nexit 1\n' >"$DAEMON"
for attempt in 1 2; do
  start_program
  wait_for "daemon failed to become healthy (attempt $attempt)" 30 "$LOG" || fail "no failed start $attempt"
  stop_program
done
[ "$(grep -c daemon-repair-needed "$EVENTS")" -eq 1 ] || fail "expected one repair request"
grep -qx 'event daemon-repair-needed 2' "$EVENTS" || fail "no daemon-repair-needed with 2"
echo PASS
