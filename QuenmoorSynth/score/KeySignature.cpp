/*
 * Builds, checks and hashes notational keys. Keys made from outside values go through the throwing
 * constructor, while the thirty named constants use the unchecked one, so their table must itself
 * stay within -7 to 7. The text of a mode serves the conversions both ways and also feeds the
 * hash.
 */
#include "QuenmoorSynth/score/KeySignature.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"

#include <string>

namespace QuenmoorSynth {

std::string_view KeySignature::rawValue(Mode mode) noexcept {
    return mode == Mode::major ? "major" : "minor";
}

// The texts must stay the same as those rawValue returns, or a mode written out could not be read
// back.
std::optional<KeySignature::Mode> KeySignature::modeFromRawValue(std::string_view text) noexcept {
    if (text == "major") return Mode::major;
    if (text == "minor") return Mode::minor;
    return std::nullopt;
}

KeySignature::KeySignature(int64_t fifths, Mode mode)
    : fifths_(fifths)
    , mode_(mode) {
    // Both ends are valid: 7 and -7 pass, while 8 throws and no key comes into being.
    if (fifths < -7 || fifths > 7) {
        throw NotationValueError(NotationValueError::Kind::keySignatureFifths,
                                 "A key signature of " + std::to_string(fifths) +
                                     " fifths: a key has at most seven sharps (7) or seven flats (-7)");
    }
}

// constinit needs a constexpr constructor, which the Unchecked one is and the public one is not.
// The keys are therefore ready before any dynamic initialiser runs.
#define QM_KEY(name, fifths, mode)                                                                           \
    constinit const KeySignature KeySignature::name{Unchecked{}, fifths, Mode::mode};
QM_KEY(cMajor, 0, major)
QM_KEY(gMajor, 1, major)
QM_KEY(dMajor, 2, major)
QM_KEY(aMajor, 3, major)
QM_KEY(eMajor, 4, major)
QM_KEY(bMajor, 5, major)
QM_KEY(fSharpMajor, 6, major)
QM_KEY(cSharpMajor, 7, major)
QM_KEY(fMajor, -1, major)
QM_KEY(bFlatMajor, -2, major)
QM_KEY(eFlatMajor, -3, major)
QM_KEY(aFlatMajor, -4, major)
QM_KEY(dFlatMajor, -5, major)
QM_KEY(gFlatMajor, -6, major)
QM_KEY(cFlatMajor, -7, major)
QM_KEY(aMinor, 0, minor)
QM_KEY(eMinor, 1, minor)
QM_KEY(bMinor, 2, minor)
QM_KEY(fSharpMinor, 3, minor)
QM_KEY(cSharpMinor, 4, minor)
QM_KEY(gSharpMinor, 5, minor)
QM_KEY(dSharpMinor, 6, minor)
QM_KEY(aSharpMinor, 7, minor)
QM_KEY(dMinor, -1, minor)
QM_KEY(gMinor, -2, minor)
QM_KEY(cMinor, -3, minor)
QM_KEY(fMinor, -4, minor)
QM_KEY(bFlatMinor, -5, minor)
QM_KEY(eFlatMinor, -6, minor)
QM_KEY(aFlatMinor, -7, minor)
#undef QM_KEY

} // namespace QuenmoorSynth

size_t
std::hash<QuenmoorSynth::KeySignature>::operator()(const QuenmoorSynth::KeySignature& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.fifths());
    // C major and A minor both have 0 fifths, so the mode must go in to tell them apart.
    QuenmoorSynth::detail::hashCombine(
        seed, std::hash<std::string_view>{}(QuenmoorSynth::KeySignature::rawValue(value.mode())));
    return seed;
}
