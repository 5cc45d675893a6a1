#pragma once

// What the processor the library runs on can do beyond the plain x86-64 the library is built for. Kernels
// with a wider form (AVX2: four doubles to a register) choose it once, from here, and keep the plain SSE2
// form for processors without it. The answer is read from the processor when the library loads, so the audio
// thread only reads a constant.
// Internal: the kernels with an AVX2 form (the side-by-side filter sections and white noises).

namespace QuenmoorSynth {

/// Whether the processor runs AVX2 instructions (and the system saves their registers). Always false on a
/// build for another architecture.
bool processorHasAvx2() noexcept;

} // namespace QuenmoorSynth
