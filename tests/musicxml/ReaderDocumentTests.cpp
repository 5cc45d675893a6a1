// The reader's entries and errors on small documents: refused roots and malformed bytes, the file entry's
// refusals, text joined across parser events, external entities left unread, and the assembly rules that
// the golden fixtures do not show on their own.

#include "tests/musicxml/ScoreDump.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QuenmoorSynth::MusicXMLError;
using QuenmoorSynth::Score;

Score read(const std::string& xml) {
    return QuenmoorSynth::scoreFromMusicXML(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

MusicXMLError readError(const std::string& xml) {
    try {
        read(xml);
    } catch (const MusicXMLError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for " << xml;
    return MusicXMLError::xmlParseFailed("none");
}

/// A partwise document with one part "P1" named "Solo" whose first measure holds `measure`.
std::string onePart(const std::string& measure, const std::string& prolog = "") {
    return prolog +
           "<score-partwise><part-list><score-part id=\"P1\"><part-name>Solo</part-name></score-part>"
           "</part-list><part id=\"P1\"><measure number=\"1\">" +
           measure + "</measure></part></score-partwise>";
}

TEST(ReaderErrors, RefusedRootsAndMalformedBytesGiveTheirErrors) {
    EXPECT_EQ(readError("<score-timewise version=\"4.0\"><measure/></score-timewise>"),
              MusicXMLError::unsupportedTimewiseDocument());
    EXPECT_EQ(readError("<?xml version=\"1.0\"?><opus><title>x</title></opus>"),
              MusicXMLError::unsupportedRoot("opus"));
    // A refused root stops the parse at once: the malformed rest of the document is never reached.
    EXPECT_EQ(readError("<score-timewise><part></measure>"), MusicXMLError::unsupportedTimewiseDocument());

    const std::string random = {char(0x8f), char(0x03), 'Q', char(0xff), '<', char(0x00), '&', char(0x9c)};
    for (const std::string& bytes : {random, std::string(), std::string("<score-partwise><part>"),
                                     std::string("just text"), std::string("<score-partwise></b>")}) {
        const MusicXMLError error = readError(bytes);
        EXPECT_EQ(error.kind(), MusicXMLError::Kind::xmlParseFailed);
        EXPECT_FALSE(error.payload().empty());
    }
}

TEST(ReaderErrors, MessagesWriteTheCaseAsCodeWritesIt) {
    EXPECT_STREQ(MusicXMLError::unsupportedRoot("opus").what(), "unsupportedRoot(\"opus\")");
    EXPECT_STREQ(MusicXMLError::unsupportedTimewiseDocument().what(), "unsupportedTimewiseDocument");
    EXPECT_STREQ(MusicXMLError::fileReadFailed("a \"b\".xml", "No such file or directory").what(),
                 "fileReadFailed(path: \"a \\\"b\\\".xml\", underlying: \"No such file or directory\")");
    EXPECT_FALSE(MusicXMLError::fileReadFailed("a", "x") == MusicXMLError::fileReadFailed("a", "y"));
}

TEST(ReaderErrors, FileEntryRefusesWhatItCannotReadWholeAndSafely) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string missing = (folder / "missing.musicxml").string();
    try {
        QuenmoorSynth::scoreFromMusicXMLFile(missing);
        FAIL() << "a missing file was read";
    } catch (const MusicXMLError& error) {
        EXPECT_EQ(error.kind(), MusicXMLError::Kind::fileReadFailed);
        EXPECT_EQ(error.payload(), missing);
        EXPECT_EQ(error.underlying(), "No such file or directory");
    }

    // A FIFO nobody writes to would block a plain read; a file of 64 MiB and one byte is refused before
    // it is read (it is sparse, so making it costs nothing).
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (folder / "large.musicxml").string();
    {
        const int handle = ::open(large.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(ftruncate(handle, off_t(QuenmoorSynth::maxMusicXMLDocumentBytes) + 1), 0);
        ::close(handle);
    }
    for (const std::string& path : {folder.path().string(), fifo, large, std::string("/dev/zero")}) {
        try {
            QuenmoorSynth::scoreFromMusicXMLFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (const MusicXMLError& error) {
            EXPECT_EQ(error.kind(), MusicXMLError::Kind::fileReadFailed) << path;
            EXPECT_EQ(error.payload(), path);
        }
    }

    const std::string good = (folder / "good.musicxml").string();
    const std::string xml =
        onePart("<note><pitch><step>A</step><octave>4</octave></pitch><duration>480</duration>"
                "</note>");
    QuenmoorTest::writeFileBytes(good, std::vector<unsigned char>(xml.begin(), xml.end()));
    EXPECT_EQ(QuenmoorTest::dumpScore(QuenmoorSynth::scoreFromMusicXMLFile(good)),
              QuenmoorTest::dumpScore(read(xml)));
}

TEST(ReaderDocuments, EmptyPartwiseDocumentGivesTheDefaults) {
    const Score score =
        read("<?xml version=\"1.0\"?><score-partwise version=\"4.0\"><part-list/></score-partwise>");
    EXPECT_EQ(score.bpm(), 120.0);
    EXPECT_EQ(score.timeSignature(), QuenmoorSynth::TimeSignature::fourFour);
    EXPECT_EQ(score.keySignature(), QuenmoorSynth::KeySignature::cMajor);
    EXPECT_TRUE(score.parts().empty());
    EXPECT_TRUE(score.repeats().isEmpty());
}

TEST(ReaderDocuments, TextIsJoinedAcrossEventsAndTrimmed) {
    // A comment splits the duration's text into two events, a character reference and CDATA the step's,
    // and white space around a number (a no-break space included) is not part of it.
    const Score score = read(onePart("<note><pitch><step> <![CDATA[G]]>&#x20;</step><alter>\n1 </alter>"
                                     "<octave>\xC2\xA0"
                                     "5\t</octave></pitch><duration>1<!-- split -->440</duration></note>"));
    ASSERT_EQ(score.parts().size(), 1u);
    const auto& s = score.parts()[0].elements().at(0).sounding();
    EXPECT_EQ(s.pitches.at(0), QuenmoorSynth::Pitch::named(QuenmoorSynth::NoteName::gSharp, 5));
    EXPECT_EQ(s.duration, QuenmoorSynth::NoteDuration::fraction(QuenmoorSynth::Fraction(3, 1)));
}

TEST(ReaderDocuments, WritersPrologWithExternalDoctypeIsRead) {
    const Score score =
        read(onePart("<note><rest/><duration>960</duration></note>",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<!DOCTYPE score-partwise "
                     "PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
                     "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"));
    ASSERT_EQ(score.parts().size(), 1u);
    EXPECT_EQ(score.parts()[0].name(), "Solo");
}

TEST(ReaderDocuments, ExternalEntitiesAreNeverLoaded) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string secretPath = (folder / "secret.txt").string();
    const std::string secret = "QUENMOOR-SECRET-7f3a9c";
    QuenmoorTest::writeFileBytes(secretPath, std::vector<unsigned char>(secret.begin(), secret.end()));
    const std::string general =
        "<!DOCTYPE score-partwise [<!ENTITY leak SYSTEM \"file://" + secretPath + "\">]>";
    const std::string parameter =
        "<!DOCTYPE score-partwise [<!ENTITY % leak SYSTEM \"file://" + secretPath + "\"> %leak;]>";
    for (const std::string& prolog : {general, parameter}) {
        const std::string xml = prolog +
                                "<score-partwise><part-list><score-part id=\"P1\"><part-name>&leak;"
                                "</part-name></score-part></part-list><part id=\"P1\"/></score-partwise>";
        try {
            const Score score = read(xml);
            EXPECT_EQ(QuenmoorTest::dumpScore(score).find(secret), std::string::npos);
        } catch (const MusicXMLError& error) {
            EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
        }
    }
}

TEST(ReaderDocuments, MeterMapFromTheFirstPartsTimeSignatures) {
    // The first time signature of the document in measure 3 of the first part stands from bar 1; a later
    // part's time signatures are not read into the meter map.
    const std::string xml =
        "<score-partwise><part-list/><part id=\"A\">"
        "<measure><attributes><divisions>1</divisions></attributes><note><rest/><duration>4</duration></note>"
        "</measure><measure/><measure><attributes><time><beats>5</beats><beat-type>8</beat-type></time>"
        "</attributes></measure></part><part id=\"B\"><measure/><measure><attributes><time><beats>7</beats>"
        "<beat-type>4</beat-type></time></attributes></measure></part></score-partwise>";
    const Score score = read(xml);
    ASSERT_EQ(score.meterMap().segments().size(), 1u);
    EXPECT_EQ(score.meterMap().segments()[0].startBar, 1);
    EXPECT_EQ(score.meterMap().segments()[0].timeSignature, QuenmoorSynth::TimeSignature(5, 8));
    EXPECT_EQ(score.parts()[0].name(), "Part 1");
    EXPECT_EQ(score.parts()[1].name(), "Part 2");
}

TEST(ReaderDocuments, PickupLengthIsTheCursorAtTheEndOfTheImplicitMeasure) {
    struct Case {
        std::string measure;
        QuenmoorSynth::Fraction anacrusis;
    };
    const std::vector<Case> cases = {
        {"<note><pitch><step>C</step><octave>5</octave></pitch><duration>480</duration></note>", {1, 1}},
        {"<attributes><divisions>2</divisions></attributes>"
         "<note><pitch><step>C</step><octave>5</octave></pitch><duration>1</duration></note>",
         {1, 2}},
        // Two voices: the measure ends where the longer one does, however short the voice written last.
        {"<note><pitch><step>C</step><octave>5</octave></pitch><duration>960</duration></note>"
         "<backup><duration>960</duration></backup>"
         "<note><pitch><step>E</step><octave>4</octave></pitch><duration>480</duration><voice>2</voice></"
         "note>",
         {2, 1}},
        {"", {0, 1}},
    };
    for (const auto& c : cases) {
        const std::string xml = "<score-partwise><part-list/><part id=\"P1\"><measure implicit=\"yes\">" +
                                c.measure +
                                "</measure><measure><note><rest/><duration>1920</duration></note></measure>"
                                "</part></score-partwise>";
        EXPECT_EQ(read(xml).meterMap().anacrusis(), c.anacrusis) << c.measure;
    }
}

TEST(ReaderDocuments, EndingStartedInThePickupIsDroppedWithoutStopping) {
    const std::string xml =
        "<score-partwise><part-list/><part id=\"P1\"><measure implicit=\"yes\"><barline location=\"left\">"
        "<ending number=\"1\" "
        "type=\"start\"/></barline><note><rest/><duration>480</duration></note></measure>"
        "<measure><note><rest/><duration>1920</duration></note><barline location=\"right\">"
        "<ending number=\"1\" type=\"stop\"/></barline></measure></part></score-partwise>";
    EXPECT_TRUE(read(xml).repeats().endings.empty());
}

TEST(ReaderDocuments, ChordTiedOnWithANewNoteSoundsTheNewNoteAtItsOwnOnset) {
    // The second chord's C and E continue the first chord, which is lengthened to two quarters; its A is
    // new and sounds from beat 1 while the chord goes on, so it takes a voice layer of its own.
    const std::string xml = onePart(
        "<note><pitch><step>C</step><octave>4</octave></pitch><duration>480</duration></note>"
        "<note><chord/><pitch><step>E</step><octave>4</octave></pitch><duration>480</duration></note>"
        "<note><pitch><step>C</step><octave>4</octave></pitch><duration>480</duration><tie "
        "type=\"stop\"/></note>"
        "<note><chord/><pitch><step>E</step><octave>4</octave></pitch><duration>480</duration>"
        "<tie type=\"stop\"/></note>"
        "<note><chord/><pitch><step>A</step><octave>4</octave></pitch><duration>480</duration></note>");
    const Score score = read(xml);
    const auto& elements = score.parts().at(0).elements();
    ASSERT_EQ(elements.size(), 2u);
    ASSERT_EQ(elements[0].kind(), QuenmoorSynth::ScoreElement::Kind::voice);
    ASSERT_EQ(elements[1].kind(), QuenmoorSynth::ScoreElement::Kind::voice);
    const auto& held = elements[0].group().elements;
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].sounding().pitches.size(), 2u);
    EXPECT_EQ(held[0].sounding().duration, QuenmoorSynth::NoteDuration::fraction({2, 1}));
    const auto events = score.parts().at(0).flatten();
    const auto a = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.pitch == QuenmoorSynth::Pitch::named(QuenmoorSynth::NoteName::a, 4);
    });
    ASSERT_NE(a, events.end());
    EXPECT_DOUBLE_EQ(a->beat, 1.0);
    EXPECT_DOUBLE_EQ(a->duration, 1.0);
}

