/*
 * Each test here builds score elements, flattens them into a list of atoms and runs one export
 * pass over that list in place, then compares the marks left on the atoms with the expected ones.
 * The passes covered resolve ties, turn legato runs into slurs, assign beams, and repair slurs,
 * hairpins and glissandos that lack a partner. The repair tests share a fixture that installs a
 * hand-run main executor, because the warnings have to be drained from it before they can be read.
 * The last test goes through the whole writer instead, to see the repair work on each voice of a
 * part.
 */
#include "QuenmoorSynth/musicxml/MusicXMLExportAtoms.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using namespace QuenmoorSynth::musicxmlexport;

namespace {

const Pitch c4 = Pitch::named(NoteName::c, 4);
const Pitch e4 = Pitch::named(NoteName::e, 4);
const Pitch g4 = Pitch::named(NoteName::g, 4);

// The order of the parameters differs from the factory's, which takes the voice before the tie.
// Both convert silently between bool and integer, so a swapped pair would still compile.
ScoreElement note(const Pitch& pitch, NoteDuration duration = NoteDuration::quarter, bool tie = false,
                  Articulation articulation = Articulation::normal, int64_t voice = 0) {
    return ScoreElement::note(pitch, duration, Dynamic::mf, articulation, voice, tie);
}

// Every call starts with fresh clef state and an empty list, so nothing carries over from one case
// to the next and index 0 is the first element lowered.
Atoms lowered(const ScoreElements& elements) {
    StaffClefs clefs;
    Atoms atoms;
    lowerElements(elements, Fraction::one, 1, 1, clefs, atoms);
    return atoms;
}

// Runs only the beam pass and returns one entry per atom. Rests are atoms too, so an expected list
// needs an entry for them as well.
std::vector<BeamKind> beams(const ScoreElements& elements,
                            const MeterMap& meter = MeterMap(TimeSignature(4, 4))) {
    Atoms atoms = lowered(elements);
    assignBeams(atoms, meter);
    std::vector<BeamKind> out;
    for (const Atom& atom : atoms)
        out.push_back(atom.beam);
    return out;
}

// Each case asks for a tie on its first element and looks at the outer two atoms after the pass.
// The start mark must vanish along with the stop when the tie has no valid partner. MIDI 60 and a
// named C4 are the same key, yet they do not count as equal pitches here, while chords compare
// without regard to order or repeated notes.
TEST(MusicXMLPasses, AuthoredTiesHoldOnlyBetweenEqualNotesOfOneVoice) {
    struct Case {
        const char* label;
        ScoreElements elements;
        // Expected for both ends at once: the start on the first atom and the stop on the last.
        // With a single note these are the same atom, which must then carry neither.
        bool holds;
    };
    const ScoreElement rest = ScoreElement::rest(NoteDuration::quarter);
    const Case cases[] = {
        {"over a grace note",
         {note(c4, NoteDuration::quarter, true), ScoreElement::grace(e4, false), note(c4)},
         true},
        {"into a rest", {note(c4, NoteDuration::quarter, true), rest, note(c4)}, false},
        {"last note of the part", {note(c4, NoteDuration::quarter, true)}, false},
        {"to another pitch", {note(c4, NoteDuration::quarter, true), note(e4)}, false},
        {"to another voice",
         {note(c4, NoteDuration::quarter, true),
          note(c4, NoteDuration::quarter, false, Articulation::normal, 2)},
         false},
        {"MIDI 60 to named C4", {note(Pitch::midi(60), NoteDuration::quarter, true), note(c4)}, false},
        {"chords as sets",
         {ScoreElement::chord({c4, e4, g4}, NoteDuration::quarter, Dynamic::mf, Articulation::normal, 0,
                              true),
          ScoreElement::chord({g4, e4, c4, c4}, NoteDuration::quarter, Dynamic::mf, Articulation::normal, 0,
                              false)},
         true},
    };
    for (const Case& c : cases) {
        Atoms atoms = lowered(c.elements);
        resolveAuthoredTies(atoms);
        EXPECT_EQ(atoms.front().tieAuthoredStart, c.holds) << c.label;
        EXPECT_EQ(atoms.back().tieAuthoredStop, c.holds) << c.label;
    }
}

TEST(MusicXMLPasses, LegatoRunsBecomeSlurs) {
    // Builds quarters from a pattern, L for legato and anything else for normal, and draws the
    // result with one character per atom: an opening bracket for a start, a closing one for a
    // stop, B for both and a dot for neither.
    const auto run = [](std::initializer_list<char> pattern) {
        ScoreElements elements;
        for (const char p : pattern)
            elements.push_back(note(c4, NoteDuration::quarter, false,
                                    p == 'L' ? Articulation::legato : Articulation::normal));
        Atoms atoms = lowered(elements);
        applyLegatoSlurs(atoms);
        std::string marks;
        for (const Atom& atom : atoms)
            marks +=
                atom.slur.emitStart ? (atom.slur.emitStop ? 'B' : '(') : (atom.slur.emitStop ? ')' : '.');
        return marks;
    };
    // The slur reaches past the run to the first note that is not legato: atoms 0 and 1 are
    // legato, and the stop lands on atom 2.
    EXPECT_EQ(run({'L', 'L', 'N'}), "(.)");
    EXPECT_EQ(run({'N', 'L', 'N'}), ".()");
    // A single legato note at the end has no later note to close on, so no slur is made.
    EXPECT_EQ(run({'N', 'L'}), "..");
    // With no note after the run, the slur closes on the last legato note itself.
    EXPECT_EQ(run({'L', 'L'}), "()");

    // A run that touches an authored slur is left alone.
    Atoms authored = lowered({note(c4, NoteDuration::quarter, false, Articulation::legato),
                              ScoreElement::spanned({Spanner::endSlur}, note(c4, NoteDuration::quarter, false,
                                                                             Articulation::legato)),
                              note(c4)});
    // Without the authored stop on atom 1 this would be the L, L, N pattern above, with a start on
    // atom 0 and a stop on atom 2.
    applyLegatoSlurs(authored);
    EXPECT_FALSE(authored[0].slur.emitStart);
    EXPECT_FALSE(authored[2].slur.emitStop);
}

// Positions are counted in quarters, and a group needs at least two notes that start in the same
// quarter.
TEST(MusicXMLPasses, BeamsStayInsideOneQuarterBeat) {
    using B = BeamKind;
    const ScoreElement sixteenth = note(c4, NoteDuration::sixteenth);
    const ScoreElement eighth = note(c4, NoteDuration::eighth);
    const ScoreElement eighthRest = ScoreElement::rest(NoteDuration::eighth);
    EXPECT_EQ(beams({sixteenth, sixteenth, sixteenth, sixteenth}),
              (std::vector<B>{B::begin, B::continue_, B::continue_, B::end}));
    // The eighths start at 1/2 and 1, so they fall in beats 0 and 1 and each is alone in its beat.
    EXPECT_EQ(beams({eighthRest, eighth, eighth, eighthRest}),
              (std::vector<B>{B::none, B::none, B::none, B::none}));
    EXPECT_EQ(beams({note(c4), eighth, note(c4)}), (std::vector<B>{B::none, B::none, B::none}));

    NoteDisplay hidden;
    hidden.hideBeam = true;
    // The hidden beam on the second sixteenth cuts the group. The first is left alone and gets no
    // beam, while the last two still pair up.
    EXPECT_EQ(beams({sixteenth, ScoreElement::displayed(hidden, sixteenth), sixteenth, sixteenth}),
              (std::vector<B>{B::none, B::none, B::begin, B::end}));

    // Triplet eighths at 0, 1/3, 2/3 form one group; a triplet straddling a beat is split at it.
    const ScoreElement triplet = ScoreElement::tuplet(3, 2, NoteDuration::eighth, {eighth, eighth, eighth});
    EXPECT_EQ(beams({triplet}), (std::vector<B>{B::begin, B::continue_, B::end}));
    // The notes start at 0, 1/2, 5/6 and 7/6. The first three start in beat 0 and share a beam;
    // the last starts in beat 1 and stands alone.
    EXPECT_EQ(beams({eighth, triplet}), (std::vector<B>{B::begin, B::continue_, B::end, B::none}));

    // Six eighths in 6/8 are beamed in pairs.
    EXPECT_EQ(beams({eighth, eighth, eighth, eighth, eighth, eighth}, MeterMap(TimeSignature(6, 8))),
              (std::vector<B>{B::begin, B::end, B::begin, B::end, B::begin, B::end}));

    // A pickup eighth and the first two eighths of the bar all lie in beat 0.
    EXPECT_EQ(beams({eighth, eighth, eighth}, MeterMap(TimeSignature(4, 4), Fraction(1, 2))),
              (std::vector<B>{B::begin, B::continue_, B::end}));

    // A note crossing the bar line is never beamed.
    EXPECT_EQ(beams({note(c4, NoteDuration::fraction(Fraction(7, 2))), eighth, eighth}),
              (std::vector<B>{B::none, B::none, B::none}));
}

// Gives each test its own executor and an emptied message center. The center is shared by the
// whole process, so messages left by another test would otherwise be counted here.
class MusicXMLBalance : public ::testing::Test {
protected:
    void SetUp() override {
        setCurrentMainExecutor(executor_);
        QuenmoorMessageCenter::shared().clear();
    }
    // Uninstalls the executor so that later tests do not post into this fixture's queue.
    void TearDown() override { setCurrentMainExecutor(nullptr); }

