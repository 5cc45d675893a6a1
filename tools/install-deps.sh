#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running Quenmoor needs. Run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev clang-format clangd procps
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  uuid-dev libsndfile1-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libsamplerate0-dev
  libfftw3-dev libjack-jackd2-dev libexpat1-dev nlohmann-json3-dev libicu-dev
  # the scratchpad window (Qt 6 Widgets), and the X server, keys and window queries its tests use
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins xvfb xauth xdotool x11-utils fonts-dejavu-core
  # outside peers the tests talk to
  sndfile-programs sox libsox-fmt-all ffmpeg aubio-tools python3-aubio jackd2 python3-numpy python3-scipy locales-all
  # the definitions to compile a locale from, should an image leave the compiled ones out (see below)
  locales
  python3-mido python3-rtmidi liblo-tools midicsv
  # readers of our MusicXML (the schema validator, a notation program, an engraver with musicxml2ly); the
  # notation program also writes MusicXML of MIDI files for the reader's tests
  libxml2-utils musescore3 lilypond
  # the LV2 plug-ins: headers, and the validator, inspector and file host that test the bundles
  lv2-dev lilv-utils sordi
  # the LV2 host library a test host saves and restores state with, and the console host run on JACK
  liblilv-dev jalv
)
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
# The decimal-comma tests switch the C library to de_DE.UTF-8. locales-all ships it compiled under
# /usr/lib/locale; an image that leaves files out of packages may lack it, so it is checked by what it does
# (a comma as the decimal point) and compiled into the locale archive when it does not work.
germanDecimalComma() { [ "$(LC_ALL=de_DE.UTF-8 locale -k decimal_point 2>/dev/null)" = 'decimal_point=","' ]; }
germanDecimalComma || localedef -i de_DE -f UTF-8 de_DE.UTF-8
germanDecimalComma || { echo "install-deps: the de_DE.UTF-8 locale is still missing" >&2; exit 1; }
