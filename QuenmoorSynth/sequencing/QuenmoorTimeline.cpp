/*
 * Turns recorded timelines into JSON text and files and back, and regroups their entries into the
 * numbered starts and releases of a new list. Saving runs through encodeTimeline and loading
 * through decodeTimeline, which check the shape of the data but not whether it fits a list;
 * checkTimeline does that against an event count and a sample rate. For merging, groupTimelineCues
 * sorts entries into cues and timelineCueEvents then gives each start its own process id. The
 * functions share no state, and failures leave as exceptions.
 */
#include "QuenmoorSynth/sequencing/QuenmoorTimeline.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {
std::string describe(const char* what, double offset, int64_t index) {
    std::ostringstream text;
    text << what << "(entryOffset: " << offset << ", eventIndex: " << index << ")";
    return text.str();
}

std::vector<std::string> stringArray(const nlohmann::json& value, const char* key) {
    if (!value.is_array())
        throw QuenmoorTimelineFileError(std::string("timeline entry key \"") + key + "\" is not an array");
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string())
            throw QuenmoorTimelineFileError(std::string("timeline entry key \"") + key +
                                            "\" holds a value that is not a string");
        result.push_back(element.get<std::string>());
    }
    return result;
}

// The result refers into `object`, so it must not outlive the parsed document.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end())
        throw QuenmoorTimelineFileError(std::string("timeline entry lacks the key \"") + key + "\"");
    return *found;
}
} // namespace

QuenmoorTimelineError::QuenmoorTimelineError(Kind kind, double entryOffset, int64_t eventIndex)
    : Error(describe(kind == Kind::eventIndexOutOfRange ? "eventIndexOutOfRange" : "invalidOffset",
                     entryOffset, eventIndex))
    , kind_(kind)
    , entryOffset_(entryOffset)
    , eventIndex_(eventIndex) {}

QuenmoorTimelineError QuenmoorTimelineError::eventIndexOutOfRange(double entryOffset, int64_t eventIndex) {
    return QuenmoorTimelineError(Kind::eventIndexOutOfRange, entryOffset, eventIndex);
}

QuenmoorTimelineError QuenmoorTimelineError::invalidOffset(double entryOffset, int64_t eventIndex) {
    return QuenmoorTimelineError(Kind::invalidOffset, entryOffset, eventIndex);
}

// 1.23456 becomes 12345.6, then 12346, then 1.2346.
double roundedTimelineOffset(double seconds) {
    return std::round(seconds * 10000.0) / 10000.0;
}

std::string encodeTimeline(const std::vector<QuenmoorTimelineEntry>& entries) {
    // nlohmann::json keeps object keys in a sorted map, which is the file's key order.
    nlohmann::json document = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json object;
        object["eventIndex"] = entry.eventIndex;
        object["offset"] = entry.offset;
        object["releasedProcessIDs"] = entry.releasedProcessIDs;
        object["startedProcessIDs"] = entry.startedProcessIDs;
        document.push_back(std::move(object));
    }
    // dump throws when an id is not valid UTF-8. An offset that is NaN or infinite is written as
    // null, which decodeTimeline refuses as not being a number.
    return document.dump(2) + "\n";
}

std::vector<QuenmoorTimelineEntry> decodeTimeline(const std::string& text) {
    nlohmann::json document;
    try {
        // Parse errors are rethrown as QuenmoorTimelineFileError, so callers meet one type for
        // every kind of malformed content.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw QuenmoorTimelineFileError(std::string("timeline file is not JSON: ") + error.what());
    }
    if (!document.is_array()) throw QuenmoorTimelineFileError("timeline file is not a JSON array");
    std::vector<QuenmoorTimelineEntry> entries;
    entries.reserve(document.size());
    for (const auto& object : document) {
        if (!object.is_object()) throw QuenmoorTimelineFileError("timeline entry is not a JSON object");
        QuenmoorTimelineEntry entry;
        const auto& index = member(object, "eventIndex");
        // The parser stores non-negative integers as unsigned, and get<int64_t> would wrap one
        // above INT64_MAX into a negative index. A number such as 3.0 is refused too, since it is
        // parsed as floating point.
        if (!index.is_number_integer() || (index.is_number_unsigned() && index.get<uint64_t>() > INT64_MAX))
            throw QuenmoorTimelineFileError("timeline entry key \"eventIndex\" is not an integer");
        entry.eventIndex = index.get<int64_t>();
        const auto& offset = member(object, "offset");
        if (!offset.is_number())
            throw QuenmoorTimelineFileError("timeline entry key \"offset\" is not a number");
        // A whole number such as 2 is accepted here and becomes 2.0.
        entry.offset = offset.get<double>();
        entry.releasedProcessIDs = stringArray(member(object, "releasedProcessIDs"), "releasedProcessIDs");
        entry.startedProcessIDs = stringArray(member(object, "startedProcessIDs"), "startedProcessIDs");
        entries.push_back(std::move(entry));
    }
    return entries;
}

