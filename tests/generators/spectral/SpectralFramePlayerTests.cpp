// The frame recorder and the two frame players (positions, loops, the end, resets, scrubbing, a frame
// buffer without frames), the two closure stages, and the recorder's frames against numpy's FFT.

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralClosures.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralFramePlayers.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// `count` frames of size 8; frame f has DC f, Nyquist -f, magnitudes 10f + k and phases 0.1·f·k.
std::shared_ptr<SpectralFrameBuffer> numberedFrames(int64_t count) {
    auto frames = std::make_shared<SpectralFrameBuffer>(8, 4, count, 48000.0);
    SpectralBuffer frame(8);
    for (int64_t f = 0; f < count; ++f) {
        // DC carries the frame number, so the tests can tell from one value which frame, or which
        // mixture of two, a player has given. The other values follow from it: frame 2 has
        // magnitude 21 and phase 0.2 in bin 1.
        fillFrame(
            frame, [f](int64_t k) { return 10.0 * double(f) + double(k); },
            [f](int64_t k) { return 0.1 * double(f) * double(k); }, float(f), -float(f));
        frames->writeFrame(frame, f);
    }
    return frames;
}

/// The DC value of the player's frame after each of `hops` hops.
std::vector<float> dcPerHop(GeneratorBase& player, const SpectralBuffer& frame, int hops,
                            int64_t hopSize = 4) {
    // The harness is new on each call but the player is not: it keeps its position, so a test can
    // call this several times and go on where it stopped. `frame` has to be the player's own
    // buffer, and hopSize the player's hop, so that each segment steps it once.
    GeneratorHarness harness;
    std::vector<float> seen;
    for (int i = 0; i < hops; ++i) {
        const SynthGraph graph = harness.beginSegment(hopSize);
        player.calculatedSamples(graph, hopSize);
        seen.push_back(frame.dcValue());
    }
    return seen;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Recorder

TEST(SpectralRecordBuffer, StopsAtTheEndUnlessLoopingAndCountsWhatItWrote) {
    for (const bool loop : {false, true}) {
        auto frames = std::make_shared<SpectralFrameBuffer>(8, 4, 4, 48000.0);
        auto recorder = std::make_shared<SpectralRecordBuffer>(frames, loop);
        SpectralBuffer frame(8);
        GeneratorHarness harness;
        recorder->process(frame, harness.engine());
        EXPECT_EQ(recorder->framesRecorded(), 0) << "idle until run is set";
        recorder->setRun(true);
        std::vector<int64_t> written;
        // Six hops go into four slots, with the hop number as DC. When looping, hops 4 and 5 wrap
        // round to slots 0 and 1; otherwise the recorder stops after hop 3 and the last two calls
        // change nothing.
        for (int hop = 0; hop < 6; ++hop) {
            frame.dcValue() = float(hop);
            recorder->process(frame, harness.engine());
            written.push_back(frames->framesWritten());
        }
        if (loop) {
            // framesWritten tells how many slots hold a frame and stays at the capacity of 4,
            // while framesRecorded goes on counting through the wrap.
            EXPECT_EQ(written, (std::vector<int64_t>{1, 2, 3, 4, 4, 4}));
            EXPECT_EQ(recorder->framesRecorded(), 6);
            EXPECT_TRUE(recorder->run());
            EXPECT_EQ(frames->dc(0), 4.0f) << "the loop overwrites the oldest frame";
        } else {
            EXPECT_EQ(written, (std::vector<int64_t>{1, 2, 3, 4, 4, 4}));
            EXPECT_EQ(recorder->framesRecorded(), 4);
            // The recorder clears its own run flag once the last slot is filled, so it takes
            // another setRun(true) to record again.
            EXPECT_FALSE(recorder->run());
            EXPECT_EQ(frames->dc(3), 3.0f);
            // Run again after the full pass: recording starts over at the first slot.
            recorder->setRun(true);
            frame.dcValue() = 9.0f;
            recorder->process(frame, harness.engine());
            EXPECT_EQ(frames->dc(0), 9.0f);
            // The second run starts at slot 0, but the count goes on from 4: framesRecorded is a
            // total over all runs.
            EXPECT_EQ(recorder->framesRecorded(), 5);
        }
    }
}

TEST(SpectralRecordBuffer, IgnoresFramesOfAnotherSize) {
    auto frames = std::make_shared<SpectralFrameBuffer>(8, 4, 4, 48000.0);
    SpectralRecordBuffer recorder(frames, false);
    recorder.setRun(true);
    SpectralBuffer larger(16);
    GeneratorHarness harness;
    // A 16-point frame does not fit the 8-point slots. The recorder passes over it without an
    // error, and the count stays at 0 although run is set.
    recorder.process(larger, harness.engine());
    EXPECT_EQ(recorder.framesRecorded(), 0);
}

// Recorded frames equal 2·rfft(window·x) computed by numpy on the same samples.
TEST(SpectralRecordBuffer, FramesMatchNumpysTransformOfTheWindowedInput) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    const int64_t n = 1024;
    const int64_t hop = 512;
    const std::vector<double> in = noise(48000, 0.5, 77);
    // The buffer holds 60 frames and the render is 60 hops of 512 samples, so each hop fills one
    // slot and none is left empty for the script to compare.
    auto frames = std::make_shared<SpectralFrameBuffer>(n, hop, 60, 48000.0);
    auto recorder = std::make_shared<SpectralRecordBuffer>(frames, false);
    recorder->setRun(true);
    // analyzeOnly is true, as only the frames matter here. The recorder is an ordinary stage and
    // sees each frame straight after the analysis, with no stage before it to change it.
    auto c = make<SpectralChain::Audio>(make<SignalSource>(in), n, hop, std::nullopt, std::nullopt,
                                        std::vector{SpectralStage::mono(recorder)}, nullptr, true, 1.0, 0.0);
    GeneratorHarness().renderChannel(c, std::vector<int64_t>(60, 512));
    ASSERT_EQ(recorder->framesRecorded(), 60);

    QuenmoorTest::TemporaryFolder folder;
    frames->write(folder / "frames.qmsf");
    {
        // The inner scope closes the stream, which writes out its buffer before Python opens the
        // file. The samples are stored in single precision, and the script widens them again for
        // numpy.
        std::ofstream samples(folder / "input.f32", std::ios::binary);
        for (const double x : in) {
            const auto f = static_cast<float>(x);
            samples.write(reinterpret_cast<const char*>(&f), sizeof f);
        }
    }
    // The script finds size, hop and count in bytes 8 to 19 and the frames from byte 40, each as
    // DC, Nyquist, magnitudes, phases. Frame f ends at sample (f + 1) · 512, so frame 0 starts at
    // -512 and its first half is zeros. The window is rebuilt with a single-precision step. Bins
    // below 1e-4 of the peak are left out, since rounding would dominate their relative error.
    const std::string script = R"(
import sys, numpy as np
folder = sys.argv[1]
raw = open(folder + '/frames.qmsf', 'rb').read()
n, hop, count = np.frombuffer(raw[8:20], dtype='<u4')
frames = np.frombuffer(raw[40:], dtype='<f4').reshape(count, n)
x = np.fromfile(folder + '/input.f32', dtype='<f4').astype(np.float64)
window = np.sin(np.arange(n) * np.float64(np.float32(3.1415925) / np.float32(n))).astype(np.float32).astype(np.float64)
worst = 0.0
for f in range(count):
    end = (f + 1) * hop
    segment = np.zeros(n)
    start = end - n
    segment[max(0, -start):] = x[max(0, start):end]
    spectrum = 2.0 * np.fft.rfft(window * segment)
    half = n // 2
    mags = frames[f, 2:2 + half - 1]
    phases = frames[f, 2 + half - 1:]
    ours = np.concatenate(([frames[f, 0]], mags * np.exp(1j * phases), [frames[f, 1]]))
    peak = np.max(np.abs(spectrum))
    keep = np.abs(spectrum) >= peak * 1e-4
    worst = max(worst, np.max(np.abs(ours[keep] - spectrum[keep]) / np.abs(spectrum[keep])))
print('%.3e' % worst)
sys.exit(0 if worst < 1e-4 else 1)
)";
    { std::ofstream(folder / "check.py") << script; }
    const auto result =
        QuenmoorTest::runTool({"/usr/bin/python3", (folder / "check.py").string(), folder.path().string()});
    // The script exits with 0 if the worst relative error is below 1e-4 and with 1 otherwise; it
    // prints that error, which then appears in the failure message.
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralPlayBuffer

TEST(SpectralPlayBuffer, OneFramePlaysOnceThenMarksItsFrameInvalid) {
    auto player = make<SpectralPlayBuffer>(numberedFrames(1), 8, 4, 1.0, 0.0, false, DoneAction::freeNode);
    SpectralBuffer& frame = *player->spectralBuffer();
    GeneratorHarness harness;
    // The player's audio output is silence. What it plays goes out through spectralBuffer(), which
    // a chain turns into sound.
    const auto out = harness.renderChannel(player, {4});
    for (const double x : out)
        EXPECT_EQ(x, 0.0);
    EXPECT_EQ(frame.magnitudeBin(1), 1.0f);
    EXPECT_TRUE(frame.isValid());
    // The request to free the node comes in the same hop as the last frame, while that frame is
    // still valid. The hop after it marks the frame invalid, so a chain still gets to use the last
    // one.
    EXPECT_TRUE(player->needsFree());
    harness.renderChannel(player, {4});
    EXPECT_FALSE(frame.isValid());
    EXPECT_EQ(frame.magnitudeBin(1), 1.0f) << "the frame keeps its last content";
}

TEST(SpectralPlayBuffer, AFinishedPlayerWithFreeNodeFreesItsSynthesizerInAnOfflineRender) {
    for (const DoneAction action : {DoneAction::freeNode, DoneAction::nothing}) {
        QuenmoorTest::TemporaryFolder folder;
        // 0.2 s at 48000 Hz is 9600 samples, or 18.75 blocks of 512, rounded up to 19. That is
        // well past the player's end, so the synthesizer has time to be freed within the render.
        auto driver = std::make_shared<NRTDriver>(folder / "played.wav", 0.2, AudioFileFormat::wavFloat32,
                                                  std::nullopt, 0.0);
        auto engine = SynthesisEngine::make(512, std::nullopt, 48000.0, 1, 0, 16, 16, 1024, 256, driver);
        const auto frames = std::make_shared<SpectralFrameBuffer>(1024, 512, 4, 48000.0);
        // The player sits inside the chain, not at the top of the synthesizer, so its request to
        // free the node has to be honoured from deeper in the graph.
        engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [frames, action] {
            auto player = make<SpectralPlayBuffer>(frames, 1024, 512, 1.0, 0.0, false, action);
            return ValidGeneratorInput(make<SpectralChain::Audio>(
                player, 1024, 512, std::nullopt, std::vector<SpectralStage>{}, nullptr, 1.0, 0.0));
        }));
        engine->start(); // 4 frames last 4 blocks; the render is 19 blocks long
        // The count is read before stop(), so a synthesizer that is gone was freed by the player's
        // done action and not by the shutdown.
        EXPECT_EQ(engine->synthesizerCount(), action == DoneAction::freeNode ? 0 : 1);
        engine->stop();
    }
}

