#!/bin/bash
# Installs the program into a fresh prefix and runs a capture with the installed copy from another
# folder, with the build tree and the dependency cache hidden where the system allows it: the
# runtime library must come from the prefix's lib/quenzar and the voice-activity model from its
# share/quenzar. Run inside the xvfb-session and pulse-session rigs.
#   installed_capture_test.sh CMAKE BUILD_DIR DEPS_DIR
set -u
cmake=$1 build=$2 deps=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$(readlink -f "$tmp")/prefix
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }

# Exactly the program, the runtime library with its SONAME link, the model, and the GNOME Shell
# overlay extension in the folder its identifier names (where the program looks for it).
ext=share/gnome-shell/extensions/quenzar-overlays@quenzar.com
expected="bin/quenzar-hud
lib/quenzar/libonnxruntime.so
lib/quenzar/libonnxruntime.so.1
$ext/extension.js
$ext/metadata.json
$ext/overlay-state.js
share/quenzar/silero_vad_v5.onnx"
installed=$(cd "$prefix" 2>/dev/null && find . -not -type d -printf '%P\n' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "the installation holds:
$installed
instead of:
$expected"
grep -q '"uuid": "quenzar-overlays@quenzar.com"' "$prefix/$ext/metadata.json" || fail "the extension's identifier is not its folder's name"
[ "$(readlink "$prefix/lib/quenzar/libonnxruntime.so.1")" = libonnxruntime.so ] ||
  fail "libonnxruntime.so.1 should be a link to its neighbour libonnxruntime.so"

# The installed program names only its own library folder, and the loader resolves the runtime there.
runpath=$(readelf -d "$prefix/bin/quenzar-hud" | grep -E '\((RPATH|RUNPATH)\)')
[ "$(echo "$runpath" | wc -l)" -eq 1 ] && echo "$runpath" | grep -qF '[$ORIGIN/../lib/quenzar]' ||
  fail "the installed program's run path is: $runpath"
ort=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quenzar-hud" | awk '$1 == "libonnxruntime.so.1" {print $3}')
[ "$(readlink -f "$ort")" = "$prefix/lib/quenzar/libonnxruntime.so" ] ||
  fail "the installed program loads ONNX Runtime from '$ort'"

"$cmake" --install "$build" --prefix "$prefix" --component installed_capture_test >>"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "installing the capture program"; }

# Another working folder; the build tree and the cache covered by empty folders in a private mount
# namespace (without one, the checks above and the log below still show where each file came from).
mkdir "$tmp/elsewhere" && cd "$tmp/elsewhere" || fail "no working folder"
run=(env -u LD_LIBRARY_PATH "$prefix/bin/quenzar_hud_capture_test"
     --gtest_filter='ProgramCapture.PageStartsAndStopsACaptureOfMicrophoneAndSystemAudio')
hide='for d in "$1" "$2"; do [ ! -d "$d" ] || mount -t tmpfs none "$d" || exit 1; done; shift 2; exec "$@"'
hidden=(unshare -rm bash -c "$hide" hide "$(readlink -f "$build")" "$deps")
if "${hidden[@]}" true 2>/dev/null; then
  run=("${hidden[@]}" "${run[@]}")
else
  echo "note: no private mount namespace here; the build tree stays visible"
fi
timeout 120 "${run[@]}" >"$tmp/out" 2>&1
status=$?
cat "$tmp/out"
[ "$status" -eq 0 ] || fail "the installed capture program ended with status $status"

# The program's log says which model and which runtime library the voice detector runs on.
log=$(find "${XDG_DATA_HOME:?}" -name 'hud*.log' | head -n1)
[ -n "$log" ] || fail "no program log under $XDG_DATA_HOME"
line=$(grep -F 'voice activity model loaded: ' "$log" | head -n1)
echo "${line:-no model line}"
if grep -F 'voice activity detector unavailable' "$log"; then fail "the voice detector was off"; fi
echo "$line" | grep -qF "loaded: $prefix/share/quenzar/silero_vad_v5.onnx (" || fail "the model was not the installed one"
lib=$(echo "$line" | sed -n 's/.* from \(.*\))$/\1/p')
[ "$(readlink -f "$lib")" = "$prefix/lib/quenzar/libonnxruntime.so" ] || fail "ONNX Runtime came from '$lib'"
# And the capture's decisions heard the speech: some gate, mute or activity line says vad=true.
meeting=$(find "$XDG_DATA_HOME" -name 'meeting-*.log' | head -n1)
[ -n "$meeting" ] || fail "no meeting log under $XDG_DATA_HOME"
grep -q 'vad=true' "$meeting" || { cat "$meeting"; fail "no voice decision in the meeting log"; }
echo PASS
