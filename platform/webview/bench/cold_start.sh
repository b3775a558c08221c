#!/bin/bash
# Cold start to "page loaded" of the framework (four windows, the bridge) against a bare GTK
# window with one web view showing the same page through the same two schemes, both under one
# private X server. Both clocks stop at the same point: when the page's module script's first call
# reaches the program through the "ipc" scheme. Runs RUNS pairs, the first of each pair taking
# turns, and prints the 50th and 90th percentiles of each and the ratio of the medians.
# Usage: cold_start.sh PATH/TO/webview_probe [RUNS]   (not a test: run it by hand)
set -eu
probe=$(realpath "$1")
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QUENZAR_BENCH_INSIDE:-}" ]; then
  export QUENZAR_BENCH_INSIDE=1
  exec "$here/../../../tests/rigs/xvfb-session" "$0" "$probe" "$runs"
fi

measure() {  # mode -> milliseconds from launch to PAGE_LOADED
  local start line
  start=$(date +%s%N)
  line=$("$probe" "$1" 2>/dev/null | grep -m1 '^PAGE_LOADED ' || true)
  [ -n "$line" ] || { echo "no PAGE_LOADED from $1" >&2; exit 1; }
  echo $(( (${line#PAGE_LOADED } - start) / 1000000 ))
}
percentile() { sort -n | awk -v p="$1" '{a[NR]=$1} END {i=int((p*NR+99)/100); print a[i < 1 ? 1 : i]}'; }

measure baseline >/dev/null  # warm the page cache once for both
ours=() base=()
for i in $(seq "$runs"); do
  if ((i % 2)); then
    base+=("$(measure baseline)")
    ours+=("$(measure coldstart)")
  else
    ours+=("$(measure coldstart)")
    base+=("$(measure baseline)")
  fi
done
b=$(printf '%s\n' "${base[@]}" | percentile 50)
o=$(printf '%s\n' "${ours[@]}" | percentile 50)
echo "baseline (bare GTK + one web view, same page and schemes): ${base[*]} ms; p50 $b ms, p90 $(printf '%s\n' "${base[@]}" | percentile 90) ms"
echo "framework (four windows, bridge):   ${ours[*]} ms; p50 $o ms, p90 $(printf '%s\n' "${ours[@]}" | percentile 90) ms"
awk -v o="$o" -v b="$b" 'BEGIN {printf "ratio framework/baseline (p50): %.2f (goal: at most 1.2)\n", o / b}'
