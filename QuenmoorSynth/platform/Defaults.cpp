#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cfenv>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

extern "C" int32_t quenmoor_enable_flush_to_zero(void) {
    // Default rounding and exception settings first, then denormals off: the MXCSR holds the SSE state of
    // this thread only.
    const int status = std::fesetenv(FE_DFL_ENV);
    if (status != 0) return static_cast<int32_t>(status);
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned flushToZero = 0x8000;      // FTZ: denormal results become zero
    constexpr unsigned denormalsAreZero = 0x0040; // DAZ: denormal operands are read as zero
    _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero);
    return 0;
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= (uint64_t{1} << 24); // FZ
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
    return 0;
#else
    return -1;
#endif
}

namespace QuenmoorSynth {

void enableFlushToZero() {
    (void)quenmoor_enable_flush_to_zero();
}

} // namespace QuenmoorSynth
