#!/bin/bash
# How long start-up's daemon step holds the main thread when the daemon's port has a healthy
# daemon, a silent listener or one that drip-feeds its answer, against the same step with nothing
# listening (the baseline). The step is timed inside the shipped program, around the step alone
# (the whole start-up varies far more than the step lasts). Runs RUNS pairs per case, baseline
# and candidate in alternating order, inside private namespaces and an X server; prints the 50th
# and 90th percentiles of the step, the ratio of the medians, and what one blocking health check
# takes in each case (what the step would hold if it waited for its decision).
# Usage: start_step.sh PATH/TO/daemon_setup_timing [RUNS]   (not a test: run it by hand)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=$(realpath "$1")
runs=${2:-15}
if [ -z "${QUENZAR_BENCH_INSIDE:-}" ]; then
  export QUENZAR_BENCH_INSIDE=1
  exec "$here/../tests/fixtures/isolated.sh" "$here/../../../../tests/rigs/xvfb-session" "$0" "$probe" "$runs"
fi
root=$here/../../../..
export NODE_PATH=$root/node_modules QUENZAR_DATA_DIR=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d)
fake=$here/../tests/fixtures/fake_daemon.js
percentile() { sort -n | awk -v p="$1" '{a[NR]=$1} END {i=int((p*NR+99)/100); print a[i < 1 ? 1 : i]}'; }

# One start of the program; prints the daemon step's microseconds and the blocking check's
# milliseconds. A fake daemon in `mode` listens for this start only ("nothing": none).
start_once() {
  local mode=$1 pid= out
  if [ "$mode" != nothing ]; then
    coproc FAKE { exec node "$fake" --mode "$mode" --port 8769; }
    pid=$FAKE_PID
    read -r _ <&"${FAKE[0]}"
  fi
  out=$("$probe" 2>/dev/null)
  if [ -n "$pid" ]; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  awk '$1 == "STEP" && $2 == "daemon" {s=$3} $1 == "CHECK" {c=$2} END {print s, c}' <<<"$out"
}

# One case: RUNS pairs of starts, nothing listening and `mode`, the first of each pair taking
# turns; prints p50 and p90 of the baseline's step, of the candidate's, and the median check.
measure() {
  local mode=$1 base=() cand=() check=() i step c
  echo -n tok >"$QUENZAR_DATA_DIR/ipc-token"
  for i in $(seq "$runs"); do
    for side in $( ((i % 2)) && echo "base cand" || echo "cand base"); do
      if [ "$side" = base ]; then
        read -r step c < <(start_once nothing)
        base+=("$step")
      else
        read -r step c < <(start_once "$mode")
        cand+=("$step")
        check+=("$c")
      fi
    done
  done
  printf '%s ' "$(printf '%s\n' "${base[@]}" | percentile 50)" "$(printf '%s\n' "${base[@]}" | percentile 90)" \
    "$(printf '%s\n' "${cand[@]}" | percentile 50)" "$(printf '%s\n' "${cand[@]}" | percentile 90)" \
    "$(printf '%s\n' "${check[@]}" | percentile 50)"
  echo
}

echo "daemon step (us) over $runs pairs per case; baseline: nothing listening on the daemon's port"
printf '%-8s %10s %10s %10s %10s %7s %16s\n' case "base p50" "base p90" "p50" "p90" ratio "blocking check"
for mode in healthy mute drip; do
  read -r b50 b90 c50 c90 check < <(measure "$mode")
  ratio=$(awk -v a="$c50" -v b="$b50" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %10s %10s %10s %10s %7s %13s ms\n' "$mode" "$b50" "$b90" "$c50" "$c90" "$ratio" "$check"
done
