#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Adds only a factory to the engine identity. The bind calls take the engine by reference, so the
// shared_ptr held by a test decides when the engine dies, and a reset() stands for an engine that
// goes away without unbinding.
class TestEngine : public EngineIdentity {
public:
    static std::shared_ptr<TestEngine> make() {
        auto engine = std::make_shared<TestEngine>();
        // Registration comes after make_shared has returned, so the engine is already owned by a
        // shared_ptr when it is announced as live.
        engine->registerAsLive();
        return engine;
    }
};

/// Runs `action` and returns the EngineAddError it throws; fails the test when it throws nothing.
template <class Action>
std::optional<EngineAddError> addErrorOf(Action&& action) {
    try {
        action();
    } catch (const EngineAddError& error) {
        // Returned by value, so the error stays usable after the handler ends. An exception of
        // another type is not caught here and fails the calling test.
        return error;
    }
    // ADD_FAILURE does not stop the function, so an empty result follows. Callers check it with
    // ASSERT_TRUE before they dereference it.
    ADD_FAILURE() << "expected an EngineAddError";
    return std::nullopt;
}

// Copies the samples out in flat, interleaved order, so that a whole buffer can be compared with
// one expected vector.
std::vector<double> samplesOf(const QuenmoorBuffer& buffer) {
    std::vector<double> samples;
    for (int64_t i = 0; i < buffer.totalSampleCount(); ++i)
        samples.push_back(buffer[i]);
    return samples;
}

} // namespace

TEST(QuenmoorBuffer, SmallestBufferIsValidSilentAndLoopsOverItsOneFrame) {
    QuenmoorBuffer buffer(1, 1);
    EXPECT_TRUE(buffer.isValid());
    EXPECT_EQ(buffer[0], 0.0);
    EXPECT_EQ(buffer.loopLength(), 1);
    EXPECT_EQ(buffer.totalSampleCount(), 1);
    EXPECT_EQ(buffer.readOnlyRefcount(), 0);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), 0u);
}

TEST(QuenmoorBuffer, EightChannelsAreInterleavedFrameByFrame) {
    QuenmoorBuffer buffer(3, 8);
    EXPECT_EQ(buffer.totalSampleCount(), 24);
    // The flat index is frame * channels + channel: frame 2, channel 7 gives 2 * 8 + 7 = 23, the
    // last of the 24 samples, and frame 1, channel 0 gives 8.
    buffer.setValue(1.5, 2, 7);
    buffer.setValue(-0.25, 1, 0);
    EXPECT_EQ(buffer[23], 1.5);
    EXPECT_EQ(buffer(2, 7), 1.5);
    EXPECT_EQ(buffer[8], -0.25);
    EXPECT_EQ(buffer._rawStorage()[8], -0.25);
    // With two arguments the position is a flat index, so 5 lands in frame 0, channel 5.
    buffer.setValue(4.0, 5);
    EXPECT_EQ(buffer(0, 5), 4.0);
}

TEST(QuenmoorBuffer, AcceptableShapesAreThoseTheConstructorTakes) {
    EXPECT_TRUE(QuenmoorBuffer::isAcceptableShape(1, 1));
    EXPECT_TRUE(QuenmoorBuffer::isAcceptableShape(10, 8));
    EXPECT_FALSE(QuenmoorBuffer::isAcceptableShape(0, 1));
    EXPECT_FALSE(QuenmoorBuffer::isAcceptableShape(-3, 1));
    EXPECT_FALSE(QuenmoorBuffer::isAcceptableShape(10, 0));
    EXPECT_FALSE(QuenmoorBuffer::isAcceptableShape(10, 9));
    // The sample count, about INT64_MAX / 4, still fits in int64_t, but at eight bytes per double
    // the size in bytes would be about twice INT64_MAX.
    EXPECT_FALSE(QuenmoorBuffer::isAcceptableShape(INT64_MAX / 8, 2));
}

TEST(QuenmoorBuffer, LoopLengthIsClampedToOneAndCount) {
    QuenmoorBuffer buffer(100, 2);
    EXPECT_EQ(buffer.loopLength(), 100);
    // All rows run against the same buffer, so the result must depend on the request alone: 37 is
    // stored as 37 even though 110 was cut to 100 just before.
    const struct {
        int64_t requested;
        int64_t stored;
    } cases[] = {{0, 1}, {-5, 1}, {110, 100}, {37, 37}, {100, 100}, {INT64_MIN, 1}, {INT64_MAX, 100}};
    for (const auto& c : cases) {
        buffer.setLoopLength(c.requested);
        EXPECT_EQ(buffer.loopLength(), c.stored) << "requested " << c.requested;
    }
}

