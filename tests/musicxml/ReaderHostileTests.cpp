// Hostile documents end with their error or with a small score, never with a stop, an exhausted memory or a
// hang. Each case runs in a child process limited to 1 GiB of address space (not under AddressSanitizer,
// whose shadow memory needs more), which the test waits for with a generous deadline.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QuenmoorSynth::MusicXMLError;
using QuenmoorSynth::Score;

Score read(const std::string& xml) {
    return QuenmoorSynth::scoreFromMusicXML(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool limitAddressSpace = false;
#else
constexpr bool limitAddressSpace = true;
#endif

/// Runs `body` in a child with at most 1 GiB of address space; true when it exited with status 0 before the
/// deadline (it is killed after it).
bool passesInBoundedChild(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (limitAddressSpace) {
            const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
            setrlimit(RLIMIT_AS, &limit);
        }
        bool passed = false;
        try {
            passed = body();
        } catch (...) {
            passed = false;
        }
        _exit(passed ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string onePart(const std::string& measures, const std::string& prolog = "") {
    return prolog + "<score-partwise><part-list/><part id=\"P1\">" + measures + "</part></score-partwise>";
}

std::string billionLaughs() {
    std::string prolog = "<!DOCTYPE score-partwise [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        prolog += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int k = 0; k < 10; ++k)
                ten += "&l" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">";
    prolog += "]>";
    return prolog +
           "<score-partwise><part-list><score-part id=\"P1\"><part-name>&l9;</part-name></score-part>"
           "</part-list></score-partwise>";
}

/// Notes whose divisions alternate among large primes: their exact sums would overflow 64 bits.
std::string alternatingPrimeDivisions() {
    const char* primes[] = {"999999937", "999999929", "999999893", "999999883", "999999797", "999999761"};
    std::string measures = "<measure>";
    for (int round = 0; round < 50; ++round)
        for (const char* prime : primes)
            measures += std::string("<attributes><divisions>") + prime +
                        "</divisions></attributes><note><pitch><step>C</step><octave>4</octave></pitch>"
                        "<duration>" +
                        prime + "</duration><tie type=\"stop\"/></note>";
    return onePart(measures + "</measure>");
}

std::string deepNesting() {
    std::string open, close;
    for (int i = 0; i < 100000; ++i) {
        open += "<x>";
        close += "</x>";
    }
    return onePart("<measure>" + open + close + "</measure>");
}

/// A hundred thousand voices of one note each, every note a tie stop, and as many hairpin stops for a hairpin
/// whose voice has no notes: searching the entries backwards for each would take minutes.
std::string manyVoicesTiesAndHairpinStops() {
    std::string measure = "<measure><attributes><divisions>1</divisions></attributes>";
    for (int i = 0; i < 100000; ++i)
        measure += "<note><pitch><step>C</step><octave>4</octave></pitch><duration>1</duration><voice>" +
                   std::to_string(i + 2) +
                   "</voice><tie type=\"stop\"/></note><backup><duration>1</duration></backup>";
    measure +=
        "<direction><direction-type><wedge type=\"crescendo\"/></direction-type><voice>1</voice></direction>";
    for (int i = 0; i < 100000; ++i)
        measure += "<direction><direction-type><wedge type=\"stop\"/></direction-type></direction>";
    return onePart(measure + "</measure>");
}

// Notes in as many voices, each tied from the voice before and followed by a clef change of a lower staff:
// the tie and clef searches must not walk every voice for every note.
std::string manyVoicesClefChangesAndCrossVoiceTies() {
    std::string measure = "<measure><attributes><divisions>1</divisions><staves>2</staves></attributes>";
    for (int i = 0; i < 100000; ++i)
        measure += "<note><pitch><step>C</step><octave>4</octave></pitch><duration>1</duration><voice>" +
                   std::to_string(i + 1) +
                   "</voice><tie type=\"stop\"/><staff>2</staff></note><attributes><clef number=\"2\">"
                   "<sign>F</sign><line>4</line></clef></attributes>";
    return onePart(measure + "</measure>");
}

struct HostileCase {
    std::string name;
    std::string document;
    /// Checks the outcome: a score (nullptr when an error was thrown) and the error.
    std::function<bool(const Score*, const MusicXMLError*)> acceptable;
};

bool refusedAsParseFailure(const Score*, const MusicXMLError* error) {
    return error && error->kind() == MusicXMLError::Kind::xmlParseFailed;
}

TEST(ReaderHostile, EveryDocumentEndsWithItsErrorOrABoundedScore) {
    const std::vector<HostileCase> cases = {
        {"billion laughs", billionLaughs(), refusedAsParseFailure},
        {"a trillion beats",
         onePart("<measure><attributes><time><beats>1000000000000</beats><beat-type>4"
                 "</beat-type></time></attributes></measure>"),
         [](const Score* score, const MusicXMLError*) {
             return score && score->timeSignature() == QuenmoorSynth::TimeSignature::fourFour &&
                    score->meterMap().segments().size() == 1;
         }},
        {"the largest 64-bit duration",
         onePart("<measure><attributes><divisions>1</divisions></attributes><note><pitch><step>C</step>"
                 "<octave>4</octave></pitch><duration>9223372036854775807</duration></note></measure>"),
         refusedAsParseFailure},
        // Each part within the bound, but bars as long as the longest part's reach past it together.
        {"parts long in alternate bars",
         [] {
             const std::string longBar = "<measure><attributes><divisions>1</divisions></attributes>"
                                         "<forward><duration>2000000</duration></forward></measure>";
             const std::string shortBar = "<measure><forward><duration>1</duration></forward></measure>";
             return "<score-partwise><part-list/><part id=\"P1\">" + longBar + shortBar +
                    "</part><part id=\"P2\">" + shortBar + longBar + "</part></score-partwise>";
         }(),
         refusedAsParseFailure},
        {"a forward of 4e15 quarter notes",
         onePart("<measure><attributes><divisions>1</divisions></attributes><forward><duration>"
                 "4000000000000000</duration></forward></measure>"),
         refusedAsParseFailure},
        {"a cursor summed past 64 bits",
         onePart("<measure><attributes><divisions>1</divisions></attributes>" +
                 [] {
                     std::string forwards;
                     for (int i = 0; i < 4; ++i)
                         forwards += "<forward><duration>4611686018427387904</duration></forward>";
                     return forwards;
                 }() +
                 "</measure>"),
         refusedAsParseFailure},
        // The position stays a million quarter notes when the divisions shrink, within the bound.
        {"a position kept when the divisions shrink",
         onePart("<measure><attributes><divisions>1000000</divisions></attributes><forward><duration>"
                 "1000000000000</duration></forward><attributes><divisions>1</divisions></attributes>"
                 "<note><rest/><duration>1</duration></note></measure>"),
         [](const Score* score, const MusicXMLError*) {
             return score && score->parts().size() == 1 && score->parts()[0].elements().size() == 2;
         }},
        {"alternating prime divisions", alternatingPrimeDivisions(), refusedAsParseFailure},
        {"infinite tempos",
         onePart("<measure><direction><direction-type><metronome><per-minute>1e999</per-minute></metronome>"
                 "</direction-type><sound tempo=\"inf\"/></direction><sound tempo=\"nan\"/></measure>"
                 "<measure><direction><sound tempo=\"INF\"/></direction></measure>"
                 "<measure><direction><sound tempo=\"-inf\"/></direction></measure>"),
         [](const Score* score, const MusicXMLError*) {
             return score && score->bpm() == 120.0 && score->tempoChanges().empty();
         }},
        {"deep nesting", deepNesting(), refusedAsParseFailure},
        {"a text of two MiB",
         onePart("<measure><direction><direction-type><words>" + std::string(2 << 20, 'w') +
                 "</words></direction-type></direction></measure>"),
         refusedAsParseFailure},
        {"more notes than the bound",
         onePart("<measure><attributes><divisions>1</divisions></attributes>" +
                 [] {
                     std::string rests;
                     for (int64_t i = 0; i <= QuenmoorSynth::maxMusicXMLNotes; ++i)
                         rests += "<note><rest/></note>";
                     return rests;
                 }() +
                 "</measure>"),
         refusedAsParseFailure},
        {"many voices, ties and hairpin stops", manyVoicesTiesAndHairpinStops(),
         [](const Score* score, const MusicXMLError*) {
             return score && score->parts().size() == 1 && score->parts()[0].elements().size() == 100000;
         }},
        {"many voices, clef changes and ties from other voices", manyVoicesClefChangesAndCrossVoiceTies(),
         [](const Score* score, const MusicXMLError*) {
             // Each note ends where the next, in the next voice, begins: the ties join them into one.
             if (!score || score->parts().size() != 1) return false;
             const auto events = score->parts()[0].flatten();
             return events.size() == 1 && events[0].duration == 100000.0;
         }},
        {"a huge other-dynamics and voice",
         onePart("<measure><direction><direction-type><dynamics><other-dynamics>1e308</other-dynamics>"
                 "</dynamics></direction-type></direction><note><pitch><step>C</step><octave>"
                 "9223372036854775807</octave></pitch><duration>480</duration><voice>9223372036854775807"
                 "</voice></note></measure>"),
         [](const Score* score, const MusicXMLError*) { return score && score->parts().size() == 1; }},
    };
    for (const auto& c : cases) {
        const bool passed = passesInBoundedChild([&] {
            try {
                const Score score = read(c.document);
                return c.acceptable(&score, nullptr);
            } catch (const MusicXMLError& error) {
                return c.acceptable(nullptr, &error);
            }
        });
        EXPECT_TRUE(passed) << c.name;
    }
}

TEST(ReaderHostile, TimesWithinTheBoundsAreRead) {
    // A long part at a fine resolution stays readable: 2^20 divisions, and a rest of 2^20 quarter notes.
    const Score score =
        read(onePart("<measure><attributes><divisions>1048576</divisions></attributes><forward><duration>" +
                     std::to_string((int64_t(1) << 20) * (int64_t(1) << 20)) +
                     "</duration></forward><note><pitch><step>C</step><octave>4</octave></pitch><duration>1"
                     "</duration></note></measure>"));
    ASSERT_EQ(score.parts().size(), 1u);
    const auto& elements = score.parts()[0].elements();
    ASSERT_EQ(elements.size(), 2u);
    // The forward is a stretch where the voice is not present: an unprinted rest.
    ASSERT_EQ(elements[0].kind(), QuenmoorSynth::ScoreElement::Kind::displayed);
    EXPECT_EQ(elements[0].wrapped().restValue().duration,
              QuenmoorSynth::NoteDuration::fraction({int64_t(1) << 20, 1}));
    EXPECT_EQ(elements[1].sounding().duration, QuenmoorSynth::NoteDuration::fraction({1, int64_t(1) << 20}));
}

} // namespace
