// Reading MusicXML documents: a two-voice piano part of many measures (the common case), and the same number
// of notes spread over as many voices as notes (the case whose backward searches the per-voice indexes keep
// linear). Throughput is reported in document bytes per second.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds measures of 1920 divisions in which both voices fill the same time: four notes of 480 in
// voice 1, then two onsets of 960 in voice 2. Each measure holds seven notes, so 100 measures give
// 700 notes and 2000 give 14000.
std::string twoVoiceDocument(int measures) {
    std::string xml =
        "<score-partwise><part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part>"
        "</part-list><part id=\"P1\">";
    const char* steps[] = {"C", "D", "E", "F", "G", "A", "B"};
    for (int m = 0; m < measures; ++m) {
        xml += "<measure number=\"" + std::to_string(m + 1) + "\">";
        // Divisions and time signature are written once; in MusicXML they stay in force for the
        // later measures.
        if (m == 0)
            xml += "<attributes><divisions>480</divisions><time><beats>4</beats><beat-type>4</beat-type>"
                   "</time></attributes>";
        for (int n = 0; n < 4; ++n)
            xml += std::string("<note><pitch><step>") + steps[(m + n) % 7] +
                   "</step><octave>5</octave></pitch><duration>480</duration><voice>1</voice><type>quarter</"
                   "type>"
                   "<notations><articulations><staccato/></articulations></notations></note>";
        // Moves the position back 4 × 480 = 1920, to the start of the measure, so voice 2 sounds
        // together with voice 1.
        xml += "<backup><duration>1920</duration></backup>";
        // The tie joins the two C3 notes; the G3 between them in document order shares the first
        // one's onset through its chord element and is untied.
        xml += "<note><pitch><step>C</step><octave>3</octave></pitch><duration>960</duration><voice>2</voice>"
               "<tie type=\"start\"/></note><note><chord/><pitch><step>G</step><octave>3</octave></pitch>"
               "<duration>960</duration><voice>2</voice></note>"
               "<note><pitch><step>C</step><octave>3</octave></pitch><duration>960</duration><voice>2</voice>"
               "<tie type=\"stop\"/></note></measure>";
    }
    return xml + "</part></score-partwise>";
}

// Each note has its own voice number and a tie stop whose start appears nowhere in the document.
// The backup of 480 cancels the note's duration, so all the notes begin at position 0.
std::string manyVoicesDocument(int notes) {
    std::string xml = "<score-partwise><part-list/><part id=\"P1\"><measure>";
    for (int i = 0; i < notes; ++i)
        xml += "<note><pitch><step>C</step><octave>4</octave></pitch><duration>480</duration><voice>" +
               std::to_string(i + 1) +
               "</voice><tie type=\"stop\"/></note><backup><duration>480</duration></backup>";
    return xml + "</measure></part></score-partwise>";
}

void readDocument(benchmark::State& state, const std::string& xml) {
    // The span only borrows the text, so xml must outlive the loop; the callers' temporary strings
    // last until this call returns, and building them is not timed.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(QuenmoorSynth::scoreFromMusicXML(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}

void BM_ReadTwoVoicePiano(benchmark::State& state) {
    readDocument(state, twoVoiceDocument(int(state.range(0))));
}
BENCHMARK(BM_ReadTwoVoicePiano)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ReadManyVoices(benchmark::State& state) {
    readDocument(state, manyVoicesDocument(int(state.range(0))));
}
BENCHMARK(BM_ReadManyVoices)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
