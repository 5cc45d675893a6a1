#!/usr/bin/env bash
# Builds the file-reader fuzz targets with clang's libFuzzer and AddressSanitizer and runs each for a bounded
# number of executions, never a time, so that a loaded machine runs the same inputs, only more slowly: the WAV
# reader, the impulse-response set file, the spectral frame file, loading sample buffers through the whole file
# layer (libsndfile and FFmpeg), and the neural amp model files (native and imported). Any crash, sanitizer
# report, leak or oversized allocation fails the run.
#
# usage: run-fuzzers.sh WORK_FOLDER [RUNS_PER_TARGET]
#   RUNS_PER_TARGET (default 100000) is the executions of each target; the file layer, which decodes through
#   libsndfile and FFmpeg and runs about ten times slower, takes a tenth of it.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:?usage: run-fuzzers.sh WORK_FOLDER [RUNS_PER_TARGET]}"
runs="${2:-100000}"

clang="${CLANG_CXX:-clang++}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "run-fuzzers.sh: $clang not found; the fuzz targets need clang with libFuzzer" \
       "(Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I "$source_dir" -I "$source_dir/tests/fuzz")
lib="$source_dir/QuenmoorSynth"

build() {
  local name="$1"; shift
  if ! "$clang" "${flags[@]}" "$source_dir/tests/fuzz/$name.cpp" "$@" "$lib/platform/Precondition.cpp" -o "$work/$name" \
       2>"$work/$name.build.log"; then
    cat "$work/$name.build.log" >&2
    echo "run-fuzzers.sh: building $name failed (is libclang-rt-14-dev installed?)" >&2
    exit 1
  fi
}

build FuzzWavFileReader "$lib/audiofiles/WavFile.cpp" "$lib/audiofiles/StatedSamples.cpp"
build FuzzHRIRFile "$lib/audiofiles/HRIRFile.cpp"
build FuzzSpectralFrameFile "$lib/buffers/SpectralBuffer.cpp" "$lib/platform/TextFormatting.cpp" -luuid
build FuzzNeuralAmpModel "$lib/generators/neural/NeuralAmpModel.cpp"
# The file layer decodes through libsndfile and FFmpeg, which are linked as they are installed. Its FFmpeg
# backends are the module the file layer loads from beside the program, built here with the same sanitizers.
# shellcheck disable=SC2046 # the flags pkg-config gives are separate words
if ! "$clang" -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
     -fPIC -shared -I "$source_dir" "$lib/audiofiles/ffmpeg/FFmpegBackends.cpp" -o "$work/libQuenmoorFFmpeg.so" \
     $(pkg-config --cflags --libs libavformat libavcodec libavutil libswresample) 2>"$work/ffmpeg-module.build.log"; then
  cat "$work/ffmpeg-module.build.log" >&2
  echo "run-fuzzers.sh: building the FFmpeg module failed" >&2
  exit 1
fi
# shellcheck disable=SC2046 # the flags pkg-config gives are separate words
build FuzzAudioFileLoading "$lib/buffers/QuenmoorBuffer.cpp" "$lib/buffers/QuenmoorBufferFiles.cpp" \
  "$lib/buffers/QuenmoorBufferTableFills.cpp" \
  "$lib/audiofiles/ExtendedAudioFile.cpp" "$lib/audiofiles/AudioFileFormat.cpp" "$lib/audiofiles/RF64Writer.cpp" \
  "$lib/audiofiles/StatedSamples.cpp" \
  "$lib/platform/Defaults.cpp" "$lib/platform/EngineAddError.cpp" "$lib/platform/EngineLifecycleCoordinator.cpp" \
  "$lib/platform/TextFormatting.cpp" "$lib/platform/QuenmoorMessageCenter.cpp" "$lib/platform/ChangeNotifier.cpp" \
  $(pkg-config --cflags --libs sndfile libavutil uuid) -ldl

# Seeds: the WAV fixtures, a valid impulse-response set and a valid spectral frame file; for the file layer
# short files of the formats the two libraries read, and streams whose headers or shapes change.
mkdir -p "$work/seeds/wav" "$work/seeds/hrir" "$work/seeds/spectral" "$work/seeds/audio" "$work/seeds/model"
/usr/bin/python3 "$source_dir/tools/make_wav_fixtures.py" "$work/seeds/wav"
/usr/bin/python3 "$source_dir/tools/make_decoder_fixtures.py" "$work/seeds/audio"
sox -n -r 8000 -c 2 -b 16 "$work/seeds/audio/tone.wav" synth 0.01 sine 440
for extension in aiff caf flac ogg au; do
  sndfile-convert "$work/seeds/audio/tone.wav" "$work/seeds/audio/tone.$extension"