TEST(SpectralPlayBuffer, RecordedSineReplaysAtItsPitch) {
    // Record 1 s of a 440 Hz sine, then play the frames back at rate 1 through a synthesis-only chain, from
    // a start inside the recording and with a loop; the pitch is counted from upward zero crossings over
    // 0.5 s of steady output.
    const int64_t n = 1024;
    const int64_t hop = 256;
    const auto frames = recordedFrames(sine(48000, 440.0), n, hop, 180);
    ASSERT_EQ(frames->framesWritten(), 180);
    // The start is frame 10, and 150 hops at rate 1 reach frame 159 of 180. The loop point is not
    // met, so no seam disturbs the count.
    auto player = make<SpectralPlayBuffer>(frames, n, hop, 1.0, 10.0, true, DoneAction::nothing);
    auto c = make<SpectralChain::Audio>(player, n, hop, std::nullopt, std::vector<SpectralStage>{}, nullptr,
                                        1.0, 0.0);
    const auto out = GeneratorHarness().renderChannel(c, std::vector<int64_t>(150, hop));
    int crossings = 0;
    // The comparison adds 1 for each step from at or below zero to above it. 24000 samples are 0.5
    // s, so the count is doubled to give Hz: 440 Hz makes about 220 crossings, and one more or
    // less shifts the result by 2 Hz, inside the tolerance of 4.
    for (size_t i = 12000 + 1; i < 36000; ++i)
        crossings += out[i - 1] <= 0.0 && out[i] > 0.0;
    EXPECT_NEAR(crossings * 2.0, 440.0, 4.0);
}

