#!/usr/bin/env bash
# Runs the scan benchmark in a private PID namespace with its own X server and sound server.
#   apps/desktop/detection/bench/scan_bench.sh [build dir] [seconds of input-watch idling]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)
build=${1:-$root/build}
exec unshare --pid --fork --mount-proc "$root/tests/rigs/xvfb-session" "$root/tests/rigs/pulse-session" \
  "$build/apps/desktop/detection/detection_scan_bench" "${2:-60}"
