/*
 * Checks a recorded timeline on its way from file to playable events. Entries are saved to and
 * loaded from JSON, checked against an event count and a sample rate, grouped by time into cues,
 * and turned into events whose process IDs carry a running number. Each stage is called directly
 * with small hand-made input, so a failure points at one stage. The tests share no state: those
 * that touch the disk make a temporary folder of their own, and the builders below only shorten
 * the setup.
 */
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {
QuenmoorTimelineEntry entry(double offset, int64_t index, std::vector<std::string> started = {},
                            std::vector<std::string> released = {}) {
    return QuenmoorTimelineEntry{offset, index, std::move(started), std::move(released)};
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // loader called next sees the whole text. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
}
} // namespace

TEST(QuenmoorTimelineFile, SavesSortedKeysWithFourDecimalsThatAJsonReaderParsesAndLoadsBack) {
    TemporaryFolder folder;
    const auto path = folder / "timeline.json";
    std::vector<QuenmoorTimelineEntry> entries{
        entry(0, 1, {"pad 1", "bass"}, {}),
        entry(roundedTimelineOffset(1.23456), 0, {}, {"pad 1"}),
    };
    // 1.23456 rounds to 1.2346 before it is saved. The comparison is exact, so the result must be
    // the very double that the literal 1.2346 gives; the equality after loading relies on this
    // too.
    EXPECT_EQ(entries[1].offset, 1.2346);
    saveTimelineFile(path, entries);
    const auto bytes = QuenmoorTest::readFileBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("1.2346"), std::string::npos) << text;
    // Keys in sorted order inside each object.
    const auto at = [&](const char* key) { return text.find(key); };
    EXPECT_LT(at("\"eventIndex\""), at("\"offset\""));
    EXPECT_LT(at("\"offset\""), at("\"releasedProcessIDs\""));
    EXPECT_LT(at("\"releasedProcessIDs\""), at("\"startedProcessIDs\""));
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

    // Skipping returns from the test, so the checks on the text above have already run on a
    // machine without python3.
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    auto parsed = runTool({"/usr/bin/python3", "-m", "json.tool", "--sort-keys", path.string()});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
    EXPECT_NE(parsed.output.find("\"pad 1\""), std::string::npos);

    EXPECT_EQ(loadTimelineFile(path), entries);
}

TEST(QuenmoorTimelineFile, ReaderNeedsTheFourKeysInAnyOrderIgnoresOthersAndRefusesWrongTypes) {
    auto decoded = decodeTimeline(R"([{"startedProcessIDs":["a"],"extra":true,"offset":2.5,
                                       "releasedProcessIDs":[],"eventIndex":3}])");
    // An assertion that ends the test, because the next line indexes the first element.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], entry(2.5, 3, {"a"}, {}));

    // Each text breaks one rule, in this order: not JSON, an object where the array belongs, no
    // eventIndex, a fractional index, an offset given as a string, a process ID that is a number,
    // an index of 2^64 - 1 that no int64_t holds, and an array element that is not an object.
    const std::vector<std::string> refused{
        "not json",
        R"({"eventIndex":0})",
        R"([{"offset":0,"releasedProcessIDs":[],"startedProcessIDs":[]}])",
        R"([{"eventIndex":0.5,"offset":0,"releasedProcessIDs":[],"startedProcessIDs":[]}])",
        R"([{"eventIndex":0,"offset":"0","releasedProcessIDs":[],"startedProcessIDs":[]}])",
        R"([{"eventIndex":0,"offset":0,"releasedProcessIDs":[1],"startedProcessIDs":[]}])",
        R"([{"eventIndex":18446744073709551615,"offset":0,"releasedProcessIDs":[],"startedProcessIDs":[]}])",
        R"([7])",
    };
    for (const auto& text : refused)
        EXPECT_THROW(decodeTimeline(text), QuenmoorTimelineFileError) << text;
}

TEST(QuenmoorTimelineFile, CheckRefusesTheFirstBadEntryWithItsOffsetAndIndex) {
    struct Case {
        double offset;
        int64_t index;
        // Empty when the entry must be accepted.
        std::optional<QuenmoorTimelineError::Kind> refused;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.0, 0, std::nullopt},
        {12.5, 2, std::nullopt},
        {1.5, 3, QuenmoorTimelineError::Kind::eventIndexOutOfRange}, // equals the event count
        {1.5, -1, QuenmoorTimelineError::Kind::eventIndexOutOfRange},
        {-0.5, 0, QuenmoorTimelineError::Kind::invalidOffset},
        {nan, 0, QuenmoorTimelineError::Kind::invalidOffset},
        {std::numeric_limits<double>::infinity(), 0, QuenmoorTimelineError::Kind::invalidOffset},
        {1e300, 0, QuenmoorTimelineError::Kind::invalidOffset}, // its sample time overflows the clock
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " / " + std::to_string(c.index));
        // The case sits between two entries that are valid for three events, so a refusal can only
        // come from it. The case at 12.5 stands before the entry at 9 and must pass, hence the
        // check does not ask for ascending offsets.
        std::vector<QuenmoorTimelineEntry> entries{entry(0.25, 1), entry(c.offset, c.index), entry(9, 2)};
        try {
            // Three events allow the indices 0 to 2. At 48000 Hz the offset 1e300 becomes 4.8e304
            // samples: still a finite double, but far beyond a 64-bit sample count.
            checkTimeline(entries, 3, 48000);
            EXPECT_FALSE(c.refused) << "expected a refusal";
        } catch (const QuenmoorTimelineError& error) {
            ASSERT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.kind(), *c.refused);
            EXPECT_EQ(error.eventIndex(), c.index);
            // NaN is unequal even to itself, so its offset cannot be compared; kind and index
            // still are.
            if (!std::isnan(c.offset)) {
                EXPECT_EQ(error.entryOffset(), c.offset);
            }
        }
    }
    // Without a bad entry in front, the later out-of-range one is named.
    try {
        checkTimeline({entry(0.25, 1), entry(9, 99)}, 3, 48000);
        FAIL();
    } catch (const QuenmoorTimelineError& error) {
        EXPECT_EQ(error, QuenmoorTimelineError::eventIndexOutOfRange(9, 99));
    }
}

