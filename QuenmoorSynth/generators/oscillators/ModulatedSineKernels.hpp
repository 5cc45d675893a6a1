#pragma once

// The two forms of the kernel that runs frequency-modulated sine oscillators side by side (OscSin::Audio
// with a frequency generator, linear reading): two oscillators to an SSE2 register, or four to an AVX2
// register, two registers in one loop. Declared here for OscSin.cpp, which chooses by what the processor can
// do, and for the tests that compare them.
// Internal: OscSin.cpp's, and the oscillator tests'.
//
// Every lane gives bit for bit what the oscillator computes alone: the same reading of its table, the same
// increment F * N / sr and the same wrap, and no multiply fused with an add. A voice's modulator (a sine with
// a constant frequency and a plain-number multiply-add) can run in the same loop: its sample is computed,
// stored in its own block and used as the carrier's frequency at once, instead of in a pass of its own whose
// block the carrier reads back.

#include <cstdint>

namespace QuenmoorSynth::ModulatedSineKernels {

/// Voices one call takes: one or two registers of four.
inline constexpr int64_t quadVoices = 4;
inline constexpr int64_t mostVoices = 8;

/// A modulator computed in its carrier's loop: a constant increment of at most half its table, its phase in
/// [0, N], and the multiply-add y = x * m + a (a zero add given as -0, which leaves every product as the
/// stage leaves it, and a factor of 1 as x * 1 = x).
struct Modulator {
    const double* table;
    int64_t mask;
    double n;
    double* phase;
    double increment;
    double m;
    double a;
    double* out;
};

/// A frequency-modulated oscillator: its table (at most 2^30 frames), phase, where its frequency comes from
/// (a block at least the segment long, or its modulator), the amplitude block it multiplies by (a block of
/// ones when it has none) and its block.
struct Voice {
    const double* table;
    int64_t mask;
    double n;
    double* phase;
    const double* frequency;
    const Modulator* modulator;
    const double* gain;
    double* out;
};

/// The wrap's remainder step, as the oscillator alone takes it: fmod(p, n), plus n when negative; 0 for a
/// phase that is not finite. Out of line: the rare path.
double phaseRemainder(double p, double n) noexcept;

/// One to eight voices with frequency blocks (no modulator in the loop), two to an SSE2 register: the form
/// of processors without AVX2. Any processor.
void modulatedLinearSse2(const Voice* voices, int64_t voiceCount, int64_t count, double sr) noexcept;

/// Four or eight voices (a multiple of quadVoices, at most mostVoices), either all with a modulator or all
/// with a frequency block, `count` samples; the modulators' samples are stored in their blocks when
/// `storeModulators` (a modulator that only its carrier holds has no other reader). A voice may fill several
/// lanes (the same pointers): each computes and stores the same samples and phases. Only on a processor with
/// AVX2 (processorHasAvx2()).
void modulatedLinearAvx2(const Voice* voices, int64_t voiceCount, bool modulated, bool storeModulators,
                         int64_t count, double sr) noexcept;

/// As modulatedLinearAvx2 with every voice's modulator in the loop, the carriers' samples added into `sum`
/// instead of stored in their blocks: sum[k] = sum[k] + x[k] for the first `summed` lanes in turn (the lanes
/// after them repeat a voice and are not added).
void modulatedLinearIntoSumAvx2(const Voice* voices, int64_t voiceCount, int64_t summed, bool storeModulators,
                                int64_t count, double sr, double* sum) noexcept;

} // namespace QuenmoorSynth::ModulatedSineKernels