TEST(QuenmoorBuffer, RateDerivedValuesAreAbsentWithoutARate) {
    QuenmoorBuffer buffer(88200, 1);
    EXPECT_FALSE(buffer.sampleRate().has_value());
    EXPECT_FALSE(buffer.duration().has_value());
    EXPECT_FALSE(buffer.phasorFrequency().has_value());
    // Without a rate the scale falls back to the neutral factor 1.0 instead of being absent like
    // the other three values.
    EXPECT_EQ(buffer.nativeRateScale(48000.0), 1.0);
}

TEST(QuenmoorBuffer, RateDerivedValuesFollowTheRate) {
    QuenmoorBuffer buffer(88200, 1);
    buffer.setLoopLength(10); // duration uses the whole buffer, not the loop
    buffer.setSampleRate(44100.0);
    EXPECT_EQ(buffer.sampleRate(), 44100.0);
    // 88200 frames at 44100 Hz last 2 s, and one pass over them is 0.5 Hz; a phasor based on the
    // loop of 10 would give 4410. The scale is 44100 / 48000 = 0.91875.
    EXPECT_EQ(buffer.duration(), 2.0);
    EXPECT_EQ(buffer.phasorFrequency(), 0.5);
    EXPECT_EQ(buffer.nativeRateScale(48000.0), 0.91875);
    buffer.setSampleRate(std::nullopt);
    EXPECT_FALSE(buffer.sampleRate().has_value());
}

TEST(QuenmoorBuffer, ANotANumberRateIsStillARate) {
    QuenmoorBuffer buffer(4, 1);
    buffer.setSampleRate(std::numeric_limits<double>::quiet_NaN());
    // Presence has to be tested apart from the value, since NaN compares unequal even to itself
    // and an equality check could not pass.
    ASSERT_TRUE(buffer.sampleRate().has_value());
    EXPECT_TRUE(std::isnan(*buffer.sampleRate()));
}

TEST(QuenmoorBuffer, RangeWritesFillConsecutiveSamplesUpToTheEnd) {
    QuenmoorBuffer buffer(3, 2);
    const std::vector<double> values{1, 2, 3, 4};
    // Four values from index 2 fill 2 to 5, which ends exactly at the last of the six samples.
    buffer.setRangeValues(values, 2);
    EXPECT_EQ(samplesOf(buffer), (std::vector<double>{0, 0, 1, 2, 3, 4}));
    buffer.setRangeValues(std::vector<double>{}, 6); // empty range at the end writes nothing
    buffer.clear();
    EXPECT_EQ(samplesOf(buffer), std::vector<double>(6, 0.0));
}

TEST(QuenmoorBuffer, InvalidatedBufferIgnoresLockedWritesButKeepsItsSamples) {
    QuenmoorBuffer buffer(2, 2);
    buffer.setRangeValues(std::vector<double>{1, 2, 3, 4}, 0);
    buffer.invalidate();
    // These writes are all in range, so on an invalid buffer they return quietly rather than
    // throw.
    buffer.setValue(9.0, 0);
    buffer.setValue(9.0, 1, 1);
    buffer.setRangeValues(std::vector<double>{9, 9}, 1);
    buffer.clear();
    EXPECT_EQ(samplesOf(buffer), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_FALSE(buffer.isValid());
    buffer.setSampleRate(48000.0); // the rate is bookkeeping, not content
    EXPECT_EQ(buffer.sampleRate(), 48000.0);
    EXPECT_FALSE(buffer.isValid());
}

TEST(QuenmoorBuffer, ShapesOutsideTheLimitsAreRefused) {
    // In the last row the sample count itself overflows: INT64_MAX / 4 * 8 is about twice
    // INT64_MAX, so the product can't be formed first and checked afterwards.
    const struct {
        int64_t count;
        int64_t channels;
    } cases[] = {{4, 9}, {4, 0}, {4, -1}, {0, 1}, {-10, 2}, {INT64_MAX / 4, 8}};
    for (const auto& c : cases) {
        try {
            QuenmoorBuffer buffer(c.count, c.channels);
            ADD_FAILURE() << c.count << " x " << c.channels << " was accepted";
        } catch (const QuenmoorBufferError& error) {
            EXPECT_EQ(error.kind(), QuenmoorBufferError::Kind::invalidShape);
        }
    }
}

TEST(QuenmoorBuffer, WritesOutsideTheBufferAreRefusedAndWriteNothing) {
    QuenmoorBuffer buffer(3, 2);
    const std::vector<double> tooMany(5, 1.0);
    const std::vector<double> one(1, 1.0);
    // The buffer has 3 * 2 = 6 samples, so five values from index 2 would end at 7. A start of
    // INT64_MAX would overflow if the length were simply added to it. Frame 0, channel 2 maps to
    // flat index 2, which exists, so the channel needs a check of its own.
    const std::function<void()> writes[] = {
        [&] { buffer.setRangeValues(tooMany, 2); }, [&] { buffer.setRangeValues(one, -1); },
        [&] { buffer.setRangeValues(one, 6); },     [&] { buffer.setRangeValues(one, INT64_MAX); },
        [&] { buffer.setValue(1.0, 6); },           [&] { buffer.setValue(1.0, -1); },
        [&] { buffer.setValue(1.0, 3, 0); },        [&] { buffer.setValue(1.0, -1, 0); },
        [&] { buffer.setValue(1.0, 0, 2); },        [&] { buffer.setValue(1.0, 0, -1); },
    };
    for (size_t i = 0; i < std::size(writes); ++i) {
        try {
            writes[i]();
            ADD_FAILURE() << "write " << i << " was accepted";
        } catch (const QuenmoorBufferError& error) {
            EXPECT_EQ(error.kind(), QuenmoorBufferError::Kind::outOfRange) << "write " << i;
        }
    }
    // The range is checked before the first sample is stored; otherwise the first write would have
    // left ones at 2 to 5 before running out of room.
    EXPECT_EQ(samplesOf(buffer), std::vector<double>(6, 0.0));
    buffer.invalidate(); // an invalid buffer still refuses what could never fit
    EXPECT_THROW(buffer.setValue(1.0, 6), QuenmoorBufferError);
}

TEST(QuenmoorBufferBinding, SecondExclusiveBindToTheSameEngineIsADoubleAdd) {
    auto a = TestEngine::make();
    QuenmoorBuffer buffer(8, 1);
    buffer.bindExclusive(*a);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), a->identitySerial());
    auto error = addErrorOf([&] { buffer.bindExclusive(*a); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), EngineAddError::Kind::doubleAdd);
    EXPECT_EQ(error->engine(), a->identifier());
    // The full text is compared, so a change of wording in the error has to be made here as well.
    EXPECT_EQ(std::string(error->what()),
              "Synthesizer is already active in engine " + a->identifier() +
                  ". Call engine.remove(synth) and allow at least one processBlock "
                  "before re-adding the same instance.");
}

