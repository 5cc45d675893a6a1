#pragma once

// What the header of an audio file states about its samples, read by us: libsndfile shortens a stated length
// to what the file holds without saying so, so a file cut short would pass for a whole one; it reads a WAV
// data chunk whose size was never written (0) as empty; and it turns an AIFF or CAF rate that is no rate
// into some integer rate as if the file had said so.
//
// Internal: the extended audio file service's and the WAV reader's own.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace QuenmoorSynth {

struct StatedSamples {
    /// The frames the header states: from the data size of a WAV, RF64 or Wave64 file in PCM, float, A-law
    /// or mu-law, or the fact chunk of a WAV file of compressed data (ADPCM, GSM 6.10), from the frame count
    /// of an AIFF file (or AIFF-C without compression, or in mu-law or A-law), from the data size of a CAF
    /// file in linear PCM, of a Sun AU file (but G.72x), of an IFF 8SVX or 16SV file, of a VOC file's first
    /// sound block or of a Psion WVE file, from the sample_count of a NIST SPHERE file, the frame count of
    /// an Akai MPC 2000 file, the dimensions of a MATLAB 5 file's "wavedata". Nothing for other files (PAF
    /// and IRCAM headers state no length), for other compressed data (whose length the decoder states) and
    /// for a size that means "to the end of the file" (0xFFFFFFFF, CAF's -1).
    std::optional<int64_t> frames;
    /// The offset of the 4-byte size of a WAV data chunk that says 0 while sample bytes follow it to the end
    /// of the file (what a recorder that stopped before closing its file leaves): -1 for every other file.
    int64_t unsizedDataSizeOffset = -1;
    /// The sample rate an AIFF or CAF header states, as written: AIFF's is an 80-bit extended float, CAF's a
    /// 64-bit one, so either may be 0, negative, infinite or NaN (libsndfile makes 1 Hz, 2^26 Hz or 2^31 Hz
    /// of those). Nothing for other files and when the rate is not found in the first chunks.
    std::optional<double> sampleRate;
    /// Whether the file is a native FLAC stream, after an ID3v2 tag if it has one.
    bool flac = false;
    /// A plain WAV file whose data chunk states no size (0 with samples after it, or 0xFFFFFFFF) and runs
    /// from `dataAt` past 4 GiB to the end of the file, further than a 32-bit size can reach: where its fmt
    /// chunk (header included) and its samples begin. dataAt is -1 for every other file.
    struct {
        int64_t formatChunkAt = -1;
        int64_t formatChunkBytes = 0;
        int64_t dataAt = -1;
    } oversizedData;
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
