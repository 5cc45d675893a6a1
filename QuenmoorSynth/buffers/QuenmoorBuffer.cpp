/*
 * Stores a fixed-shape block of double samples, interleaved by frame, together with an optional
 * sample rate, a loop length and a record of which engines use it. Sample writes check their
 * bounds, take the write lock and then do nothing once the buffer has been invalidated. The rate,
 * loop length and binding state are atomics, so they are read without that lock. An engine claims
 * the buffer either exclusively, by storing its serial, or read-only, by raising a count, and each
 * kind of bind refuses when it finds the other in place.
 */
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace QuenmoorSynth {

namespace {

// A signalling-NaN payload that no arithmetic produces; a caller's NaN rate is stored as the quiet NaN.
constexpr uint64_t noSampleRateBits = 0x7FF0'0000'5A4D'0001ULL;

uint64_t rateBits(std::optional<double> rate) {
    if (!rate) return noSampleRateBits;
    const uint64_t bits = std::bit_cast<uint64_t>(*rate);
    if (bits == noSampleRateBits) return std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
    return bits;
}

/// The identifier of the live engine with this serial, or nothing when no live engine has it.
std::optional<std::string> liveEngineIdentifier(uint64_t serial) {
    for (const auto& engine : EngineLifecycleCoordinator::shared().liveEngines())
        if (engine->identitySerial() == serial) return engine->identifier();
    return std::nullopt;
}

[[noreturn]] void throwOutOfRange(const std::string& what) {
    throw QuenmoorBufferError(QuenmoorBufferError::Kind::outOfRange, "QuenmoorBuffer " + what);
}

} // namespace

bool QuenmoorBuffer::isAcceptableShape(int64_t count, int64_t channelCount) noexcept {
    if (count < 1 || channelCount < 1 || channelCount > quenmoorMaxFileChannelCount) return false;
    // Dividing the limit instead of multiplying the shape keeps the test itself from overflowing.
    // With 8-byte doubles and 2 channels, the largest count accepted is 576460752303423487.
    const int64_t maxSamples = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(double));
    return count <= maxSamples / channelCount;
}

double* QuenmoorBuffer::allocateStorage(int64_t count, int64_t channelCount) {
    if (count < 1)
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidShape,
                                  "QuenmoorBuffer count must be at least 1, got " + std::to_string(count));
    if (channelCount < 1 || channelCount > quenmoorMaxFileChannelCount)
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidShape,
                                  "QuenmoorBuffer channelCount must be between 1 and 8, got " +
                                      std::to_string(channelCount));
    if (!isAcceptableShape(count, channelCount))
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidShape,
                                  "QuenmoorBuffer of " + std::to_string(count) + " frames and " +
                                      std::to_string(channelCount) + " channels is too large to represent");
    // The shape checks above guarantee that this product fits in int64_t. The trailing parentheses
    // zero every sample, so a new buffer starts silent.
    return new double[static_cast<size_t>(count * channelCount)]();
}

QuenmoorBuffer::QuenmoorBuffer(int64_t count, int64_t channelCount)
    : storage_(allocateStorage(count, channelCount))
    , count_(count)
    , channelCount_(channelCount)
    , sampleRateBits_(noSampleRateBits)
    , loopLength_(count) {}

QuenmoorBuffer::~QuenmoorBuffer() = default;

std::optional<double> QuenmoorBuffer::sampleRate() const noexcept {
    // Rate and "unset" share one 64-bit word, so a reader sees a whole old or new value, never a
    // mix. The acquire pairs with the release in setSampleRate.
    const uint64_t bits = sampleRateBits_.load(std::memory_order_acquire);
    if (bits == noSampleRateBits) return std::nullopt;
    return std::bit_cast<double>(bits);
}

std::optional<double> QuenmoorBuffer::duration() const noexcept {
    const auto rate = sampleRate();
    if (!rate) return std::nullopt;
    return static_cast<double>(count_) / *rate;
}

std::optional<double> QuenmoorBuffer::phasorFrequency() const noexcept {
    const auto rate = sampleRate();
    if (!rate) return std::nullopt;
    // One cycle spans the whole buffer: 512 frames at a rate of 48000 give 93.75.
    return 1.0 / (static_cast<double>(count_) / *rate);
}

double QuenmoorBuffer::nativeRateScale(double engineSampleRate) const noexcept {
    const auto rate = sampleRate();
    if (!rate) return 1.0;
    // A stored rate of 44100 on an engine at 48000 gives 0.91875; an unset rate gives 1.0, which
    // leaves the speed unchanged.
    return *rate / engineSampleRate;
}

void QuenmoorBuffer::setValue(double value, int64_t index) {
    // The index counts samples across all channels, not frames. An index out of range throws even
    // after invalidation, because this test comes first.
    if (index < 0 || index >= totalSampleCount())
        throwOutOfRange("sample index " + std::to_string(index) + " is outside 0..<" +
                        std::to_string(totalSampleCount()));
    std::lock_guard guard(writeLock_);
    // Relaxed order is enough because invalidate() changes the flag under this same lock.
    if (!isValid_.load(std::memory_order_relaxed)) return;
    storeSample(index, value);
}

