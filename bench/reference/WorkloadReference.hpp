#pragma once

// The plain reference loops of the speed workloads (block 64, 32-bit float, 48 kHz, no engine and no graph),
// built in their own translation unit. Inlined into a benchmark function, g++ keeps each biquad's state in
// memory (a load and a store every sample) and the loops run at about half the speed of the same code built
// alone; out of line they match the standalone reference program.

#include <cstdio>

namespace QuenmoorBench {

/// Where renderReference writes its interleaved two-channel blocks (32-bit floats), as the reference
/// program writes its file; null (the default, and while timed) renders to nothing.
extern std::FILE* referenceOutput;

/// Renders `seconds` of workload `workload` (1 to 4) to nothing; returns the last sample rendered, so that
/// nothing is optimised out.
float renderReference(int workload, double seconds);

} // namespace QuenmoorBench
