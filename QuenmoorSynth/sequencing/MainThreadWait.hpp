#pragma once

// Waiting that may happen on the main thread. Routines, tasks and patterns hop to the main thread
// synchronously, so a main thread that waits for them must keep serving its executor meanwhile; any other
// thread simply sleeps between looks.
//
// Internal: the sequencing sources' own.

#include "QuenmoorSynth/platform/FunctionRef.hpp"

namespace QuenmoorSynth {

/// Returns once `done()` is true: on the main thread by serving the current main executor, elsewhere by
/// sleeping 5 ms between looks. Called by a routine on the engine's clock (or inside its hop to the main
/// thread), the routine holds no offline render while it waits (QuenmoorRoutineContext).
void waitServingMainThread(FunctionRef<bool()> done);

/// One step of such a wait: up to 5 ms, ended early on the main thread once `done()` is true.
void waitStepServingMainThread(FunctionRef<bool()> done);

/// Lets `seconds` pass (nothing for a value that is not > 0): on the main thread while serving the current
/// main executor, elsewhere asleep.
void pauseServingMainThread(double seconds);

} // namespace QuenmoorSynth
