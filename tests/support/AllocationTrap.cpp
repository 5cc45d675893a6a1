/*
 * Replaces the global operator new and delete for the whole binary and keeps the books behind the
 * allocation trap. The new forms go through two helpers that count the call, apply the optional
 * ceiling, and only then ask the C allocator; the delete forms record the block before freeing it.
 * Call counts are shared atomics raised only on threads marked as audio threads, while the byte
 * balance is kept per thread, marked or not. The trap and ceiling classes merely reset, set and
 * read this state.
 */
#include "tests/support/AllocationTrap.hpp"

#include "tests/support/Sanitizers.hpp"

#include "QuenmoorSynth/platform/AudioThread.hpp"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

#if QUENMOOR_TEST_UNDER_ASAN
// The sanitizer runtime's count of the bytes its allocator has handed out and not taken back (declared here:
// g++ installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {
std::atomic<int64_t> audioAllocations{0};
std::atomic<int64_t> audioFrees{0};
// Can go negative: a block is charged to the thread that allocated it and credited to the one that
// frees it.
thread_local int64_t bytesHeld = 0;

void noteAllocation() noexcept {
    // Relaxed order is enough, as the counter guards no other data. The call is counted before it
    // can fail, so refused requests count too.
    if (QuenmoorSynth::onAudioThread()) audioAllocations.fetch_add(1, std::memory_order_relaxed);
}
void* noteHeld(void* pointer) noexcept {
    // The usable size, not the requested one, is added, because the delete side can only ask for
    // the usable size; the two then cancel exactly.
    bytesHeld += static_cast<int64_t>(malloc_usable_size(pointer));
    return pointer;
}
void noteFree(void* pointer) noexcept {
    // Deleting null is legal and releases nothing, so it is not counted.
    if (pointer == nullptr) return;
    // Reads the block's size, so this must run before std::free.
    bytesHeld -= static_cast<int64_t>(malloc_usable_size(pointer));
    if (QuenmoorSynth::onAudioThread()) audioFrees.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<std::size_t> allocationCeiling{0}; // 0: no ceiling
std::atomic<std::size_t> largestCeilingRequest{0};

void checkCeiling(std::size_t size) {
    const std::size_t ceiling = allocationCeiling.load(std::memory_order_relaxed);
    if (ceiling == 0) return;
    std::size_t largest = largestCeilingRequest.load(std::memory_order_relaxed);
    // Raises the recorded maximum without a lock. A failed exchange reloads `largest`, so the loop
    // ends once this size is stored or another thread has stored one at least as large.
    while (size > largest &&
           !largestCeilingRequest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
    // Comes after the recording, so a refused request still shows in the maximum. A request of
    // exactly the ceiling passes.
    if (size > ceiling) throw std::bad_alloc();
}

void* allocate(std::size_t size) {
    noteAllocation();
    checkCeiling(size);
    // malloc(0) may return null, which would be taken for exhaustion here, while operator new must
    // return a non-null pointer.
    if (size == 0) size = 1;
    if (void* pointer = std::malloc(size)) return noteHeld(pointer);
    throw std::bad_alloc();
}
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteAllocation();
    checkCeiling(size);
    const std::size_t align = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment, as std::aligned_alloc expects: 100 bytes at 64
    // become (100 + 63) / 64 * 64 = 128. The ceiling has already been checked against the
    // unrounded size.
    std::size_t rounded = (size + align - 1) / align * align;
    if (rounded == 0) rounded = align;
    if (void* pointer = std::aligned_alloc(align, rounded)) return noteHeld(pointer);
    throw std::bad_alloc();
}
} // namespace

namespace QuenmoorTest {
// Leaves the per-thread byte balance alone; that one is read as a difference.
void AllocationTrap::reset() noexcept {
    audioAllocations.store(0);
    audioFrees.store(0);
}
AllocationCounts AllocationTrap::counts() noexcept {
    return {audioAllocations.load(), audioFrees.load()};
}
int64_t AllocationTrap::bytesHeldByThisThread() noexcept {
    return bytesHeld;
}
int64_t AllocationTrap::bytesHeldByTheProcess() noexcept {
    // AddressSanitizer serves malloc from an allocator of its own, which the C library's statistics do not
    // see (they read 0): its own count of the bytes handed out and not freed stands in.
#if QUENMOOR_TEST_UNDER_ASAN
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // Blocks that malloc maps directly are reported apart from those in its arenas, so both
    // figures are added.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

AllocationCeilingScope::AllocationCeilingScope(std::size_t bytes) noexcept {
    // Cleared before the ceiling goes up, so that no request made under the new ceiling is wiped
    // from the record.
    largestCeilingRequest.store(0);
    allocationCeiling.store(bytes);
}
AllocationCeilingScope::~AllocationCeilingScope() {
    allocationCeiling.store(0);
}
std::size_t AllocationCeilingScope::largestRequest() const noexcept {
    return largestCeilingRequest.load();
}
} // namespace QuenmoorTest

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The nothrow forms turn std::bad_alloc into null, so a request over the ceiling reaches their
// callers as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// std::free takes blocks from both malloc and aligned_alloc, which is why all the delete forms can
// share one body. The size and alignment arguments go unused, since the allocator knows the block.
void operator delete(void* pointer) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    noteFree(pointer);
    std::free(pointer);
}
