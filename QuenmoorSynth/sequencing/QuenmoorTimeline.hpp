#pragma once

// The timeline of an event list: one entry per played event (when, which event, which processes it started
// and released), the JSON file it is saved to and loaded from, and the grouping of several recorded
// timelines into the cues of a new list.
//
// The file is one JSON array of objects with the keys "eventIndex", "offset", "releasedProcessIDs" and
// "startedProcessIDs", written pretty-printed with sorted keys; the reader needs all four keys, accepts them
// in any order and ignores others. A file is outside input: the reader bounds its size, and the check refuses
// event indices outside the list and offsets that are not finite, negative or too large for the engine's
// sample clock, so a loaded timeline can always be replayed.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QuenmoorSynth {

struct QuenmoorTimelineEntry {
    /// Seconds from the list's start, rounded to 0.0001 s; 0 for the first entry recorded.
    double offset = 0;
    int64_t eventIndex = 0;
    std::vector<std::string> startedProcessIDs;
    std::vector<std::string> releasedProcessIDs;

    bool operator==(const QuenmoorTimelineEntry&) const = default;
};

class QuenmoorTimelineError : public Error {
public:
    enum class Kind {
        /// The entry's event index is below 0 or not below the list's event count.
        eventIndexOutOfRange,
        /// The entry's offset is not finite, is negative, or its sample time does not fit the sample clock.
        invalidOffset,
    };

    static QuenmoorTimelineError eventIndexOutOfRange(double entryOffset, int64_t eventIndex);
    static QuenmoorTimelineError invalidOffset(double entryOffset, int64_t eventIndex);

    Kind kind() const noexcept { return kind_; }
    double entryOffset() const noexcept { return entryOffset_; }
    int64_t eventIndex() const noexcept { return eventIndex_; }
    bool operator==(const QuenmoorTimelineError& other) const noexcept {
        return kind_ == other.kind_ && entryOffset_ == other.entryOffset_ && eventIndex_ == other.eventIndex_;
    }

private:
    QuenmoorTimelineError(Kind kind, double entryOffset, int64_t eventIndex);
    Kind kind_;
    double entryOffset_;
    int64_t eventIndex_;
};

/// A file that is not a timeline file: not JSON, not an array of objects with the four keys of the right
/// types, or larger than the reader takes.
class QuenmoorTimelineFileError : public Error {
public:
    explicit QuenmoorTimelineFileError(const std::string& message)
        : Error(message) {}
};

/// Seconds rounded to four decimals, halves away from zero.
double roundedTimelineOffset(double seconds);

/// The largest timeline file the reader takes, in bytes.
inline constexpr std::uintmax_t maxTimelineFileBytes = 64u << 20;
/// The largest offset the check accepts: its sample time stays far inside the signed 64-bit clock, with room
/// for the replay's start time.
inline constexpr double maxTimelineOffsetSamples = 4611686018427387904.0; // 2^62

/// The JSON text of a timeline.
std::string encodeTimeline(const std::vector<QuenmoorTimelineEntry>& entries);
/// Throws QuenmoorTimelineFileError.
std::vector<QuenmoorTimelineEntry> decodeTimeline(const std::string& text);

/// Writes the file atomically (a temporary file beside it replaces the target). Throws
/// std::filesystem::filesystem_error.
void saveTimelineFile(const std::filesystem::path& path, const std::vector<QuenmoorTimelineEntry>& entries);
/// Throws std::filesystem::filesystem_error or QuenmoorTimelineFileError; checks nothing about a list.
std::vector<QuenmoorTimelineEntry> loadTimelineFile(const std::filesystem::path& path);

/// The first entry, in order, whose offset cannot be replayed at `sampleRate` fails with invalidOffset;
/// the first whose index is outside 0..<eventCount with eventIndexOutOfRange.
void checkTimeline(const std::vector<QuenmoorTimelineEntry>& entries, int64_t eventCount, double sampleRate);

/// One cue of merged timelines: the ids started and released by the entries grouped into it, in order.
struct QuenmoorTimelineCue {
    std::vector<std::string> startedIDs;
    std::vector<std::string> releasedIDs;
};

/// Sorts the entries by offset (stable) and groups them: an entry opens a new cue when its offset is more
/// than `tolerance` after the first entry of the current cue. `tolerance` must be >= 0.
std::vector<QuenmoorTimelineCue> groupTimelineCues(std::vector<QuenmoorTimelineEntry> entries,
                                                   double tolerance);

/// What one cue makes of a new list's event: (base id, new process id) of each start, and the process id
/// each release names.
struct QuenmoorTimelineCueEvent {
    std::vector<std::pair<std::string, std::string>> starts;
    std::vector<std::string> releases;
};

/// Numbers the starts of each base id ("pad_0", "pad_1", ...) and resolves each release to the latest start
/// of its base id (the cue's own starts included). Cues without ids make no event. Throws
/// QuenmoorProcessError::releaseBeforeStart.
std::vector<QuenmoorTimelineCueEvent> timelineCueEvents(const std::vector<QuenmoorTimelineCue>& cues);

} // namespace QuenmoorSynth