TEST(ReaderDocuments, ASoundOfItsOwnSetsTheVelocityAndAMarkKeepsItsOwnPlaybackLevel) {
    // 70.556 percent of a forte's 90 is a velocity of 63.5 of 127; inside a direction the mark plays at the
    // direction's level (120 percent: 108 of 127).
    const std::string note =
        "<note><pitch><step>C</step><octave>4</octave></pitch><duration>1</duration></note>";
    const Score score = read(onePart("<sound dynamics=\"70.556\"/>" + note +
                                     "<direction><direction-type><dynamics><p/></dynamics></direction-type>"
                                     "<sound dynamics=\"120\"/></direction>" +
                                     note + "<sound dynamics=\"-3\"/>" + note));
    const auto events = score.parts().at(0).flatten();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NEAR(events[0].velocity, 0.5, 1e-4);
    const double own = 120.0 * 90.0 / 12700.0;
    EXPECT_DOUBLE_EQ(events[1].velocity, own);
    EXPECT_EQ(score.parts().at(0).elements().at(1).sounding().dynamic,
              QuenmoorSynth::Dynamic::p.playedAt(own));
    // A negative velocity is not one: the dynamic in force stays.
    EXPECT_DOUBLE_EQ(events[2].velocity, own);
}

TEST(ReaderDocuments, ANotesOwnDynamicsIsItsVelocity) {
    // A note's dynamics attribute, in percent of a forte's 90 of 127, is how loud that note plays (as a
    // notation program writes every note whose velocity it was given), over the dynamic in force, which
    // the next note plays again. A value that is not a velocity leaves the dynamic in force.
    const auto note = [](const std::string& attribute, const std::string& more = "") {
        return "<note" + attribute + ">" + more +
               "<pitch><step>C</step><octave>4</octave></pitch><duration>1</duration></note>";
    };
    const Score score = read(
        onePart("<direction><direction-type><dynamics><p/></dynamics></direction-type></direction>" +
                note(" dynamics=\"70.556\"") + note("") + note(" dynamics=\"150\"") +
                note(" dynamics=\"8.89\"", "<chord/>") + note(" dynamics=\"-3\"") + note(" dynamics=\"x\"")));
    const auto events = score.parts().at(0).flatten();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_NEAR(events[0].velocity, 0.5, 1e-4);
    EXPECT_EQ(events[1].velocity, QuenmoorSynth::Dynamic::p.velocity());
    // A chord plays at its first note's velocity; beyond 141.1 percent of a forte is the loudest.
    EXPECT_EQ(events[2].velocity, 1.0);
    EXPECT_EQ(events[3].velocity, 1.0);
    EXPECT_EQ(events[4].velocity, QuenmoorSynth::Dynamic::p.velocity());
    EXPECT_EQ(events[5].velocity, QuenmoorSynth::Dynamic::p.velocity());
}

} // namespace