void QuenmoorBuffer::setValue(double value, int64_t frame, int64_t channel) {
    if (frame < 0 || frame >= count_)
        throwOutOfRange("frame " + std::to_string(frame) + " is outside 0..<" + std::to_string(count_));
    if (channel < 0 || channel >= channelCount_)
        throwOutOfRange("channel " + std::to_string(channel) + " is outside 0..<" +
                        std::to_string(channelCount_));
    std::lock_guard guard(writeLock_);
    if (!isValid_.load(std::memory_order_relaxed)) return;
    // In a 2-channel buffer, frame 3 of channel 1 lands at sample 7.
    storeSample(frame * channelCount_ + channel, value);
}

void QuenmoorBuffer::setRangeValues(std::span<const double> values, int64_t startingAt) {
    const auto length = static_cast<int64_t>(values.size());
    // Comparing the length with the room left avoids overflow in startingAt + length. With 10
    // samples, 3 values from index 8 throw, while an empty span at index 10 is accepted.
    if (startingAt < 0 || startingAt > totalSampleCount() || length > totalSampleCount() - startingAt)
        throwOutOfRange("range of " + std::to_string(length) + " values from index " +
                        std::to_string(startingAt) + " does not fit " + std::to_string(totalSampleCount()) +
                        " samples");
    std::lock_guard guard(writeLock_);
    if (!isValid_.load(std::memory_order_relaxed)) return;
    for (int64_t i = 0; i < length; ++i)
        storeSample(startingAt + i, values[static_cast<size_t>(i)]);
}

void QuenmoorBuffer::clear() {
    std::lock_guard guard(writeLock_);
    if (!isValid_.load(std::memory_order_relaxed)) return;
    const int64_t total = totalSampleCount();
    for (int64_t i = 0; i < total; ++i)
        storeSample(i, 0.0);
}

void QuenmoorBuffer::setSampleRate(std::optional<double> rate) {
    std::lock_guard guard(writeLock_);
    sampleRateBits_.store(rateBits(rate), std::memory_order_release);
}

void QuenmoorBuffer::invalidate() {
    // Taking the lock lets a write in progress finish first; later writes see the flag and return.
    // The storage is not released here.
    std::lock_guard guard(writeLock_);
    isValid_.store(false, std::memory_order_release);
}

void QuenmoorBuffer::setLoopLength(int64_t length) noexcept {
    // The result stays within 1 to count_: for 100 frames, 0 becomes 1 and 250 becomes 100.
    loopLength_.store(std::max<int64_t>(1, std::min(length, count_)), std::memory_order_relaxed);
}

void QuenmoorBuffer::bindExclusive(EngineIdentity& engine) {
    const uint64_t serial = engine.identitySerial();
    if (readOnlyRefcount_.load() > 0)
        throw EngineAddError::boundToOtherEngine(engine.identifier(), std::nullopt);

    uint64_t holder = 0;
    // Zero means unbound. On failure the exchange puts the current holder's serial in holder,
    // which the checks below rely on.
    if (engineBinding_.compare_exchange_strong(holder, serial)) return;
    if (holder == serial) throw EngineAddError::doubleAdd(engine.identifier());
    if (auto prior = liveEngineIdentifier(holder))
        throw EngineAddError::boundToOtherEngine(engine.identifier(), std::move(prior));

    // The holder was destroyed without unbinding: reclaim its binding, once.
    uint64_t stale = holder;
    // Clears the binding only if the dead serial is still there, so a claim another engine has
    // just made survives.
    engineBinding_.compare_exchange_strong(stale, 0);
    uint64_t found = 0;
    if (engineBinding_.compare_exchange_strong(found, serial)) return;
    if (found == serial) throw EngineAddError::doubleAdd(engine.identifier());
    if (auto prior = liveEngineIdentifier(found))
        throw EngineAddError::boundToOtherEngine(engine.identifier(), std::move(prior));
    uint64_t staleAgain = found;
    engineBinding_.compare_exchange_strong(staleAgain, 0);
    // Gives up after one retry rather than looping; with the second dead serial cleared, a later
    // call can succeed.
    throw EngineAddError::boundToOtherEngine(engine.identifier(), std::nullopt);
}

void QuenmoorBuffer::unbindExclusive(EngineIdentity& engine) noexcept {
    uint64_t expected = engine.identitySerial();
    // Does nothing unless this engine is the holder, so a stray call cannot release another
    // engine's binding.
    engineBinding_.compare_exchange_strong(expected, 0);
}

void QuenmoorBuffer::bindReadOnly(EngineIdentity& engine) {
    const uint64_t holder = engineBinding_.load();
    // Any exclusive holder blocks this, even the same engine or one no longer live.
    if (holder != 0)
        throw EngineAddError::boundToOtherEngine(engine.identifier(), liveEngineIdentifier(holder));
    readOnlyRefcount_.fetch_add(1);
}

void QuenmoorBuffer::unbindReadOnly(EngineIdentity& /*engine*/) noexcept {
    int64_t held = readOnlyRefcount_.load();
    // A failed exchange reloads held, so the zero test is repeated and surplus calls cannot push
    // the count negative.
    while (held > 0 && !readOnlyRefcount_.compare_exchange_weak(held, held - 1)) {
    }
}

} // namespace QuenmoorSynth