// A chain shares its source's frame and takes its steps, so a second chain over the same player once took
// the first one's steps and heard its frames again (quieter, silently). It is refused while the first chain
// lives; once that one is gone the player feeds a new chain as a fresh one would.
TEST(SpectralPlayBuffer, OnlyOneChainAtATimePlaysAPlayer) {
    const int64_t n = 1024;
    const int64_t hop = 512;
    const auto frames = recordedFrames(sine(48000, 440.0), n, hop, 60);
    const auto chainOver = [&](const std::shared_ptr<SpectralBufferGenerator>& source) {
        return make<SpectralChain::Audio>(source, n, hop, std::nullopt, std::vector<SpectralStage>{}, nullptr,
                                          1.0, 0.0);
    };
    // Both kinds of player are tried, since each has a frame of its own that a chain would share.
    // Rate 1 with a loop and a fixed position of 0.5 both give sound for as long as the render
    // lasts.
    const std::vector<std::shared_ptr<SpectralBufferGenerator>> sources = {
        make<SpectralPlayBuffer>(frames, n, hop, 1.0, 0.0, true, DoneAction::nothing),
        make<SpectralBufferRead>(frames, n, hop, 0.5)};
    for (const auto& source : sources) {
        auto first = chainOver(source);
        try {
            chainOver(source);
            ADD_FAILURE() << "a second chain was made over the same source";
        } catch (const SpectralError& error) {
            EXPECT_NE(std::string(error.what()).find("a player of its own"), std::string::npos)
                << error.what();
        }
        // Destroying the chain is what gives the source free again; the source itself lives on in
        // the vector. Without this line the next construction would be refused like the one above.
        first.reset();
        auto second = chainOver(source);
        const auto out = GeneratorHarness().renderChannel(second, std::vector<int64_t>(40, hop));
        double sumOfSquares = 0.0;
        // The first 4096 of 20480 samples are left out so that the overlapping frames have built
        // up. The mean square has to exceed 0.01, an RMS of 0.1, which silence or a much quieter
        // replay would miss.
        for (size_t i = 4 * n; i < out.size(); ++i)
            sumOfSquares += out[i] * out[i];
        EXPECT_GT(sumOfSquares / double(out.size() - 4 * n), 0.01);
    }
    // A player that plays into no chain steps its frame itself again.
    auto player = make<SpectralPlayBuffer>(numberedFrames(4), 8, 4, 1.0, 0.0, true, DoneAction::nothing);
    // The chain is a temporary that is gone at the end of this statement, without having rendered.
    // The player must then start at frame 0 and step by itself when pulled directly.
    make<SpectralChain::Audio>(player, 8, 4, std::nullopt, std::vector<SpectralStage>{}, nullptr, 1.0, 0.0)
        .reset();
    EXPECT_EQ(dcPerHop(*player, *player->spectralBuffer(), 3), (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

TEST(SpectralPlayBuffer, PositionsLoopsAndTheEnd) {
    struct Case {
        int64_t frames;
        double rate, startPos;
        bool loop;
        std::vector<float> dcs;
    };
    // Reaching the end does not always mean the start of the buffer: a loop covers the stretch
    // from startPos to the end and carries the overshoot over. In the first case that stretch is 8
    // frames long, so after 9 the position 12 becomes 2 + fmod(10, 8) = 4. In the last case
    // position 2 is still played and 2.5 is past the end, so the frame stays at 2.
    const std::vector<Case> cases = {
        // 2, 5, 8, then 2 + fmod(11 - 2, 8) = 3, 6, 9, 4.
        {10, 3.0, 2.0, true, {2, 5, 8, 3, 6, 9, 4}},
        // A start at or past the frames available: back to it at every end, read at the last frame.
        {4, 1.0, 6.0, true, {3, 3, 3}},
        // Without loop: frames 0 ... 2, then nothing changes.
        {3, 1.0, 0.0, false, {0, 1, 2, 2, 2}},
        // Rate 0 holds the frame.
        {3, 0.0, 1.0, false, {1, 1, 1}},
        // A fractional position interpolates DC.
        {3, 0.5, 0.0, false, {0, 0.5, 1, 1.5, 2, 2}},
    };
    for (const Case& c : cases) {
        auto player = make<SpectralPlayBuffer>(numberedFrames(c.frames), 8, 4, c.rate, c.startPos, c.loop,
                                               DoneAction::nothing);
        EXPECT_EQ(dcPerHop(*player, *player->spectralBuffer(), static_cast<int>(c.dcs.size())), c.dcs)
            << "rate " << c.rate << " start " << c.startPos;
        // DoneAction::nothing asks for nothing to be freed, even in the cases that do reach their
        // end.
        EXPECT_FALSE(player->needsFree());
    }
}

TEST(SpectralPlayBuffer, PhasesAccumulateTheScaledStepBetweenFrames) {
    // Frames 0 and 1 differ by 0.1·k in phase: at rate 2 each hop adds 2 × 0.1·k.
    auto player = make<SpectralPlayBuffer>(numberedFrames(2), 8, 4, 2.0, 0.0, true, DoneAction::nothing);
    // At rate 2 over two frames the position is back at 0 on each hop, so the same frame is read
    // three times. The phases still advance, because each hop adds the step to the sum so far: bin
    // 1 reaches 0.6 and bin 3 reaches 1.8, while the stored phases of frame 0 are 0.
    dcPerHop(*player, *player->spectralBuffer(), 3);
    const SpectralBuffer& frame = *player->spectralBuffer();
    for (int64_t k = 1; k < 4; ++k)
        EXPECT_NEAR(frame.phaseBin(k), std::remainder(3 * 2 * 0.1 * double(k), 6.283185), 1e-5) << k;
}

TEST(SpectralPlayBuffer, ResetBringsAFinishedPlayerBackWithAValidFrame) {
    auto player = make<SpectralPlayBuffer>(numberedFrames(3), 8, 4, 1.0, 0.0, false, DoneAction::nothing);
    const SpectralBuffer& frame = *player->spectralBuffer();
    // Five hops over three frames run past the end, which leaves the frame invalid as the reset's
    // starting point.
    dcPerHop(*player, frame, 5);
    EXPECT_FALSE(frame.isValid());
    // The reset takes a position in frames, not a fraction: 1.0 is the second frame, though the
    // player was made to start at 0.
    player->reset(1.0);
    EXPECT_EQ(dcPerHop(*player, frame, 2), (std::vector<float>{1, 2}));
    EXPECT_TRUE(frame.isValid());
}

TEST(SpectralPlayBuffer, WithoutAWholeFrameItLeavesItsFrameAlone) {
    // A frame file holding only its header loads with no frame written.
    QuenmoorTest::TemporaryFolder folder;
    std::vector<unsigned char> header(40, 0);
    // After the four letters and a 1 come size 8, hop 4 and a count of 3, each in four bytes with
    // the lowest first. The count promises three frames, but no data follows the 40 bytes, so
    // framesWritten is 0.
    const unsigned char fields[] = {'Q', 'M', 'S', 'F', 1, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), header.begin());
    QuenmoorTest::writeFileBytes(folder / "empty.qmsf", header);
    const auto frames = SpectralFrameBuffer::load(folder / "empty.qmsf");
    ASSERT_EQ(frames->framesWritten(), 0);
    auto player = make<SpectralPlayBuffer>(frames, 8, 4, 1.0, 0.0, true, DoneAction::nothing);
    // 42 occurs in no recorded frame, so it shows whether the frame was touched at all. A player
    // that cleared the frame or wrote zeros would fail here, and the reader below is held to the
    // same rule.
    player->spectralBuffer()->dcValue() = 42.0f;
    EXPECT_EQ(dcPerHop(*player, *player->spectralBuffer(), 3), (std::vector<float>{42, 42, 42}));
    auto reader = make<SpectralBufferRead>(frames, 8, 4, 0.5);
    reader->spectralBuffer()->dcValue() = 42.0f;
    EXPECT_EQ(dcPerHop(*reader, *reader->spectralBuffer(), 2), (std::vector<float>{42, 42}));
}

TEST(SpectralPlayBuffer, APositionThatIsNotFiniteHoldsTheFrameUntilAReset) {
    auto player = make<SpectralPlayBuffer>(numberedFrames(4), 8, 4, 1.0, 0.0, true, DoneAction::nothing);
    const SpectralBuffer& frame = *player->spectralBuffer();
    dcPerHop(*player, frame, 2);
    // A rate that is not finite holds the frame and the position.
    player->setPlaybackRate(std::numeric_limits<double>::infinity());
    EXPECT_EQ(dcPerHop(*player, frame, 3), (std::vector<float>{1, 1, 1}));
    player->setPlaybackRate(1.0);
    // Two hops gave frames 0 and 1, so frame 2 was next. Getting 2 here shows that the three held
    // hops did not move the position.
    EXPECT_EQ(dcPerHop(*player, frame, 1), (std::vector<float>{2}));
    // A position that is not finite holds the frame until a reset.
    player->reset(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(dcPerHop(*player, frame, 2), (std::vector<float>{2, 2}));
    player->reset(3.0);
    // After frame 3 the loop goes back to 0, the startPos given at construction, and not to the
    // 3.0 given to the reset.
    EXPECT_EQ(dcPerHop(*player, frame, 2), (std::vector<float>{3, 0}));
}

TEST(SpectralPlayBuffer, ConstructionRefusesHopAndSizeMismatch) {
    const auto frames = numberedFrames(2);
    // A rate that is NaN is refused here, while setPlaybackRate accepts one that is not finite and
    // holds the frame. The size is compared with the frame buffer's, 16 against 8, and a missing
    // frame buffer is refused as well.
    const std::vector<std::function<void()>> refused = {
        [&] { make<SpectralPlayBuffer>(frames, 8, 0, 1.0, 0.0, false, DoneAction::nothing); },
        [&] { make<SpectralPlayBuffer>(frames, 16, 4, 1.0, 0.0, false, DoneAction::nothing); },
        [&] { make<SpectralPlayBuffer>(frames, 8, 4, std::nan(""), 0.0, false, DoneAction::nothing); },
        [&] { make<SpectralBufferRead>(frames, 8, 0, 0.0); },
        [&] { make<SpectralBufferRead>(frames, 16, 4, 0.0); },
        [&] { make<SpectralBufferRead>(nullptr, 8, 4, 0.0); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), SpectralError) << "case " << i;
    // The frame buffer's hop is not compared.
    EXPECT_NO_THROW(make<SpectralPlayBuffer>(frames, 8, 7, 1.0, 0.0, false, DoneAction::nothing));
}

// ---------------------------------------------------------------------------------------------------------
// SpectralBufferRead

TEST(SpectralBufferRead, ScrubsToTheNormalisedPosition) {
    struct Case {
        double position;
        float dc;
    };
    // Over 5 frames: 0.5 is frame 2, 0.6 interpolates frames 2 and 3 by 0.4; outside 0 ... 1 and NaN clamp.
    const std::vector<Case> cases = {{0.5, 2.0f}, {0.6, 2.4f},          {-3.0, 0.0f},
                                     {7.0, 4.0f}, {std::nan(""), 4.0f}, {1.0, 4.0f}};
    for (const Case& c : cases) {
        auto reader = make<SpectralBufferRead>(numberedFrames(5), 8, 4, c.position);
        const auto dcs = dcPerHop(*reader, *reader->spectralBuffer(), 2);
        EXPECT_NEAR(dcs[0], c.dc, 1e-6) << c.position;
        EXPECT_EQ(dcs[1], dcs[0]) << "a constant position gives the same frame";
    }
    auto reader = make<SpectralBufferRead>(numberedFrames(5), 8, 4, 0.6);
    dcPerHop(*reader, *reader->spectralBuffer(), 1);
    const SpectralBuffer& frame = *reader->spectralBuffer();
    for (int64_t k = 1; k < 4; ++k) {
        // Frames 2 and 3 have 20 + k and 30 + k, and 0.6 · 20 + 0.4 · 30 is 24. Phases are mixed
        // in the same way, 0.2k and 0.3k giving 0.24k; they are not accumulated from hop to hop as
        // in SpectralPlayBuffer.
        EXPECT_NEAR(frame.magnitudeBin(k), 24.0 + double(k), 1e-4);
        EXPECT_NEAR(frame.phaseBin(k), 0.24 * double(k), 1e-5);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Closure stages

TEST(SpectralClosures, DoNothingBodiesKeepTheFrameAndIndicesCountProcessedFrames) {
    SpectralBuffer frame(16);
    fillFrame(
        frame, [](int64_t k) { return 0.5 + double(k); }, [](int64_t k) { return 0.3 * double(k) - 1.0; },
        -2.0f, -0.75f);
    std::vector<int64_t> complexIndices;
    std::vector<int64_t> polarIndices;
    // The complex form has 8 bins for a size of 16, because slot 0 packs two real values: DC in
    // real[0] and Nyquist in imag[0]. A body that treats slot 0 as an ordinary bin would mix the
    // two.
    SpectralComplexClosure complex(16, 4, 44100.0, [&](const SpectralComplexContext& context) {
        EXPECT_EQ(context.binCount, 8);
        EXPECT_EQ(context.real[0], -2.0f);
        EXPECT_EQ(context.imag[0], -0.75f);
        complexIndices.push_back(context.frameIndex);
    });
    // The polar form has 7 bins and starts at bin 1, so magnitudes[0] is 0.5 + 1 = 1.5. DC and
    // Nyquist are reached through pointers of their own.
    SpectralPolarClosure polar(16, 4, 44100.0, [&](const SpectralPolarContext& context) {
        EXPECT_EQ(context.binCount, 7);
        EXPECT_NEAR(context.magnitudes[0], 1.5f, 1e-6);
        polarIndices.push_back(context.frameIndex);
    });
    GeneratorHarness harness;
    for (int i = 0; i < 3; ++i) {
        complex.process(frame, harness.engine());
        polar.process(frame, harness.engine());
    }
    EXPECT_EQ(frame.dcValue(), -2.0f);
    EXPECT_EQ(frame.nyquistValue(), -0.75f);
    // The frame has gone to complex form and back three times, so the bins are compared within
    // 1e-5. The phases lie between -0.7 and 1.1, inside one turn, so the way back gives the same
    // angles without a wrap.
    for (int64_t k = 1; k < 8; ++k) {
        EXPECT_NEAR(frame.magnitudeBin(k), 0.5 + double(k), 1e-5);
        EXPECT_NEAR(frame.phaseBin(k), 0.3 * double(k) - 1.0, 1e-5);
    }
    EXPECT_EQ(complexIndices, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(polarIndices, (std::vector<int64_t>{0, 1, 2}));

    // Another size, or an invalid frame: no call, no count.
    SpectralBuffer other(32);
    complex.process(other, harness.engine());
    polar.process(other, harness.engine());
    // The frame still has the right size here, so it is the invalid mark alone that keeps the
    // bodies from being called.
    frame.invalidate();
    complex.process(frame, harness.engine());
    polar.process(frame, harness.engine());
    EXPECT_EQ(complexIndices.size(), 3u);
    EXPECT_EQ(polarIndices.size(), 3u);
}

TEST(SpectralClosures, ASilencingPolarBodyMakesTheChainSilentAfterItsLatency) {
    auto silence =
        std::make_shared<SpectralPolarClosure>(256, 64, 48000.0, [](const SpectralPolarContext& context) {
            // Filling the magnitudes is not enough for silence: DC and Nyquist lie outside the
            // array and have to be cleared as well.
            std::fill_n(context.magnitudes, context.binCount, 0.0f);
            *context.dcValue = 0.0f;
            *context.nyquistValue = 0.0f;
        });
    const auto out = GeneratorHarness().renderChannel(
        chainOver(noise(4096), 256, 64, {SpectralStage::mono(silence)}), oddSegments);
    // The comparison is exact and starts at sample 0: nothing has come out before the first hop,
    // and after it each frame is all zeros, which the inverse transform turns into zeros without
    // residue.
    for (const double x : out)
        ASSERT_EQ(x, 0.0);
}

TEST(SpectralClosures, ConstructionRefusesSizes) {
    EXPECT_THROW(SpectralComplexClosure(12, 4, 48000.0, nullptr), SpectralError);
    EXPECT_THROW(SpectralPolarClosure(16, 0, 48000.0, nullptr), SpectralError);
    // A null body and a hop larger than the size both pass here, so the refusal of
    // SpectralPolarClosure above comes from its hop of 0.
    EXPECT_NO_THROW(SpectralPolarClosure(16, 100, 48000.0, nullptr))
        << "the hop is not compared with the size";
}