namespace {

TEST(ReaderConversions, AltersClefsAndTimeSignaturesAsTheTablesSay) {
    using QuenmoorSynth::Accidental;
    const std::vector<std::pair<std::string, std::optional<Accidental>>> alters = {
        {"-2", Accidental::doubleFlat},
        {"-1.5", Accidental::threeQuarterFlat},
        {"-1", Accidental::flat},
        {"-0.5", Accidental::quarterFlat},
        {"0", Accidental::natural},
        {"0.5", Accidental::quarterSharp},
        {"1.0", Accidental::sharp},
        {"1.5", Accidental::threeQuarterSharp},
        {"2", Accidental::doubleSharp},
        {"0.25", std::nullopt},
        {"3", std::nullopt},
        {"1,5", Accidental::natural}};
    for (const auto& [alter, accidental] : alters) {
        const Score score =
            read(onePart("<note><pitch><step>E</step><alter>" + alter +
                         "</alter><octave>3</octave></pitch><duration>480</duration></note>"));
        const auto& element = score.parts().at(0).elements().at(0);
        if (!accidental) {
            EXPECT_EQ(element.kind(), QuenmoorSynth::ScoreElement::Kind::rest) << alter;
            continue;
        }
        EXPECT_EQ(
            element.sounding().pitches.at(0),
            QuenmoorSynth::Pitch::named(QuenmoorSynth::NoteName{QuenmoorSynth::Letter::e, *accidental}, 3))
            << alter;
    }

    using QuenmoorSynth::Clef;
    const std::vector<std::pair<std::string, Clef>> clefs = {
        {"<sign>G</sign><line>2</line><clef-octave-change>-1</clef-octave-change>", Clef::treble8vb},
        {"<sign>g</sign><clef-octave-change>1</clef-octave-change>", Clef::treble},
        {"<sign>F</sign><line>3</line>", Clef::bass},
        {"<sign>C</sign><line>3</line>", Clef::alto},
        {"<sign>C</sign><line>4</line>", Clef::tenor},
        {"<sign>C</sign><line>1</line>", Clef::treble},
        {"<sign>C</sign>", Clef::treble},
        {"<sign>Percussion</sign>", Clef::percussion},
        {"<sign>TAB</sign><line>5</line>", Clef::treble},
    };
    for (const auto& [clef, expected] : clefs)
        EXPECT_EQ(read(onePart("<attributes><clef>" + clef + "</clef></attributes>")).parts().at(0).clef(),
                  expected)
            << clef;

    const std::vector<std::pair<std::string, std::vector<int64_t>>> times = {
        {"6/8", {3, 3}},
        {"9/16", {3, 3, 3}},
        {"3/8", {1, 1, 1}},
        {"12/4", std::vector<int64_t>(12, 1)},
        {"2/2", {1, 1}},
        {"3/16", {1, 1, 1}},
        {"1024/4", std::vector<int64_t>(1024, 1)},
        {"1025/4", {1, 1, 1, 1}},
        {"3/2048", {1, 1, 1}}};
    for (const auto& [time, grouping] : times) {
        const size_t slash = time.find('/');
        const Score score =
            read(onePart("<attributes><time><beats>" + time.substr(0, slash) + "</beats><beat-type>" +
                         time.substr(slash + 1) + "</beat-type></time></attributes>"));
        EXPECT_EQ(score.timeSignature().beatGrouping(), grouping) << time;
    }
}

} // namespace

