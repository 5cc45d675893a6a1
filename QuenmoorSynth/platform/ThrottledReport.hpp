#pragma once

// ThrottledReport: a warning line about events that threads which must never wait on an output descriptor
// count: dropped packets and messages, malformed packets, handlers that failed, recordings whose writes
// failed. Those threads only add to the report's count and return. A writer thread of the process, one per
// descriptor
// ("quenmoor.report"), writes the line at most once per interval, straight to the descriptor (standard output
// or error), with the count since the previous line. A pipe on a descriptor that nobody reads therefore holds
// up that descriptor's writer alone: the threads that count go on, stopping an input never waits for a write,
// and the reports meant for the other descriptor are still written.
//
// Nothing counted is lost: what a report has counted when its owner lets go of it is still written, once the
// interval allows and the descriptor takes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace QuenmoorSynth {

class ThrottledReport {
public:
    /// Makes the line (without its line feed) from the count since the previous line and the latest detail
    /// added (empty when none was). Runs on the writer thread.
    using Format = std::function<std::string(uint64_t count, const std::string& detail)>;

    ThrottledReport(int descriptor, std::chrono::milliseconds interval, Format format);
    /// What was counted and not yet written is written later.
    ~ThrottledReport();
    ThrottledReport(const ThrottledReport&) = delete;
    ThrottledReport& operator=(const ThrottledReport&) = delete;

    /// Any thread; never waits for the writer.
    void add(uint64_t count = 1) noexcept;
    /// As add(), and `detail` becomes the latest detail. Takes a lock that the writer holds only to copy the
    /// text, never while it writes.
    void add(uint64_t count, std::string detail);
    /// Everything counted so far.
    uint64_t total() const noexcept;
    /// Everything written so far (a test's view of the writer).
    uint64_t written() const noexcept;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

} // namespace QuenmoorSynth
