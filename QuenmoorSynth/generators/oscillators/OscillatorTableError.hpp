#pragma once

// The error of giving a table oscillator (OscTable, Klang, VectorOscillator, WavetableMorph) a table or
// partials buffer of a shape it cannot read: no table, another channel count, a length that is not a power of
// two where one is needed, or a replacement of another length than the table it replaces. Thrown on the owner
// thread when the generator is built or a table is swapped, before anything changes: a compiled snippet
// passing a wrong buffer gets an error, not a stopped program.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class OscillatorTableError : public Error {
public:
    enum class Kind {
        /// No table (or partials buffer) where one is required, or fewer tables than the generator needs.
        missingTable,
        /// A table of another channel count or length than the generator can read.
        wrongShape,
    };

    /// "<generator> needs <what>".
    static OscillatorTableError missingTable(const std::string& generator, const std::string& what);
    /// "<generator> needs <requirement>, not a buffer of <channels> channel(s) and <frames> frame(s)".
    static OscillatorTableError wrongShape(const std::string& generator, const std::string& requirement,
                                           int64_t channels, int64_t frames);

    Kind kind() const noexcept { return kind_; }

private:
    OscillatorTableError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

/// The shape requirements the table oscillators state, shared with the graph language so that both say the
/// same thing.
namespace TableRequirement {
inline constexpr const char* oneChannel = "a one-channel table";
inline constexpr const char* oneChannelPowerOfTwo = "a one-channel table whose length is a power of two";
inline constexpr const char* partials = "a partials buffer of three channels (frequency, amplitude, phase)";
inline constexpr const char* oneChannelOneLength = "one-channel tables all of one length";
} // namespace TableRequirement

} // namespace QuenmoorSynth
