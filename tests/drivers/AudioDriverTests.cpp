/*
 * Checks how sample data is converted between per-channel and interleaved layouts, and how ALSA
 * transfer results and errors are turned into values. The tests work on in-memory data alone and
 * share no state.
 */
#include "QuenmoorSynth/engine/AudioDriver.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;

TEST(AudioDriver, InterleavePadsShortAndMissingChannels) {
    const std::vector<std::vector<float>> channels = {{1, 2, 3}, {10}};
    std::vector<float> destination(9, -1.0f);
    // The -1 fill tells written zeros from untouched slots: frame 0 becomes 1, 10, 0 because the
    // third channel does not exist, and frame 1 becomes 2, 0, 0 because the second has run out.
    quenmoorInterleave(channels, destination.data(), 3, 3);
    EXPECT_EQ(destination, (std::vector<float>{1, 10, 0, 2, 0, 0, 3, 0, 0}));
    quenmoorInterleave(channels, destination.data(), 3, 0); // writes nothing
    EXPECT_EQ(destination[0], 1.0f);
}

TEST(AudioDriver, DeinterleaveWritesInPlaceWithoutResizing) {
    const std::vector<float> source = {1, 2, 3, 4};
    std::vector<std::vector<float>> channels = {{-1, -1, -1, -1}};
    // Samples 1 and 3 belong to the first channel; 2 and 4 have no vector to go to and are
    // dropped. Slots past the second frame keep their -1.
    quenmoorDeinterleave(source.data(), channels, 2, 2);
    EXPECT_EQ(channels[0], (std::vector<float>{1, 3, -1, -1}));
}

TEST(AudioDriver, ClassifiesTransferResults) {
    using Kind = ALSARecoveryAction::Kind;
    struct Case {
        int64_t result;
        ALSARecoveryAction expected;
    };
    // Negative results are negated Linux errno values. INT64_MIN has no positive counterpart, so
    // it must be classified without being negated.
    const std::vector<Case> cases = {
        {0, {Kind::transferred, 0}},  {256, {Kind::transferred, 256}}, {-4, {Kind::interrupted, 0}},
        {-11, {Kind::wouldBlock, 0}}, {-32, {Kind::recover, 0}},       {-86, {Kind::recover, 0}},
        {-5, {Kind::fail, 0}},        {INT64_MIN, {Kind::fail, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ALSARecoveryAction::classify(c.result), c.expected) << c.result;
}

TEST(AudioDriver, AlsaErrorsCompareByCaseAndPayload) {
    EXPECT_EQ(ALSAError::playbackDeviceOpenFailed("hw:0", -2),
              ALSAError::playbackDeviceOpenFailed("hw:0", -2));
    EXPECT_FALSE(ALSAError::playbackDeviceOpenFailed("hw:0", -2) ==
                 ALSAError::captureDeviceOpenFailed("hw:0", -2));
    EXPECT_FALSE(ALSAError::transferFailed("playback", -32) == ALSAError::transferFailed("capture", -32));
    EXPECT_STREQ(ALSAError::prepareFailed("playback", -77).what(),
                 "prepareFailed(stream: \"playback\", code: -77)");
    EXPECT_STREQ(ALSAError::notConfigured().what(), "notConfigured");
}
