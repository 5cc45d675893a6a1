/*
 * Allocates three buffers of the default table size and fills them with a sine, a Hanning and a
 * triangle shape during construction, so a finished object is ready to read.
 */
#include "QuenmoorSynth/core/SharedTables.hpp"

#include "QuenmoorSynth/core/Defaults.hpp"
#include "QuenmoorSynth/core/QuenmoorBuffer.hpp"

namespace QuenmoorSynth {

SharedTables::SharedTables()
    : sineTable_(std::make_shared<QuenmoorBuffer>(quenmoorDefaultTableSize, 1))
    , hanningTable_(std::make_shared<QuenmoorBuffer>(quenmoorDefaultTableSize, 1))
    , triangleTable_(std::make_shared<QuenmoorBuffer>(quenmoorDefaultTableSize, 1)) {
    sineTable_->fillSine();
    hanningTable_->fillHanning();
    triangleTable_->fillTriangle();
}

} // namespace QuenmoorSynth
