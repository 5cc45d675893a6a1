/*
 * Checks small notation value types against fixed expectations: the numbers they give for
 * playback, the texts they give for MusicXML, and how they compare and hash. Some tests hold
 * complete cases in a local struct; others walk a list supplied by the library in step with plain
 * arrays, so position alone ties an input to its expected value. Where a MusicXML text can be
 * absent, the result is an optional and std::nullopt is checked as a proper answer. The tests
 * share no state, so their order does not matter.
 */
#include "QuenmoorSynth/score/Barlines.hpp"
#include "QuenmoorSynth/score/Clef.hpp"
#include "QuenmoorSynth/score/Dynamics.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"
#include "QuenmoorSynth/score/NoteMarks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unordered_set>

using namespace QuenmoorSynth;

namespace {

TEST(Dynamic, VelocitiesOfNamedAndRawLevels) {
    struct Case {
        const char* label;
        Dynamic dynamic;
        double velocity;
        int midi;
    };
    // The MIDI column is the velocity times 127, rounded to the nearest integer: 0.35 gives 44.45
    // and so 44, while 0.85 gives 107.95 and so 108. Raw levels are clamped to 0 through 1 first,
    // which is why 1.7 yields 127 and negative infinity yields 0. NaN has to land on the upper
    // bound, so the order of the comparisons inside the clamp matters.
    const Case cases[] = {
        {"ppp", Dynamic::ppp, 0.1, 13},
        {"pp", Dynamic::pp, 0.2, 25},
        {"p", Dynamic::p, 0.35, 44},
        {"mp (63.5 rounds up)", Dynamic::mp, 0.5, 64},
        {"mf", Dynamic::mf, 0.6, 76},
        {"f", Dynamic::f, 0.75, 95},
        {"ff", Dynamic::ff, 0.85, 108},
        {"fff", Dynamic::fff, 1.0, 127},
        {"niente", Dynamic::niente, 0.0, 0},
        {"raw 0.5", Dynamic::raw(0.5), 0.5, 64},
        {"raw 1.7", Dynamic::raw(1.7), 1.0, 127},
        {"raw -0.2", Dynamic::raw(-0.2), 0.0, 0},
        {"raw NaN", Dynamic::raw(NAN), 1.0, 127},
        {"raw infinity", Dynamic::raw(-INFINITY), 0.0, 0},
        {"raw 0.999", Dynamic::raw(0.999), 0.999, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Doubles are compared exactly, so a level must hand back its stored value without
        // arithmetic that could disturb the last bit. A NaN that leaked through would fail here
        // too, since NaN equals nothing.
        EXPECT_EQ(c.dynamic.velocity(), c.velocity);
        EXPECT_EQ(c.dynamic.midiVelocity(), c.midi);
    }
}

TEST(Dynamic, EqualityAndMusicXMLNames) {
    // A raw 0.6 has the same velocity as mf yet is a different value, so equality must look at the
    // kind of level as well as its number.
    EXPECT_NE(Dynamic::raw(0.6), Dynamic::mf);
    EXPECT_NE(Dynamic::raw(0.6), Dynamic::raw(0.61));
    EXPECT_EQ(Dynamic::raw(0.6), Dynamic::raw(0.6));
    EXPECT_EQ(Dynamic::fromMusicXMLName("n"), Dynamic::niente);
    EXPECT_EQ(Dynamic::fromMusicXMLName("mf"), Dynamic::mf);
    // Lookup is case-sensitive, and an unknown marking gives an empty optional instead of a
    // nearest match.
    EXPECT_EQ(Dynamic::fromMusicXMLName("MF"), std::nullopt);
    EXPECT_EQ(Dynamic::fromMusicXMLName("sfz"), std::nullopt);
    EXPECT_EQ(Dynamic::niente.musicXMLDynamic(), "n");
    EXPECT_EQ(Dynamic::fff.musicXMLDynamic(), "fff");
    EXPECT_EQ(Dynamic::raw(0.3).musicXMLDynamic(), std::nullopt);
    for (const char* name : {"ppp", "pp", "p", "mp", "mf", "f", "ff", "fff", "n"}) {
        // This has to be an ASSERT because the next line dereferences the optional.
        ASSERT_TRUE(Dynamic::fromMusicXMLName(name).has_value()) << name;
        EXPECT_EQ(Dynamic::fromMusicXMLName(name)->musicXMLDynamic(), name);
    }
    // Four entries collapse to two: the pair of mf and the pair of raw 0.6. That needs equal
    // levels to hash alike and mf to stay distinct from its raw counterpart.
    const std::unordered_set<Dynamic> set{Dynamic::mf, Dynamic::raw(0.6), Dynamic::raw(0.6), Dynamic::mf};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Articulation, LengthAndVelocityFactors) {
    const double scales[] = {1.0, 0.5, 0.25, 1.05, 1.0, 1.0, 0.85};
    const double bonuses[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.15, 0.25};
    // Both arrays are read at the index of the articulation in allArticulations. Adding or
    // reordering an articulation means changing both arrays at the same position.
    for (size_t i = 0; i < allArticulations.size(); ++i) {
        EXPECT_EQ(durationScale(allArticulations[i]), scales[i]);
        EXPECT_EQ(velocityBonus(allArticulations[i]), bonuses[i]);
    }
}

TEST(Clef, MusicXMLSignsAndInference) {
    // The three fields are the sign, the staff line and the octave change; an absent octave change
    // means the clef sounds as written, and -1 means one octave down.
    EXPECT_EQ(musicXMLClef(Clef::treble8vb), (MusicXMLClef{"G", 2, -1}));
    EXPECT_EQ(musicXMLClef(Clef::percussion), (MusicXMLClef{"percussion", std::nullopt, std::nullopt}));
    EXPECT_EQ(musicXMLClef(Clef::bass), (MusicXMLClef{"F", 4, std::nullopt}));
    EXPECT_EQ(musicXMLClef(Clef::alto), (MusicXMLClef{"C", 3, std::nullopt}));
    EXPECT_EQ(musicXMLClef(Clef::tenor), (MusicXMLClef{"C", 4, std::nullopt}));
    // The automatic clef has no MusicXML sign of its own and is written as treble.
    EXPECT_EQ(musicXMLClef(Clef::auto_), musicXMLClef(Clef::treble));
    // The two calls pin the boundary: MIDI 56 is the last pitch that infers bass and 57 the first
    // that infers treble. With no pitch to go by, treble is the default.
    EXPECT_EQ(inferredClef(56), Clef::bass);
    EXPECT_EQ(inferredClef(57), Clef::treble);
    EXPECT_EQ(inferredClef(std::nullopt), Clef::treble);
}

TEST(Barlines, StylesAndTheirTexts) {
    const char* raw[] = {"regular", "double", "final", "heavy",    "dashed",
                         "dotted",  "tick",   "short", "invisible"};
    const char* musicXML[] = {"regular", "light-light", "light-heavy", "heavy", "dashed",
                              "dotted",  "tick",        "short",       "none"};
    // One index links the style, its raw value and its MusicXML text, so the order of both arrays
    // must follow allBarlineStyles.
    for (size_t i = 0; i < allBarlineStyles.size(); ++i) {
        EXPECT_EQ(rawValue(allBarlineStyles[i]), raw[i]);
        EXPECT_EQ(barlineStyleFromRawValue(raw[i]), allBarlineStyles[i]);
        EXPECT_EQ(musicXMLBarStyle(allBarlineStyles[i]), musicXML[i]);
    }
    // This is the MusicXML text of the final barline, whose raw value is "final". The two
    // vocabularies must not be mixed when parsing.
    EXPECT_EQ(barlineStyleFromRawValue("light-heavy"), std::nullopt);
    EXPECT_EQ(barlineStyleFromRawValue("Final"), std::nullopt);
}

TEST(Barlines, EndingsAndRepeats) {
    // Start and stop are both inclusive, so an ending over the single measure 4 is valid.
    EXPECT_NO_THROW(Ending(1, 4, 4));
    // One rule is broken at a time: a stop before the start, an ending number of 0, and a start
    // measure of 0. Numbers and measures therefore count from 1.
    for (auto [number, start, stop] : {std::tuple{1, 5, 4}, std::tuple{0, 1, 2}, std::tuple{1, 0, 2}}) {
        try {
            Ending(number, start, stop);
            ADD_FAILURE() << "ending " << number << " over " << start << " to " << stop << " was accepted";
        } catch (const NotationValueError& error) {
            EXPECT_EQ(error.kind(), NotationValueError::Kind::endingMeasures);
        }
    }
    EXPECT_TRUE(RepeatStructure::none.isEmpty());
    // The first list holds the same measures in a different order in the two structures. They must
    // still be equal, and so must hash the same.
    RepeatStructure first{{1, 9, 5}, {8}, {Ending(1, 7, 8)}, {}};
    RepeatStructure second{{5, 1, 9}, {8}, {Ending(1, 7, 8)}, {}};
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::hash<RepeatStructure>{}(first), std::hash<RepeatStructure>{}(second));
    EXPECT_FALSE(first.isEmpty());
    second.endings.push_back(Ending(2, 9, 9));
    EXPECT_NE(first, second);
}

TEST(NoteMarks, MusicXMLTexts) {
    EXPECT_EQ(musicXMLShape(FermataShape::normal), std::nullopt);
    EXPECT_EQ(musicXMLShape(FermataShape::doubleAngled), "double-angled");
    EXPECT_EQ(musicXMLShape(FermataShape::halfCurve), "half-curve");
    EXPECT_EQ(musicXMLShape(FermataShape::curlew), "curlew");
    EXPECT_EQ(Notehead::other("arrow up").musicXMLValue(), "arrow up");
    EXPECT_EQ(Notehead::other("").musicXMLValue(), "");
    EXPECT_EQ(Notehead::hidden.musicXMLValue(), "none");
    EXPECT_EQ(Notehead::circleX.musicXMLValue(), "circle-x");
    EXPECT_EQ(Notehead::other("x"), Notehead::other("x"));
    // A custom notehead spelled like a built-in one remains a separate value, even though the text
    // is the same.
    EXPECT_NE(Notehead::other("x"), Notehead::x);
    EXPECT_EQ(musicXMLTypeSize(NoteSize::cue), "cue");
    EXPECT_EQ(musicXMLTypeSize(NoteSize::normal), std::nullopt);
    EXPECT_EQ(musicXMLTypeSize(NoteSize::large), "large");
    EXPECT_EQ(musicXMLElementName(GlissandoKind::slide), "slide");
    EXPECT_EQ(musicXMLValue(GlissandoLineType::wavy), "wavy");
    EXPECT_EQ(musicXMLType(PedalKind::stop), "stop");
    EXPECT_EQ(NotationMark::fermata(FermataShape::square), NotationMark::fermata(FermataShape::square));
    EXPECT_NE(NotationMark::fermata(FermataShape::square), NotationMark::fermata(FermataShape::normal));
    EXPECT_NE(NotationMark::staccato, NotationMark::tenuto);
    EXPECT_EQ((Glissando{GlissandoKind::slide, GlissandoLineType::dashed, "gliss."}),
              (Glissando{GlissandoKind::slide, GlissandoLineType::dashed, "gliss."}));
    EXPECT_NE((Glissando{GlissandoKind::slide, GlissandoLineType::dashed, std::nullopt}),
              (Glissando{GlissandoKind::slide, GlissandoLineType::dashed, ""}));
}

TEST(NoteMarks, DisplayOverrides) {
    EXPECT_FALSE(NoteDisplay{}.hasOverrides());
    // An explicit normal size changes nothing and is not an override, whereas an explicit normal
    // notehead, two checks further down, does count as one.
    EXPECT_FALSE((NoteDisplay{std::nullopt, NoteSize::normal, false, false}).hasOverrides());
    EXPECT_TRUE((NoteDisplay{std::nullopt, NoteSize::cue, false, false}).hasOverrides());
    EXPECT_TRUE((NoteDisplay{Notehead::normal, std::nullopt, false, false}).hasOverrides());
    EXPECT_TRUE((NoteDisplay{std::nullopt, std::nullopt, false, true}).hasOverrides());
    // Equality compares the stored fields, not their effect: neither side has overrides, yet an
    // explicit normal size differs from an unset one.
    EXPECT_NE((NoteDisplay{std::nullopt, NoteSize::normal, false, false}), NoteDisplay{});
}

} // namespace
