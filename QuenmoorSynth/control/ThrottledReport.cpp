/*
 * Counts events on threads that must not block and leaves the output to one shared background
 * thread. A report shares an entry with that thread: adding raises the entry's counter and rings a
 * doorbell unless a wake-up is already outstanding. The writer loop compares each counter with
 * what it has already covered, writes a line for the difference, and sleeps until the next ring or
 * the earliest interval end. Destroying a report only marks its entry released and rings.
 */
#include "QuenmoorSynth/control/ThrottledReport.hpp"

#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QuenmoorSynth {

// Owned jointly by the report and the writer's list, so it outlives a report destroyed with counts
// unwritten. Descriptor, interval and format stay unchanged after enrolment, so the writer reads
// them without a lock.
struct ThrottledReport::Entry {
    int descriptor = -1;
    std::chrono::steady_clock::duration interval{};
    Format format;
    std::atomic<uint64_t> counted{0};
    /// Set by the first add after a line, which alone wakes the writer: a flood of adds costs the counting
    /// thread one atomic exchange each, not a wake-up.
    std::atomic<bool> pending{false};
    std::atomic<bool> released{false};
    std::mutex detailLock;
    std::string detail;
    // The writer's own.
    uint64_t written = 0;
    std::chrono::steady_clock::time_point lastLine{};
};

namespace {

/// The whole line on the descriptor; gives up on an error (a closed descriptor says nothing more).
void writeAll(int descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A call may take only part of the text: if 16 of 40 bytes go out, the next starts at byte
        // 16 with 24 left.
        const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

class ReportWriter {
public:
    static ReportWriter& shared() {
        // Made once and never destroyed: its thread may be blocked in a write when the process exits.
        static ReportWriter* const writer = new ReportWriter();
        return *writer;
    }

    void enroll(std::shared_ptr<ThrottledReport::Entry> entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    void ring() noexcept { doorbell_.ring(); }

private:
    ReportWriter() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pthread_setname_np(pthread_self(), SerialQueue::threadNameForLabel("quenmoor.report").c_str());
        std::vector<std::shared_ptr<ThrottledReport::Entry>> entries;
        for (;;) {
            {
                std::lock_guard guard(lock_);
                // A copy leaves lock_ free during a slow write, so new reports can still enrol.
                entries = entries_;
            }
            auto wake = std::chrono::steady_clock::time_point::max();
            bool finished = false;
            for (const auto& entry : entries) {
                if (entry->counted.load(std::memory_order_acquire) == entry->written) {
                    finished = finished || entry->released.load(std::memory_order_acquire);
                    continue;
                }
                const auto now = std::chrono::steady_clock::now();
                const auto due = entry->lastLine + entry->interval;
                // A zero lastLine means no line yet, so the first goes out at once. With a 1000 ms
                // interval, a line at 0 and adds of 3 at 200 ms and 5 at 500 ms, only the first
                // add rings; pending stays set, and one line for 8 follows once 1000 ms is
                // reached.
                if (entry->lastLine != std::chrono::steady_clock::time_point{} && now < due) {
                    wake = std::min(wake, due);
                    continue;
                }
                // Cleared before the count is read: an add after the read rings again.
                entry->pending.store(false, std::memory_order_seq_cst);
                const uint64_t counted = entry->counted.load(std::memory_order_seq_cst);
                std::string detail;
                {
                    std::lock_guard guard(entry->detailLock);
                    detail = entry->detail;
                }
                writeAll(entry->descriptor, entry->format(counted - entry->written, detail) + "\n");
                entry->written = counted;
                entry->lastLine = now;
            }
            if (finished) {
                std::lock_guard guard(lock_);
                // Reading released before counted matters: once released is seen set, the adds
                // made before the report's destruction are visible too, so an entry with unwritten
                // counts stays.
                std::erase_if(entries_, [](const auto& entry) {
                    return entry->released.load(std::memory_order_acquire) &&
                           entry->counted.load(std::memory_order_acquire) == entry->written;
                });
            }
            entries.clear();
            if (wake == std::chrono::steady_clock::time_point::max())
                doorbell_.wait();
            else
                doorbell_.waitFor(wake - std::chrono::steady_clock::now());
        }
    }

    std::mutex lock_;
    std::vector<std::shared_ptr<ThrottledReport::Entry>> entries_;
    Doorbell doorbell_;
};

} // namespace

ThrottledReport::ThrottledReport(int descriptor, std::chrono::milliseconds interval, Format format)
    : entry_(std::make_shared<Entry>()) {
    entry_->descriptor = descriptor;
    entry_->interval = interval;
    entry_->format = std::move(format);
    ReportWriter::shared().enroll(entry_);
}

ThrottledReport::~ThrottledReport() {
    entry_->released.store(true, std::memory_order_release);
    ReportWriter::shared().ring();
}

void ThrottledReport::add(uint64_t count) noexcept {
    if (count == 0) return;
    // Counting precedes the exchange: if pending is already true, the writer has yet to clear it
    // and reads this count afterwards, so no ring is needed.
    entry_->counted.fetch_add(count, std::memory_order_seq_cst);
    if (!entry_->pending.exchange(true, std::memory_order_seq_cst)) ReportWriter::shared().ring();
}

void ThrottledReport::add(uint64_t count, std::string detail) {
    {
        std::lock_guard guard(entry_->detailLock);
        // Stored before counting, so a line that includes this count shows this detail or a newer
        // one.
        entry_->detail = std::move(detail);
    }
    add(count);
}

uint64_t ThrottledReport::total() const noexcept {
    return entry_->counted.load(std::memory_order_acquire);
}

} // namespace QuenmoorSynth
