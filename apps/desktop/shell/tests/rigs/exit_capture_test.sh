#!/bin/bash
# Ends the program while it records (or has just stopped) a capture, then reads the recording back:
# the header must be written and say as many samples as the file holds.
#   exit_capture_test.sh PATH/TO/quenzar_hud_capture_test TEST_NAME
set -u
bin=$1
test_name=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wav="$tmp/capture.wav"
QUENZAR_TEST_EXIT_WAV="$wav" timeout 90 "$bin" --gtest_filter="ProgramCapture.$test_name" > "$tmp/out" 2>&1
status=$?
grep -q '^SENT_FRAMES' "$tmp/out" || { cat "$tmp/out"; echo "FAIL: the capture never streamed"; exit 1; }
[ "$status" -eq 0 ] || { tail -20 "$tmp/out"; echo "FAIL: the program ended with status $status"; exit 1; }
[ -f "$wav" ] || { echo "FAIL: no recording"; exit 1; }
size=$(stat -c %s "$wav")
samples=$(sox --i -s "$wav" 2>&1) || { echo "FAIL: sox cannot read the recording: $samples"; exit 1; }
expected=$(( (size - 44) / 4 ))
echo "file $size bytes, header $samples samples, expected $expected"
[ "$samples" -gt 0 ] && [ "$samples" -eq "$expected" ] || { echo "FAIL: the header does not match the data"; exit 1; }
/usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print("wave reads", w.getnframes(), "frames")' "$wav" \
  || { echo "FAIL: Python's wave module refuses the recording"; exit 1; }
echo PASS
