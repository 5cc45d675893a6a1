// The report writer: counts from threads that must not wait are written once the interval allows, none lost
// when adds race the writer, and a descriptor nobody reads holds up its own reports alone.

#include "QuenmoorSynth/platform/DescriptorWrite.hpp"
#include "QuenmoorSynth/platform/ThrottledReport.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + QuenmoorTest::scaled(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// A pipe whose write end blocks and is full to the brim: a write to it waits until the read end is read.
struct FullPipe {
    int ends[2] = {-1, -1};
    FullPipe() {
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        const std::vector<char> filler(4096, '.');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    }
    ~FullPipe() {
        for (const int end : ends)
            if (end >= 0) close(end);
    }
    /// Reads what the pipe holds now, without waiting for more.
    std::string drain() {
        std::string text;
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(count));
        return text;
    }
};

ThrottledReport::Format plainCount() {
    return [](uint64_t count, const std::string&) { return std::to_string(count); };
}

} // namespace

// The writer clears its wake-up flag before it reads the count: an add whose count a line already carried
// would otherwise leave the flag set, no later add would wake the writer, and the counts after it would go
// unwritten for good. Two adds in a row, the second a few microseconds after the first, about when the writer
// woken by the first clears the flag (its time measured first): now and then the second lands between that
// clearing and the writer's reading of the count.
TEST(ThrottledReportConcurrency, EveryCountIsWrittenWhileAddsRaceTheWriter) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ThrottledReport report(null, 0ms, plainCount());
    using Clock = std::chrono::steady_clock;
    // How long a line takes from an add, at the median.
    std::vector<Clock::duration> lineTimes;
    for (int i = 0; i < 201; ++i) {
        const auto start = Clock::now();
        report.add();
        while (report.written() != report.total() && Clock::now() - start < 1s) {
        }
        lineTimes.push_back(Clock::now() - start);
    }
    std::nth_element(lineTimes.begin(), lineTimes.begin() + 100, lineTimes.end());
    const auto lineTime = std::min<Clock::duration>(lineTimes[100], 1ms);
    constexpr int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        report.add();
        // From half to one and a half times the line's time, in steps across the rounds.
        const auto until = Clock::now() + lineTime / 2 + lineTime * ((round * 7919) % 1000) / 1000;
        while (Clock::now() < until) {
        }
        report.add();
        ASSERT_TRUE(waitUntil([&] { return report.written() == report.total(); }, 10s))
            << "round " << round << ": " << report.written() << " of " << report.total() << " written";
    }
    EXPECT_EQ(report.total(), uint64_t(201 + 2 * rounds));
    close(null);
}

TEST(ThrottledReportConcurrency, ADescriptorNobodyReadsHoldsUpItsOwnReportsAlone) {
    FullPipe unread;
    ASSERT_GE(unread.ends[1], 0);
    FullPipe listened;
    ASSERT_GE(listened.ends[1], 0);
    listened.drain();
    ThrottledReport blocked(unread.ends[1], 0ms, [](uint64_t count, const std::string&) {
        return "blocked " + std::to_string(count);
    });
    ThrottledReport other(listened.ends[1], 0ms, [](uint64_t count, const std::string&) {
        return "other " + std::to_string(count);
    });
    blocked.add(3); // its writer now waits in a write nobody takes
    std::this_thread::sleep_for(50ms);
    other.add(2);
    EXPECT_TRUE(waitUntil([&] { return other.written() == 2; }, 10s))
        << "a full pipe held up another's report";
    EXPECT_EQ(listened.drain(), "other 2\n");
    // Read, the full pipe takes the line its writer was waiting with.
    std::string taken;
    EXPECT_TRUE(waitUntil([&] {
        taken += unread.drain();
        return blocked.written() == 3;
    }));
    taken += unread.drain();
    EXPECT_NE(taken.find("blocked 3\n"), std::string::npos);
}

TEST(ThrottledReportConcurrency, WriteIfReadyLeavesAFullPipeAloneAndWritesToOneWithRoom) {
    FullPipe pipe;
    ASSERT_GE(pipe.ends[1], 0);
    // Returns at once: a full pipe would hold a plain write until someone reads.
    EXPECT_FALSE(descriptorTakesOutput(pipe.ends[1]));
    EXPECT_FALSE(writeIfReady(pipe.ends[1], "line\n"));
    pipe.drain();
    EXPECT_TRUE(writeIfReady(pipe.ends[1], "line\n"));
    EXPECT_EQ(pipe.drain(), "line\n");
}
