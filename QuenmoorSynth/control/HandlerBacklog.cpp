/*
 * Keeps running totals of what has been admitted and not yet finished, and refuses an entry that
 * would push a total past its bound. Admission adds the entry's weight, and the Turn built from it
 * takes the same weight off in its destructor, so an admission needs exactly one Turn or its share
 * stays taken. Discarding takes nothing off the totals: it raises a number that a Turn compares
 * with the one noted at admission.
 */
#include "QuenmoorSynth/control/HandlerBacklog.hpp"

namespace QuenmoorSynth {

HandlerBacklog::HandlerBacklog(Bounds bounds)
    : bounds_(bounds)
    , counts_(std::make_shared<Counts>()) {}

HandlerBacklog::Turn::~Turn() {
    Counts& counts = *admission_.counts;
    const Weight& weight = admission_.weight;
    counts.bytes.fetch_sub(weight.bytes, std::memory_order_acq_rel);
    counts.groupedMessages.fetch_sub(weight.groupedMessages, std::memory_order_acq_rel);
    counts.messages.fetch_sub(weight.messages, std::memory_order_acq_rel);
    // Taken off last, so a thread that sees this entry gone here also sees its messages and bytes
    // gone.
    counts.entries.fetch_sub(1, std::memory_order_acq_rel);
}

bool HandlerBacklog::Turn::current() const noexcept {
    return admission_.counts->discards.load(std::memory_order_acquire) == admission_.discards;
}

bool HandlerBacklog::wouldOverflow(const Weight& weight) const noexcept {
    // Only the admitting thread adds, so what it reads here can only shrink before it admits.
    const Counts& counts = *counts_;
    // Each weight is tested against its bound before the subtraction, which would otherwise wrap
    // in unsigned arithmetic. With a bound of 100, a weight of 30 fits while at most 70 wait; a
    // weight of 120 already fails the first test.
    return counts.entries.load(std::memory_order_acquire) >= bounds_.entries ||
           weight.messages > bounds_.messages ||
           counts.messages.load(std::memory_order_acquire) > bounds_.messages - weight.messages ||
           weight.groupedMessages > bounds_.groupedMessages ||
           counts.groupedMessages.load(std::memory_order_acquire) >
               bounds_.groupedMessages - weight.groupedMessages ||
           weight.bytes > bounds_.bytes ||
           counts.bytes.load(std::memory_order_acquire) > bounds_.bytes - weight.bytes;
}

std::optional<HandlerBacklog::Admission> HandlerBacklog::admit(const Weight& weight) noexcept {
    if (wouldOverflow(weight)) {
        countDrop();
        return std::nullopt;
    }
    Counts& counts = *counts_;
    counts.entries.fetch_add(1, std::memory_order_acq_rel);
    counts.messages.fetch_add(weight.messages, std::memory_order_acq_rel);
    counts.groupedMessages.fetch_add(weight.groupedMessages, std::memory_order_acq_rel);
    counts.bytes.fetch_add(weight.bytes, std::memory_order_acq_rel);
    return Admission{counts_, weight, counts.discards.load(std::memory_order_acquire)};
}

void HandlerBacklog::countDrop() noexcept {
    // Relaxed order is enough for a tally that guards no other data.
    counts_->dropped.fetch_add(1, std::memory_order_relaxed);
}

void HandlerBacklog::discardQueued() noexcept {
    counts_->discards.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t HandlerBacklog::droppedCount() const noexcept {
    return counts_->dropped.load(std::memory_order_relaxed);
}

size_t HandlerBacklog::queuedEntries() const noexcept {
    return counts_->entries.load(std::memory_order_acquire);
}

size_t HandlerBacklog::queuedMessages() const noexcept {
    return counts_->messages.load(std::memory_order_acquire);
}

size_t HandlerBacklog::queuedBytes() const noexcept {
    return counts_->bytes.load(std::memory_order_acquire);
}

} // namespace QuenmoorSynth
