/*
 * Allocates three one-channel tables of the same default length and then has each buffer compute
 * its own waveform, so all are complete when the constructor returns.
 */
#include "QuenmoorSynth/buffers/SharedTables.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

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