void saveTimelineFile(const std::filesystem::path& path, const std::vector<QuenmoorTimelineEntry>& entries) {
    // Encoding comes first, so an exception from it leaves no temporary file behind and the target
    // untouched.
    const std::string text = encodeTimeline(entries);
    auto temporary = path;
    // The temporary name is the target's own path with a suffix, which keeps both in one directory
    // and so lets rename replace the target in one step. The process id keeps two processes that
    // save the same path from writing into each other's temporary file.
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing hands buffered bytes to the system now, so that a full disk shows in the stream
        // state tested next. The enclosing block then closes the file before the rename.
        out.flush();
        if (!out) {
            // The error_code overload keeps a failed clean-up from throwing in place of the write
            // error.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw std::filesystem::filesystem_error("cannot write timeline file", temporary,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    try {
        std::filesystem::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

std::vector<QuenmoorTimelineEntry> loadTimelineFile(const std::filesystem::path& path) {
    // file_size throws filesystem_error itself when the path does not exist. The size is tested
    // before the buffer is allocated, so an oversized file costs no memory.
    const auto size = std::filesystem::file_size(path);
    if (size > maxTimelineFileBytes)
        throw QuenmoorTimelineFileError("timeline file is larger than " +
                                        std::to_string(maxTimelineFileBytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open timeline file", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken; cutting the text to the bytes really read
    // keeps trailing zero bytes out of the parser.
    text.resize(static_cast<size_t>(in.gcount()));
    return decodeTimeline(text);
}

void checkTimeline(const std::vector<QuenmoorTimelineEntry>& entries, int64_t eventCount, double sampleRate) {
    for (const auto& entry : entries) {
        // The negated comparison also refuses a product that is NaN, which a plain >= would let
        // through. At 48000 Hz the limit lies near 9.6e13 seconds. The offset is tested before the
        // index, so an entry with both wrong reports invalidOffset.
        if (!std::isfinite(entry.offset) || entry.offset < 0 ||
            !(entry.offset * sampleRate < maxTimelineOffsetSamples))
            throw QuenmoorTimelineError::invalidOffset(entry.offset, entry.eventIndex);
        if (entry.eventIndex < 0 || entry.eventIndex >= eventCount)
            throw QuenmoorTimelineError::eventIndexOutOfRange(entry.offset, entry.eventIndex);
    }
}

// The entries are taken by value because sorting reorders them. Offsets must not be NaN, which has
// no place in the sort order; checkTimeline refuses such entries.
std::vector<QuenmoorTimelineCue> groupTimelineCues(std::vector<QuenmoorTimelineEntry> entries,
                                                   double tolerance) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<QuenmoorTimelineCue> cues;
    double anchor = 0;
    for (auto& entry : entries) {
        // The cue's anchor is its first entry, so a chain of close entries does not stretch one cue.
        if (cues.empty() || entry.offset - anchor > tolerance) {
            cues.emplace_back();
            anchor = entry.offset;
        }
        auto& cue = cues.back();
        cue.startedIDs.insert(cue.startedIDs.end(), entry.startedProcessIDs.begin(),
                              entry.startedProcessIDs.end());
        cue.releasedIDs.insert(cue.releasedIDs.end(), entry.releasedProcessIDs.begin(),
                               entry.releasedProcessIDs.end());
    }
    return cues;
}

std::vector<QuenmoorTimelineCueEvent> timelineCueEvents(const std::vector<QuenmoorTimelineCue>& cues) {
    std::map<std::string, int64_t> startCounts;
    std::map<std::string, std::string> latest;
    std::vector<QuenmoorTimelineCueEvent> events;
    for (const auto& cue : cues) {
        // An entry may have started and released nothing; its cue would otherwise become an event
        // without effect.
        if (cue.startedIDs.empty() && cue.releasedIDs.empty()) continue;
        QuenmoorTimelineCueEvent event;
        // Starts are numbered before releases are resolved. If a cue starts "pad" twice and
        // releases it once, the starts become pad_0 and pad_1 and the release names pad_1. Counts
        // run on across cues, so no number repeats for a base id.
        for (const auto& baseID : cue.startedIDs) {
            auto& count = startCounts[baseID];
            std::string processID = baseID + "_" + std::to_string(count);
            ++count;
            // `latest` takes its copy before the id is moved into the event.
            latest[baseID] = processID;
            event.starts.emplace_back(baseID, std::move(processID));
        }
        for (const auto& baseID : cue.releasedIDs) {
            auto found = latest.find(baseID);
            // A release with no earlier start has no process id to name. The throw discards the
            // events built so far.
            if (found == latest.end()) throw QuenmoorProcessError::releaseBeforeStart(baseID);
            event.releases.push_back(found->second);
        }
        events.push_back(std::move(event));
    }
    return events;
}

} // namespace QuenmoorSynth
