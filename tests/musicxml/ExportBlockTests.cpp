/*
 * Checks the text builders of the MusicXML writer one fragment at a time, without building a
 * score: barlines from a repeat structure and measure styles, the attributes block from a measure
 * context, and the opening of a measure with its tempo and rehearsal directions. Where a whole
 * fragment is compared, the order of elements and the indentation are part of the check; elsewhere
 * a search looks for one element. The attribute tests start from a plain 4/4 context and set the
 * fields they need. The last test keeps altering one context, so its steps depend on their order.
 */
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using namespace QuenmoorSynth::musicxmlexport;

namespace {

RepeatStructure repeats(std::set<int64_t> forward, std::set<int64_t> backward, std::vector<Ending> endings) {
    return RepeatStructure{std::move(forward), std::move(backward), std::move(endings), {}};
}

TEST(MusicXMLBarlines, EndingsRepeatsAndStyles) {
    // An ending is given as its number, first measure and last measure: ending 1 covers measures 5
    // and 6, ending 2 covers measure 7 alone. The backward repeat sits on measure 6, where ending
    // 1 closes.
    const RepeatStructure two = repeats({}, {6}, {Ending(1, 5, 6), Ending(2, 7, 7)});
    EXPECT_EQ(leftBarlineXML(5, two),
              "      <barline location=\"left\">\n        <ending number=\"1\" type=\"start\"/>\n"
              "      </barline>\n");
    // Measure 6 lies inside ending 1 but does not open it, so no left barline is written at all.
    EXPECT_EQ(leftBarlineXML(6, two), "");
    EXPECT_EQ(rightBarlineXML(6, two, {}),
              "      <barline location=\"right\">\n        <bar-style>light-heavy</bar-style>\n"
              "        <ending number=\"1\" type=\"stop\"/>\n"
              "        <repeat direction=\"backward\"/>\n      </barline>\n");
    // No repeat sends the player back from measure 7, so ending 2 finishes with discontinue and no
    // bar style is written.
    EXPECT_EQ(rightBarlineXML(7, two, {}),
              "      <barline location=\"right\">\n"
              "        <ending number=\"2\" type=\"discontinue\"/>\n      </barline>\n");
    // With a backward repeat on measure 7 as well, the same ending finishes with stop.
    const RepeatStructure repeatedSecond = repeats({}, {6, 7}, {Ending(1, 5, 6), Ending(2, 7, 7)});
    EXPECT_NE(rightBarlineXML(7, repeatedSecond, {}).find("<ending number=\"2\" type=\"stop\"/>"),
              std::string::npos);
    // An ending 1 that stands alone finishes with stop even though no repeat follows it.
    EXPECT_NE(rightBarlineXML(3, repeats({}, {}, {Ending(1, 2, 3)}), {}).find("type=\"stop\""),
              std::string::npos);

    // The repeat wins over the measure's own style.
    EXPECT_EQ(rightBarlineXML(4, repeats({}, {4}, {}), {{4, BarlineStyle::final}}),
              "      <barline location=\"right\">\n        <bar-style>light-heavy</bar-style>\n"
              "        <repeat direction=\"backward\"/>\n      </barline>\n");
    EXPECT_EQ(rightBarlineXML(2, RepeatStructure::none, {{2, BarlineStyle::invisible}}),
              "      <barline location=\"right\">\n        <bar-style>none</bar-style>\n      </barline>\n");
    EXPECT_EQ(leftBarlineXML(1, repeats({1}, {}, {})),
              "      <barline location=\"left\">\n        <bar-style>heavy-light</bar-style>\n"
              "        <repeat direction=\"forward\"/>\n      </barline>\n");
}

MeasureContext context() {
    MeasureContext c;
    c.meter = MeterMap(TimeSignature(4, 4));
    return c;
}

TEST(MusicXMLAttributes, FirstMeasureAndTransposition) {
    MeasureContext c = context();
    c.keySignature = KeySignature(-3, KeySignature::Mode::minor);
    c.multiStaff = true;
    c.staffCount = 2;
    c.resolvedClef = Clef::bass;
    // The values are chromatic, diatonic and octave, in that order: -2 and -1 reach their
    // elements, and an octave of 0 is not written. Staff 1 takes the resolved bass clef, while
    // staff 2, for which the context sets no clef, gets the treble clef.
    c.transpose = Transpose{-2, -1, 0};
    EXPECT_EQ(
        firstMeasureAttributesXML(c),
        "      <attributes>\n        <divisions>480</divisions>\n        <key>\n"
        "          <fifths>-3</fifths>\n          <mode>minor</mode>\n        </key>\n"
        "        <time>\n          <beats>4</beats>\n          <beat-type>4</beat-type>\n"
        "        </time>\n        <staves>2</staves>\n"
        "        <clef number=\"1\">\n          <sign>F</sign>\n          <line>4</line>\n        </clef>\n"
        "        <clef number=\"2\">\n          <sign>G</sign>\n          <line>2</line>\n        </clef>\n"
        "        <transpose>\n          <diatonic>-1</diatonic>\n"
        "          <chromatic>-2</chromatic>\n        </transpose>\n"
        "      </attributes>\n");
    EXPECT_NE(transposeXML(Transpose{0, 0, -1}).find("<octave-change>-1</octave-change>"), std::string::npos);
    EXPECT_EQ(clefXML(Clef::percussion, 1, true),
              "        <clef>\n          <sign>percussion</sign>\n        </clef>\n");
}

TEST(MusicXMLAttributes, LaterMeasuresRestateTimeTempoAndRehearsal) {
    MeasureContext c = context();
    c.meter = MeterMap(
        {{1, TimeSignature(4, 4)}, {2, TimeSignature(5, 8, {2, 3})}, {3, TimeSignature(5, 8, {3, 2})}});
    // Two changes fall on measure 2. The expected text below holds 72.5 and not 60, so the first
    // in the list is the one written.
    c.tempoChanges = {TempoChange(1, 90), TempoChange(2, 72.5), TempoChange(2, 60)};
    c.rehearsalMarks = {{0, "zero"}, {2, "A & B"}};
    const std::string second = measureOpeningXML(2, c);
    EXPECT_EQ(second,
              "    <measure number=\"2\">\n      <attributes>\n        <time>\n          <beats>5</beats>\n"
              "          <beat-type>8</beat-type>\n        </time>\n      </attributes>\n"
              "      <direction placement=\"above\">\n        <direction-type>\n          <metronome>\n"
              "            <beat-unit>quarter</beat-unit>\n            <per-minute>72.5</per-minute>\n"
              "          </metronome>\n        </direction-type>\n        <sound tempo=\"72.5\"/>\n"
              "      </direction>\n"
              "      <direction placement=\"above\">\n        <direction-type>\n"
              "          <rehearsal>A &amp; B</rehearsal>\n        </direction-type>\n      </direction>\n");
    // Grouping alone changed: the same beats are restated.
    EXPECT_NE(measureOpeningXML(3, c).find("<beats>5</beats>"), std::string::npos);
    c.rehearsalMarksAsWords = true;
    EXPECT_NE(
        measureOpeningXML(2, c).find("<words enclosure=\"rectangle\" font-weight=\"bold\">A &amp; B</words>"),
        std::string::npos);

    // The first measure carries the score's tempo, never a change for measure 1, and no mark keyed 0; the
    // tempo players take unmarked (120) is not printed.
    EXPECT_EQ(firstMeasureOpeningXML(c).find("<direction"), std::string::npos);
    c.bpm = 96;
    const std::string first = firstMeasureOpeningXML(c);
    EXPECT_NE(first.find("<per-minute>96</per-minute>"), std::string::npos);
    EXPECT_EQ(first.find("<per-minute>90</per-minute>"), std::string::npos);
    // Keeping the segments and adding a pickup of one quarter makes the first measure number 0.
    // Measure 1 is then a later measure, which is why its own change to 90 is written at the end.
    c.meter = MeterMap(c.meter.segments(), Fraction(1, 1));
    const std::string pickup = firstMeasureOpeningXML(c);
    EXPECT_EQ(pickup.rfind("    <measure number=\"0\" implicit=\"yes\">\n", 0), 0u);
    EXPECT_EQ(pickup.find("zero"), std::string::npos);
    EXPECT_NE(measureOpeningXML(1, c).find("<per-minute>90</per-minute>"), std::string::npos);
}

} // namespace
