#!/bin/bash
# Ends the program with SIGTERM while it records a capture, then reads the recording back: the
# header must be written and say as many samples as the file holds.
#   sigterm_capture_test.sh PATH/TO/quenzar_hud_capture_test
set -u
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wav="$tmp/capture.wav"
QUENZAR_TEST_SIGTERM_WAV="$wav" timeout 90 "$bin" --gtest_filter='ProgramCapture.SigtermDuringACaptureKeepsTheRecording' \
  > "$tmp/out" 2>&1
status=$?
grep -q '^SENT_FRAMES' "$tmp/out" || { cat "$tmp/out"; echo "FAIL: the capture never streamed"; exit 1; }
[ "$status" -eq 0 ] || { tail -20 "$tmp/out"; echo "FAIL: the program ended with status $status"; exit 1; }
[ -f "$wav" ] || { echo "FAIL: no recording"; exit 1; }
size=$(stat -c %s "$wav")
samples=$(sox --i -s "$wav" 2>&1) || { echo "FAIL: sox cannot read the recording: $samples"; exit 1; }
expected=$(( (size - 44) / 4 ))
echo "file $size bytes, header $samples samples, expected $expected"
[ "$samples" -gt 0 ] && [ "$samples" -eq "$expected" ] || { echo "FAIL: the header does not match the data"; exit 1; }
echo PASS
