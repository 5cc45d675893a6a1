/*
 * Checks how a Score is put together: which arguments are refused, and how offsets, fill measures
 * and sections are lowered into plain lists of notes and rests. Small helpers build parts and
 * sections, and the Score constructor or fromSections does the lowering. The results are then read
 * in two ways: lengths() shows the stored elements with the rests put in, and flatten() shows the
 * beats at which notes sound. Lengths and beats are counted in quarter notes.
 */
#include "QuenmoorSynth/score/Score.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

using namespace QuenmoorSynth;

namespace {

// Gives the kind of the ScoreError that the call throws. If nothing is thrown, the test is marked
// as failed but goes on, and the kind returned is only a filler. No test here expects that kind,
// so the comparison fails as well. An exception of another type passes through to the test
// framework.
template <typename Call>
ScoreError::Kind refusal(Call call) {
    try {
        call();
    } catch (const ScoreError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "nothing was refused";
    return ScoreError::Kind::elementArgument;
}

// With no id given the name serves as the id, and fromSections joins parts by id. Parts both named
// "p" in two sections therefore become one part of the score.
ScorePart part(std::string name, ScoreElements elements, std::optional<ScoreOffset> offset = std::nullopt,
               std::optional<MeterMap> meter = std::nullopt, std::optional<std::string> id = std::nullopt) {
    return ScorePart(std::move(name), 0, Clef::treble, std::nullopt, std::nullopt, std::move(meter),
                     std::move(offset), std::move(elements), std::move(id));
}

// Each note has the default length of one quarter, and the keys rise from 60.
ScoreElements quarters(int count) {
    return Generate(count, [](int64_t i) { return ScoreElements{Note(Pitch::midi(60 + i))}; });
}

// Notes and rests look alike in this list, so the expected values must count the rests that
// lowering adds as well as the notes.
std::vector<Fraction> lengths(const ScoreElements& elements) {
    std::vector<Fraction> result;
    for (const auto& element : elements)
        result.push_back(element.length());
    return result;
}

using Lengths = std::vector<Fraction>;
const TimeSignature common{4, 4};
const TimeSignature threeFour{3, 4};

// The values are given by position and must keep the order of the fields. Tests that need an end
// barline or tempo changes set them on the result.
ScoreSection section(std::string name, std::optional<MeterMap> meter, std::vector<ScorePart> parts) {
    return ScoreSection{std::move(name),       std::move(meter), std::nullopt,    {},
                        RepeatStructure::none, std::nullopt,     std::move(parts)};
}

} // namespace

TEST(ScoreParts, ArgumentsAreChecked) {
    EXPECT_EQ(part("violin", {}).id(), "violin");
    // Channels run from 0 to 15, so this is the last one accepted.
    EXPECT_NO_THROW(ScorePart("x", 15));
    EXPECT_EQ(refusal([] { ScorePart("x", 16); }), ScoreError::Kind::channel);
    EXPECT_EQ(refusal([] { ScorePart("x", -1); }), ScoreError::Kind::channel);
    EXPECT_NO_THROW(TempoChange(1, 0.5));
    // Measures count from 1, and a tempo must be above zero.
    EXPECT_EQ(refusal([] { TempoChange(0, 120); }), ScoreError::Kind::tempo);
    EXPECT_EQ(refusal([] { TempoChange(1, 0); }), ScoreError::Kind::tempo);
    // NaN compares false with every number, so a plain check for values of zero or less would let
    // it through.
    EXPECT_EQ(refusal([] { TempoChange(1, std::nan("")); }), ScoreError::Kind::tempo);
    // Offsets of the same length but of different kinds are not equal.
    EXPECT_NE(ScoreOffset::beats(1), ScoreOffset::fraction(Fraction(1, 1)));
    EXPECT_EQ(ScoreOffset::measures(2), ScoreOffset::measures(2));
}

TEST(ScoreParts, OffsetsBecomeLeadingRests) {
    struct Case {
        ScoreOffset offset;
        Lengths rests;
    };
    // Zero, negative and NaN offsets add no rest at all. Five quarters become rests of 4 and 1
    // even in 3/4, so a plain length is not split at the bar lines, while two measures become one
    // rest of 3 for each bar.
    const std::vector<Case> cases{
        {ScoreOffset::measures(0), {}},
        {ScoreOffset::beats(-1), {}},
        {ScoreOffset::beats(std::nan("")), {}},
        {ScoreOffset::fraction(Fraction::zero), {}},
        {ScoreOffset::beats(0.5), {Fraction(1, 2)}},
        {ScoreOffset::fraction(Fraction(5, 1)), {Fraction(4, 1), Fraction(1, 1)}},
        {ScoreOffset::measures(2), {Fraction(3, 1), Fraction(3, 1)}},
    };
    for (const auto& c : cases) {
        const Score score(120, threeFour, std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                          {part("p", quarters(1), c.offset)});
        ASSERT_EQ(score.parts().size(), 1u);
        const auto& stored = score.parts().front();
        // The stored part has no offset left: the rests have taken its place, so it cannot be
        // counted twice.
        EXPECT_FALSE(stored.offset());
        auto expected = c.rests;
        // The part's own single quarter note, after the rests.
        expected.push_back(Fraction(1, 1));
        EXPECT_EQ(lengths(stored.elements()), expected);
    }
}

TEST(ScoreConstruction, GivenMeterMapWinsAndFillMeasuresResolve) {
    const Score score(90, common, MeterMap(threeFour), KeySignature::cMajor, RepeatStructure::none,
                      {TempoChange(3, 60), TempoChange(2, 80)},
                      {part("p", {Note(Pitch::midi(60)), FillMeasure()})});
    EXPECT_EQ(score.timeSignature(), threeFour);
    // The changes keep the order in which they were given; they are not sorted by measure.
    EXPECT_EQ(score.tempoChanges().front().measure(), 3);
    // The bar is filled by the map's 3/4 and not by the 4/4 argument: 3 - 1 = 2, where 4/4 would
    // give 3.
    EXPECT_EQ(lengths(score.parts().front().elements()), (Lengths{Fraction(1, 1), Fraction(2, 1)}));
    EXPECT_EQ(
        refusal([] { Score(0, common, std::nullopt, KeySignature::cMajor, RepeatStructure::none, {}, {}); }),
        ScoreError::Kind::tempo);
}

TEST(ScoreSections, TwoSectionsLowerIntoMeterMarksAndAlignedParts) {
    auto p = [](int count) { return part("p", quarters(count)); };
    const Score score =
        Score::fromSections({section("A", MeterMap(common), {p(6)}),
                             section("B", MeterMap(threeFour), {p(3), part("q", quarters(3))})},
                            120, common);
    // Six quarters need two bars of 4/4, so section B begins at measure 3.
    EXPECT_EQ(score.meterMap().segments(), (std::vector<MeterMap::Segment>{{1, common}, {3, threeFour}}));
    EXPECT_EQ(score.rehearsalMarks(), (std::map<int64_t, std::string>{{1, "A"}, {3, "B"}}));
    ASSERT_EQ(score.parts().size(), 2u);
    EXPECT_EQ(score.parts()[0].id(), "p");
    EXPECT_EQ(score.parts()[1].id(), "q");
    Lengths pExpected(6, Fraction(1, 1));
    // The rest that fills p's section A: two bars hold 8 quarters and the notes take 6. Its three
    // quarters in section B fill the 3/4 bar exactly, so no rest follows them.
    pExpected.push_back(Fraction(2, 1));
    for (int i = 0; i < 3; ++i)
        pExpected.push_back(Fraction(1, 1));
    EXPECT_EQ(lengths(score.parts()[0].elements()), pExpected);
    // q is absent from section A and gets one rest for each of its two bars.
    EXPECT_EQ(lengths(score.parts()[1].elements()),
              (Lengths{Fraction(4, 1), Fraction(4, 1), Fraction(1, 1), Fraction(1, 1), Fraction(1, 1)}));
    // q's first note sounds at the start of section B.
    EXPECT_EQ(score.parts()[1].flatten().front().beat, 8.0);
}

TEST(ScoreSections, EdgeCasesOfLowering) {
    const Score empty =
        Score::fromSections({Section("Intro", [] { return std::vector<ScorePart>{}; })}, 120, common);
    EXPECT_EQ(empty.meterMap().segments().size(), 1u);
    EXPECT_EQ(empty.rehearsalMarks(), (std::map<int64_t, std::string>{{1, "Intro"}}));
    EXPECT_TRUE(empty.parts().empty());

    // A pickup of one quarter in the first section: c = 1, S = 5; the absent part gets the pickup and a bar.
    const Score pickup =
        Score::fromSections({section("A", MeterMap(common, Fraction(1, 1)), {part("p", quarters(5))}),
                             section("B", std::nullopt, {part("q", quarters(1))})},
                            120, common);
    EXPECT_EQ(pickup.meterMap().anacrusis(), Fraction(1, 1));
    // The pickup has no measure number of its own. Of the five quarters one is the pickup and four
    // fill measure 1, so B begins at measure 2.
    EXPECT_EQ(pickup.rehearsalMarks().at(2), "B");
    // The rests of 1 and 4 stand for section A; then come q's quarter and a rest of 3 to fill the
    // bar.
    EXPECT_EQ(lengths(pickup.parts()[1].elements()),
              (Lengths{Fraction(1, 1), Fraction(4, 1), Fraction(1, 1), Fraction(3, 1)}));
    // Three sections in one meter make one segment; the second's pickup is ignored.
    const Score three =
        Score::fromSections({section("A", MeterMap(common), {}),
                             section("B", MeterMap(common, Fraction(2, 1)), {part("p", quarters(4))}),
                             section("C", std::nullopt, {})},
                            120, common);
    EXPECT_EQ(three.meterMap().segments().size(), 1u);
    EXPECT_EQ(three.meterMap().anacrusis(), Fraction::zero);
    // Sections A and C hold no parts but still last one bar each, so p's four quarters have one
    // rest before them and one after.
    EXPECT_EQ(lengths(three.parts()[0].elements()).size(), 1u + 4u + 1u);

    // Two parts with one id: the later one's material, the earlier one's length.
    ScoreSection repeated = section("A", std::nullopt,
                                    {part("long", quarters(6), std::nullopt, std::nullopt, "x"),
                                     part("short", quarters(1), std::nullopt, std::nullopt, "x")});
    repeated.endBarline = BarlineStyle::final;
    repeated.tempoChanges = {TempoChange(2, 60)};
    ScoreSection second = section("B", std::nullopt, {});
    second.tempoChanges = {TempoChange(1, 90)};
    const Score twice = Score::fromSections({repeated, second}, 120, common);
    ASSERT_EQ(twice.parts().size(), 1u);
    EXPECT_EQ(twice.parts()[0].name(), "long");
    // The later part gives one quarter, and a rest of 3 fills its bar. The earlier part's six
    // quarters make the section two bars long, hence a rest of 4, and the last 4 is the empty
    // section B.
    EXPECT_EQ(lengths(twice.parts()[0].elements()),
              (Lengths{Fraction(1, 1), Fraction(3, 1), Fraction(4, 1), Fraction(4, 1)}));
    // The end barline lands on the section's last measure, which is 2 here.
    EXPECT_EQ(twice.measureBarlines(), (std::map<int64_t, BarlineStyle>{{2, BarlineStyle::final}}));
    // A section's tempo changes count measures from its own start: measure 1 of B comes after two
    // bars of A and becomes measure 3.
    EXPECT_EQ(twice.tempoChanges(), (std::vector<TempoChange>{TempoChange(2, 60), TempoChange(3, 90)}));

    // A score needs at least one section, even though a section may be empty.
    EXPECT_EQ(refusal([] { Score::fromSections({}, 120, common); }), ScoreError::Kind::sections);
}

TEST(ScoreSections, VoiceLayersBeginWithTheirSection) {
    const Score score = Score::fromSections(
        {section("A", std::nullopt, {part("p", quarters(4))}),
         section(
             "B", std::nullopt,
             {part("p",
                   {Voice(1, [] { return ScoreElements{Note(Pitch::midi(72), NoteDuration::whole)}; })})})},
        120, common);
    const auto& elements = score.parts()[0].elements();
    // Section A's four quarters, the layer, and the rest that stands for section B in the main
    // line.
    ASSERT_EQ(elements.size(), 4u + 1u + 1u);
    EXPECT_EQ(elements[4].kind(), ScoreElement::Kind::voice);
    // The layer counts zero toward section B, which gets one whole-bar rest.
    EXPECT_EQ(elements[5].length(), Fraction(4, 1));
    // It plays with section B, after the four quarters of section A.
    const auto events = score.parts()[0].flatten();
    // The whole-bar rest gives no event: there are four quarters and the layer's one note.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].beat, 4.0);
    EXPECT_EQ(events[4].voice, 1);
}

// Four quarter notes and then a layer: the layer sounds with the first quarter, counted from where the part's
// material begins, after its offset.
TEST(ScoreParts, VoiceLayersBeginWhereThePartsMaterialBegins) {
    // The layer stands last in the list, so a start counted from the elements before it would come
    // four beats late.
    const ScoreElements material{
        Note(Pitch::midi(60)), Note(Pitch::midi(62)), Note(Pitch::midi(64)), Note(Pitch::midi(65)),
        Voice(2, [] { return ScoreElements{Note(Pitch::midi(55), NoteDuration::half)}; })};
    // Each offset is paired with the beat at which the material should begin; one measure of 4/4
    // is 4 beats.
    for (const auto& [offset, start] : std::vector<std::pair<std::optional<ScoreOffset>, double>>{
             {std::nullopt, 0.0}, {ScoreOffset::measures(1), 4.0}, {ScoreOffset::beats(1.5), 1.5}}) {
        SCOPED_TRACE(start);
        const Score score(120, common, std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                          {part("p", material, offset)});
        const auto events = score.parts()[0].flatten();
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[0].beat, start);
        // The layer moves with the offset too; without that it would still sound at beat 0.
        EXPECT_EQ(events[4].beat, start);
        EXPECT_EQ(events[4].voice, 2);
        EXPECT_EQ(events[4].duration, 2.0);
    }
}
