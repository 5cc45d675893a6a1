/*
 * Turns MusicXML bytes, given in memory or read from a file, into a Score. Both entry points end
 * in one parse driver, which runs expat over the whole document and hands each element and stretch
 * of text to a MusicXMLParser, reached through expat's user data. The reader gathers what it is
 * given, and the score is built from it only once expat has accepted the last byte. Errors met
 * inside a callback wait in the reader until expat has returned. The conversions before the driver
 * turn text and numbers into the model's values, mostly answering unreadable input with an empty
 * optional.
 */
#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"
#include "QuenmoorSynth/platform/RegularFileRead.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale.h>
#include <new>

namespace QuenmoorSynth {

namespace musicxmlimport {

// ---- Numbers and texts ----------------------------------------------------------------------------------

std::optional<int64_t> readInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Refuses an empty text and a sign with nothing after it.
    if (i == text.size()) return std::nullopt;
    // Accumulated negatively, so that -2^63 itself is readable.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, so a text out of range gives none instead of wrapping. "-12"
        // goes 0, -1, -10, -12.
        if (__builtin_mul_overflow(value, int64_t(10), &value)) return std::nullopt;
        if (__builtin_sub_overflow(value, int64_t(c - '0'), &value)) return std::nullopt;
    }
    if (!negative) {
        // The accumulated -2^63 has no positive counterpart in 64 bits, so "9223372036854775808"
        // is refused while the same digits after a minus sign are read.
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

// Reads with a fixed "C" locale, made once and kept for the life of the process, so that the
// decimal sign is a point whatever locale the program runs in.
std::optional<double> readFloat(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // strtod skips leading white space by itself, so it has to be refused beforehand; trailing
    // characters are caught by the end pointer below.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

namespace {

/// The length of a white-space character encoded at the start (or, with `atEnd`, at the end) of `text`;
/// 0 when there is none. White space is Unicode's, line and paragraph separators included.
size_t whiteSpaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) return 0;
    const unsigned char ascii = static_cast<unsigned char>(atEnd ? text.back() : text.front());
    if (ascii == ' ' || (ascii >= 0x09 && ascii <= 0x0D)) return 1;
    // Longer white space: U+0085, U+00A0, U+1680, U+2000...U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::string_view wide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // In well-formed UTF-8 a match at the end cannot begin inside another character, because each
    // sequence starts with a lead byte.
    for (const auto space : wide)
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

} // namespace

// Takes one character off per pass, as its encoded length differs: one byte for a space, two for
// U+00A0, three for U+3000. A text of nothing but white space ends up empty, where the length is 0
// and both loops stop.
std::string trimmed(std::string_view text) {
    while (const size_t n = whiteSpaceLength(text, false))
        text.remove_prefix(n);
    while (const size_t n = whiteSpaceLength(text, true))
        text.remove_suffix(n);
    return std::string(text);
}

namespace {

// Changes ASCII letters only, independently of the locale; other bytes of UTF-8 text pass
// unchanged.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

} // namespace

// ---- Conversions ------------------------------------------------------------------------------------------

Clef clefFrom(const std::string& sign, std::optional<int64_t> line, std::optional<int64_t> octaveChange) {
    const std::string lower = lowercased(sign);
    // An absent octave change compares unequal to -1, so a plain G clef is treble, as is one with
    // any other change.
    if (lower == "g") return octaveChange == -1 ? Clef::treble8vb : Clef::treble;
    if (lower == "f") return Clef::bass;
    // A C clef is told apart by its line; one without a line, or on a line other than 3 or 4,
    // falls back to treble.
    if (lower == "c") return line == 3 ? Clef::alto : line == 4 ? Clef::tenor : Clef::treble;
    if (lower == "percussion") return Clef::percussion;
    return Clef::treble;
}

// Either case is accepted, but the whole text must be the one letter: "b" gives B, "Bb" gives
// none.
std::optional<Letter> letterFromStep(const std::string& step) {
    static constexpr std::pair<std::string_view, Letter> letters[] = {
        {"C", Letter::c}, {"D", Letter::d}, {"E", Letter::e}, {"F", Letter::f},
        {"G", Letter::g}, {"A", Letter::a}, {"B", Letter::b}};
    std::string upper = step;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const auto& [text, letter] : letters)
        if (upper == text) return letter;
    return std::nullopt;
}

// Exact comparison works because multiples of one half have exact binary values. An alteration
// between them, such as 0.25, or beyond two semitones gives none.
std::optional<Accidental> accidentalFromAlter(double alter) {
    static constexpr std::pair<double, Accidental> accidentals[] = {
        {-2.0, Accidental::doubleFlat}, {-1.5, Accidental::threeQuarterFlat},
        {-1.0, Accidental::flat},       {-0.5, Accidental::quarterFlat},
        {0.0, Accidental::natural},     {0.5, Accidental::quarterSharp},
        {1.0, Accidental::sharp},       {1.5, Accidental::threeQuarterSharp},
        {2.0, Accidental::doubleSharp}};
    for (const auto& [value, accidental] : accidentals)
        if (alter == value) return accidental;
    return std::nullopt;
}

std::optional<Articulation> articulationFromMark(std::string_view name) {
    if (name == "staccato") return Articulation::staccato;
    if (name == "staccatissimo") return Articulation::staccatissimo;
    if (name == "tenuto") return Articulation::tenuto;
    if (name == "accent") return Articulation::accent;
    if (name == "strong-accent") return Articulation::marcato;
    return std::nullopt;
}

TimeSignature timeSignatureFrom(int64_t numerator, int64_t denominator) {
    return TimeSignature(numerator, denominator);
}

bool containsPitch(const std::vector<Pitch>& pitches, const Pitch& pitch) {
    return std::find(pitches.begin(), pitches.end(), pitch) != pitches.end();
}

// The sum stays exact while both durations have a fraction; if either has none, both are added as
// floating-point beats.
NoteDuration addDurations(const NoteDuration& a, const NoteDuration& b) {
    const auto x = a.asFraction();
    const auto y = b.asFraction();
    if (x && y) return NoteDuration::fraction(*x + *y);
    return NoteDuration::beats(a.beats() + b.beats());
}

} // namespace musicxmlimport

