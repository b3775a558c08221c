#!/bin/bash
# Three figures of the crash reporting, all under one private X server (not a test: run by hand):
#  1. cold start to the end of set-up (one web view window) with the report client and the
#     reporter process against without them (no DSN), RUNS runs each, interleaved: medians and
#     ratios of the wall time and of the CPU time the program itself spent by then;
#  2. time from the crash signal to the minidump written, for a process with 40 idle threads
#     against one with none (the reporter's own measure), RUNS runs each: medians, ratio;
#  3. what the idle reporter process costs once started: CPU time spent starting, resident memory,
#     against the same figures of the program it serves (a bare harness, no windows).
# Usage: crash_bench.sh PATH/TO/crash_harness [RUNS]
set -eu
harness=$(realpath "$1")
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QUENZAR_BENCH_INSIDE:-}" ]; then
  export QUENZAR_BENCH_INSIDE=1
  exec "$here/../../../../tests/rigs/xvfb-session" "$0" "$harness" "$runs"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Nothing listens there: uploads fail at once and cost the measured paths nothing.
dsn="https://0123456789abcdef0123456789abcdef@127.0.0.1:9/42"
export QUENZAR_DATA_DIR="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ticks=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$ticks" '{print int(($14 + $15) * 1000 / t)}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_ms() {  # DSN -> milliseconds from launch to READY, and the CPU time the program itself spent by then
  local start line pid out
  out=$(mktemp -p "$tmp")
  start=$(date +%s%N)
  QUENZAR_TEST_REPORT_DSN="$1" QUENZAR_HARNESS_WINDOW=1 "$harness" app >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 600); do
    line=$(grep -m1 '^READY ' "$out" || true)
    [ -n "$line" ] && break
    sleep 0.02
  done
  local cpu
  cpu=$(cpu_ms "$pid")
  kill -TERM "$pid"; wait "$pid" || true
  [ -n "$line" ] || { echo "no READY" >&2; exit 1; }
  echo "$(( ($(echo "$line" | awk '{print $3}') - start) / 1000000 )) $cpu"
}

dump_ms() {  # idle threads -> the reporter's "written in X ms" (the reporter has started before the crash)
  local err
  err=$(mktemp -p "$tmp")
  QUENZAR_TEST_REPORT_DSN="$dsn" QUENZAR_HARNESS_THREADS="$1" QUENZAR_HARNESS_CRASH=segv QUENZAR_HARNESS_CRASH_AFTER_MS=1500 \
    "$harness" bare >/dev/null 2>"$err" || true
  for _ in $(seq 200); do grep -q 'written in' "$err" && break; sleep 0.02; done
  sed -n 's/.*written in \([0-9.]*\) ms.*/\1/p' "$err" | head -1
}

start_ms "" >/dev/null; start_ms "$dsn" >/dev/null  # warm the page cache for both
with=() without=() with_cpu=() without_cpu=()
for _ in $(seq "$runs"); do
  read -r ms cpu <<<"$(start_ms "")"; without+=("$ms"); without_cpu+=("$cpu")
  read -r ms cpu <<<"$(start_ms "$dsn")"; with+=("$ms"); with_cpu+=("$cpu")
done
w=$(printf '%s\n' "${with[@]}" | median)
wo=$(printf '%s\n' "${without[@]}" | median)
wc=$(printf '%s\n' "${with_cpu[@]}" | median)
woc=$(printf '%s\n' "${without_cpu[@]}" | median)
echo "cold start without client and reporter: ${without[*]} ms, median $wo ms (program CPU median $woc ms)"
echo "cold start with client and reporter:    ${with[*]} ms, median $w ms (program CPU median $wc ms)"
awk -v a="$w" -v b="$wo" -v c="$wc" -v d="$woc" \
  'BEGIN {printf "ratio with/without: %.3f wall, %.3f program CPU\n", a / b, c / d}'

many=() few=()
for _ in $(seq "$runs"); do
  few+=("$(dump_ms 0)")
  many+=("$(dump_ms 40)")
done
m=$(printf '%s\n' "${many[@]}" | median)
f=$(printf '%s\n' "${few[@]}" | median)
echo "signal to minidump written, 1 thread:   ${few[*]} ms, median $f ms"
echo "signal to minidump written, 41 threads: ${many[*]} ms, median $m ms"
awk -v a="$m" -v b="$f" 'BEGIN {printf "ratio 41 threads/1 thread: %.2f\n", a / b}'

# 3. the reporter once started, next to the bare harness that started it
QUENZAR_TEST_REPORT_DSN="$dsn" QUENZAR_HARNESS_CRASH=segv QUENZAR_HARNESS_CRASH_AFTER_MS=4000 \
  "$harness" bare >/dev/null 2>&1 &
program=$!
sleep 2.5
reporter=$(tr -d ' ' <"/proc/$program/task/$program/children")
echo "idle reporter: $(cpu_ms "$reporter") ms CPU to start, $(rss_kb "$reporter") kB resident;" \
  "its program: $(cpu_ms "$program") ms CPU, $(rss_kb "$program") kB resident"
wait "$program" || true
