/*
 * Allocates, moves and frees the sample storage that generators compute into, and holds two
 * constant tables shared by the kernels. A block is a single aligned allocation, with a table of
 * channel pointers in front and the samples behind it, so pointers_ is both that table and the
 * address to free. A block without channels, or one that has been moved from, holds null pointers
 * and owns nothing.
 */
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace QuenmoorSynth {

namespace {
constexpr std::size_t blockAlignment = 64;

// One allocation holds the channel pointers (padded to the alignment) followed by the channels, each
// channel padded to a whole number of cache lines.
std::size_t pointerBytes(int64_t channels) {
    // Rounds up to whole 64-byte units: with 8-byte pointers, 2 channels take 16 bytes and get 64,
    // 9 take 72 and get 128.
    const std::size_t bytes = static_cast<std::size_t>(channels) * sizeof(double*);
    return (bytes + blockAlignment - 1) / blockAlignment * blockAlignment;
}
std::size_t channelStride(int64_t capacity) {
    // Counted in doubles, 8 to a line: a capacity of 100 gives a stride of 104, and 512 stays 512.
    const std::size_t perLine = blockAlignment / sizeof(double);
    return (static_cast<std::size_t>(capacity) + perLine - 1) / perLine * perLine;
}

alignas(blockAlignment) const double processZeros[SampleBlock::defaultCapacity] = {};

struct RampTable {
    alignas(blockAlignment) double values[SampleBlock::defaultCapacity];
    constexpr RampTable()
        : values() {
        for (int64_t i = 0; i < SampleBlock::defaultCapacity; ++i)
            values[i] = static_cast<double>(i + 1);
    }
};
// Built at compile time, so no thread pays for filling it and no static initialiser can see it
// unfilled.
constexpr RampTable rampTable;
} // namespace

SampleBlock::SampleBlock(int64_t channels, int64_t capacity)
    : channelCount_(channels)
    , capacity_(capacity) {
    QM_PRECONDITION(channels >= 0, "a sample block needs a channel count of 0 or more");
    QM_PRECONDITION(capacity >= 0, "a sample block needs a capacity of 0 or more");
    if (channels == 0) return;
    const std::size_t stride = channelStride(capacity);
    // A size that cannot be represented is refused as any allocation too large would be, instead of
    // wrapping round to a small block that the channel pointers then overrun.
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / 2;
    // Dividing the limit avoids forming the product of channels and stride, which could itself
    // wrap.
    if (static_cast<std::size_t>(channels) > most / (stride * sizeof(double) + sizeof(double*) + 1))
        throw std::bad_array_new_length();
    const std::size_t head = pointerBytes(channels);
    const std::size_t total = head + static_cast<std::size_t>(channels) * stride * sizeof(double);
    auto* raw = static_cast<unsigned char*>(::operator new (total, std::align_val_t{blockAlignment}));
    // All-zero bytes read as 0.0 in every sample; the padding is cleared too.
    std::memset(raw, 0, total);
    pointers_ = reinterpret_cast<double**>(raw);
    // head is a multiple of 64 bytes and the stride a multiple of 8 doubles, so each channel
    // starts on an aligned address.
    auto* data = reinterpret_cast<double*>(raw + head);
    data_ = data;
    stride_ = static_cast<int64_t>(stride);
    for (int64_t c = 0; c < channels; ++c)
        pointers_[c] = data + static_cast<std::size_t>(c) * stride;
}

SampleBlock::~SampleBlock() {
    release();
}

// The source is left empty, so its destructor frees nothing and the storage keeps one owner.
SampleBlock::SampleBlock(SampleBlock&& other) noexcept
    : pointers_(std::exchange(other.pointers_, nullptr))
    , data_(std::exchange(other.data_, nullptr))
    , stride_(std::exchange(other.stride_, 0))
    , channelCount_(std::exchange(other.channelCount_, 0))
    , capacity_(std::exchange(other.capacity_, 0)) {}

SampleBlock& SampleBlock::operator=(SampleBlock&& other) noexcept {
    // Without this test, assigning a block to itself would free its samples and leave it empty.
    if (this != &other) {
        release();
        pointers_ = std::exchange(other.pointers_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        stride_ = std::exchange(other.stride_, 0);
        channelCount_ = std::exchange(other.channelCount_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SampleBlock::release() noexcept {
    // Must use the aligned form of delete, matching the aligned new in the constructor.
    if (pointers_ != nullptr)
        ::operator delete (static_cast<void*>(pointers_), std::align_val_t{blockAlignment});
    pointers_ = nullptr;
    data_ = nullptr;
    stride_ = 0;
}

void SampleBlock::fill(double value, int64_t count) noexcept {
    // A count above the capacity is cut to it, and a negative count writes nothing.
    const int64_t n = std::min(count, capacity_);
    for (int64_t c = 0; c < channelCount_; ++c)
        std::fill_n(pointers_[c], n, value);
}

const double* rampMultipliers() noexcept {
    return rampTable.values;
}

const double* zeroSamples() noexcept {
    return processZeros;
}

} // namespace QuenmoorSynth
