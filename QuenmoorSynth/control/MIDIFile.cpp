/*
 * Reads a Standard MIDI File into tracks of events timed in beats, and writes the few byte forms a
 * file needs. MIDIFile::parse() checks the header, then runs parseTrack() once per declared track
 * over one shared ByteReader, whose cursor carries the position from track to track. Every read is
 * bounds-checked, and a structural fault ends the parse with a MIDIFileError, whereas a meta event
 * that cannot be decoded is left out. Queries such as allEvents() and tempoMap() build new lists
 * from the stored tracks at each call.
 */
#include "QuenmoorSynth/control/MIDIFile.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/RegularFileRead.hpp"

#include <algorithm>
#include <cstring>

namespace QuenmoorSynth {

namespace {

const char* caseName(MIDIFileError::Kind kind) {
    switch (kind) {
    case MIDIFileError::Kind::invalidHeaderLength:
        return "invalidHeaderLength";
    case MIDIFileError::Kind::unsupportedFormat:
        return "unsupportedFormat";
    case MIDIFileError::Kind::missingTrackHeader:
        return "missingTrackHeader";
    case MIDIFileError::Kind::trackTruncated:
        return "trackTruncated";
    case MIDIFileError::Kind::missingRunningStatus:
        return "missingRunningStatus";
    case MIDIFileError::Kind::fileReadFailed:
        return "fileReadFailed";
    case MIDIFileError::Kind::unsupportedSystemCommonStatus:
        return "unsupportedSystemCommonStatus";
    case MIDIFileError::Kind::notAStandardMIDIFile:
        return "notAStandardMIDIFile";
    case MIDIFileError::Kind::unsupportedDivision:
        return "unsupportedDivision";
    case MIDIFileError::Kind::invalidDivision:
        return "invalidDivision";
    case MIDIFileError::Kind::noTracks:
        return "noTracks";
    case MIDIFileError::Kind::malformedVariableLengthQuantity:
        return "malformedVariableLengthQuantity";
    case MIDIFileError::Kind::unexpectedEndOfData:
        return "unexpectedEndOfData";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new case lacks a name.
    return "unknown";
}

// The case as code writes it: "invalidHeaderLength(7)", "trackTruncated(trackIndex: 2)", "noTracks".
std::string describe(MIDIFileError::Kind kind, uint32_t value, uint8_t status) {
    using K = MIDIFileError::Kind;
    std::string text = caseName(kind);
    // The same number means different things by case: the offending header value for some, the
    // track's index for others.
    switch (kind) {
    case K::invalidHeaderLength:
    case K::unsupportedFormat:
        return text + "(" + std::to_string(value) + ")";
    case K::missingTrackHeader:
    case K::trackTruncated:
    case K::missingRunningStatus:
        return text + "(trackIndex: " + std::to_string(value) + ")";
    case K::unsupportedSystemCommonStatus:
        return text + "(trackIndex: " + std::to_string(value) + ", status: " + std::to_string(status) + ")";
    default:
        return text;
    }
}

// Accepts only well-formed sequences in their shortest form. Latin-1 text with accented letters
// seldom passes, which is what lets decodeText() tell the two apart.
bool isStrictUTF8(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t extra;
        uint32_t code;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            code = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            code = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            code = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte must lie inside the text: a lone 0xE9 at the end asks for two
        // more bytes and fails here.
        if (i + extra >= bytes.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Indexed by the number of continuation bytes: the least code point that needs that
        // length. The bytes C0 80 decode to 0, below 0x80, and are refused as overlong; surrogates
        // and values above 0x10FFFF are refused as well.
        static constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Strict UTF-8 when the bytes are that, else ISO Latin-1, one character per byte (which never fails).
std::string decodeText(std::span<const uint8_t> bytes) {
    if (isStrictUTF8(bytes)) return std::string(bytes.begin(), bytes.end());
    std::string text;
    // Each byte becomes at most two, so the string does not grow again.
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            text.push_back(static_cast<char>(b));
        } else {
            // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9.
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return text;
}

// Gives none for an unknown type and for a tempo or signature whose payload has the wrong length.
// The caller has already taken the payload, so parsing goes on behind it.
std::optional<MIDIFileEvent::Kind> decodeMeta(uint8_t type, std::span<const uint8_t> payload) {
    using Role = MIDIFileEvent::Text::Role;
    auto text = [&](Role role) {
        return MIDIFileEvent::Kind(MIDIFileEvent::Text{role, decodeText(payload)});
    };
    switch (type) {
    case 0x01:
        return text(Role::text);
    case 0x02:
        return text(Role::copyright);
    case 0x03:
        return text(Role::trackName);
    case 0x04:
        return text(Role::instrumentName);
    case 0x05:
        return text(Role::lyric);
    case 0x06:
        return text(Role::marker);
    case 0x07:
        return text(Role::cuePoint);
    case 0x2F:
        return MIDIFileEvent::EndOfTrack{};
    case 0x51:
        if (payload.size() != 3) return std::nullopt;
        // Three bytes, most significant first: 07 A1 20 is 500000 microseconds per quarter note.
        return MIDIFileEvent::Tempo{static_cast<uint32_t>(payload[0]) << 16 |
                                    static_cast<uint32_t>(payload[1]) << 8 | payload[2]};
    case 0x58:
        if (payload.size() != 4) return std::nullopt;
        return MIDIFileEvent::TimeSignature{payload[0], payload[1], payload[2], payload[3]};
    case 0x59:
        if (payload.size() != 2) return std::nullopt;
        // The first byte is signed, negative for flats: 0xFD becomes -3, three flats.
        return MIDIFileEvent::KeySignature{static_cast<int8_t>(payload[0]), payload[1]};
    default:
        return std::nullopt;
    }
}

// A bounds-checked, big-endian cursor over bytes it does not own; the data must outlive the reader
// and the spans it hands out. The cursor must never exceed the size, because skip() and
// expectTag() subtract it without a check of their own.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data)
        : data_(data) {}

    size_t cursor = 0;
    size_t size() const noexcept { return data_.size(); }

    uint8_t read() {
        // peek() throws at the end of the data before the cursor moves, so a failed read leaves
        // the position as it was.
        const uint8_t b = peek();
        ++cursor;
        return b;
    }
    uint8_t peek() const {
        if (cursor >= data_.size()) throw MIDIFileError(MIDIFileError::Kind::unexpectedEndOfData);
        return data_[cursor];
    }
    void skip(size_t count) {
        // Compared with what remains rather than by adding to the cursor, so a huge count cannot
        // overflow.
        if (count > data_.size() - cursor) throw MIDIFileError(MIDIFileError::Kind::unexpectedEndOfData);
        cursor += count;
    }
    std::span<const uint8_t> take(size_t count) {
        const size_t start = cursor;
        skip(count);
        return data_.subspan(start, count);
    }
    void expectTag(const char* tag, const MIDIFileError& otherwise) {
        // The length is tested before the comparison, which would otherwise read past the data. On
        // a mismatch the caller's error is thrown and the cursor stays.
        if (data_.size() - cursor < 4 || std::memcmp(data_.data() + cursor, tag, 4) != 0) throw otherwise;
        cursor += 4;
    }
    uint32_t readUInt32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | read();
        return value;
    }
    uint16_t readUInt16() {
        // Read in a statement of its own: within one expression the order of the two reads would
        // be unspecified and the bytes could change places.
        const uint16_t high = read();
        return static_cast<uint16_t>(high << 8 | read());
    }
    // Seven bits per byte, most significant group first, with the top bit set on all but the last:
    // 81 48 is 1 * 128 + 72 = 200. Four bytes hold at most 2^28 - 1, so the value fits; a fourth
    // byte that still announces another is an error.
    uint32_t readVariableLengthQuantity() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = read();
            value = value * 128 + (b & 0x7F);
            if (b < 0x80) return value;
        }
        throw MIDIFileError(MIDIFileError::Kind::malformedVariableLengthQuantity);
    }

private:
    std::span<const uint8_t> data_;
};

// Parses one track chunk from the reader's position and leaves the reader at the chunk's declared
// end. `scale` is beats per tick, and `index` goes into the events and into the errors.
MIDIFileTrack parseTrack(ByteReader& reader, int64_t index, double scale) {
    const auto trackIndex = static_cast<uint32_t>(index);
    reader.expectTag("MTrk", MIDIFileError(MIDIFileError::Kind::missingTrackHeader, trackIndex));
    const uint32_t length = reader.readUInt32();
    if (length > reader.size() - reader.cursor)
        throw MIDIFileError(MIDIFileError::Kind::trackTruncated, trackIndex);
    // The check above keeps this within the data, which lets the cursor be set to it at the end.
    const size_t end = reader.cursor + length;

    MIDIFileTrack track;
    track.index = index;
    uint64_t ticks = 0;
    // A status byte always has its top bit set, so 0 means no running status.
    uint8_t runningStatus = 0;
    while (reader.cursor < end) {
        ticks += reader.readVariableLengthQuantity();
        // Computed from the running tick total, not by adding up beats, so rounding errors do not
        // pile up. With 480 ticks per quarter note, tick 720 is beat 1.5.
        const double beat = static_cast<double>(ticks) * scale;
        // Only peeked at: under running status this is already the first data byte and must still
        // be there to read.
        const uint8_t s = reader.peek();
        // System-exclusive data yields no event, yet its delta time is already in the total, so
        // later events keep their place. It also cancels running status.
        if (s == 0xF0 || s == 0xF7) {
            reader.read();
            const uint32_t size = reader.readVariableLengthQuantity();
            // Reading the size may have carried the cursor past the track's end. That is tested
            // first, since the unsigned subtraction would wrap.
            if (reader.cursor > end || size > end - reader.cursor)
                throw MIDIFileError(MIDIFileError::Kind::trackTruncated, trackIndex);
            reader.skip(size);
            runningStatus = 0;
            continue;
        }
        if (s == 0xFF) {
            reader.read();
            const uint8_t type = reader.read();
            const uint32_t size = reader.readVariableLengthQuantity();
            if (reader.cursor > end || size > end - reader.cursor)
                throw MIDIFileError(MIDIFileError::Kind::trackTruncated, trackIndex);
            if (auto kind = decodeMeta(type, reader.take(size))) {
                // The first track-name event names the track; later ones are kept only as events.
                if (!track.name)
                    if (const auto* text = std::get_if<MIDIFileEvent::Text>(&*kind);
                        text && text->role == MIDIFileEvent::Text::Role::trackName)
                        track.name = text->text;
                track.events.push_back(MIDIFileEvent{beat, index, std::move(*kind)});
            }
            runningStatus = 0;
            continue;
        }
        uint8_t status;
        if (s & 0x80) {
            // Inside a track these system-common bytes are refused rather than skipped, so the
            // whole parse stops with the track and the status in the error.
            if (s >= 0xF1 && s <= 0xF6)
                throw MIDIFileError(MIDIFileError::Kind::unsupportedSystemCommonStatus, trackIndex, s);
            status = reader.read();
        } else {
            if (runningStatus == 0)
                throw MIDIFileError(MIDIFileError::Kind::missingRunningStatus, trackIndex);
            // After 90 3C 40, an event that begins with 3E is another note-on for channel 0: the
            // status is reused and no byte is consumed for it.
            status = runningStatus;
        }
        const uint8_t data1 = reader.read();
        // Program change (0xC0 to 0xCF) and channel pressure (0xD0 to 0xDF) carry one data byte,
        // and the mask maps both ranges to 0xC0. Reading a second byte would swallow the next
        // delta time.
        const uint8_t data2 = (status & 0xE0) == 0xC0 ? 0 : reader.read();
        track.events.push_back(MIDIFileEvent{beat, index, MIDIMessage::from(status, data1, data2)});
        runningStatus = status;
    }
    // The declared length, not the last event read, decides where the next track is looked for.
    reader.cursor = end;
    return track;
}

// Takes the list by value, so a temporary is moved in and filtered in place while a stored list is
// copied and left whole. The order is kept.
std::vector<MIDIFileEvent> filtered(std::vector<MIDIFileEvent> events, bool (*keep)(const MIDIFileEvent&)) {
    std::erase_if(events, [&](const MIDIFileEvent& event) { return !keep(event); });
    return events;
}

} // namespace

