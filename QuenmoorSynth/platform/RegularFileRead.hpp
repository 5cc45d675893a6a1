#pragma once

// Internal: reading a whole file that came from outside, for the readers of files in the library (the
// Standard MIDI File reader, the MusicXML reader). Only regular files are read, and never more than the
// reader's bound: a directory, a device such as /dev/zero or a named pipe nobody writes to is refused at
// once instead of failing deep inside the stream library, reading until memory runs out, or hanging.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// Why a file could not be read; what() is the reason alone ("not a regular file", "larger than 8 bytes",
/// or the system's text for the errno value), for the caller to put into its own error.
class RegularFileReadError : public Error {
public:
    using Error::Error;
};

/// The bytes of the regular file at `path`, at most `maxBytes` of them. Throws RegularFileReadError when the
/// file cannot be opened or read, is not a regular file, or holds more than `maxBytes` bytes (judged by what
/// was read, so a file that grows meanwhile is refused too).
std::vector<uint8_t> readRegularFile(const std::string& path, size_t maxBytes);

} // namespace QuenmoorSynth
