#pragma once

// What the header of an uncompressed audio file states about its samples, read by us: libsndfile shortens a
// stated length to what the file holds without saying so, so a file cut short would pass for a whole one,
// and it reads a WAV data chunk whose size was never written (0) as empty.
//
// Internal: the extended audio file service's and the WAV reader's own.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace QuenmoorSynth {

struct StatedSamples {
    /// The frames the header states: from the data size of a WAV, RF64 or Wave64 file in PCM, float, A-law
    /// or mu-law, from the frame count of an AIFF file (or AIFF-C without compression), from the data size
    /// of a CAF file in linear PCM. Nothing for other files, for compressed data (whose length the decoder
    /// states) and for a size that means "to the end of the file" (0xFFFFFFFF, CAF's -1).
    std::optional<int64_t> frames;
    /// The offset of the 4-byte size of a WAV data chunk that says 0 while sample bytes follow it to the end
    /// of the file (what a recorder that stopped before closing its file leaves): -1 for every other file.
    int64_t unsizedDataSizeOffset = -1;
};

/// Reads the first chunks of the file (at most a few dozen small reads). A file that cannot be read, or is of
/// another kind, states nothing.
StatedSamples readStatedSamples(const std::filesystem::path& url);

/// Whether the bytes of a RIFF file from `from` to `end` are chunks one after the other (each an id of four
/// printable characters and a size, padded to even, that ends within `end`), ending at `end`. What follows a
/// data chunk of size 0 tells an empty chunk, after which other chunks come, from one whose size was never
/// written and whose samples run to the end of the file. Reads only the chunk headers (`descriptor` is a
/// file open for reading; its offset is not used).
bool onlyChunksFollow(int descriptor, int64_t from, int64_t end);

} // namespace QuenmoorSynth
