#!/usr/bin/env bash
# Installs Quenmoor from a build folder into a temporary prefix, builds the host programs under examples/
# against it the two ways the README shows (find_package with CMake, and g++ by hand), runs them and checks
# the files they render with soxi.
#
# usage: check-examples.sh BUILD_FOLDER
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: check-examples.sh BUILD_FOLDER}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

# The README shows the examples' code; they must not drift apart.
/usr/bin/python3 - "$source_dir" <<'PY'
import pathlib, re, sys
root = pathlib.Path(sys.argv[1])
blocks = re.findall(r"```cpp\n(.*?)```", (root / "README.md").read_text(), re.S)
for name in ("render_sine.cpp", "render_graph_text.cpp"):
    if (root / "examples" / name).read_text() not in blocks:
        sys.exit("check-examples.sh: examples/%s differs from its copy in README.md" % name)
PY

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
# The generator list the README points to is installed with the program.
cmp -s "$source_dir/tests/graphdsl/builtin-table.tsv" "$prefix/share/Quenmoor/builtin-table.tsv" || {
  echo "check-examples.sh: $prefix/share/Quenmoor/builtin-table.tsv is missing or differs" >&2
  exit 1
}
if [ -e "$prefix/include/graphdsl" ] || [ -e "$prefix/include/QuenmoorSynth" ]; then
  echo "check-examples.sh: headers installed outside $prefix/include/Quenmoor" >&2
  exit 1
fi

# CMake: find_package(Quenmoor) from the prefix.
cmake -S "$source_dir/examples" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/cmake-build" >"$work/build.log"

# By hand, as the README's g++ lines do; the rpath tells the loader where the libraries are.
mkdir -p "$work/gxx-build"
g++ -std=c++20 "$source_dir/examples/render_sine.cpp" -o "$work/gxx-build/render_sine" \
  -I"$prefix/include/Quenmoor" -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -lQuenmoorDynamic
g++ -std=c++20 "$source_dir/examples/render_graph_text.cpp" -o "$work/gxx-build/render_graph_text" \
  -I"$prefix/include/Quenmoor" -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" \
  -lQuenmoorLiveCompileDynamic -lQuenmoorDynamic

# expect FILE RATE CHANNELS BITS SAMPLES
expect() {
  local file="$1" rate="$2" channels="$3" bits="$4" samples="$5" got
  got="$(soxi -V1 -r "$file") $(soxi -V1 -c "$file") $(soxi -V1 -b "$file") $(soxi -V1 -s "$file")"
  if [ "$got" != "$rate $channels $bits $samples" ]; then
    echo "check-examples.sh: $file is '$got' (rate channels bits samples), not '$rate $channels $bits $samples'" >&2
    exit 1
  fi
  # Something must sound: the peak of a render is well above silence.
  local peak
  peak="$(sox -V1 "$file" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')"
  if ! awk -v p="$peak" 'BEGIN { exit !(p > 0.1) }'; then
    echo "check-examples.sh: $file is silent (peak $peak)" >&2
    exit 1
  fi
}

for way in cmake-build gxx-build; do
  mkdir -p "$work/$way-run"
  # The programs write sine.wav and graph.wav into the folder they run in.
  (cd "$work/$way-run" && "$work/$way/render_sine" && "$work/$way/render_graph_text")
  expect "$work/$way-run/sine.wav" 48000 1 24 96256     # 2 s in whole blocks of 512
  expect "$work/$way-run/graph.wav" 48000 2 32 144384   # 3 s in whole blocks of 512
done
echo "check-examples.sh: the examples build against the installed package and render"
