#!/bin/bash
# How long start-up's daemon step holds the main thread, with nothing listening on the daemon's
# port, a healthy daemon, a silent listener and one that drip-feeds its answer, against the same
# start with the step skipped. Runs the shipped program's set-up RUNS times per case and as often
# with the step skipped, alternating, inside private namespaces and an X server; prints medians
# and their ratios, and what one blocking health check takes in each case.
# Usage: start_step.sh PATH/TO/daemon_setup_timing [RUNS]   (not a test: run it by hand)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=$(realpath "$1")
runs=${2:-7}
if [ -z "${QUENZAR_BENCH_INSIDE:-}" ]; then
  export QUENZAR_BENCH_INSIDE=1
  exec "$here/../tests/fixtures/isolated.sh" "$here/../../../../tests/rigs/xvfb-session" "$0" "$probe" "$runs"
fi
root=$here/../../../..
export NODE_PATH=$root/node_modules QUENZAR_DATA_DIR=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d)
fake=$here/../tests/fixtures/fake_daemon.js
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# One case: its fake daemon (none for "nothing"), then RUNS pairs of starts, with the step and
# with it skipped, one after the other; prints the medians of the set-up with the step, of the
# set-up without it, of the daemon step alone and of the blocking health check.
measure() {
  local mode=$1 pid= with=() without=() step=() check=() out
  echo -n tok >"$QUENZAR_DATA_DIR/ipc-token"
  if [ "$mode" != nothing ]; then
    coproc FAKE { exec node "$fake" --mode "$mode" --port 8769; }
    pid=$FAKE_PID
    read -r _ <&"${FAKE[0]}"
  fi
  for _ in $(seq "$runs"); do
    out=$("$probe" 2>/dev/null)
    with+=("$(awk '$1 == "SETUP" {print $2}' <<<"$out")")
    step+=("$(awk '$1 == "STEP" && $2 == "daemon" {print $3}' <<<"$out")")
    check+=("$(awk '$1 == "CHECK" {print $2}' <<<"$out")")
    out=$("$probe" --skip-daemon 2>/dev/null)
    without+=("$(awk '$1 == "SETUP" {print $2}' <<<"$out")")
  done
  if [ -n "$pid" ]; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  for series in with without step check; do
    local -n values=$series
    printf '%s ' "$(printf '%s\n' "${values[@]}" | median)"
  done
  echo
}

printf '%-8s %16s %16s %7s %14s %16s\n' case "set-up (us)" "step skipped" ratio "daemon step" "blocking check"
for mode in nothing healthy mute drip; do
  read -r with without step check < <(measure "$mode")
  ratio=$(awk -v a="$with" -v b="$without" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %16s %16s %7s %11s us %13s ms\n' "$mode" "$with" "$without" "$ratio" "$step" "$check"
done
