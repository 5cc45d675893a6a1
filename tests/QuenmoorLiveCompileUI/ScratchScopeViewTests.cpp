// The scope view: what it draws before and after its first poll, where a full-scale sample lands, lanes
// without a trace, and the colours of five lanes.

#include "QuenmoorLiveCompileUI/ScratchScopeView.hpp"

#include "QuenmoorSynth/engine/ScopeCapture.hpp"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <cmath>
#include <memory>
#include <span>
#include <vector>

using namespace QuenmoorLiveCompileUI;
using QuenmoorSynth::ScopeCapture;

namespace {

// With two lanes, 88 rows give 44 rows to each, so the lane centres are at rows 22 and 66.
constexpr int scopeWidth = 400;
constexpr int scopeHeight = 88;

/// Writes one full window of `frames` into a capture of `buses` (frames[bus][i]).
void fill(ScopeCapture& capture, std::vector<std::vector<float>> frames) {
    // These pointers refer into the by-value `frames`, so they are valid only until this function
    // returns.
    std::vector<float*> pointers;
    for (auto& bus : frames)
        pointers.push_back(bus.data());
    // The first bus sets the length for all of them, so `frames` must not be empty and no bus may
    // be shorter than the first.
    const auto length = static_cast<int64_t>(frames.front().size());
    capture.write(std::span<float* const>(pointers.data(), pointers.size()), length, length);
}

/// True when a pixel near (x, y) (within `slack` rows) is closer to `colour` than to the background.
bool inkedNear(const QImage& image, int x, double y, const QColor& colour, int slack = 1) {
    // The row is rounded before the slack is applied: y = 2.64 with a slack of 1 looks at rows 2,
    // 3 and 4.
    for (int row = static_cast<int>(std::lround(y)) - slack; row <= static_cast<int>(std::lround(y)) + slack;
         ++row) {
        if (row < 0 || row >= image.height()) continue;
        const QColor pixel(image.pixel(x, row));
        // Sums the differences of the three channels. An antialiased pixel therefore counts as ink
        // once it is nearer to the trace colour, and a tie counts as background.
        const auto distance = [&](const QColor& c) {
            return std::abs(pixel.red() - c.red()) + std::abs(pixel.green() - c.green()) +
                   std::abs(pixel.blue() - c.blue());
        };
        if (distance(colour) < distance(ScratchScopeView::backgroundColor())) return true;
    }
    return false;
}

// Grabbing renders the widget even while it is hidden, so tests can take a picture without
// starting the polling that showing brings.
QImage shot(ScratchScopeView& view) {
    return view.grab().toImage();
}

TEST(ScratchScopeView, BeforeTheFirstPollOnlyTheBackgroundIsDrawn) {
    auto capture = std::make_shared<ScopeCapture>(std::vector<int64_t>{0, 1}, 64);
    ScratchScopeView view(capture);
    view.resize(scopeWidth, scopeHeight);
    EXPECT_TRUE(view.channels().empty());
    const QImage image = shot(view);
    // Samples the middle column at rows 8, 12 and so on up to 76, leaving out the edges.
    for (int y = 8; y < scopeHeight - 8; y += 4)
        EXPECT_EQ(QColor(image.pixel(scopeWidth / 2, y)).rgb(), ScratchScopeView::backgroundColor().rgb())
            << y;
}

TEST(ScratchScopeView, PollsWhileShownAndAFullScaleSampleReaches044LanesAboveTheCentre) {
    auto capture = std::make_shared<ScopeCapture>(std::vector<int64_t>{0, 1}, 64);
    // Bus 0 holds 1.0, bus 1 holds zeros: lane 0's trace runs 0.44 lanes above its centre, lane 1's on it.
    fill(*capture, {std::vector<float>(64, 1.0f), std::vector<float>(64, 0.0f)});
    ScratchScopeView view(capture);
    view.resize(scopeWidth, scopeHeight);
    view.show();
    // Polls need the event loop, which waitFor serves; the two channels appear only once a poll
    // has read the capture.
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return view.channels().size() == 2; }));
    EXPECT_TRUE(view.isPolling());
    const QImage image = shot(view);
    const double lane = scopeHeight / 2.0;
    const int x = scopeWidth / 2;
    // The trace is expected at 22 - 0.44 * 44 = 2.64, so rows 2 to 4 are searched.
    EXPECT_TRUE(inkedNear(image, x, 0.5 * lane - 0.44 * lane, ScratchScopeView::laneColor(0)));
    // No slack here: row 22 itself must be free of lane 0's colour, or the sample would have been
    // drawn as zero.
    EXPECT_FALSE(inkedNear(image, x, 0.5 * lane, ScratchScopeView::laneColor(0), 0));
    EXPECT_TRUE(inkedNear(image, x, 1.5 * lane, ScratchScopeView::laneColor(1)));
    view.hide();
    EXPECT_FALSE(view.isPolling());
}

TEST(ScratchScopeView, FiveLanesRepeatTheColoursAndAOneSampleLaneHasNoTrace) {
    auto five = std::make_shared<ScopeCapture>(std::vector<int64_t>{0, 1, 2, 3, 4}, 32);
    fill(*five, std::vector<std::vector<float>>(5, std::vector<float>(32, 0.0f)));
    ScratchScopeView view(five);
    view.resize(scopeWidth, 200);
    // The view is never shown, so the test polls by hand.
    view.poll();
    const QImage image = shot(view);
    // Lanes of 40 rows put the centres at 20, 60, 100, 140 and 180.
    const double lane = 200 / 5.0;
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(inkedNear(image, scopeWidth / 2, (k + 0.5) * lane, ScratchScopeView::laneColor(k))) << k;
    EXPECT_EQ(ScratchScopeView::laneColor(4), ScratchScopeView::laneColor(0));

    auto single = std::make_shared<ScopeCapture>(std::vector<int64_t>{0}, 1);
    fill(*single, {{0.0f}});
    ScratchScopeView lonely(single);
    lonely.resize(scopeWidth, scopeHeight);
    lonely.poll();
    // Proves that the lane exists, so the missing ink below comes from its single sample and not
    // from a missing channel.
    ASSERT_EQ(lonely.channels().size(), 1u);
    EXPECT_FALSE(inkedNear(shot(lonely), scopeWidth / 2, scopeHeight / 2.0, ScratchScopeView::laneColor(0)));
}

} // namespace