TEST(QuenmoorTimelineFile, AHugeOffsetInAFileIsRefusedWhenLoadedNotAtReplay) {
    TemporaryFolder folder;
    const auto path = folder / "t.json";
    writeText(path, R"([{"eventIndex":0,"offset":1e300,"releasedProcessIDs":[],"startedProcessIDs":["a"]}])");
    // Loading accepts the offset, since 1e300 is a valid JSON number. Only checkTimeline, which
    // knows the sample rate, refuses it, so a loaded timeline has to pass through it before use.
    // Index 0 is valid for one event, which leaves the offset as the sole reason.
    auto loaded = loadTimelineFile(path);
    EXPECT_THROW(checkTimeline(loaded, 1, 44100), QuenmoorTimelineError);
    // A missing file is reported as a filesystem error, distinct from the
    // QuenmoorTimelineFileError for bad content.
    EXPECT_THROW(loadTimelineFile(folder / "missing.json"), std::filesystem::filesystem_error);
}

TEST(QuenmoorTimelineCues, ToleranceGroupsFromEachCuesFirstEntryAfterAStableSortByOffset) {
    // 1.00, 1.04 and 1.06 with tolerance 0.05: the first two make one cue, the third a second cue, although
    // 1.06 lies within 0.05 of 1.04. The two files' entries arrive unsorted.
    std::vector<QuenmoorTimelineEntry> entries{
        entry(1.06, 0, {"c"}),        entry(1.00, 0, {"a"}), entry(3.0, 5, {}, {"a"}),
        entry(1.04, 7, {"b"}, {"x"}), entry(3.0, 1, {"d"}),
    };
    // The first cue opens at 1.00 and so reaches to 1.05. Event indices play no part: the entries
    // at 1.00 and 1.04 join although theirs are 0 and 7.
    auto cues = groupTimelineCues(entries, 0.05);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].startedIDs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cues[0].releasedIDs, (std::vector<std::string>{"x"}));
    EXPECT_EQ(cues[1].startedIDs, (std::vector<std::string>{"c"}));
    // Equal offsets keep their order.
    EXPECT_EQ(cues[2].startedIDs, (std::vector<std::string>{"d"}));
    EXPECT_EQ(cues[2].releasedIDs, (std::vector<std::string>{"a"}));
    // With no tolerance only equal offsets share a cue: 1.00, 1.04, 1.06 and the two entries at
    // 3.0.
    EXPECT_EQ(groupTimelineCues(entries, 0).size(), 4u);
}

TEST(QuenmoorTimelineCues, StartsAreNumberedPerBaseIDAndAReleaseNamesTheLatest) {
    std::vector<QuenmoorTimelineCue> cues{
        {{"pad", "bass"}, {}},
        {{}, {}}, // makes no event
        {{"pad"}, {"bass"}},
        {{}, {"pad"}},
    };
    // Four cues give three events, so from the empty cue on the positions shift: events[1] comes
    // from cues[2]. Counts run on across cues, which makes the second pad "pad_1", and the last
    // release names that one, not "pad_0".
    auto events = timelineCueEvents(cues);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].starts[0], (std::pair<std::string, std::string>{"pad", "pad_0"}));
    EXPECT_EQ(events[0].starts[1].second, "bass_0");
    EXPECT_EQ(events[1].starts[0].second, "pad_1");
    EXPECT_EQ(events[1].releases, (std::vector<std::string>{"bass_0"}));
    EXPECT_EQ(events[2].releases, (std::vector<std::string>{"pad_1"}));

    // A cue may release what it starts itself; a release before any start is refused.
    EXPECT_EQ(timelineCueEvents({{{"a"}, {"a"}}})[0].releases, (std::vector<std::string>{"a_0"}));
    try {
        // Only "a" has started when "b" is released, so there is no numbered ID to name and the
        // error carries the base ID.
        timelineCueEvents({{{"a"}, {}}, {{}, {"b"}}});
        FAIL();
    } catch (const QuenmoorProcessError& error) {
        EXPECT_EQ(error.kind(), QuenmoorProcessError::Kind::releaseBeforeStart);
        EXPECT_EQ(error.baseID(), "b");
    }
}
