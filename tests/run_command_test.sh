#!/bin/bash
# The README's first command as a user types it on a machine without a display: `./dev.sh run`
# builds (nothing is left to do by now), starts the program under xvfb-run, the program writes its
# log and maps its main window, and Ctrl-C (SIGINT to the job's process group) ends all of it.
# Usage: run_command_test.sh <source root> <build tree> <dependency cache of the build tree>
# Runs in a private home and on a private session bus; the dependency and compiler caches stay the
# user's, so the build step fetches and compiles nothing. Fails with what `./dev.sh run` printed.
set -u
root=$1 build=$2 deps=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quenzar-run.XXXXXX")
job=
cleanup() {
  if [ -n "$job" ]; then
    kill -KILL -- "-$job" 2>/dev/null
    wait "$job" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- ./dev.sh run printed:" >&2
  cat "$tmp/run.out" >&2
  exit 1
}

ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
[ -n "$ccache_dir" ] && export CCACHE_DIR="$ccache_dir"
export QUENZAR_CACHE_DIR="${deps%/deps}" QUENZAR_BUILD_DIR="$build"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_STATE_HOME="$tmp/home/.local/state" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS
log="$XDG_DATA_HOME/com.quenzar.desktop/logs/hud.log"

# Field $2 of /proc/$1/stat, counted after the command name (which may hold blanks): 1 state,
# 2 parent, 3 process group, 4 session.
stat_field() {
  local s
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 1
  s=${s##*) }
  local -a fields=($s)
  echo "${fields[$(($2 - 1))]}"
}
# The processes of session $1.
session_pids() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(stat_field "${d#/proc/}" 4)" = "$1" ] && echo "${d#/proc/}"
  done
}

# A session of its own, as a terminal's job: its process id is its process group's.
cd "$root"
setsid dbus-run-session -- ./dev.sh run </dev/null >"$tmp/run.out" 2>&1 &
job=$!
for _ in $(seq 100); do
  [ "$(stat_field "$job" 3)" = "$job" ] && break
  sleep 0.05
done
[ "$(stat_field "$job" 3)" = "$job" ] || fail "the job did not get a process group of its own"

# The build step may still have work to do when the tree is stale: a generous bound for the log.
for _ in $(seq 2400); do
  [ -s "$log" ] && break
  kill -0 "$job" 2>/dev/null || fail "./dev.sh run ended before the program wrote its log"
  sleep 0.1
done
[ -s "$log" ] || fail "no log at $log"
grep -qxF "[dev] log: $log" "$tmp/run.out" || fail "./dev.sh run did not name the log the program writes ($log)"

program=$(readlink -f "$(cat "$build/quenzar-hud.path")")
pid=
for _ in $(seq 100); do
  for p in $(session_pids "$job"); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$program" ] && pid=$p
  done
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || fail "the log appeared, but no process of the job runs $program"
display=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^DISPLAY=//p')
xauthority=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^XAUTHORITY=//p')
[ -n "$display" ] || fail "the program runs without a display"

main_window() {
  DISPLAY="$display" XAUTHORITY="$xauthority" xdotool search --all --onlyvisible --pid "$pid" --name '^Quenzar$' \
    2>/dev/null
}
for _ in $(seq 600); do
  [ -n "$(main_window)" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its main window mapped"
  sleep 0.1
done
[ -n "$(main_window)" ] || fail "the main window did not map within 60 s"

# It stays up until it is stopped.
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the program ended by itself"
[ -n "$(main_window)" ] || fail "the main window went away by itself"

kill -INT -- "-$job"
for _ in $(seq 300); do
  kill -0 -- "-$job" 2>/dev/null || break
  sleep 0.1
done
if kill -0 -- "-$job" 2>/dev/null; then
  for p in $(session_pids "$job"); do echo "$p: $(tr '\0' ' ' <"/proc/$p/cmdline")" >&2; done
  fail "processes of the job were still running 30 s after Ctrl-C"
fi
wait "$job" 2>/dev/null
job=
echo "the program ran from $program, logged to $log and mapped its main window on $display"
