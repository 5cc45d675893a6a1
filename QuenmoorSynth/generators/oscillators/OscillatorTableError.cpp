/*
 * Composes the message for an unusable oscillator table from the caller's phrases and returns it
 * as an error paired with its kind, leaving the throw to the caller.
 */
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"

namespace QuenmoorSynth {

namespace {

// Only a count of exactly 1 stays singular, so 0 gives "0 frames"; the noun must take a plain s.
std::string plural(int64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

} // namespace

OscillatorTableError OscillatorTableError::missingTable(const std::string& generator,
                                                        const std::string& what) {
    return OscillatorTableError(Kind::missingTable, generator + " needs " + what);
}

OscillatorTableError OscillatorTableError::wrongShape(const std::string& generator,
                                                      const std::string& requirement, int64_t channels,
                                                      int64_t frames) {
    // For 2 channels and 1 frame the text ends "not a buffer of 2 channels and 1 frame".
    return OscillatorTableError(Kind::wrongShape, generator + " needs " + requirement + ", not a buffer of " +
                                                      plural(channels, "channel") + " and " +
                                                      plural(frames, "frame"));
}

} // namespace QuenmoorSynth
