#pragma once

// The pitch an outside program (aubiopitch) hears in an audio file, for tests that check a generator's pitch.

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace QuenmoorTest {

/// Which of aubiopitch's frames count: all of them, or only those where it hears a pitch (it prints 0 for the
/// others).
enum class PitchFrames { all, voiced };

/// The median of aubiopitch's estimates for a file (0 when it gives none), with the YIN method: the default
/// method reads a pure 220 Hz sine made by sox as 222.4 Hz. A run that fails fails the test.
inline double aubioMedianPitch(const std::string& path, PitchFrames frames = PitchFrames::all) {
    const ToolResult pitch = runTool({"aubiopitch", "-i", path, "-p", "yin"});
    EXPECT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        if (frames == PitchFrames::all || hertz > 0.0) estimates.push_back(hertz);
    if (estimates.empty()) return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    return estimates[estimates.size() / 2];
}

/// Notes laid one after another for one run of aubiopitch, which takes a tenth of a second or more to start
/// on a loaded machine: a sweep of a hundred notes hears them all at once. Each note follows a silence at
/// least as long as aubiopitch's window, so that no window holds two notes.
struct NoteSequence {
    struct Span {
        int64_t begin, end;
    };

    std::vector<double> samples;
    /// Each note's first sample and one past its last.
    std::vector<Span> spans;

    void add(const std::vector<double>& note, int64_t silence) {
        samples.resize(samples.size() + static_cast<size_t>(silence), 0.0);
        const auto begin = static_cast<int64_t>(samples.size());
        samples.insert(samples.end(), note.begin(), note.end());
        spans.push_back({begin, static_cast<int64_t>(samples.size())});
    }
};

/// The median of aubiopitch's voiced estimates (YIN over windows of `window` samples every `hop`) within each
/// note of a file that holds `notes.samples` at `sampleRate`; 0 for a note it hears no pitch in. aubiopitch
/// stamps each estimate with the start of the newest hop in its window and calls a frame silent by that hop
/// alone, so an estimate belongs to the note its newest hop overlaps.
inline std::vector<double> aubioMedianPitches(const std::string& path, const NoteSequence& notes,
                                              double sampleRate, int window, int hop) {
    const ToolResult pitch = runTool(
        {"aubiopitch", "-i", path, "-p", "yin", "-B", std::to_string(window), "-H", std::to_string(hop)});
    EXPECT_EQ(pitch.exitCode, 0) << pitch.output;
    std::vector<std::vector<double>> estimates(notes.spans.size());
    std::istringstream lines(pitch.output);
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz) {
        if (!(hertz > 0.0)) continue;
        const int64_t first = std::llround(time * sampleRate / hop) * hop;
        for (size_t k = 0; k < notes.spans.size(); ++k)
            if (first + hop > notes.spans[k].begin && first < notes.spans[k].end)
                estimates[k].push_back(hertz);
    }
    std::vector<double> medians;
    for (std::vector<double>& heard : estimates) {
        if (heard.empty()) {
            medians.push_back(0.0);
            continue;
        }
        std::nth_element(heard.begin(), heard.begin() + static_cast<long>(heard.size() / 2), heard.end());
        medians.push_back(heard[heard.size() / 2]);
    }
    return medians;
}

} // namespace QuenmoorTest
