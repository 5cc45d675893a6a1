#include "QuenmoorSynth/platform/ThrottledReport.hpp"

#include "QuenmoorSynth/platform/DescriptorWrite.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace QuenmoorSynth {

struct ThrottledReport::Entry {
    int descriptor = -1;
    std::chrono::steady_clock::duration interval{};
    Format format;
    std::atomic<uint64_t> counted{0};
    /// Set by the first add after the writer last looked, which alone wakes the writer: a flood of adds costs
    /// the counting thread one atomic exchange each, not a wake-up.
    std::atomic<bool> pending{false};
    std::atomic<bool> released{false};
    std::atomic<uint64_t> writtenTotal{0};
    /// The doorbell of the descriptor's writer.
    Doorbell* writerBell = nullptr;
    std::mutex detailLock;
    std::string detail;
    // The writer's own.
    uint64_t written = 0;
    std::chrono::steady_clock::time_point lastLine{};
};

namespace {

/// Writes the reports of one descriptor.
class ReportWriter {
public:
    /// Made once per descriptor and never destroyed: its thread may be blocked in a write when the process
    /// exits.
    static ReportWriter& forDescriptor(int descriptor) {
        static std::mutex* const lock = new std::mutex;
        static auto* const writers = new std::map<int, ReportWriter*>;
        std::lock_guard guard(*lock);
        ReportWriter*& writer = (*writers)[descriptor];
        if (writer == nullptr) writer = new ReportWriter();
        return *writer;
    }

    void enroll(std::shared_ptr<ThrottledReport::Entry> entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    Doorbell& doorbell() noexcept { return doorbell_; }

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
                entries = entries_;
            }
            auto wake = std::chrono::steady_clock::time_point::max();
            bool finished = false;
            for (const auto& entry : entries) {
                const auto now = std::chrono::steady_clock::now();
                const auto due = entry->lastLine + entry->interval;
                const bool waiting = entry->lastLine != std::chrono::steady_clock::time_point{} && now < due;
                // Within the interval a count already waiting keeps the flag set: the timed wake-up writes
                // it, and a flood of adds meanwhile rings nobody.
                if (waiting && entry->counted.load(std::memory_order_acquire) != entry->written) {
                    wake = std::min(wake, due);
                    continue;
                }
                // Cleared before the count is read: an add whose count this read misses finds the flag clear
                // and rings again; one whose count it sees is handled now. Clearing it before the line only
                // would leave set the flag of an add that the line already wrote, and no later add would
                // ring.
                entry->pending.store(false, std::memory_order_seq_cst);
                const uint64_t counted = entry->counted.load(std::memory_order_seq_cst);
                if (counted == entry->written) {
                    finished = finished || entry->released.load(std::memory_order_acquire);
                    continue;
                }
                if (waiting) {
                    wake = std::min(wake, due);
                    continue;
                }
                std::string detail;
                {
                    std::lock_guard guard(entry->detailLock);
                    detail = entry->detail;
                }
                writeAll(entry->descriptor, entry->format(counted - entry->written, detail) + "\n");
                entry->written = counted;
                entry->writtenTotal.store(counted, std::memory_order_release);
                entry->lastLine = now;
            }
            if (finished) {
                std::lock_guard guard(lock_);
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
    ReportWriter& writer = ReportWriter::forDescriptor(descriptor);
    entry_->writerBell = &writer.doorbell();
    writer.enroll(entry_);
}

ThrottledReport::~ThrottledReport() {
    entry_->released.store(true, std::memory_order_release);
    entry_->writerBell->ring();
}

void ThrottledReport::add(uint64_t count) noexcept {
    if (count == 0) return;
    entry_->counted.fetch_add(count, std::memory_order_seq_cst);
    if (!entry_->pending.exchange(true, std::memory_order_seq_cst)) entry_->writerBell->ring();
}

void ThrottledReport::add(uint64_t count, std::string detail) {
    {
        std::lock_guard guard(entry_->detailLock);
        entry_->detail = std::move(detail);
    }
    add(count);
}

uint64_t ThrottledReport::total() const noexcept {
    return entry_->counted.load(std::memory_order_acquire);
}

uint64_t ThrottledReport::written() const noexcept {
    return entry_->writtenTotal.load(std::memory_order_acquire);
}

} // namespace QuenmoorSynth
