#!/usr/bin/env bash
# Builds the fuzz targets of control input, the OSC decoder, the MIDI packet decoder and the Standard MIDI File
# reader, with clang's
# libFuzzer and AddressSanitizer, and runs each for a fixed number of inputs (not a time, so a loaded machine
# runs the same test). Any crash, sanitizer report, leak or oversized allocation fails the run.
#
# usage: run-control-fuzzers.sh WORK_FOLDER [RUNS_PER_TARGET]
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:?usage: run-control-fuzzers.sh WORK_FOLDER [RUNS_PER_TARGET]}"
runs="${2:-200000}"

clang="${CLANG_CXX:-clang++}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "run-control-fuzzers.sh: $clang not found; the fuzz targets need clang with libFuzzer" \
       "(Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$source_dir")
lib="$source_dir/QuenmoorSynth"

build() {
  local name="$1"; shift
  if ! "$clang" "${flags[@]}" "$source_dir/tests/fuzz/$name.cpp" "$@" "$lib/platform/Precondition.cpp" \
       -o "$work/$name" 2>"$work/$name.build.log"; then
    cat "$work/$name.build.log" >&2
    echo "run-control-fuzzers.sh: building $name failed (is libclang-rt-14-dev installed?)" >&2
    exit 1
  fi
}

build FuzzOSCDecoder "$lib/control/OSCCodec.cpp"
build FuzzMIDIPacketDecoder "$lib/control/MIDIPackets.cpp" "$lib/control/MIDIMessage.cpp"
build FuzzMIDIFile "$lib/control/MIDIFile.cpp" "$lib/control/MIDIMessage.cpp" "$lib/platform/RegularFileRead.cpp"

# Seeds: messages of every tag, a nested bundle, matcher inputs; packet words of every type and a
# system-exclusive message in parts, and event bytes with running status and a split message.
mkdir -p "$work/seeds/osc" "$work/seeds/midi" "$work/seeds/smf"
/usr/bin/python3 - "$work/seeds" <<'PY'
import struct, sys
seeds = sys.argv[1]

def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)

def message(address, tags, payload):
    return osc_string(address) + osc_string("," + tags) + payload

every = message("/synth/amp", "ifsbTFNIt", struct.pack(">if", 3, 0.5) + osc_string("hello") +
                struct.pack(">i", 5) + b"abcde\0\0\0" + struct.pack(">II", 1, 2))
plain = message("/freq", "f", struct.pack(">f", 440.0))

def bundle(*elements):
    return b"#bundle\0" + struct.pack(">II", 0, 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)

open(seeds + "/osc/every-tag", "wb").write(every)
open(seeds + "/osc/bundle", "wb").write(bundle(plain, bundle(every), osc_string("/ping")))
open(seeds + "/osc/pattern", "wb").write(b"\x0d/*/{a,b}[!0-9]?/synth/amp")

def words(*values):
    return b"".join(struct.pack("<I", v) for v in values)

open(seeds + "/midi/words", "wb").write(words(0x20913C64, 0x10F80000, 0x00000000, 0x30160102, 0x03040506,
                                              0x30260708, 0x090A0B0C, 0x30310D00, 0x00000000, 0x40903C00))
open(seeds + "/midi/bytes", "wb").write(bytes([0x90, 60, 1, 62, 0, 0xF0, 1, 2, 0xF8, 3, 4, 5, 6, 7, 0xF7, 0xC1, 5, 0xF2, 1, 2]))

def chunk(tag, body):
    return tag + struct.pack(">I", len(body)) + body

conductor = bytes([0, 0xFF, 3, 4]) + b"Lead" + bytes([0, 0xFF, 0x51, 3, 7, 0xA1, 0x20, 0, 0xFF, 0x58, 4, 3, 2, 24, 8,
                                                    0, 0xFF, 0x59, 2, 0xFE, 1, 0, 0xFF, 0x2F, 0])
notes = bytes([0, 0x90, 60, 64, 0x30, 62, 64, 0x83, 0x60, 60, 0, 0, 0xC1, 5, 0, 0xF0, 2, 1, 0xF7, 0, 0xB0, 7, 100,
               0, 0xFF, 6, 2, 0xE9, 0x74, 0, 0xFF, 0x2F, 0])
open(seeds + "/smf/two-tracks", "wb").write(chunk(b"MThd", struct.pack(">HHH", 1, 2, 96)) +
                                           chunk(b"MTrk", conductor) + chunk(b"MTrk", notes))
PY

run() {
  local name="$1" seeds="$2"
  mkdir -p "$work/corpus/$name"
  echo "== $name: $runs inputs"
  if ! (cd "$work" && "./$name" -runs="$runs" -malloc_limit_mb=256 -rss_limit_mb=2048 -max_len=4096 \
        -timeout=10 -print_final_stats=1 "$work/corpus/$name" "$seeds" >"$work/$name.log" 2>&1); then
    tail -n 60 "$work/$name.log" >&2
    echo "run-control-fuzzers.sh: $name found a failure (crash input in $work)" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done" "$work/$name.log" || true
}

run FuzzOSCDecoder "$work/seeds/osc"
run FuzzMIDIPacketDecoder "$work/seeds/midi"
run FuzzMIDIFile "$work/seeds/smf"
echo "run-control-fuzzers.sh: no failures"
