#pragma once

// Why a MusicXML document could not be read into a score. The payload strings are the message: `what()`
// writes the case as code writes it, "unsupportedRoot(\"opus\")" or
// "fileReadFailed(path: \"a.musicxml\", underlying: \"No such file or directory\")".

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class MusicXMLError : public Error {
public:
    enum class Kind : uint8_t {
        /// The XML parser reported an error (its description is the payload), or the document states times
        /// the score model cannot hold.
        xmlParseFailed,
        /// The root element is neither "score-partwise" nor "score-timewise" (its name is the payload).
        unsupportedRoot,
        /// The file could not be read: missing, not a regular file, too large, or an I/O error.
        fileReadFailed,
        /// The root element is "score-timewise".
        unsupportedTimewiseDocument,
    };

    static MusicXMLError xmlParseFailed(std::string description);
    static MusicXMLError unsupportedRoot(std::string name);
    static MusicXMLError fileReadFailed(std::string path, std::string underlying);
    static MusicXMLError unsupportedTimewiseDocument();

    Kind kind() const noexcept { return kind_; }
    /// The parser's description, the root's name, or the path of `fileReadFailed`; empty for the timewise
    /// case.
    const std::string& payload() const noexcept { return payload_; }
    /// The description of the read error of `fileReadFailed`; empty for the other cases.
    const std::string& underlying() const noexcept { return underlying_; }

    /// Same case and equal payload strings.
    friend bool operator==(const MusicXMLError& a, const MusicXMLError& b) noexcept {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.underlying_ == b.underlying_;
    }

private:
    MusicXMLError(Kind kind, std::string payload, std::string underlying);

    Kind kind_;
    std::string payload_;
    std::string underlying_;
};

} // namespace QuenmoorSynth
