#pragma once

// The pitch an outside program (aubiopitch) hears in an audio file, for tests that check a generator's pitch.

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace QuenmoorTest {

/// Which of aubiopitch's frames count: all of them, or only those where it hears a pitch (it prints 0 for the
/// others).
enum class PitchFrames { all, voiced };

/// The median of aubiopitch's estimates for a file (0 when it gives none), with the YIN method: the default
/// method reads a pure 220 Hz sine made by sox as 222.4 Hz. A run that fails fails the test.
inline double aubioMedianPitch(const std::string& path, PitchFrames frames = PitchFrames::all) {
    const ToolResult pitch = runTool({"aubiopitch", "-i", path, "-p", "yin"});
    EXPECT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        if (frames == PitchFrames::all || hertz > 0.0) estimates.push_back(hertz);
    if (estimates.empty()) return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    return estimates[estimates.size() / 2];
}

} // namespace QuenmoorTest
