/*
 * Supplies the parts of the driver contract that need no particular driver: the default block size
 * answer, conversion between per-channel arrays and interleaved frames, and the ALSA error and
 * recovery vocabulary. Both conversions validate their sizes first and then place sample k of
 * channel c at c + k * channelCount. ALSA errors are built through named factories that share one
 * private constructor, which also composes the message.
 */
#include "QuenmoorSynth/engine/AudioDriver.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cerrno>

namespace QuenmoorSynth {

AudioDriver::~AudioDriver() = default;

std::optional<int64_t> AudioDriver::suggestedControlBlockSize() const {
    return std::nullopt;
}

namespace {
void checkInterleaveSizes(int64_t frameCount, int64_t channelCount) {
    QM_PRECONDITION(frameCount >= 0 && channelCount >= 0,
                    "interleaving needs non-negative frame and channel counts");
    // The largest index used is frameCount * channelCount - 1, so a product that fits proves that
    // no index computed in the loops overflows. For 3 frames of 2 channels the last one is 1 + 2 *
    // 2 = 5.
    int64_t total = 0;
    QM_PRECONDITION(!__builtin_mul_overflow(frameCount, channelCount, &total),
                    "interleaved frame index overflows a 64-bit integer");
}
} // namespace

void quenmoorInterleave(const std::vector<std::vector<float>>& channels, float* destination,
                        int64_t frameCount, int64_t channelCount) {
    checkInterleaveSizes(frameCount, channelCount);
    const int64_t given = static_cast<int64_t>(channels.size());
    for (int64_t c = 0; c < channelCount; ++c) {
        int64_t n = 0;
        if (c < given) {
            const auto& channel = channels[static_cast<size_t>(c)];
            // Bounded by both lengths: a longer array is cut at frameCount, a shorter one is read
            // only to its end.
            n = std::min(static_cast<int64_t>(channel.size()), frameCount);
            for (int64_t k = 0; k < n; ++k)
                destination[c + k * channelCount] = channel[static_cast<size_t>(k)];
        }
        // Continues where the copy stopped. For a channel with no array n is still 0, so its whole
        // column is zeroed; every destination sample is therefore written and no stale data
        // remains.
        for (int64_t k = n; k < frameCount; ++k)
            destination[c + k * channelCount] = 0.0f;
    }
}

void quenmoorDeinterleave(const float* source, std::vector<std::vector<float>>& channels, int64_t frameCount,
                          int64_t channelCount) {
    checkInterleaveSizes(frameCount, channelCount);
    // Fewer arrays than channels leaves the extra source channels unread, but the stride stays
    // channelCount. With 1 array and 2 channels, the array takes source[0], source[2], source[4]
    // and so on.
    const int64_t arrays = std::min(static_cast<int64_t>(channels.size()), channelCount);
    for (int64_t c = 0; c < arrays; ++c) {
        auto& channel = channels[static_cast<size_t>(c)];
        const int64_t n = std::min(static_cast<int64_t>(channel.size()), frameCount);
        for (int64_t k = 0; k < n; ++k)
            channel[static_cast<size_t>(k)] = source[c + k * channelCount];
    }
}

namespace {
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        // Escaping keeps a name containing quotes or backslashes unambiguous inside the message:
        // a"b becomes "a\"b".
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string alsaDescription(ALSAError::Kind kind, const std::string& name, int64_t code) {
    switch (kind) {
    case ALSAError::Kind::playbackDeviceOpenFailed:
        return "playbackDeviceOpenFailed(device: " + quoted(name) + ", code: " + std::to_string(code) + ")";
    case ALSAError::Kind::captureDeviceOpenFailed:
        return "captureDeviceOpenFailed(device: " + quoted(name) + ", code: " + std::to_string(code) + ")";
    case ALSAError::Kind::parameterNegotiationFailed:
        return "parameterNegotiationFailed(stream: " + quoted(name) + ", code: " + std::to_string(code) + ")";
    case ALSAError::Kind::prepareFailed:
        return "prepareFailed(stream: " + quoted(name) + ", code: " + std::to_string(code) + ")";
    case ALSAError::Kind::transferFailed:
        return "transferFailed(stream: " + quoted(name) + ", code: " + std::to_string(code) + ")";
    case ALSAError::Kind::notConfigured:
        return "notConfigured";
    case ALSAError::Kind::renderThreadDidNotExit:
        return "renderThreadDidNotExit";
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumerators.
    case ALSAError::Kind::renderLoopPreconditionFailed:
        break;
    }
    return "renderLoopPreconditionFailed";
}
} // namespace

// The base class is initialized before the members, so the description reads name before it is
// moved into name_.
ALSAError::ALSAError(Kind kind, std::string name, int64_t code)
    : Error(alsaDescription(kind, name, code))
    , kind_(kind)
    , name_(std::move(name))
    , code_(code) {}

ALSAError ALSAError::playbackDeviceOpenFailed(std::string device, int64_t code) {
    return ALSAError(Kind::playbackDeviceOpenFailed, std::move(device), code);
}
ALSAError ALSAError::captureDeviceOpenFailed(std::string device, int64_t code) {
    return ALSAError(Kind::captureDeviceOpenFailed, std::move(device), code);
}
ALSAError ALSAError::parameterNegotiationFailed(std::string stream, int64_t code) {
    return ALSAError(Kind::parameterNegotiationFailed, std::move(stream), code);
}
ALSAError ALSAError::prepareFailed(std::string stream, int64_t code) {
    return ALSAError(Kind::prepareFailed, std::move(stream), code);
}
ALSAError ALSAError::transferFailed(std::string stream, int64_t code) {
    return ALSAError(Kind::transferFailed, std::move(stream), code);
}
ALSAError ALSAError::notConfigured() {
    // An empty name and code 0 make two errors of this kind compare equal.
    return ALSAError(Kind::notConfigured, {}, 0);
}
ALSAError ALSAError::renderThreadDidNotExit() {
    return ALSAError(Kind::renderThreadDidNotExit, {}, 0);
}
ALSAError ALSAError::renderLoopPreconditionFailed() {
    return ALSAError(Kind::renderLoopPreconditionFailed, {}, 0);
}

// A result of 256 becomes {transferred, 256}, and 0 also counts as a transfer, of no frames. Every
// negative result carries 0 frames, so a caller can add up frames without looking at the kind.
ALSARecoveryAction ALSARecoveryAction::classify(int64_t result) noexcept {
    if (result >= 0) return {Kind::transferred, result};
    switch (result) {
    case -EINTR:
        return {Kind::interrupted, 0};
    case -EAGAIN:
        return {Kind::wouldBlock, 0};
    case -EPIPE:
    case -ESTRPIPE:
        return {Kind::recover, 0};
    default:
        return {Kind::fail, 0};
    }
}

} // namespace QuenmoorSynth