TEST(QuenmoorBufferBinding, ExclusiveBindWhileAnotherLiveEngineHoldsItNamesBoth) {
    auto a = TestEngine::make();
    auto b = TestEngine::make();
    QuenmoorBuffer buffer(8, 1);
    buffer.bindExclusive(*a);
    auto error = addErrorOf([&] { buffer.bindExclusive(*b); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), EngineAddError::Kind::boundToOtherEngine);
    // current() names the engine that asked and was refused, prior() the one that holds the
    // buffer.
    EXPECT_EQ(error->current(), b->identifier());
    EXPECT_EQ(error->prior(), a->identifier());
    EXPECT_EQ(std::string(error->what()),
              "Resource is already bound to engine " + a->identifier() + "; attempted bind to engine " +
                  b->identifier() +
                  ". One Synthesizer / exclusive buffer may only be bound to one engine at a time. Build a "
                  "fresh instance per engine, or use QuenmoorBuffer.bindReadOnly for cross-engine wavetable "
                  "sharing.");
    EXPECT_EQ(buffer.exclusiveEngineSerial(), a->identitySerial());

    buffer.unbindExclusive(*b); // not the holder: nothing changes
    EXPECT_EQ(buffer.exclusiveEngineSerial(), a->identitySerial());
    // Release by the real holder brings the serial back to 0, the value for no holder, and the
    // same buffer can then go to another engine.
    buffer.unbindExclusive(*a);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), 0u);
    buffer.bindExclusive(*b);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), b->identitySerial());
}

TEST(QuenmoorBufferBinding, BindingLeftByADestroyedEngineIsReclaimedByTheNextExclusiveBind) {
    QuenmoorBuffer buffer(8, 1);
    auto a = TestEngine::make();
    // Kept as a plain number because the engine no longer exists when the serials are compared.
    const uint64_t deadSerial = a->identitySerial();
    buffer.bindExclusive(*a);
    a.reset(); // destroyed without unbinding

    // Engines built afterwards (possibly at the dead engine's address) are never taken for it.
    auto b = TestEngine::make();
    // With equal serials, the last check could not tell a new binding from the stale one.
    ASSERT_NE(b->identitySerial(), deadSerial);
    buffer.bindExclusive(*b);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), b->identitySerial());
}

