// The outside programs that control tests run beside them: one that breaks and prints without end must not
// hold the test until its deadline or bury the report of its failure.

#include "ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

TEST(OutsidePeer, AProgramThatFloodsItsOutputIsStoppedAndShownByItsEnds) {
    const std::string line = "jack_midi_event_reserve: port buffer is invalid\n";
    ControlTest::BackgroundProgram flood({"/usr/bin/yes", line.substr(0, line.size() - 1)});
    ASSERT_TRUE(flood.started());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(flood.wait(std::chrono::minutes(30)), -1);
    // Stopped for what it printed, not at the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(10));
    const std::string shown = flood.output();
    EXPECT_LE(shown.size(), 2 * ControlTest::BackgroundProgram::shownEnds + 64);
    EXPECT_EQ(shown.compare(0, line.size(), line), 0) << shown.substr(0, 200);
    EXPECT_NE(shown.find(" bytes left out ...]\n"), std::string::npos);
}
