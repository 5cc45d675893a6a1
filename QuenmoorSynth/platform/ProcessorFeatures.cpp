#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"

namespace QuenmoorSynth {

namespace {

bool readAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Called while the library loads, possibly before libgcc's own constructor has filled in what the
    // processor reports.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

/// Read once when the library loads.
const bool hasAvx2 = readAvx2();

} // namespace

bool processorHasAvx2() noexcept {
    return hasAvx2;
}

} // namespace QuenmoorSynth