MIDIFileError::MIDIFileError(Kind kind, uint32_t value, uint8_t status)
    : MIDIFileError(kind, value, status, {}, {}, describe(kind, value, status)) {}

MIDIFileError::MIDIFileError(Kind kind, uint32_t value, uint8_t status, std::string path,
                             std::string underlying, std::string message)
    : Error(std::move(message))
    , kind_(kind)
    , value_(value)
    , status_(status)
    , path_(std::move(path))
    , underlying_(std::move(underlying)) {}

MIDIFileError MIDIFileError::fileReadFailed(std::string path, std::string underlying) {
    // Built before the two strings are moved into the error, which leaves them unspecified.
    std::string message = "fileReadFailed(path: " + path + ", underlying: " + underlying + ")";
    return MIDIFileError(Kind::fileReadFailed, 0, 0, std::move(path), std::move(underlying),
                         std::move(message));
}

std::optional<MIDIMessage> MIDIFileEvent::midiMessage() const {
    if (const auto* message = std::get_if<MIDIMessage>(&kind)) return *message;
    return std::nullopt;
}

std::optional<double> MIDIFileEvent::bpm() const {
    const auto* tempo = std::get_if<Tempo>(&kind);
    // A tempo of 0 microseconds has no finite rate, so it counts as none; 500000 gives 120.
    if (!tempo || tempo->microsecondsPerQuarter == 0) return std::nullopt;
    return microsecondsPerMinute / tempo->microsecondsPerQuarter;
}

