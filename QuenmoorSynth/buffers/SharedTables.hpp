#pragma once

// SharedTables: each engine's three read-only lookup tables of quenmoorDefaultTableSize one-channel frames,
// built once when the engine is constructed and never written afterwards, so the render thread and the
// parallel-group workers read them without locks. Grain generators read the sine table, and the Hann
// table as their window when they are given none.

#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;

class SharedTables {
public:
    /// Builds and fills the sine, Hann and triangle tables, in that order.
    SharedTables();
    SharedTables(const SharedTables&) = delete;
    SharedTables& operator=(const SharedTables&) = delete;

    /// One period of a sine.
    const std::shared_ptr<QuenmoorBuffer>& sineTable() const noexcept { return sineTable_; }
    /// One period of a periodic Hann window: 0 at index 0, 1 at the middle.
    const std::shared_ptr<QuenmoorBuffer>& hanningTable() const noexcept { return hanningTable_; }
    /// One unipolar triangle period rising from 0 to 1 and back.
    const std::shared_ptr<QuenmoorBuffer>& triangleTable() const noexcept { return triangleTable_; }

private:
    std::shared_ptr<QuenmoorBuffer> sineTable_;
    std::shared_ptr<QuenmoorBuffer> hanningTable_;
    std::shared_ptr<QuenmoorBuffer> triangleTable_;
};

} // namespace QuenmoorSynth
