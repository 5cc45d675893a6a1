/*
 * Checks the mouse generators, which take position and button from a bridge installed for the
 * whole process, or from defaults of 0.5 and 0 when there is none. Each generator ramps over a
 * segment from its previous output to the value it reads, so a change of bridge is heard as one
 * ramp and then a constant. The installed bridge is shared state, which is why the fixture removes
 * it both before and after each test. The last test swaps bridges on one thread while another
 * renders.
 */
#include "QuenmoorSynth/generators/routing/MouseInput.hpp"

#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Its three values are set once and never change, so a rendering thread can read them without a
// lock.
class FixedBridge final : public MouseInputBridge {
public:
    FixedBridge(double x, double y, double button)
        : x_(x)
        , y_(y)
        , button_(button) {}
    double x() const override { return x_; }
    double y() const override { return y_; }
    double button() const override { return button_; }

private:
    double x_;
    double y_;
    double button_;
};

/// Every test leaves the process without a bridge.
class MouseInputTest : public testing::Test {
protected:
    void SetUp() override { MouseInput::uninstall(); }
    void TearDown() override { MouseInput::uninstall(); }
};

// Gives the threaded test a suite name that a gtest filter can select by itself, while keeping the
// inherited set-up and tear-down.
class MouseInputConcurrency : public MouseInputTest {};

} // namespace

TEST_F(MouseInputTest, DefaultsWithoutABridgeRampFromZero) {
    QuenmoorTest::GeneratorHarness harness;
    auto x = make<Mouse::X::Control>();
    auto click = make<Mouse::Click::Control>();
    EXPECT_EQ(x->previousOutputValue, 0.0);
    const std::vector<double> first = harness.renderChannel(x, {64});
    // The first segment climbs from 0 to the default 0.5 in 64 equal steps, so sample 0 is already
    // one step up. The next segment starts at its target and is constant.
    EXPECT_DOUBLE_EQ(first[0], 0.5 / 64);
    EXPECT_EQ(first[63], 0.5);
    EXPECT_EQ(harness.renderChannel(x, {64}), std::vector<double>(64, 0.5));
    EXPECT_EQ(harness.renderChannel(click, {64}), std::vector<double>(64, 0.0));
    EXPECT_EQ(MouseInput::currentY(), 0.5);
    EXPECT_EQ(MouseInput::currentBridge(), nullptr);
}

TEST_F(MouseInputTest, InstalledBridgeIsFollowedAndPassedOnUnclamped) {
    QuenmoorTest::GeneratorHarness harness;
    auto x = make<Mouse::X::Control>();
    auto y = make<Mouse::Y::Control>();
    auto click = make<Mouse::Click::Control>();
    // Rendering x and y once brings both to the default 0.5, so the ramps after the install start
    // there and not at 0.
    harness.render(x, {64});
    harness.render(y, {64});
    auto bridge = std::make_shared<FixedBridge>(0.25, 7.0, -3.0);
    MouseInput::install(bridge);
    EXPECT_EQ(MouseInput::currentBridge(), bridge);
    const std::vector<double> ramp = harness.renderChannel(x, {64});
    // From 0.5 to 0.25 in 64 steps, each sample falls by 0.25 / 64, and sample 63 lands on the
    // target.
    EXPECT_DOUBLE_EQ(ramp[0], 0.5 - 0.25 / 64);
    EXPECT_EQ(ramp[63], 0.25);
    EXPECT_EQ(harness.renderChannel(x, {64}), std::vector<double>(64, 0.25));
    EXPECT_EQ(harness.renderChannel(y, {64}).back(), 7.0);
    EXPECT_EQ(harness.renderChannel(click, {64}).back(), -3.0);
    // Removed again: one segment back to the defaults.
    MouseInput::uninstall();
    EXPECT_EQ(harness.renderChannel(x, {64}).back(), 0.5);
    EXPECT_EQ(harness.renderChannel(click, {64}).back(), 0.0);
}

TEST_F(MouseInputTest, InstallingTheSameBridgeTwiceKeepsItAndGivesUpNoReference) {
    auto bridge = std::make_shared<FixedBridge>(0.1, 0.2, 1.0);
    MouseInput::install(bridge);
    // Taken after the first install, so references held by the installation are already in the
    // count. The second install must neither add nor drop one.
    const long held = bridge.use_count();
    MouseInput::install(bridge);
    EXPECT_EQ(bridge.use_count(), held);
    EXPECT_EQ(MouseInput::currentX(), 0.1);
    MouseInput::uninstall();
    MouseInput::uninstall(); // nothing installed: changes nothing
    // With no reader inside it, the removed bridge is given up at once.
    EXPECT_EQ(MouseInput::_retiredBridgeCount(), 0);
    // Only the local pointer is left.
    EXPECT_EQ(bridge.use_count(), 1);
}

TEST_F(MouseInputTest, NoAllocationOnTheAudioThread) {
    MouseInput::install(std::make_shared<FixedBridge>(0.1, 0.2, 1.0));
    QuenmoorTest::GeneratorHarness harness;
    const auto counts = harness.allocationsWhilePulling(
        {make<Mouse::X::Control>(), make<Mouse::Y::Control>(), make<Mouse::Click::Control>()}, {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

TEST_F(MouseInputConcurrency, InstallAndRemoveWhileRendering) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> segments{0};
    // The lambda refers to `done` and `segments` on this stack frame, so the thread must be joined
    // before the test returns.
    std::thread audio([&] {
        QuenmoorTest::GeneratorHarness harness;
        auto x = make<Mouse::X::Control>();
        auto click = make<Mouse::Click::Control>();
        while (!done.load()) {
            // A failed ASSERT here returns from the lambda only, which ends the audio thread.
            // `segments` then stops growing, and the deadline below ends the wait.
            for (double value : harness.renderChannel(x, {64}))
                ASSERT_TRUE(value >= 0.0 && value <= 1.0) << value;
            harness.render(click, {37});
            segments.fetch_add(1);
        }
    });
    // Position x alternates between 1 in even rounds and 0 in odd ones, and the default is 0.5, so
    // any ramp between them stays within 0 to 1. Every third round also removes the bridge. The
    // last round, 1999, is not a multiple of 3 and leaves its bridge installed.
    for (int round = 0; round < 2000; ++round) {
        MouseInput::install(std::make_shared<FixedBridge>(round % 2 ? 0.0 : 1.0, 0.5, 1.0));
        if (round % 3 == 0) MouseInput::uninstall();
        (void)MouseInput::currentBridge();
    }
    // Let the renderer see the last bridge at least once before stopping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two more passes are needed: the first to finish may have begun before the last install, but
    // the second began after it.
    const int64_t seen = segments.load();
    while (segments.load() < seen + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done.store(true);
    audio.join();
    // After the join no reader can be inside a bridge, so this removal must leave none waiting to
    // be given up.
    MouseInput::uninstall();
    EXPECT_EQ(MouseInput::_retiredBridgeCount(), 0);
}
