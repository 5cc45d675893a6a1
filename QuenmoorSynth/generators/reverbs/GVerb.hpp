#pragma once

// GVerb: a stereo room. The mono source passes a one-pole input damper and one diffuser into a tapped line
// of early reflections; four taps feed a four-line feedback delay network whose damped, negatively weighted
// outputs return through a 4 × 4 mixing matrix; the direct signal, the taps and the network's outputs are
// summed and passed through three diffusers per channel.
//
//   L = room·sr/340; network lines ⌊L + 0.5⌋, ⌊0.81649·L⌋, ⌊0.7071·L⌋, ⌊0.63245·L⌋ (1 … fdnMaxSize − 1)
//   k = ln 0.001/(reverbTime·sr); line gain −exp(length·k), so a pass decays by 60 dB in the reverb time
//   taps ⌊0.41·L⌋ + 5, ⌊0.3·L⌋ + 5, ⌊0.155·L⌋ + 5 (at most 43999) and 5, gains exp(delay·k)
//   s = E·x + (E·u0 + T·d0) − (E·u1 + T·d1) + (E·u2 + T·d2) − (E·u3 + T·d3); out = diffused s + D·x
//
// Room size (1 … 300 m, NaN 300), reverb time (0.001 … 300 s, NaN 300), damping and input bandwidth (0 … 1,
// NaN 1) and the early, tail and dry levels are read once per block (a generator's first frame); the network
// and taps follow them at once. The diffusers are sized once, for the room size given as a number (30 m for
// a generator) and the stereo spread. The sample rate given sizes everything and must be above 0 and at most
// quenmoorMaxSupportedSampleRate; a spread that is not finite or makes a diffuser longer than
// reverbMaxLineSamples throws ReverbError before memory is allocated. Values below 1e-30 are stored as 0; a
// network that stops being finite starts again from silence after the block. Per block eight exponentials;
// per frame scalar work.

#include "QuenmoorSynth/generators/reverbs/ReverbLines.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

inline constexpr double gverbReferenceSampleRate = 44100.0;
/// Length of the early-reflection line, whatever the sample rate.
inline constexpr int64_t gverbTapLineSize = 44000;

/// The bytes of the lines a GVerb of this room size, spread and rate allocates; throws ReverbError as the
/// constructor does.
int64_t gverbMemoryBytes(const ValidGeneratorInput& roomSize, double spread, double sampleRate);

/// `GVerb::Audio(source, roomSize, reverbTime, damping, inputBandwidth, spread, earlyLevel, tailLevel,
/// dryLevel, sampleRate, mul, add)`: `left` and `right`.
struct GVerb {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ReverbError for a sample rate or spread it cannot take.
        Audio(ValidGeneratorInput source, ValidGeneratorInput roomSize, ValidGeneratorInput reverbTime,
              ValidGeneratorInput damping, ValidGeneratorInput inputBandwidth, double spread,
              ValidGeneratorInput earlyLevel, ValidGeneratorInput tailLevel, ValidGeneratorInput dryLevel,
              double sampleRate, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        std::shared_ptr<ChannelSelect::Audio> left();
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _source;
        const ValidGeneratorInput _roomSize;
        const ValidGeneratorInput _reverbTime;
        const ValidGeneratorInput _damping;
        const ValidGeneratorInput _inputBandwidth;
        const ValidGeneratorInput _earlyLevel;
        const ValidGeneratorInput _tailLevel;
        const ValidGeneratorInput _dryLevel;
        const MulAddSpec _mulAdd;
        const double _sampleRate;
        double _inputDampState = 0.0;
        ReverbLine _dif0;
        std::vector<double> _tapBuf;
        int64_t _tapPos = 0;
        std::array<int64_t, 4> _tapDelays = {5, 5, 5, 5};
        std::array<double, 4> _tapGains{};
        const int64_t _fdnMaxSize;
        std::array<std::vector<double>, 4> _fdnBuf;
        std::array<int64_t, 4> _fdnPos{};
        std::array<int64_t, 4> _fdnLens = {1, 1, 1, 1};
        std::array<double, 4> _fdnGains{};
        std::array<double, 4> _fdnDampState{};
        std::array<ReverbLine, 3> _ldif;
        std::array<ReverbLine, 3> _rdif;
        static constexpr std::array<double, 3> _difCoef = {0.75, 0.625, 0.625};

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