done
ffmpeg -v error -y -i "$work/seeds/audio/tone.wav" -c:a alac "$work/seeds/audio/tone.m4a"
ffmpeg -v error -y -i "$work/seeds/audio/tone.wav" -c:a libmp3lame -b:a 32k "$work/seeds/audio/tone.mp3"
/usr/bin/python3 - "$work/seeds" <<'PY'
import struct, sys
seeds = sys.argv[1]
hrir = b"QMHR" + struct.pack("<IIIII", 1, 48000, 2, 2, 0)
hrir += struct.pack("<ddII", -30.0, 0.0, 0, 0) + struct.pack("<ddII", 30.0, 0.0, 4, 0)
hrir += struct.pack("<8h", 1, 2, 3, 4, 5, 6, 7, 8)
open(seeds + "/hrir/two.qmhr", "wb").write(hrir)
frames = 3
spectral = b"QMSF" + struct.pack("<IIII", 1, 8, 4, frames) + struct.pack("<d", 48000.0) + bytes(12)
spectral += struct.pack("<%df" % (8 * frames), *[float(i) for i in range(8 * frames)])
open(seeds + "/spectral/three.qmsf", "wb").write(spectral)
open(seeds + "/spectral/cut.qmsf", "wb").write(spectral[:-10])
import json
rows = [[0.5 * r - 1] for r in range(8)]
recurrent = [[0.1 * r, -0.2 * r] for r in range(8)]
native = {"hiddenSize": 2, "residual": True, "weightIH": [row[0] for row in rows],
          "weightHH": [w for row in recurrent for w in row], "biasIH": [0.25] * 8, "biasHH": [-0.125] * 8,
          "denseWeight": [0.75, -0.5], "denseBias": 0.0625}
open(seeds + "/model/native.json", "w").write(json.dumps(native))
imported = {"model_data": {"unit_type": "LSTM", "input_size": 1, "hidden_size": 2, "num_layers": 1,
                           "output_size": 1, "skip": 1},
            "state_dict": {"rec.weight_ih_l0": rows, "rec.weight_hh_l0": recurrent, "rec.bias_ih_l0": [0.25] * 8,
                           "rec.bias_hh_l0": [-0.125] * 8, "lin.weight": [[0.75, -0.5]], "lin.bias": [0.0625]}}
open(seeds + "/model/imported.json", "w").write(json.dumps(imported))
PY

# Leaks inside the decoding libraries themselves (libvorbis keeps a block it allocated when libsndfile gives
# up on a broken Ogg stream) are theirs to mend; a leak of ours has no frame of theirs on its stack.
printf 'leak:libvorbis.so\n' >"$work/third-party-leaks.supp"
export LSAN_OPTIONS="suppressions=$work/third-party-leaks.supp"

run() {
  local name="$1" seeds="$2" max_len="${3:-4096}" target_runs="${4:-$runs}"
  mkdir -p "$work/corpus/$name"
  echo "== $name: $target_runs runs"
  # 256 MB per allocation: nothing a small input makes us allocate comes near it.
  if ! (cd "$work" && "./$name" -runs="$target_runs" -malloc_limit_mb=256 -rss_limit_mb=2048 \
        -max_len="$max_len" -timeout=10 -print_final_stats=1 "$work/corpus/$name" "$seeds" >"$work/$name.log" 2>&1); then
    tail -n 60 "$work/$name.log" >&2
    echo "run-fuzzers.sh: $name found a failure (crash input in $work)" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done" "$work/$name.log" || true
}

run FuzzWavFileReader "$work/seeds/wav"
run FuzzHRIRFile "$work/seeds/hrir"
run FuzzSpectralFrameFile "$work/seeds/spectral"
run FuzzNeuralAmpModel "$work/seeds/model"
# Compressed formats may decode to 4096 frames per byte, 8 channels of 8-byte samples each: 512 bytes of
# input may rightly make a buffer of 2M frames, 128 MB at 8 channels, within the per-allocation limit.
run FuzzAudioFileLoading "$work/seeds/audio" 512 $((runs / 10))
echo "run-fuzzers.sh: no failures"
