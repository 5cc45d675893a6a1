#!/usr/bin/env bash
# Builds Quenmoor and runs every test: the whole suite in the default build, the example host programs
# against an installed copy, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The README's host programs, built against the installed package in a temporary prefix, and run.
tools/check-examples.sh build/default
# The installed program as a new user runs it: the C++ starter snippet typed at its window plays on JACK.
tools/check-installed-scratch.sh build/default

# ThreadSanitizer: only the binaries and tests whose subject is concurrency, to keep CI lean.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target QuenmoorCoreTests QuenmoorSequencingTests QuenmoorLiveCompileTests QuenmoorOscillatorTests QuenmoorSourceTests QuenmoorFilterTests
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan -j "$jobs" --output-on-failure -R 'Concurrency'
