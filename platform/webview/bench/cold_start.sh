#!/bin/bash
# Cold start to "page loaded" of the framework (four windows, the page's module script has
# called the bridge) against a bare GTK window with one web view showing a module script,
# both under one private X server. Prints the medians of RUNS runs and their ratio.
# Usage: cold_start.sh PATH/TO/webview_probe [RUNS]   (not a test: run it by hand)
set -eu
probe=$(realpath "$1")
runs=${2:-7}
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
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

measure baseline >/dev/null  # warm the page cache once for both
ours=() base=()
for _ in $(seq "$runs"); do
  base+=("$(measure baseline)")
  ours+=("$(measure coldstart)")
done
b=$(printf '%s\n' "${base[@]}" | median)
o=$(printf '%s\n' "${ours[@]}" | median)
echo "baseline (bare GTK + one web view): ${base[*]} ms, median $b ms"
echo "framework (four windows, bridge):   ${ours[*]} ms, median $o ms"
awk -v o="$o" -v b="$b" 'BEGIN {printf "ratio framework/baseline: %.2f\n", o / b}'
