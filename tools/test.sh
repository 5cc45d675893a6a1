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
# The installed LV2 bundles in a host: listed from <prefix>/lib/lv2, the gain applied to a file.
tools/check-installed-plugins.sh build/default
# The installed program as a new user runs it: the C++ starter snippet typed at its window plays on JACK.
tools/check-installed-scratch.sh build/default

# ThreadSanitizer: every test that starts an engine's threads (the driver, the release and auto-free
# workers) and every test whose subject is concurrency, not the single-threaded rest, to keep CI lean. A suite
# whose tests start an engine is named *Concurrency* or joins the list below. Death tests (named *DeathTest or
# *StopsTheProgram) fork a threaded process, which ThreadSanitizer refuses; the default build runs them.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target QuenmoorCoreTests QuenmoorSequencingTests QuenmoorLiveCompileTests QuenmoorOscillatorTests QuenmoorSourceTests QuenmoorFilterTests \
  QuenmoorControlGeneratorTests QuenmoorControlTests
engineSuites='EngineLifecycle|SynthesisEngineScheduling|ParallelGroup|SynthesizerBase|NodeTreeMirror'
engineSuites+='|TriggerListener[A-Za-z]*|ScopeCaptureTests|BusGenerators|LiveParameter|NRTDriverTests'
engineSuites+='|EnvelopeGen|RecordBuffer|QuenmoorClock|TemporalStream|EventPattern|EventConductor'
engineSuites+='|QuenmoorRoutine[A-Za-z]*|StepSequencer|SessionTest|LiveSessionJack'
# The tsan test preset sets TSAN_OPTIONS: halting on the first report, and the suppressions.
ctest --preset tsan -j "$jobs" \
  -R "Concurrency|^(${engineSuites})\\." -E 'DeathTest|StopsTheProgram'

