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
