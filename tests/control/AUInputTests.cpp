#include "QuenmoorSynth/control/AUInput.hpp"

#include "QuenmoorSynth/control/QuenmoorAudioUnit.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// Plays AUInput.Audio(bus, channel) of each read on output bus 0, 1, ...
class InputReader : public SynthesizerBase {
public:
    explicit InputReader(std::vector<std::pair<int64_t, int64_t>> reads)
        : reads_(std::move(reads)) {}
    void build() override {
        for (size_t i = 0; i < reads_.size(); ++i)
            output(ValidBus(int64_t(i)), make<AUInput::Audio>(reads_[i].first, reads_[i].second));
    }

private:
    std::vector<std::pair<int64_t, int64_t>> reads_;
};

/// Four output channels, and two stereo input buses "A" and "B" on engine buses 4 to 7.
class SideChainUnit : public QuenmoorAudioUnit {
public:
    std::shared_ptr<SynthesizerBase> makeSynthesizer() override { return reader(); }
    static std::shared_ptr<SynthesizerBase> reader() {
        // bus B channel 0; bus A channel 1; bus A channel 3, which reads on into bus B; bus B channel 2,
        // which is past the last hardware input.
        return std::make_shared<InputReader>(
            std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {0, 1}, {0, 3}, {1, 2}});
    }
    std::vector<QuenmoorAUBusSpec> quenmoorOutputBusses() const override { return {{"Out", 4}}; }
    std::vector<QuenmoorAUBusSpec> quenmoorInputBusses() const override { return {{"A", 2}, {"B", 2}}; }
    int64_t quenmoorBlockSize() const override { return 32; }
};

/// The host's input: channel k of input bus b holds 10 b + k + 1 throughout.
const auto hostInput = [](int64_t frames, int64_t bus, std::span<float*> buffers) -> int32_t {
    for (size_t channel = 0; channel < buffers.size(); ++channel)
        std::fill_n(buffers[channel], frames, float(10 * bus + int64_t(channel) + 1));
    return 0;
};

} // namespace

TEST(AUInput, ReadsEachInputBusOfTheUnitWhereverTheOutputsEnd) {
    auto unit = QuenmoorAudioUnit::create<SideChainUnit>();
    unit->allocateRenderResources(48000, 256);
    EXPECT_EQ(unit->engine()->auOutputBusOffsets(), (std::vector<int64_t>{0}));
    EXPECT_EQ(unit->engine()->auInputBusOffsets(), (std::vector<int64_t>{4, 6}));

    AUv3Driver::PullInput pull(hostInput);
    std::array<std::vector<float>, 4> channels;
    std::array<float*, 4> out{};
    for (size_t k = 0; k < channels.size(); ++k) {
        channels[k].assign(100, -1.0f);
        out[k] = channels[k].data();
    }
    const auto renderAndCheck = [&](const char* when) {
        ASSERT_EQ(unit->render(100, 0, out, {}, &pull), quenmoorAUNoErr) << when;
        setOnAudioThread(false);
        EXPECT_EQ(channels[0].back(), 11.0f) << when; // bus B channel 0
        EXPECT_EQ(channels[1].back(), 2.0f) << when;  // bus A channel 1
        EXPECT_EQ(channels[2].back(), 12.0f) << when; // bus A channel 3 is bus B channel 1
        EXPECT_EQ(channels[3].back(), 0.0f) << when;  // past the hardware inputs
    };
    renderAndCheck("first start");
    // Other code stopping and starting the engine (which empties its node tree) must not move the input
    // buses.
    unit->engine()->stop();
    unit->engine()->start();
    unit->engine()->add(SideChainUnit::reader());
    renderAndCheck("after a restart");
    // A second allocation builds a new engine with the same map.
    unit->allocateRenderResources(48000, 256);
    EXPECT_EQ(unit->engine()->auInputBusOffsets(), (std::vector<int64_t>{4, 6}));
    renderAndCheck("second allocation");
    unit->deallocateRenderResources();
}

TEST(AUInput, OutsideAPlugInBusZeroIsTheFirstHardwareInput) {
    auto driver = std::make_shared<AUv3Driver>(256);
    auto engine = SynthesisEngine::make(32, std::nullopt, 48000.0, 3, 2, 16, 16, 1024, 256, driver);
    driver->configureBusMap({3}, {2});
    engine->start();
    ASSERT_TRUE(engine->auInputBusOffsets().empty());
    // channel 1 of bus 0; channel 0 of bus 1, which an engine without the unit's map does not know;
    // channel 2 of bus 0, past the two hardware inputs.
    engine->add(
        std::make_shared<InputReader>(std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 0}, {0, 2}}));
    AUv3Driver::PullInput pull(hostInput);
    std::array<std::vector<float>, 3> channels;
    std::array<float*, 3> out{};
    for (size_t k = 0; k < channels.size(); ++k) {
        channels[k].assign(64, -1.0f);
        out[k] = channels[k].data();
    }
    ASSERT_EQ(driver->render(64, 0, out, &pull), quenmoorAUNoErr);
    setOnAudioThread(false);
    EXPECT_EQ(channels[0].back(), 2.0f);
    EXPECT_EQ(channels[1].back(), 0.0f);
    EXPECT_EQ(channels[2].back(), 0.0f);
    engine->stop();
}

TEST(AUInput, NegativeBusOrChannelIsRefused) {
    for (const auto& [bus, channel] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}}) {
        try {
            AUInput::Audio input(bus, channel);
            ADD_FAILURE() << bus << " " << channel << " was accepted";
        } catch (const BusGeneratorError& error) {
            EXPECT_EQ(error.kind(), BusGeneratorError::Kind::negativeBusIndex);
        }
    }
    const AUInput::Audio input(3);
    EXPECT_EQ(input.busIndex(), 0);
    EXPECT_EQ(input.channel(), 3);
    EXPECT_EQ(input.outputChannelCount(), 1);
}
