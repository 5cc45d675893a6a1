/*
 * Builds the errors raised when reading MusicXML fails: each static factory passes its case and
 * strings to the one private constructor, which has the message composed from them before it
 * stores them.
 */
#include "QuenmoorSynth/musicxml/MusicXMLError.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

/// A payload as a quoted literal: quotes and backslashes escaped, so the message reads back unambiguously.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The backslash goes in before the character it protects, so a"b comes out as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string describe(MusicXMLError::Kind kind, const std::string& payload, const std::string& underlying) {
    switch (kind) {
    case MusicXMLError::Kind::xmlParseFailed:
        return "xmlParseFailed(" + quoted(payload) + ")";
    case MusicXMLError::Kind::unsupportedRoot:
        return "unsupportedRoot(" + quoted(payload) + ")";
    case MusicXMLError::Kind::fileReadFailed:
        return "fileReadFailed(path: " + quoted(payload) + ", underlying: " + quoted(underlying) + ")";
    case MusicXMLError::Kind::unsupportedTimewiseDocument:
        return "unsupportedTimewiseDocument";
    }
    // Reached only by a kind outside the four enumerators; the message is then empty.
    return {};
}

} // namespace

// The base class is initialised before the members, so the message is composed while both strings
// are still intact. Only then are they moved into the fields; moving them earlier would leave the
// message with emptied payloads.
MusicXMLError::MusicXMLError(Kind kind, std::string payload, std::string underlying)
    : Error(describe(kind, payload, underlying))
    , kind_(kind)
    , payload_(std::move(payload))
    , underlying_(std::move(underlying)) {}

MusicXMLError MusicXMLError::xmlParseFailed(std::string description) {
    return MusicXMLError(Kind::xmlParseFailed, std::move(description), {});
}

MusicXMLError MusicXMLError::unsupportedRoot(std::string name) {
    return MusicXMLError(Kind::unsupportedRoot, std::move(name), {});
}

MusicXMLError MusicXMLError::fileReadFailed(std::string path, std::string underlying) {
    return MusicXMLError(Kind::fileReadFailed, std::move(path), std::move(underlying));
}

MusicXMLError MusicXMLError::unsupportedTimewiseDocument() {
    return MusicXMLError(Kind::unsupportedTimewiseDocument, {}, {});
}

} // namespace QuenmoorSynth
