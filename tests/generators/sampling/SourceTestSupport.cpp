/*
 * Estimates the pitch of a sound file by running aubiopitch on it, reading its pairs of time and
 * frequency, and taking the median frequency, or 0 when no pair could be read.
 */
#include "SourceTestSupport.hpp"

#include <algorithm>

namespace QuenmoorSourceTest {

double aubioMedianPitch(const std::string& path) {
    const QuenmoorTest::ToolResult pitch = QuenmoorTest::runTool({"aubiopitch", "-i", path, "-p", "yin"});
    EXPECT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        estimates.push_back(hertz);
    if (estimates.empty()) return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    // For an even number this is the upper middle value: index 2 of 4.
    return estimates[estimates.size() / 2];
}

} // namespace QuenmoorSourceTest
