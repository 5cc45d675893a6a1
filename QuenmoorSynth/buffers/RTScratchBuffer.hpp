#pragma once

// RTScratchBuffer: a fixed number of plain values, allocated once when a generator is built and freed with
// it, for scratch memory that must not grow on the audio thread. Not copyable.

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

template <class T>
class RTScratchBuffer {
public:
    /// count elements (count > 0, a size the generator chose), each set to `repeating`.
    RTScratchBuffer(int64_t count, const T& repeating)
        : base_(allocate(count))
        , count_(count) {
        std::uninitialized_fill_n(base_, static_cast<size_t>(count_), repeating);
    }
    /// count elements of value zero.
    explicit RTScratchBuffer(int64_t count)
        : RTScratchBuffer(count, T{}) {}

    ~RTScratchBuffer() {
        std::destroy_n(base_, static_cast<size_t>(count_));
        std::allocator<T>().deallocate(base_, static_cast<size_t>(count_));
    }
    RTScratchBuffer(const RTScratchBuffer&) = delete;
    RTScratchBuffer& operator=(const RTScratchBuffer&) = delete;

    T* baseAddress() const noexcept { return base_; }
    int64_t count() const noexcept { return count_; }
    /// Unchecked: callers keep 0 <= index < count.
    T& operator[](int64_t index) noexcept { return base_[index]; }
    const T& operator[](int64_t index) const noexcept { return base_[index]; }

private:
    static T* allocate(int64_t count) {
        QM_PRECONDITION(count > 0, "RTScratchBuffer count must be > 0");
        return std::allocator<T>().allocate(static_cast<size_t>(count));
    }

    T* base_;
    int64_t count_;
};

} // namespace QuenmoorSynth
