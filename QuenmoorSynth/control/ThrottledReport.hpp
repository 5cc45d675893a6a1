#pragma once

// ThrottledReport: a warning line about events that threads which must never block count (the OSC listener,
// the MIDI decoding thread): dropped packets and messages, malformed packets. Those threads only add to the
// report's count and return. One writer thread of the process ("quenmoor.report") writes the line, at most
// once per interval and straight to the file descriptor (standard output or error), with the count since the
// previous line. A pipe on that descriptor that nobody reads therefore holds up only the writer: the threads
// that count go on receiving, and stopping a server never waits for a write.
//
// Nothing counted is lost: what a report has counted when its owner lets go of it is still written, once the
// interval allows.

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

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

} // namespace QuenmoorSynth