namespace {

TEST(ReaderDocuments, GraceNoteUsesOnlyItsPitchAndSlash) {
    // The rest mark, duration, tie and articulation of a grace note are not read; one without a readable
    // pitch is dropped; neither moves the cursor, so the second voice's note needs no rest before it.
    const Score score = read(
        onePart("<note><grace/><rest/><pitch><step>D</step><octave>5</octave></pitch><duration>480</duration>"
                "<tie type=\"stop\"/><notations><articulations><accent/></articulations></notations></note>"
                "<note><grace slash=\"no\"/><pitch><step>X</step><octave>5</octave></pitch></note>"
                "<note><pitch><step>C</step><octave>5</octave></pitch><duration>480</duration></note>"
                "<backup><duration>480</duration></backup>"
                "<note><pitch><step>E</step><octave>4</octave></pitch><duration>480</duration><voice>2</"
                "voice></note>"));
    const auto& voices = score.parts().at(0).elements();
    ASSERT_EQ(voices.size(), 2u);
    const auto& first = voices[0].group().elements;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], QuenmoorSynth::ScoreElement::grace(
                            QuenmoorSynth::Pitch::named(QuenmoorSynth::NoteName::d, 5), false));
    EXPECT_EQ(first[1].kind(), QuenmoorSynth::ScoreElement::Kind::note);
    ASSERT_EQ(voices[1].group().elements.size(), 1u);
    EXPECT_EQ(voices[1].group().elements[0].kind(), QuenmoorSynth::ScoreElement::Kind::note);
}

} // namespace