TEST(QuenmoorBufferBinding, ReadOnlyBindRefusedWhileHeldExclusivelyAndUntilADeadHolderIsCleared) {
    QuenmoorBuffer buffer(8, 1);
    auto a = TestEngine::make();
    auto b = TestEngine::make();
    buffer.bindExclusive(*a);

    auto whileLive = addErrorOf([&] { buffer.bindReadOnly(*b); });
    ASSERT_TRUE(whileLive);
    EXPECT_EQ(whileLive->kind(), EngineAddError::Kind::boundToOtherEngine);
    EXPECT_EQ(whileLive->current(), b->identifier());
    EXPECT_EQ(whileLive->prior(), a->identifier());

    a.reset();
    auto afterDeath = addErrorOf([&] { buffer.bindReadOnly(*b); });
    ASSERT_TRUE(afterDeath);
    EXPECT_EQ(afterDeath->kind(), EngineAddError::Kind::boundToOtherEngine);
    EXPECT_EQ(afterDeath->current(), b->identifier());
    // The dead holder still blocks the bind but can't be named any more, so prior() is empty and
    // the message speaks of an unknown prior engine.
    EXPECT_FALSE(afterDeath->prior().has_value());
    EXPECT_EQ(std::string(afterDeath->what()),
              "Resource is already bound to an unknown prior engine (deinited without unbind, or read-only "
              "refcount tier); attempted bind to engine " +
                  b->identifier() +
                  ". One Synthesizer / exclusive buffer may only be bound to one engine at a time. Build a "
                  "fresh instance per engine, or use QuenmoorBuffer.bindReadOnly for cross-engine wavetable "
                  "sharing.");
    EXPECT_EQ(buffer.readOnlyRefcount(), 0);

    // An exclusive bind reclaims the dead holder's binding; once it is released, read-only binds work.
    buffer.bindExclusive(*b);
    buffer.unbindExclusive(*b);
    buffer.bindReadOnly(*b);
    EXPECT_EQ(buffer.readOnlyRefcount(), 1);
}

TEST(QuenmoorBufferBinding, ExclusiveBindRefusedWhileReadOnlyBindingsAreHeld) {
    QuenmoorBuffer buffer(8, 1);
    auto a = TestEngine::make();
    auto b = TestEngine::make();
    buffer.bindReadOnly(*a);
    auto error = addErrorOf([&] { buffer.bindExclusive(*b); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), EngineAddError::Kind::boundToOtherEngine);
    EXPECT_EQ(error->current(), b->identifier());
    // Engine a is alive here, yet prior() is empty: read-only bindings are reported as a count,
    // not as a particular engine.
    EXPECT_FALSE(error->prior().has_value());
    EXPECT_EQ(buffer.exclusiveEngineSerial(), 0u);
    EXPECT_EQ(buffer.readOnlyRefcount(), 1);
}

TEST(QuenmoorBufferBinding, ReadOnlyBindingsAreCountedAndNeverGoBelowZero) {
    QuenmoorBuffer buffer(8, 1);
    auto a = TestEngine::make();
    auto b = TestEngine::make();
    buffer.bindReadOnly(*a);
    buffer.bindReadOnly(*a); // the same engine may bind read-only again
    buffer.bindReadOnly(*b);
    EXPECT_EQ(buffer.readOnlyRefcount(), 3);
    // Three bindings are held, so the fourth call finds the count at 0 and leaves it there. Two of
    // the three came from a, yet b may release them: the count is not kept per engine.
    for (int i = 0; i < 4; ++i)
        buffer.unbindReadOnly(*b);
    EXPECT_EQ(buffer.readOnlyRefcount(), 0);
    // Succeeds only because no read-only binding is left.
    buffer.bindExclusive(*a);
    EXPECT_EQ(buffer.exclusiveEngineSerial(), a->identitySerial());
}

TEST(QuenmoorBufferConcurrency, ReaderSeesOnlyWholeOldOrNewSamplesWhileAWriterWrites) {
    QuenmoorBuffer buffer(256, 2);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each round writes whole numbers from -1 to 200 and ends with clear(), so the buffer is
        // all zeros once the writer finishes.
        for (int round = 1; round <= 200; ++round) {
            const std::vector<double> values(512, static_cast<double>(round));
            buffer.setRangeValues(values, 0);
            buffer.setValue(-1.0, round % 512);
            buffer.clear();
        }
        done.store(true);
    });
    bool allWhole = true;
    while (!done.load()) {
        for (int64_t i = 0; i < buffer.totalSampleCount(); ++i) {
            const double sample = buffer[i];
            // A fractional or out-of-range value could not have come from any single write. The
            // check is per sample; neighbours may belong to different rounds.
            allWhole = allWhole && sample == std::floor(sample) && sample >= -1.0 && sample <= 200.0;
        }
    }
    // Joining first means that the final comparison no longer runs alongside a write.
    writer.join();
    EXPECT_TRUE(allWhole);
    EXPECT_EQ(samplesOf(buffer), std::vector<double>(512, 0.0));
}
