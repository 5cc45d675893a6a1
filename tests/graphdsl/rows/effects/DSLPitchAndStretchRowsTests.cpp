// The rows of the pitch shifters and the time stretcher build what the same call builds in C++, and refuse
// the sizes the shifters cannot take, naming the row and the label.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/effects/PitchShifters.hpp"
#include "QuenmoorSynth/generators/effects/TimeStretch.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

/// A one-channel buffer of 4000 frames of a slow sine, a two-channel one with a second, faster sine, and a
/// triangular window of 64 values.
std::shared_ptr<QuenmoorBuffer> mono() {
    // Made on the first call and then shared, so the typed graph, which finds it by name, and the
    // C++ graph, which gets it from this function, read the very same samples.
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(4000, 1);
        // setValue takes the value first, then the frame, then the channel. At 0.05 radians a
        // frame one cycle lasts about 126 frames, so the buffer holds nearly 32 cycles.
        for (int64_t f = 0; f < 4000; ++f)
            made->setValue(std::sin(static_cast<double>(f) * 0.05), f, 0);
        return made;
    }();
    return buffer;
}

std::shared_ptr<QuenmoorBuffer> stereo() {
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(4000, 2);
        // The two channels differ on purpose of the comparison: 0.11 radians a frame gives about
        // 57 frames a cycle against 126, so swapped or duplicated channels would change the
        // rendered samples.
        for (int64_t f = 0; f < 4000; ++f) {
            made->setValue(std::sin(static_cast<double>(f) * 0.05), f, 0);
            made->setValue(std::sin(static_cast<double>(f) * 0.11), f, 1);
        }
        return made;
    }();
    return buffer;
}

// Used as the explicit window of a TimeStretch case; the other case passes nullptr for the window,
// which is what a text without one must amount to.
std::shared_ptr<QuenmoorBuffer> triangle() {
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(64, 1);
        made->fillTriangle();
        return made;
    }();
    return buffer;
}

// Gives graph texts their buffer names. The names are bare words in the program, such as
// TimeStretch(mono), and resolve to the shared buffers above.
class TestResources final : public DSLResourceResolver {
public:
    // A name outside the three yields a null pointer, not an exception. The returned pointer
    // shares ownership, so a graph may hold on to its buffer.
    std::shared_ptr<QuenmoorBuffer> buffer(std::string_view name) const override {
        if (name == "mono") return mono();
        if (name == "stereo") return stereo();
        if (name == "tri") return triangle();
        return nullptr;
    }
};

// A function-local static, so the reference stays valid for graphs and checks made at any point in
// a test.
const DSLResourceResolver& resources() {
    static const TestResources table;
    return table;
}

// This wrapper and the next bind the shared helpers to the table above; without it the words mono,
// stereo and tri would have no buffer behind them.
ValidGeneratorInput graphOf(const std::string& text) {
    return QuenmoorDSLTest::graphOf(text, resources());
}

// Empty when the text builds, otherwise the error, from which the tests read the kind or the
// description.
std::optional<DSLBuildError> failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureOf(text, resources());
}

// Typed and built graphs both go through here and so get the same length, which the whole-result
// comparison below depends on.
QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 20);
}

ValidGeneratorInput saw(double freq) {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(freq, 0.0, 1.0, 0.0));
}

} // namespace

