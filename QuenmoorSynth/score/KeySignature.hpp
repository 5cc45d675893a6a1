#pragma once

// The notational key that scores, sections and parts carry and the MusicXML writer writes: fifths from -7
// (seven flats) to 7 (seven sharps) and a mode. It has no musical behaviour of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace QuenmoorSynth {

class KeySignature {
public:
    enum class Mode : uint8_t { major, minor };

    /// "major", "minor".
    static std::string_view rawValue(Mode mode) noexcept;
    /// The mode of exactly that text; nothing for any other ("Major" included).
    static std::optional<Mode> modeFromRawValue(std::string_view text) noexcept;

    /// Throws NotationValueError::keySignatureFifths for fifths outside -7 ... 7: keys reach the score from
    /// files and snippets.
    KeySignature(int64_t fifths, Mode mode);

    static const KeySignature cMajor, gMajor, dMajor, aMajor, eMajor, bMajor, fSharpMajor, cSharpMajor,
        fMajor, bFlatMajor, eFlatMajor, aFlatMajor, dFlatMajor, gFlatMajor, cFlatMajor;
    static const KeySignature aMinor, eMinor, bMinor, fSharpMinor, cSharpMinor, gSharpMinor, dSharpMinor,
        aSharpMinor, dMinor, gMinor, cMinor, fMinor, bFlatMinor, eFlatMinor, aFlatMinor;

    int64_t fifths() const noexcept { return fifths_; }
    Mode mode() const noexcept { return mode_; }

    friend bool operator==(const KeySignature&, const KeySignature&) noexcept = default;

private:
    struct Unchecked {};
    constexpr KeySignature(Unchecked, int64_t fifths, Mode mode) noexcept
        : fifths_(fifths)
        , mode_(mode) {}

    int64_t fifths_;
    Mode mode_;
};

} // namespace QuenmoorSynth

/// The fifths, then the mode's text.
template <>
struct std::hash<QuenmoorSynth::KeySignature> {
    size_t operator()(const QuenmoorSynth::KeySignature& value) const noexcept;
};