std::vector<MIDIFileEvent> MIDIFileTrack::channelEvents() const {
    return filtered(events, [](const MIDIFileEvent& e) { return e.isChannelMessage(); });
}

double MIDIFileTrack::lastBeat() const {
    // Delta times are never negative, so a track's events are in time order and the last one is
    // the latest.
    return events.empty() ? 0.0 : events.back().beat;
}

MIDIFile::MIDIFile(int64_t format, int64_t ticksPerQuarter, std::vector<MIDIFileTrack> tracks)
    : format_(format)
    , ticksPerQuarter_(ticksPerQuarter)
    , tracks_(std::move(tracks)) {}

// Accepts formats 0 and 1 with a six-byte header and a division in ticks per quarter note. The
// track chunks must follow one another directly; bytes after the last declared one are not looked
// at.
MIDIFile MIDIFile::parse(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    reader.expectTag("MThd", MIDIFileError(MIDIFileError::Kind::notAStandardMIDIFile));
    const uint32_t headerLength = reader.readUInt32();
    if (headerLength != 6) throw MIDIFileError(MIDIFileError::Kind::invalidHeaderLength, headerLength);
    const uint16_t format = reader.readUInt16();
    if (format > 1) throw MIDIFileError(MIDIFileError::Kind::unsupportedFormat, format);
    const uint16_t trackCount = reader.readUInt16();
    if (trackCount == 0) throw MIDIFileError(MIDIFileError::Kind::noTracks);
    const uint16_t division = reader.readUInt16();
    // A set top bit means time-code frames instead of ticks per quarter note, which cannot be
    // turned into beats without a tempo.
    if (division & 0x8000) throw MIDIFileError(MIDIFileError::Kind::unsupportedDivision);
    // Zero has to be caught before it divides the scale below.
    if (division == 0) throw MIDIFileError(MIDIFileError::Kind::invalidDivision);

    // The count comes from the file: tracks are appended as they parse, never reserved from it.
    std::vector<MIDIFileTrack> tracks;
    const double scale = 1.0 / division;
    for (int64_t index = 0; index < trackCount; ++index)
        tracks.push_back(parseTrack(reader, index, scale));
    return MIDIFile(format, division, std::move(tracks));
}

