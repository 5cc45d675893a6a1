#!/usr/bin/env bash
# Installs Quenmoor from a build folder into a temporary prefix and runs the installed QuenmoorScratch as a
# new user would: a fresh home folder, an X server of its own (Xvfb), a JACK server with the dummy backend.
# Ctrl+Return typed at the window runs the C++ starter snippet, which the installed program must compile
# against the installed headers; the program's output ports must then carry sound.
#
# usage: check-installed-scratch.sh BUILD_FOLDER
set -euo pipefail
build="${1:?usage: check-installed-scratch.sh BUILD_FOLDER}"
for tool in Xvfb jackd jack_lsp jack_rec xdotool sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-installed-scratch.sh: $tool is missing (see tools/install-deps.sh)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
pids=()
finish() {
  local status=$?
  # Last started first: the program (a JACK client) is gone before its JACK server stops, so the server
  # ends cleanly and leaves no entry in /dev/shm.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ -e "$work/program.log" ]; then
    echo "--- the program's output:" >&2
    cat "$work/program.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
fail() {
  echo "check-installed-scratch.sh: $*" >&2
  exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
[ -f "$prefix/include/Quenmoor/QuenmoorSnippetPrelude.hpp" ] || fail "no snippet prelude installed"

# One JACK test server at a time on this machine (the test binaries take the same lock).
exec 9>"${TMPDIR:-/tmp}/quenmoor-jack-tests.lock"
flock 9

# An X server on a display it picks.
Xvfb -displayfd 8 -screen 0 1440x900x24 -nolisten tcp -noreset 8>"$work/display" 2>"$work/xvfb.log" </dev/null &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb reported no display"
export DISPLAY=":$(head -n1 "$work/display")"

export JACK_DEFAULT_SERVER="quenmoor-installed-$$"
export JACK_NO_START_SERVER=1
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_lsp >/dev/null 2>&1 || fail "the JACK server did not start: $(cat "$work/jackd.log")"

# A new user: nothing staged, nothing cached, no settings.
mkdir -p "$work/home"
(
  cd "$work/home"
  exec env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u WAYLAND_DISPLAY HOME="$work/home" \
    QT_QPA_PLATFORM=xcb "$prefix/bin/QuenmoorScratch"
) >"$work/program.log" 2>&1 </dev/null &
program=$!
pids+=($program)

window="$(timeout 120 xdotool search --sync --onlyvisible --name '^Quenmoor — Live Scratch$' | head -n1)" || true
[ -n "$window" ] || fail "the window did not appear"
timeout 60 xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+Return

# Until the snippet sounds (compiling in a fresh home folder includes the first warm-up): record a second
# of the program's output and look at its peak.
deadline=$((SECONDS + 600))
while :; do
  kill -0 "$program" 2>/dev/null || fail "the program ended"
  rm -f "$work/out.wav"
  if timeout 30 jack_rec -f "$work/out.wav" -d 1 -b 32 Quenmoor:output_1 Quenmoor:output_2 >/dev/null 2>&1 &&
    [ -s "$work/out.wav" ]; then
    peak="$(sox -V1 "$work/out.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')"
    if awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.01) }'; then break; fi
  fi
  [ "$SECONDS" -lt "$deadline" ] || fail "no sound on the program's output ports within 600 s"
  sleep 1
done
[ -f "$work/home/.local/share/QuenmoorScratch/LiveCompile/include/QuenmoorSnippetPrelude.hpp" ] ||
  fail "the program did not stage the snippet headers"
for unloaded in libQuenmoorLiveCompileUIDynamic.so libQuenmoorFFmpeg.so; do
  [ ! -e "$work/home/.local/share/QuenmoorScratch/LiveCompile/$unloaded" ] || fail "$unloaded was staged"
done
echo "check-installed-scratch.sh: the installed program compiled and played the C++ starter snippet (peak $peak)"