    // Call this after the pass under test. It runs the queued work first, since a posted warning
    // reaches the center only then, and skips messages from other sources.
    std::vector<std::string> warnings() {
        executor_->runPending();
        std::vector<std::string> texts;
        for (const QuenmoorMessage& message : QuenmoorMessageCenter::shared().messages()) {
            if (message.source != "Score.validateSpannerBalance") continue;
            EXPECT_EQ(message.tier, QuenmoorMessageTier::warning);
            texts.push_back(message.text);
        }
        return texts;
    }

    std::shared_ptr<ManualMainExecutor> executor_ = std::make_shared<ManualMainExecutor>();
};

TEST_F(MusicXMLBalance, OpenSlurAtTheEndIsDroppedWithAWarning) {
    // The notes are built with voice 0, but lowering places them in voice 1, which is the number
    // the warning names.
    Atoms atoms = lowered({ScoreElement::spanned({Spanner::beginSlur}, note(c4)), note(e4)});
    validateSpannerBalance(atoms);
    EXPECT_FALSE(atoms[0].slur.emitStart);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Score: unbalanced slur \xE2\x80\x94 a slur opened on voice 1 has no "
                              "matching stop by the end of the part. The open slur will not be emitted."});
}

TEST_F(MusicXMLBalance, RedundantHairpinStartIsDroppedAndTheStopClosesTheFirst) {
    // Hairpins do not nest: the second start is dropped, not stacked, so the one stop on the third
    // note closes the crescendo from the first.
    const ScoreElement voice2 =
        ScoreElement::voice(2, {ScoreElement::spanned({Spanner::beginCrescendo}, note(c4)),
                                ScoreElement::spanned({Spanner::beginCrescendo}, note(e4)),
                                ScoreElement::spanned({Spanner::endHairpin}, note(g4))});
    Atoms atoms = lowered({voice2});
    validateSpannerBalance(atoms);
    EXPECT_EQ(atoms[0].wedge.wedgeStart, WedgeKind::crescendo);
    EXPECT_FALSE(atoms[1].wedge.wedgeStart);
    EXPECT_TRUE(atoms[2].wedge.wedgeStop);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"Score: unbalanced hairpin \xE2\x80\x94 a new hairpin-start was "
                                       "encountered on voice 2 while a hairpin is already open. Dropping "
                                       "the redundant start."});
}

