#pragma once

// Running test code the way the audio threads compute: with denormal results flushed to zero and denormal
// operands read as zero.

#include "QuenmoorSynth/platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace QuenmoorTest {

/// Runs `body` on a new thread that flushes denormals to zero and reads them as zero, and waits for it.
inline void onFlushToZeroThread(const std::function<void()>& body) {
    std::thread worker([&] {
        ASSERT_EQ(quenmoor_enable_flush_to_zero(), 0);
        body();
    });
    worker.join();
}

/// What a value computed without flushing becomes on a flushing thread when only its last rounding
/// differs: a denormal is flushed to a zero of its sign; everything else stays.
inline double flushedDenormal(double value) {
    return std::fpclassify(value) == FP_SUBNORMAL ? std::copysign(0.0, value) : value;
}

} // namespace QuenmoorTest
