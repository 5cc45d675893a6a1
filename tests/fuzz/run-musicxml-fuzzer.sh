#!/usr/bin/env bash
# Builds the MusicXML reader's fuzz target with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs it for a fixed number of inputs (not a time, so a loaded machine runs the same test). The reader and
# the score model it builds are compiled into the target here, whatever compiler and sanitizers built the rest, so
# that one runtime serves the whole program; the model's stops on broken invariants (64-bit overflow of exact
# lengths) end the run as crashes. Any crash, sanitizer report, leak or oversized allocation fails the run.
#
# usage: run-musicxml-fuzzer.sh WORK_FOLDER [RUNS]
#   RUNS (default 100000) is the number of inputs.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:?usage: run-musicxml-fuzzer.sh WORK_FOLDER [RUNS]}"
runs="${2:-100000}"

clang="${CLANG_CXX:-clang++}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "run-musicxml-fuzzer.sh: $clang not found; the fuzz target needs clang with libFuzzer" \
       "(Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work"
lib="$source_dir/QuenmoorSynth"
name=FuzzMusicXMLReader
# The score model without its player and MIDI file writer, which need the engine and the MIDI layer; its tuplet
# warnings reach the message centre through the main-thread dispatch, which come with their small platform parts.
score=()
for source in "$lib"/score/*.cpp; do
  case "$(basename "$source")" in
    ScorePlayer.cpp | ScoreMIDIFile.cpp) ;;
    *) score+=("$source") ;;
  esac
done
platform=()
for part in Precondition RegularFileRead TextFormatting QuenmoorMessageCenter MainThreadDispatch MainExecutor \
            ChangeNotifier SerialQueue AudioThread; do
  platform+=("$lib/platform/$part.cpp")
done
# shellcheck disable=SC2046 # the flags pkg-config gives are separate words
if ! "$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
     -I "$source_dir" "$source_dir/tests/fuzz/$name.cpp" "$lib"/musicxml/MusicXMLReader*.cpp \
     "$lib/musicxml/MusicXMLError.cpp" "$lib/musicxml/MusicXMLText.cpp" "${score[@]}" "${platform[@]}" \
     $(pkg-config --cflags --libs expat uuid) -pthread -o "$work/$name" 2>"$work/$name.build.log"; then
  cat "$work/$name.build.log" >&2
  echo "run-musicxml-fuzzer.sh: building $name failed (is libclang-rt-14-dev installed?)" >&2
  exit 1
fi

# Seeds: the reader's fixture documents and a few hostile ones; a dictionary of the vocabulary it reads.
seeds="$work/seeds"
mkdir -p "$seeds" "$work/corpus"
cp "$source_dir"/tests/musicxml/fixtures/*.musicxml "$seeds/"
part() { printf '<score-partwise><part-list/><part id="P1"><measure>%s</measure></part></score-partwise>' "$1"; }
part '<attributes><divisions>999999937</divisions></attributes><note><pitch><step>C</step><octave>4</octave></pitch><duration>999999937</duration></note><attributes><divisions>999999929</divisions></attributes><note><pitch><step>C</step><octave>4</octave></pitch><duration>7</duration><tie type="stop"/></note>' >"$seeds/primes.xml"
part '<attributes><time><beats>1000000000000</beats><beat-type>4</beat-type></time></attributes><direction><sound tempo="inf"/></direction>' >"$seeds/beats.xml"
part '<attributes><divisions>1</divisions></attributes><forward><duration>9223372036854775807</duration></forward><note><rest/><duration>9223372036854775807</duration></note>' >"$seeds/int64.xml"
part '<attributes><divisions>160</divisions></attributes><note dynamics="70.5"><pitch><step>C</step><octave>4</octave></pitch><duration>23</duration><type>16th</type><dot/><time-modification><actual-notes>7</actual-notes><normal-notes>4</normal-notes></time-modification></note><backup><duration>23</duration></backup><note><pitch><step>D</step><octave>4.5</octave></pitch><duration>1</duration><type>maxima</type></note>' >"$seeds/typed.xml"
/usr/bin/python3 -c '
import sys
decl = "".join("<!ENTITY l%d \"%s\">" % (i, "&l%d;" % (i - 1) * 10) for i in range(1, 10))
sys.stdout.write("<!DOCTYPE score-partwise [<!ENTITY l0 \"lol\">" + decl + "]><score-partwise><part-list><score-part id=\"P1\"><part-name>&l9;</part-name></score-part></part-list></score-partwise>")
' >"$seeds/laughs.xml"
printf '<!DOCTYPE score-partwise [<!ENTITY a "xx"><!ENTITY b "&a;&a;&a;">]><score-partwise><part-list><score-part id="P1"><part-name>&b;</part-name></score-part></part-list></score-partwise>' >"$seeds/entities.xml"
/usr/bin/python3 - "$work/musicxml.dict" <<'PY'
import sys
words = """score-partwise score-timewise part-list score-part part-name part measure implicit divisions key fifths mode
time beats beat-type clef sign line clef-octave-change transpose diatonic chromatic octave-change note grace slash rest
chord pitch step alter octave duration voice staff notations slur tie type articulations staccato staccatissimo tenuto
accent strong-accent backup forward direction direction-type dynamics other-dynamics wedge pedal sound tempo per-minute
barline location repeat ending number start stop discontinue forward backward left right crescendo diminuendo yes
dot time-modification actual-notes normal-notes 16th 1024th quarter whole long maxima""".split()
with open(sys.argv[1], "w") as out:
    for i, w in enumerate(words):
        out.write(f'w{i}="{w}"\n')
    out.write('o1="<"\no2="</"\no3="/>"\no4=">"\n')
PY

echo "== $name: $runs inputs"
if ! (cd "$work" && "./$name" -runs="$runs" -dict="$work/musicxml.dict" -malloc_limit_mb=512 -rss_limit_mb=2048 \
      -max_len=8192 -timeout=10 -print_final_stats=1 "$work/corpus" "$seeds" >"$work/$name.log" 2>&1); then
  tail -n 60 "$work/$name.log" >&2
  echo "run-musicxml-fuzzer.sh: $name found a failure (crash input in $work)" >&2
  exit 1
fi
grep -E "stat::number_of_executed_units|Done" "$work/$name.log" || true
echo "run-musicxml-fuzzer.sh: no failures"