// A glissando stop is authored without a kind. The pass copies it from the open start, so atom 2
// becomes a slide, while the stop on atom 0 comes before any start and loses both flag and kind.
TEST_F(MusicXMLBalance, GlissandoStopsTakeTheKindOfTheirStart) {
    const Glissando slide{GlissandoKind::slide, GlissandoLineType::solid, std::nullopt};
    Atoms atoms = lowered({ScoreElement::spanned({Spanner::endGlissando}, note(c4)),
                           ScoreElement::spanned({Spanner::beginGlissando(slide)}, note(e4)),
                           ScoreElement::spanned({Spanner::endGlissando}, note(g4))});
    validateSpannerBalance(atoms);
    EXPECT_FALSE(atoms[0].glissando.glissandoStop);
    EXPECT_FALSE(atoms[0].glissando.glissandoStopKind);
    EXPECT_EQ(atoms[2].glissando.glissandoStopKind, GlissandoKind::slide);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"Score: unbalanced glissando \xE2\x80\x94 a glissando-stop was "
                                       "encountered on voice 1 with no matching glissando-start. Dropping "
                                       "the orphan stop."});
}

TEST_F(MusicXMLBalance, BalancedMarksStayAndPostNothing) {
    Atoms atoms = lowered({ScoreElement::spanned({Spanner::beginSlur, Spanner::endSlur}, note(c4)),
                           ScoreElement::slur({note(c4), note(e4)}),
                           ScoreElement::wedge(WedgeKind::crescendo, {note(g4)})});
    // The pass edits its argument in place, so a copy is needed to show that nothing changed. The
    // first note both begins and ends a slur, which counts as balanced.
    const Atoms before = atoms;
    validateSpannerBalance(atoms);
    for (size_t i = 0; i < atoms.size(); ++i) {
        EXPECT_EQ(atoms[i].slur, before[i].slur);
        EXPECT_EQ(atoms[i].wedge, before[i].wedge);
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MusicXMLBalance, OrphanSlurStopWithoutAMainThreadStillRepairs) {
    // Undoes what SetUp installed. Only the repair is checked, because with no executor installed
    // there is no queue to read a warning from.
    setCurrentMainExecutor(nullptr);
    Atoms atoms = lowered({ScoreElement::spanned({Spanner::endSlur}, note(c4))});
    validateSpannerBalance(atoms);
    EXPECT_FALSE(atoms[0].slur.emitStop);
}

} // namespace

namespace {

TEST_F(MusicXMLBalance, EachVoiceOfAPartIsBalancedByItself) {
    // A slur begun in voice 1 and ended in voice 2 pairs with nothing: each voice reports its own half.
    const ScoreElements elements{
        ScoreElement::voice(1, {ScoreElement::spanned({Spanner::beginSlur}, note(c4)), note(e4)}),
        ScoreElement::voice(2, {note(g4), ScoreElement::spanned({Spanner::endSlur}, note(c4))})};
    const Score score(120, TimeSignature(2, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                      {ScorePart("Two", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, elements)});
    // Runs the full export, since the split by voice happens there and not in a direct call to the
    // pass on one list.
    const std::string text = toMusicXMLString(score);
    EXPECT_EQ(text.find("<slur"), std::string::npos);
    const std::vector<std::string> posted = warnings();
    // Stops here on a wrong count, because the checks below index both entries. They also fix the
    // order, voice 1 before voice 2.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[0].find("a slur opened on voice 1 has no matching stop"), std::string::npos);
    EXPECT_NE(posted[1].find("a slur-stop was encountered on voice 2 with no matching slur-start"),
              std::string::npos);
}

} // namespace