MIDIFile MIDIFile::read(const std::string& filePath) {
    std::vector<uint8_t> bytes;
    try {
        bytes = readRegularFile(filePath, maxMIDIFileBytes);
    } catch (const RegularFileReadError& error) {
        // Only failures to read the file are translated; errors from parse() reach the caller as
        // they are.
        throw MIDIFileError::fileReadFailed(filePath, error.what());
    }
    return parse(bytes);
}

std::vector<MIDIFileEvent> MIDIFile::allEvents() const {
    size_t total = 0;
    for (const auto& track : tracks_)
        total += track.events.size();
    std::vector<MIDIFileEvent> events;
    events.reserve(total);
    for (const auto& track : tracks_)
        events.insert(events.end(), track.events.begin(), track.events.end());
    // Events of one track on the same beat compare equal, and the stable sort keeps them in file
    // order. A note-off written before a note-on of the same key stays before it, which an
    // unstable sort could reverse.
    std::stable_sort(events.begin(), events.end(), [](const MIDIFileEvent& a, const MIDIFileEvent& b) {
        if (a.beat != b.beat) return a.beat < b.beat;
        return a.trackIndex < b.trackIndex;
    });
    return events;
}

std::vector<MIDIFileEvent> MIDIFile::allChannelEvents() const {
    return filtered(allEvents(), [](const MIDIFileEvent& e) { return e.isChannelMessage(); });
}

