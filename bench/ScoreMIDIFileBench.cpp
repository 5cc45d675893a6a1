// Writing a score as a Standard MIDI File when many notes sound together: one chord of N pitches, once
// untied and once tied to an equal chord (the tie merge compares the two chords' pitch sets). Both should
// grow about linearly with N; the time per note is reported.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <benchmark/benchmark.h>

namespace {

QuenmoorSynth::Score chordScore(int64_t pitches, bool tied) {
    using namespace QuenmoorSynth;
    std::vector<Pitch> chord;
    for (int64_t i = 0; i < pitches; ++i)
        chord.push_back(Pitch::midi(i % 128));
    ScoreElements elements{Chord(chord, NoteDuration::half, NoteOptions().withTie(tied))};
    if (tied) elements.push_back(Chord(chord, NoteDuration::half));
    return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 {ScorePart("Piano", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::move(elements))});
}

void writeChord(benchmark::State& state, bool tied) {
    const QuenmoorSynth::Score score = chordScore(state.range(0), tied);
    for (auto _ : state)
        benchmark::DoNotOptimize(QuenmoorSynth::toMIDIFileBytes(score));
    state.counters["per_note"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WriteOneChord(benchmark::State& state) {
    writeChord(state, false);
}
BENCHMARK(BM_WriteOneChord)->Arg(64000)->Arg(128000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_WriteTiedChord(benchmark::State& state) {
    writeChord(state, true);
}
BENCHMARK(BM_WriteTiedChord)->Arg(64000)->Arg(128000)->Arg(500000)->Unit(benchmark::kMillisecond);

} // namespace
