#!/usr/bin/env bash
# A running instance receives later launches, and SIGTERM takes the exit path once.
# Usage: second_instance_test.sh <harness> <quenzar-hud>   (run under dbus-run-session and xvfb-run)
set -uo pipefail
HARNESS=$1
HUD=$2
T=$(mktemp -d)
FIRST=
cleanup() {
  [ -n "$FIRST" ] && kill -KILL "$FIRST" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
export HOME=$T/home XDG_DATA_HOME=$T/data XDG_CONFIG_HOME=$T/config QUENZAR_DATA_DIR=$T/quenzar
LOG=$XDG_DATA_HOME/com.quenzar.desktop/logs/hud.log
EVENTS=$T/events
fail() { echo "FAIL: $*"; echo "--- events"; cat "$EVENTS"; echo "--- hud.log"; cat "$LOG" 2>/dev/null; exit 1; }

# wait_for TEXT SECONDS FILE
. "$(dirname "$0")/../../../../../tests/rigs/script-support.sh"

# A stored state from an earlier run: the main window's is restored, an overlay's is dropped.
STATE=$XDG_DATA_HOME/com.quenzar.desktop/.window-state.json
mkdir -p "$(dirname "$STATE")"
echo '{"main":{"width":1000,"height":700,"x":30,"y":40},"hud":{"width":500,"height":500,"x":0,"y":0}}' >"$STATE"

# Started by a sign-in link: its code must not stay readable by every local user in /proc.
"$HARNESS" 'quenzar://auth/callback?code=first-secret&state=9' >"$EVENTS" 2>"$T/first.err" &
FIRST=$!
wait_for "setup complete" 60 "$LOG" || fail "the first instance did not finish its set-up"
CMDLINE=$(tr '\0' '\n' <"/proc/$FIRST/cmdline" | grep -v '^$')
[ "$CMDLINE" = "$HARNESS" ] || fail "/proc/$FIRST/cmdline holds more than the program: $CMDLINE"

# A launch with another shortcut id: no shortcut event, main window brought forward, no link.
timeout 20 "$HUD" --global-shortcut=mute || fail "second launch (mute) did not exit cleanly"
timeout 20 "$HUD" --global-shortcut=note || fail "second launch (note) did not exit cleanly"
wait_for 'event global-shortcut:activated "note"' 20 "$EVENTS" || fail "no global-shortcut:activated for note"

URL='quenzar://auth/callback?code=a%20b&state=1'
timeout 20 "$HUD" "$URL" "quenzar://second" || fail "second launch (URL) did not exit cleanly"
wait_for "event deep-link-received \"$URL\"" 20 "$EVENTS" || fail "no deep-link-received for the URL"

# A URL together with a shortcut: only the shortcut counts.
timeout 20 "$HUD" "quenzar://ignored" --global-shortcut=record || fail "second launch (record) did not exit cleanly"
wait_for 'event global-shortcut:activated "record"' 20 "$EVENTS" || fail "no global-shortcut:activated for record"

[ "$(wc -l <"$EVENTS")" -eq 3 ] || fail "expected exactly three events"
kill -0 "$FIRST" 2>/dev/null || fail "the first instance ended"

kill -TERM "$FIRST"
for _ in $(seq 1 300); do kill -0 "$FIRST" 2>/dev/null || break; sleep 0.1; done
kill -0 "$FIRST" 2>/dev/null && fail "SIGTERM did not end the program"
wait "$FIRST"
STATUS=$?
FIRST=
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS after SIGTERM"
[ "$(grep -c '\]\[DEBUG\]\[quenzar_hud_lib\] exit requested$' "$LOG")" -eq 1 ] || fail "exit requested must run once"
[ "$(grep -c '\]\[DEBUG\]\[quenzar_hud_lib\] exit$' "$LOG")" -eq 1 ] || fail "exit must run once"

# SIGINT (a terminal's Ctrl+C) takes the same path.
"$HARNESS" >/dev/null 2>"$T/again.err" &
FIRST=$!
for _ in $(seq 1 600); do [ "$(grep -c 'setup complete' "$LOG")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c 'setup complete' "$LOG")" -ge 2 ] || fail "the restarted instance did not finish its set-up"
kill -INT "$FIRST"
for _ in $(seq 1 300); do kill -0 "$FIRST" 2>/dev/null || break; sleep 0.1; done
kill -0 "$FIRST" 2>/dev/null && fail "SIGINT did not end the program"
wait "$FIRST"
STATUS=$?
FIRST=
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS after SIGINT"
[ "$(grep -c '\]\[DEBUG\]\[quenzar_hud_lib\] exit requested$' "$LOG")" -eq 2 ] || fail "SIGINT must run the exit path once"

# Only the main window's state is kept, and it is the restored one.
[ -f "$STATE" ] || fail "no window state saved"
grep -q '"main":{[^}]*"height":700,[^}]*"width":1000' "$STATE" || fail "main window state not restored: $(cat "$STATE")"
grep -qE '"(hud|pill|notification)"' "$STATE" && fail "overlay state stored: $(cat "$STATE")"
echo PASS
