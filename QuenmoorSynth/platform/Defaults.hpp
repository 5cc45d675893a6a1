#pragma once

// The library's published sizes, limits and defaults, and the numeric helpers that kernels share.
// Code that needs one of these numbers reads the constant, never a literal of its own.

#include <cmath>
#include <cstdint>

namespace QuenmoorSynth {

/// Frames in every generator's result buffer and the largest block an engine renders.
inline constexpr int64_t quenmoorDefaultResultBufferSize = 512;
/// Control block of the live output and plug-in drivers: control-rate generators compute once per 64 frames.
inline constexpr int64_t quenmoorDefaultControlBlockSize = 64;
/// Control block of the offline file driver: control-rate values are computed every frame.
inline constexpr int64_t quenmoorSampleAccurateControlBlockSize = 1;
/// Points in each shared lookup table.
inline constexpr int64_t quenmoorDefaultTableSize = 32768;
inline constexpr double quenmoorDefaultSampleRate = 44100.0;
/// Highest sample rate fixed buffers are planned for.
inline constexpr double quenmoorMaxSupportedSampleRate = 192000.0;
inline constexpr int64_t quenmoorDefaultNumAudioBuses = 128;
inline constexpr int64_t quenmoorDefaultNumControlBuses = 4096;
inline constexpr int64_t quenmoorDefaultEventQueueCapacity = 1024;
inline constexpr int64_t quenmoorDefaultMaxEventsPerBlock = 256;
inline constexpr double quenmoorA4TuningHz = 440.0;
inline constexpr double quenmoorA4MidiNote = 69.0;
inline constexpr uint32_t quenmoorBitsPerSample = 32;
inline constexpr int64_t quenmoorBufferMonoChannelCount = 1;
/// Most channels a sample buffer may have.
inline constexpr int64_t quenmoorMaxFileChannelCount = 8;
/// Largest audio payload of a plain RIFF WAVE file: 2^32 - 1025 bytes, leaving room for the header chunks.
inline constexpr int64_t quenmoorMaxRIFFBytes = 4294966271;
inline constexpr int64_t maxButterworthOrder = 8;
inline constexpr int64_t quenmoorGrainPoolSize = 64;
/// Published for the input granulator's callers; the granulator itself takes its capture size as an argument.
inline constexpr int64_t quenmoorInputGrainSize = 131072;
/// Largest frequency-modulation index; larger requests are clamped to it.
inline constexpr double quenmoorMaxFMModIndex = 1000.0;
/// State a seeded xorshift source takes when its seed (or the clock reading standing in for one) is 0,
/// because a zero state would stay zero for ever.
inline constexpr uint64_t quenmoorGranularDefaultSeed = 0xDEADBEEFCAFE1337ULL;

/// Catmull-Rom cubic through y1 (t = 0) and y2 (t = 1), with y0 and y3 the outer neighbours.
/// The order of the terms is part of the contract: results match the worked figures bit for bit.
inline double catmullRomCubic(double y0, double y1, double y2, double y3, double t) {
    const double t2 = t * t;
    const double t3 = t2 * t;
    return 0.5 * ((2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3) * t2 + ((y2 - y0) * t + 2.0 * y1) +
                  (-y0 + 3.0 * y1 - 3.0 * y2 + y3) * t3);
}

/// +0.0 for magnitudes below 1e-30 (the threshold below which recursive kernels flush their state);
/// anything else, NaN included, unchanged.
inline double denormalsToZero(double value) {
    return std::fabs(value) < 1e-30 ? 0.0 : value;
}

/// Switches the calling thread to flush denormal results and operands to zero; other threads keep theirs.
void enableFlushToZero();

} // namespace QuenmoorSynth

extern "C" {
/// Resets the calling thread's floating-point environment to the default one with denormals flushed to
/// zero (results and operands). Returns 0 on success.
__attribute__((visibility("default"))) int32_t quenmoor_enable_flush_to_zero(void);
}