namespace {

using namespace musicxmlimport;

// ---- The parse driver -------------------------------------------------------------------------------------

struct ParserHandle {
    // The null encoding leaves expat to find it from the document. Creation can fail with null,
    // which the driver checks before use.
    XML_Parser parser = XML_ParserCreate(nullptr);
    ~ParserHandle() {
        if (parser) XML_ParserFree(parser);
    }
};

// Exceptions must not unwind through expat's C frames: each callback catches what the reader throws and
// stops the parser. Times out of bounds become the reader's own error; anything else (memory running out) is
// thrown again once the parser has returned.
template <class Handler>
void guarded(MusicXMLParser& reader, Handler handler) {
    try {
        handler();
    } catch (const DocumentOutOfBounds& refusal) {
        reader.refuseDocument(refusal.description);
    } catch (...) {
        // The driver rethrows this before it looks at any other error, so the empty description
        // passed next is not what the caller sees.
        reader.failure = std::current_exception();
        reader.refuseDocument("");
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    guarded(reader, [&] { reader.startElement(name, attributes); });
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    guarded(reader, [&] { reader.endElement(name); });
}

void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    // Expat may still deliver callbacks after it has been told to stop, so late text is dropped.
    // The text is not null-terminated, and one run may arrive in several calls.
    if (!reader.stopped) guarded(reader, [&] { reader.characters(text, length); });
}

Score parseMusicXML(std::span<const uint8_t> data) {
    if (data.size() > maxMusicXMLDocumentBytes)
        throw MusicXMLError::xmlParseFailed("the document is larger than " +
                                            std::to_string(maxMusicXMLDocumentBytes) + " bytes");
    ParserHandle handle;
    if (!handle.parser) throw std::bad_alloc();
    XML_Parser parser = handle.parser;
    // External entities and the external DTD subset are never read (no handler loads them, parameter entities
    // are not parsed); entities declared inside the document may expand at most a bounded amount.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The factor of 10 is enforced only once the processed bytes, expansions included, reach the
    // 1,048,576 set next. With 200,000 bytes read directly, the total may reach 2,000,000.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 10.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1u << 20);

    // Declared after the handle, so it is destroyed first, while the parser it was given still
    // exists.
    MusicXMLParser reader(parser);
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);

    // The final flag marks this single call as the whole document, so a truncated or empty one is
    // reported as an error.
    const auto status =
        XML_Parse(parser, reinterpret_cast<const char*>(data.data()), int(data.size()), XML_TRUE);
    if (reader.failure) std::rethrow_exception(reader.failure);
    if (status == XML_STATUS_OK) return reader.buildScore();
    // Comes before expat's own code, which for a parser stopped by a callback would say only that
    // parsing was aborted.
    if (reader.rootError) throw *reader.rootError;
    const XML_Error code = XML_GetErrorCode(parser);
    if (code == XML_ERROR_NONE)
        throw MusicXMLError::xmlParseFailed("XML parser returned false without a parser error");
    throw MusicXMLError::xmlParseFailed(std::string(XML_ErrorString(code)) + " at line " +
                                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                                        std::to_string(XML_GetCurrentColumnNumber(parser)));
}

} // namespace

Score scoreFromMusicXML(std::span<const uint8_t> data) {
    return parseMusicXML(data);
}

Score scoreFromMusicXMLFile(const std::string& filePath) {
    std::vector<uint8_t> bytes;
    try {
        bytes = readRegularFile(filePath, maxMusicXMLDocumentBytes);
    } catch (const RegularFileReadError& error) {
        // Only a failed read is given the path; errors from parsing, which runs outside the try
        // block, reach the caller unchanged.
        throw MusicXMLError::fileReadFailed(filePath, error.what());
    }
    return parseMusicXML(bytes);
}

} // namespace QuenmoorSynth
