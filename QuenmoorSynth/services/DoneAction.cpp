#include "QuenmoorSynth/services/DoneAction.hpp"

namespace QuenmoorSynth {

// Out of line so that the interface's type information lives in the library, shared by snippets.
DoneActionWatchable::~DoneActionWatchable() = default;

} // namespace QuenmoorSynth
