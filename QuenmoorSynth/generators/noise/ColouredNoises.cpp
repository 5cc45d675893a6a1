#include "QuenmoorSynth/generators/noise/ColouredNoises.hpp"

namespace QuenmoorSynth {

// The instantiations the header declares extern.
template struct ColouredNoise<ColouredKernels::Brown>;
template struct ColouredNoise<ColouredKernels::Pink>;
template struct ColouredNoise<ColouredKernels::Gray>;
template struct ColouredNoise<ColouredKernels::Clip>;

} // namespace QuenmoorSynth