// Without dispersion the random state decides nothing, so a row, which seeds itself from the clock, renders
// the samples of the same call in C++ with any seed.
TEST(DSLPitchAndStretchRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Differs from a plain pair by the channel count, 1 unless a case says otherwise. The graph is
    // kept as a function so that it is built when its case runs.
    struct SameGraph {
        std::string program;
        std::function<ValidGeneratorInput()> build;
        size_t channels = 1;
    };
    // The lambdas write out what the text omits. The 5 ahead of mul and add is the seed, free to
    // differ from the row's because the zeros before it leave dispersion off.
    const std::vector<SameGraph> cases = {
        {"PitchShift(OscSawtooth(220), 2)",
         [] { return make<PitchShift::Audio>(saw(220.0), 2.0, 0.1, 0.0, 0.0, 131072, 5, 1.0, 0.0); }},
        {"PitchShift(OscSawtooth(330), pitchRatio: OscSawtooth(3, mul: 0.5, add: 1), windowSize: 0.02, "
         "captureSize: "
         "20000, mul: 0.5, add: 0.1)",
         [] {
             // The ratio itself moves: a sawtooth of mul 0.5 and add 1 runs from 0.5 to 1.5, so
             // the shifter goes both down and up. The capture of 20000 samples would be refused at
             // the default window of 0.1 s but is enough for 0.02 s.
             return make<PitchShift::Audio>(saw(330.0), make<OscSawtooth::Audio>(3.0, 0.0, 0.5, 1.0), 0.02,
                                            0.0, 0.0, 20000, 5, 0.5, 0.1);
         }},
        {"TuneablePitchShift(OscSawtooth(220), 0.5)",
         [] {
             // Overlap 8 sits between the window and the zeros, and linear interpolation between
             // the capture size and the seed; the text sets neither, so both must come from the
             // row.
             return make<TuneablePitchShift::Audio>(saw(220.0), 0.5, 0.1, 8, 0.0, 0.0, 131072,
                                                    TableInterpolation::linear, 5, 1.0, 0.0);
         }},
        {"TuneablePitchShift(OscSawtooth(440), 1.5, 0.01, 3, captureSize: 8000, mul: 0.3)",
         [] {
             // The window and overlap come by position, while captureSize is named. 8000 samples
             // are enough for a window of 0.01 s, although 76799 are too few for 0.1 s.
             return make<TuneablePitchShift::Audio>(saw(440.0), 1.5, 0.01, 3, 0.0, 0.0, 8000,
                                                    TableInterpolation::linear, 5, 0.3, 0.0);
         }},
        {"TimeStretch(mono)",
         [] {
             // Everything after the buffer is a default of the row: position 0, ratio 1, a window
             // of 0.1 s, overlap 4, no window buffer and looping on.
             return make<TimeStretch::Audio>(mono(), 0.0, 1.0, 0.1, 4, 0.0, 0.0, 0.0, 0.0, nullptr, true,
                                             TableInterpolation::linear, 5, 1.0, 0.0);
         }},
        {"TimeStretch(stereo, pos: 0.25, pitchRatio: 0.8, windowSize: 0.02, overlap: 3, window: tri, mul: 2)",
         [] {
             // Triangle() is the buffer that the text calls tri. Two source channels give two
             // output channels, hence the 2 that closes this case.
             return make<TimeStretch::Audio>(stereo(), 0.25, 0.8, 0.02, 3, 0.0, 0.0, 0.0, 0.0, triangle(),
                                             true, TableInterpolation::linear, 5, 2.0, 0.0);
         },
         2},
    };
    for (const SameGraph& c : cases) {
        // Adds the program text to any failure inside the loop, which would otherwise not tell the
        // cases apart.
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program));
        const auto built = render(c.build());
        // Fatal, because built[0] is read below; a wrong count ends the test before the later
        // cases run.
        ASSERT_EQ(built.size(), c.channels);
        // Compares exactly, with no tolerance. Both sides must do the same arithmetic in the same
        // order, so even a value rounded differently on its way through the text shows up.
        EXPECT_EQ(typed, built);
        // Two silent renders would also be equal. The peak of the first channel has to pass 0.05,
        // so a match says something about real output.
        double peak = 0.0;
        for (double value : built[0])
            peak = std::max(peak, std::abs(value));
        EXPECT_GT(peak, 0.05);
    }
}

