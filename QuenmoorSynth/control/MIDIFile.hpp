#pragma once

// Standard MIDI Files (format 0 or 1, ticks per quarter note): the reader, which places every event in beats
// from the start of the file, turns channel messages into MIDIMessage values and tempo, meter, key and text
// meta events into typed kinds, and skips everything else; and the byte-writing primitives of the format.
//
// Files are outside input: every malformed file throws MIDIFileError and yields nothing partial. The file is
// held whole in memory; every length read from it is checked against the data before it is used, and nothing
// is allocated from a count in a header.

#include "QuenmoorSynth/control/MIDIMessage.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace QuenmoorSynth {

/// The largest file MIDIFile::read() reads: 16 MiB, several million events.
inline constexpr size_t maxMIDIFileBytes = size_t(16) << 20;

class MIDIFileError : public Error {
public:
    enum class Kind : uint8_t {
        invalidHeaderLength,
        unsupportedFormat,
        missingTrackHeader,
        trackTruncated,
        missingRunningStatus,
        fileReadFailed,
        unsupportedSystemCommonStatus,
        notAStandardMIDIFile,
        unsupportedDivision,
        invalidDivision,
        noTracks,
        malformedVariableLengthQuantity,
        unexpectedEndOfData,
    };

    /// `value` is the header length, the format, the track index or (with `status`) the track of an
    /// unsupported status; zero for the cases without fields.
    MIDIFileError(Kind kind, uint32_t value = 0, uint8_t status = 0);
    static MIDIFileError fileReadFailed(std::string path, std::string underlying);

    Kind kind() const noexcept { return kind_; }
    /// The length, format or track index the case carries.
    uint32_t value() const noexcept { return value_; }
    uint8_t status() const noexcept { return status_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& underlying() const noexcept { return underlying_; }

    bool operator==(const MIDIFileError& other) const noexcept {
        return kind_ == other.kind_ && value_ == other.value_ && status_ == other.status_ &&
               path_ == other.path_ && underlying_ == other.underlying_;
    }

private:
    MIDIFileError(Kind kind, uint32_t value, uint8_t status, std::string path, std::string underlying,
                  std::string message);

    Kind kind_;
    uint32_t value_ = 0;
    uint8_t status_ = 0;
    std::string path_;
    std::string underlying_;
};

struct MIDIFileEvent {
    struct Tempo {
        uint32_t microsecondsPerQuarter;
        bool operator==(const Tempo&) const = default;
    };
    struct TimeSignature {
        uint8_t numerator, denominatorPow2, midiClocksPerBeat, thirtySecondsPerQuarter;
        bool operator==(const TimeSignature&) const = default;
    };
    struct KeySignature {
        int8_t sharpsFlats;
        uint8_t mode;
        bool operator==(const KeySignature&) const = default;
    };
    struct Text {
        enum class Role : uint8_t { trackName, instrumentName, text, copyright, lyric, marker, cuePoint };
        Role role;
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct EndOfTrack {
        bool operator==(const EndOfTrack&) const = default;
    };
    using Kind = std::variant<MIDIMessage, Tempo, TimeSignature, KeySignature, Text, EndOfTrack>;

    static constexpr double microsecondsPerMinute = 60000000.0;

    /// Quarter notes from the start of the file.
    double beat = 0.0;
    int64_t trackIndex = 0;
    Kind kind;

    bool isChannelMessage() const noexcept { return std::holds_alternative<MIDIMessage>(kind); }
    std::optional<MIDIMessage> midiMessage() const;
    /// 60000000 ÷ microseconds of a non-zero tempo; nothing otherwise.
    std::optional<double> bpm() const;

    bool operator==(const MIDIFileEvent&) const = default;
};

struct MIDIFileTrack {
    /// The position of its track chunk, from 0.
    int64_t index = 0;
    /// The text of the track's first track-name meta event.
    std::optional<std::string> name;
    /// In file order; beats never decrease.
    std::vector<MIDIFileEvent> events;

    std::vector<MIDIFileEvent> channelEvents() const;
    /// The beat of the last event; 0 without events.
    double lastBeat() const;

    bool operator==(const MIDIFileTrack&) const = default;
};

class MIDIFile {
public:
    MIDIFile(int64_t format, int64_t ticksPerQuarter, std::vector<MIDIFileTrack> tracks);

    /// Throws MIDIFileError.
    static MIDIFile parse(std::span<const uint8_t> bytes);
    /// Throws MIDIFileError: fileReadFailed when the file cannot be read, is not a regular file (a directory,
    /// a device, a named pipe) or is larger than maxMIDIFileBytes.
    static MIDIFile read(const std::string& filePath);

    int64_t format() const noexcept { return format_; }
    int64_t ticksPerQuarter() const noexcept { return ticksPerQuarter_; }
    const std::vector<MIDIFileTrack>& tracks() const noexcept { return tracks_; }

    /// Every track's events, sorted stably by beat, then by track index.
    std::vector<MIDIFileEvent> allEvents() const;
    std::vector<MIDIFileEvent> allChannelEvents() const;
    std::vector<MIDIFileEvent> tempoMap() const;
    /// The largest last beat of the tracks; 0 without tracks.
    double totalBeats() const;

    static void appendBigEndianUInt16(uint16_t value, std::vector<uint8_t>& bytes);
    static void appendBigEndianUInt32(uint32_t value, std::vector<uint8_t>& bytes);
    /// Seven-bit groups, most significant first, 0x80 on all but the last. Stops the program above 2^28 - 1,
    /// a programming error of the writer.
    static std::vector<uint8_t> encodeVariableLengthQuantity(uint32_t value);
    /// The delta, then FF 51 03 and the low 24 bits of the microseconds.
    static void appendTempoEvent(uint32_t delta, uint32_t microsecondsPerQuarter,
                                 std::vector<uint8_t>& bytes);

    static constexpr uint32_t maxVariableLengthQuantity = 0x0FFFFFFF;

private:
    int64_t format_;
    int64_t ticksPerQuarter_;
    std::vector<MIDIFileTrack> tracks_;
};

} // namespace QuenmoorSynth