std::vector<MIDIFileEvent> MIDIFile::tempoMap() const {
    // Tempo events are gathered from every track, whichever one holds them. One with a value of 0
    // stays in the map although its bpm() is none.
    return filtered(allEvents(), [](const MIDIFileEvent& e) {
        return std::holds_alternative<MIDIFileEvent::Tempo>(e.kind);
    });
}

double MIDIFile::totalBeats() const {
    double total = 0.0;
    for (const auto& track : tracks_)
        total = std::max(total, track.lastBeat());
    // The longest track decides; when no track has events the result is 0.
    return total;
}

void MIDIFile::appendBigEndianUInt16(uint16_t value, std::vector<uint8_t>& bytes) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

void MIDIFile::appendBigEndianUInt32(uint32_t value, std::vector<uint8_t>& bytes) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

std::vector<uint8_t> MIDIFile::encodeVariableLengthQuantity(uint32_t value) {
    // Four groups of seven bits are all the format allows, and readVariableLengthQuantity()
    // refuses more.
    QM_PRECONDITION(value <= maxVariableLengthQuantity, "variable-length quantity above 2^28 - 1");
    std::vector<uint8_t> bytes;
    for (int shift = 21; shift > 0; shift -= 7)
        if (value >> shift) bytes.push_back(static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F)));
    // Written unconditionally, so 0 still yields one byte, and with the top bit clear to end the
    // quantity.
    bytes.push_back(static_cast<uint8_t>(value & 0x7F));
    return bytes;
}

void MIDIFile::appendTempoEvent(uint32_t delta, uint32_t microsecondsPerQuarter,
                                std::vector<uint8_t>& bytes) {
    const auto vlq = encodeVariableLengthQuantity(delta);
    bytes.insert(bytes.end(), vlq.begin(), vlq.end());
    // The payload length is fixed at 3, the one decodeMeta() requires of a tempo. `delta` counts
    // ticks since the track's previous event.
    bytes.insert(bytes.end(), {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
                               static_cast<uint8_t>(microsecondsPerQuarter >> 8),
                               static_cast<uint8_t>(microsecondsPerQuarter)});
}

} // namespace QuenmoorSynth