// Capture rings come from graph text: refused with the row and the label at fault, never a stop and never
// an allocation beyond the cap.
TEST(DSLPitchAndStretchRows, UnusableSizesAreBuildErrorsNamingRowAndLabel) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const auto missing = DSLBuildError::Kind::missingArgument;
    const auto expectedBuffer = DSLBuildError::Kind::expectedBuffer;
    // The label at fault depends on which limit breaks first. A window of 30 s is blamed on
    // windowSize, while 0.5 s is blamed on captureSize, which is left at 131072 and too small for
    // it. With overlap -4 and captureSize 3 both wrong, overlap is named, so it is checked
    // earlier. A window of 0.000001 s still does not make a capture of 3 acceptable.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"PitchShift(1, windowSize: 0)", "PitchShift", "windowSize", outOfRange},
        {"PitchShift(1, windowSize: -0.1)", "PitchShift", "windowSize", outOfRange},
        {"PitchShift(1, windowSize: 30)", "PitchShift", "windowSize", outOfRange},
        {"PitchShift(1, windowSize: 0.5)", "PitchShift", "captureSize", outOfRange},
        {"PitchShift(1, captureSize: 76804)", "PitchShift", "captureSize", outOfRange},
        {"PitchShift(1, captureSize: 16777217)", "PitchShift", "captureSize", outOfRange},
        {"PitchShift(1, captureSize: 1e300)", "PitchShift", "captureSize", outOfRange},
        {"PitchShift(captureSize: 4096)", "PitchShift", "input", missing},
        {"TuneablePitchShift(1, windowSize: 0)", "TuneablePitchShift", "windowSize", outOfRange},
        {"TuneablePitchShift(1, windowSize: 22)", "TuneablePitchShift", "windowSize", outOfRange},
        {"TuneablePitchShift(1, overlap: 0)", "TuneablePitchShift", "overlap", outOfRange},
        {"TuneablePitchShift(1, overlap: -4, captureSize: 3)", "TuneablePitchShift", "overlap", outOfRange},
        {"TuneablePitchShift(1, captureSize: 76799)", "TuneablePitchShift", "captureSize", outOfRange},
        {"TuneablePitchShift(1, windowSize: 0.000001, captureSize: 3)", "TuneablePitchShift", "captureSize",
         outOfRange},
        {"TuneablePitchShift(1, captureSize: 100000000)", "TuneablePitchShift", "captureSize", outOfRange},
        {"TimeStretch(3)", "TimeStretch", "buffer", expectedBuffer},
        {"TimeStretch(mono, window: 1)", "TimeStretch", "window", expectedBuffer},
        {"TimeStretch(pos: 0.5)", "TimeStretch", "buffer", missing},
        {"TimeStretch(mono, overlap: 1e300)", "TimeStretch", "overlap", outOfRange},
    };
    QuenmoorDSLTest::expectRefusals(rows, resources());
    // The other rows go through the shared refusal check; this one pins the full sentence a user
    // reads.
    EXPECT_EQ(failureOf("PitchShift(1, captureSize: 76804)")->description(),
              "'PitchShift' parameter 'captureSize' number is out of range");
    // One more than the refused 76804, which fixes the smallest capture for the default window
    // exactly.
    EXPECT_FALSE(failureOf("PitchShift(1, captureSize: 76805)"));
    // The tuneable shifter's minimum follows the window: 76799 is too few for 0.1 s, and half the
    // window builds with 38400, half of 76800. It needs fewer samples than PitchShift, which
    // refuses 76804 at 0.1 s.
    EXPECT_FALSE(failureOf("TuneablePitchShift(1, windowSize: 0.05, overlap: 1, captureSize: 38400)"));
    // The stretcher accepts a zero window and a negative overlap, which the shifters refuse. Its
    // overlap is still range checked, as the refusal of 1e300 above shows.
    EXPECT_FALSE(failureOf("TimeStretch(stereo, windowSize: 0, overlap: -5)"));
    // Asking for a rate that the row lacks is an error kind of its own, separate from an unknown
    // name or a bad value.
    EXPECT_EQ(failureOf("TimeStretch.Control(mono)")->kind(), DSLBuildError::Kind::rateUnavailable);
}

// The rows' defaults: PitchShift with only an input is a 0.1 s shifter over 131072 samples, the tuneable
// one overlaps 8 grains, and TimeStretch loops over its buffer with overlap 4 and as many channels.
TEST(DSLPitchAndStretchRows, DefaultsOfTheRows) {
    // The graph is kept in a named variable because the pointer taken from it below is raw and
    // does not keep the generator alive.
    const ValidGeneratorInput shiftGraph = graphOf("PitchShift(1)");
    const auto* shift = dynamic_cast<const PitchShift::Audio*>(shiftGraph.generator());
    // The cast gives null if the row built another type or rate; stopping here keeps the field
    // reads below from going through it.
    ASSERT_TRUE(shift);
    // Exact equality on a double works because both sides hold the same literal 0.1, not a
    // computed value.
    EXPECT_EQ(shift->_windowSize, 0.1);
    EXPECT_EQ(shift->_captureSize, 131072);
    const ValidGeneratorInput tuneableGraph = graphOf("TuneablePitchShift(1)");
    const auto* tuneable = dynamic_cast<const TuneablePitchShift::Audio*>(tuneableGraph.generator());
    ASSERT_TRUE(tuneable);
    EXPECT_EQ(tuneable->_windowSize, 0.1);
    EXPECT_EQ(tuneable->_overlap, 8);
    EXPECT_EQ(tuneable->_captureSize, 131072);
    EXPECT_EQ(tuneable->_interpolation, TableInterpolation::linear);
    // A two-channel buffer is used so that the channel count below can tell following the buffer
    // from a fixed count of one.
    const ValidGeneratorInput stretchGraph = graphOf("TimeStretch(stereo)");
    const auto* stretch = dynamic_cast<const TimeStretch::Audio*>(stretchGraph.generator());
    ASSERT_TRUE(stretch);
    EXPECT_EQ(stretch->outputChannelCount(), 2);
    EXPECT_EQ(stretch->_windowSize, 0.1);
    EXPECT_EQ(stretch->_overlap, 4);
    EXPECT_TRUE(stretch->_loop);
    EXPECT_EQ(stretch->_interpolation, TableInterpolation::linear);
}
