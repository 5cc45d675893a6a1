#pragma once

// Short pieces with known beats, synthesised at 48 kHz for the beat tracker's tests: a piano ballad whose
// eighth notes are as strong as its beats (so the tempo and its double both fit), and a house groove.

#include "tests/generators/spectral/SpectralTestSupport.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace QuenmoorAnalysisTest {

struct Piece {
    std::vector<double> samples;
    /// Seconds of the beats.
    std::vector<double> beats;
    double bpm;
};

/// A struck string: six partials decaying faster the higher they are, after an attack of 3 ms.
inline void addPianoNote(std::vector<double>& out, double at, double frequency, double gain,
                         double seconds = 1.6) {
    constexpr double rate = 48000.0;
    const auto start = static_cast<int64_t>(at * rate);
    const auto length = static_cast<int64_t>(seconds * rate);
    for (int64_t i = 0; i < length && start + i < static_cast<int64_t>(out.size()); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double attack = std::min(1.0, t / 0.003);
        double sample = 0.0;
        for (int partial = 1; partial <= 6; ++partial) {
            const double decay = std::exp(-t * (1.5 + 1.2 * partial));
            sample += decay / partial * std::sin(2.0 * std::numbers::pi * frequency * partial * t);
        }
        out[static_cast<size_t>(start + i)] += gain * attack * sample;
    }
}

inline double midiHz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

/// 58 s of a piano ballad at 66 BPM in 4/4 from 0.5 s: three bars of eighth-note arpeggios over a bass on
/// each bar's first beat, then a bar of one held chord, over C, A minor, F and G. The eighths on the beat
/// are struck twice as hard as those between, so the beat and the eighth are both plausible tempi.
inline Piece pianoBallad66() {
    Piece piece{std::vector<double>(58 * 48000, 0.0), {}, 66.0};
    const double beat = 60.0 / 66.0;
    const std::array<std::array<int, 3>, 4> chords = {
        {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}}};
    const std::array<int, 8> shape = {0, 1, 2, 3, 4, 3, 2, 1};
    for (int bar = 0; 0.5 + (bar + 1) * 4 * beat < 58.0; ++bar) {
        const double barStart = 0.5 + bar * 4 * beat;
        const auto& chord = chords[static_cast<size_t>(bar % 4)];
        for (int b = 0; b < 4; ++b)
            piece.beats.push_back(barStart + b * beat);
        addPianoNote(piece.samples, barStart, midiHz(chord[0] - 24), 0.5, 3.0);
        if (bar % 4 == 3) {
            for (const int note : chord)
                addPianoNote(piece.samples, barStart, midiHz(note), 0.35, 3.6);
            continue;
        }
        for (int e = 0; e < 8; ++e) {
            const int step = shape[static_cast<size_t>(e)];
            const int note = chord[static_cast<size_t>(step % 3)] + 12 * (step / 3);
            addPianoNote(piece.samples, barStart + e * beat / 2, midiHz(note), e % 2 == 0 ? 0.4 : 0.2);
        }
    }
    return piece;
}

/// 40 s of a house groove at 125 BPM from 0.25 s: a kick on every beat (a falling sine of 50 ms), an open
/// hi-hat on every off-beat and a clap on beats two and four (bursts of noise).
inline Piece houseGroove125() {
    constexpr double rate = 48000.0;
    Piece piece{std::vector<double>(40 * 48000, 0.0), {}, 125.0};
    const double beat = 60.0 / 125.0;
    const auto hat = QuenmoorSpectralTest::noise(4800, 0.15, 3);
    const auto clap = QuenmoorSpectralTest::noise(7200, 0.3, 5);
    for (int b = 0; 0.25 + (b + 1) * beat < 40.0; ++b) {
        const double at = 0.25 + b * beat;
        piece.beats.push_back(at);
        const auto kick = static_cast<int64_t>(at * rate);
        double phase = 0.0;
        for (int64_t i = 0; i < 9600; ++i) {
            const double t = static_cast<double>(i) / rate;
            phase += 2.0 * std::numbers::pi * (45.0 + 120.0 * std::exp(-t / 0.02)) / rate;
            piece.samples[static_cast<size_t>(kick + i)] += 0.8 * std::exp(-t / 0.05) * std::sin(phase);
        }
        const auto offBeat = static_cast<int64_t>((at + beat / 2) * rate);
        for (size_t i = 0; i < hat.size(); ++i)
            piece.samples[static_cast<size_t>(offBeat) + i] +=
                hat[i] * std::exp(-static_cast<double>(i) / 1200.0) * (i % 2 == 0 ? 1.0 : -1.0);
        if (b % 2 == 1) {
            for (size_t i = 0; i < clap.size(); ++i)
                piece.samples[static_cast<size_t>(kick) + i] +=
                    clap[i] * std::exp(-static_cast<double>(i) / 1500.0);
        }
    }
    return piece;
}

} // namespace QuenmoorAnalysisTest
