#pragma once

// What the spectral tests share: a generator that plays a signal the test made, deterministic test
// signals, chains built with the defaults the tests use, and frames filled by hand.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralFramePlayers.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/GeneratorHarness.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSpectralTest {

/// Plays `samples` from the start, then zeros; one channel.
class SignalSource final : public QuenmoorSynth::GeneratorBase {
public:
    explicit SignalSource(std::vector<double> samples)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1)
        , samples_(std::move(samples)) {}

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        for (int64_t i = 0; i < count; ++i, ++position_)
            _result.channel(0)[i] = position_ < static_cast<int64_t>(samples_.size())
                                        ? samples_[static_cast<size_t>(position_)]
                                        : 0.0;
        return _result.view(count);
    }

private:
    std::vector<double> samples_;
    int64_t position_ = 0;
};

/// Uniform noise in [-amplitude, amplitude] from a fixed seed.
inline std::vector<double> noise(int64_t count, double amplitude = 0.5, uint64_t seed = 12345) {
    std::vector<double> out(static_cast<size_t>(count));
    uint64_t state = seed;
    for (double& x : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x = amplitude * (2.0 * (static_cast<double>(state >> 11) * 0x1.0p-53) - 1.0);
    }
    return out;
}

inline std::vector<double> sine(int64_t count, double frequency, double sampleRate = 48000.0,
                                double amplitude = 0.5) {
    std::vector<double> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] =
            amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate);
    return out;
}

/// A chain over `input` with the sine windows, the given stages and no fan-out.
inline std::shared_ptr<QuenmoorSynth::SpectralChain::Audio>
chain(QuenmoorSynth::ValidGeneratorInput input, int64_t fftSize, int64_t hopSize,
      std::vector<QuenmoorSynth::SpectralStage> stages = {}) {
    return QuenmoorSynth::make<QuenmoorSynth::SpectralChain::Audio>(
        std::move(input), fftSize, hopSize, std::nullopt, std::nullopt, std::move(stages), nullptr, false,
        1.0, 0.0);
}

inline std::shared_ptr<QuenmoorSynth::SpectralChain::Audio>
chainOver(const std::vector<double>& samples, int64_t fftSize, int64_t hopSize,
          std::vector<QuenmoorSynth::SpectralStage> stages = {}) {
    return chain(QuenmoorSynth::make<SignalSource>(samples), fftSize, hopSize, std::move(stages));
}

/// Sets magnitude mag(k) and phase phase(k) in every interior bin, and DC and Nyquist.
template <class Mag, class Phase>
void fillFrame(QuenmoorSynth::SpectralBuffer& frame, Mag mag, Phase phase, float dc = 0.0f,
               float nyquist = 0.0f) {
    const int64_t n = frame.fftSize();
    for (int64_t k = 1; k < n / 2; ++k) {
        frame.magnitudeBin(k) = static_cast<float>(mag(k));
        frame.phaseBin(k) = static_cast<float>(phase(k));
    }
    frame.dcValue() = dc;
    frame.nyquistValue() = nyquist;
}

/// The frames of fftSize `n` an analysing chain records from `samples`, one per `hop`, `frameCount` of them.
inline std::shared_ptr<QuenmoorSynth::SpectralFrameBuffer>
recordedFrames(const std::vector<double>& samples, int64_t n, int64_t hop, int64_t frameCount) {
    using namespace QuenmoorSynth;
    auto frames = std::make_shared<SpectralFrameBuffer>(n, hop, frameCount, 48000.0);
    auto recorder = std::make_shared<SpectralRecordBuffer>(frames, false);
    recorder->setRun(true);
    auto analyser =
        make<SpectralChain::Audio>(make<SignalSource>(samples), n, hop, std::nullopt, std::nullopt,
                                   std::vector{SpectralStage::mono(recorder)}, nullptr, true, 1.0, 0.0);
    QuenmoorTest::GeneratorHarness().renderChannel(
        analyser, std::vector<int64_t>(static_cast<size_t>(frameCount), hop));
    return frames;
}

/// Segment lengths that cut hops at every kind of place.
inline const std::vector<int64_t> oddSegments = {1, 7, 63, 64, 65, 511, 512, 300, 300, 1, 500, 77, 300};

} // namespace QuenmoorSpectralTest
