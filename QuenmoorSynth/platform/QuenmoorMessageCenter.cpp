/*
 * Keeps a bounded log of messages behind one mutex and tells observers when the log or its
 * capacity changes. The info, warning and error calls go through post, which appends and trims
 * under a single lock, so readers never see the log over capacity. Notifications go out after
 * unlocking, so an observer can call messages() without deadlocking on the non-recursive mutex.
 */
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

QuenmoorMessage::QuenmoorMessage(std::string id, std::chrono::system_clock::time_point timestamp,
                                 QuenmoorMessageTier tier, std::string text,
                                 std::optional<std::string> source)
    : id(std::move(id))
    , timestamp(timestamp)
    , tier(tier)
    , text(std::move(text))
    , source(std::move(source)) {}

QuenmoorMessageCenter& QuenmoorMessageCenter::shared() {
    // Never destroyed, so threads still posting while the process exits never see a destroyed queue.
    static auto* center = new QuenmoorMessageCenter(defaultCapacity);
    return *center;
}

QuenmoorMessageCenter::QuenmoorMessageCenter(int64_t capacity)
    : capacity_(capacity) {
    QM_PRECONDITION(capacity >= 1, "a message center needs a capacity of at least 1");
}

std::vector<QuenmoorMessage> QuenmoorMessageCenter::messages() const {
    std::lock_guard guard(lock_);
    // The copy is made before the guard is released, so the caller gets a consistent snapshot.
    return messages_;
}

int64_t QuenmoorMessageCenter::capacity() const {
    std::lock_guard guard(lock_);
    return capacity_;
}

bool QuenmoorMessageCenter::trimLocked() {
    const auto capacity = static_cast<std::size_t>(capacity_);
    // This early return also keeps the subtraction below from reaching before begin(). With 5
    // messages and a capacity of 3, the first 2 are erased.
    if (messages_.size() <= capacity) return false;
    messages_.erase(messages_.begin(), messages_.end() - static_cast<std::ptrdiff_t>(capacity));
    return true;
}

void QuenmoorMessageCenter::setCapacity(int64_t capacity) {
    QM_PRECONDITION(capacity >= 0, "a message center's capacity cannot be negative");
    bool changed = false, trimmed = false;
    {
        std::lock_guard guard(lock_);
        // Compared before the store, which would make the two equal. Going from 200 to 50 with 80
        // messages held drops 30 and notifies both sets of observers.
        changed = capacity != capacity_;
        capacity_ = capacity;
        trimmed = trimLocked();
    }
    if (trimmed) messagesChanged_.notify();
    if (changed) capacityChanged_.notify();
}

void QuenmoorMessageCenter::post(QuenmoorMessageTier tier, std::string text,
                                 std::optional<std::string> source) {
    // Built before locking to keep the lock short, so messages from racing threads may be logged
    // slightly out of timestamp order.
    QuenmoorMessage message(makeUuidText(), std::chrono::system_clock::now(), tier, std::move(text),
                            std::move(source));
    {
        std::lock_guard guard(lock_);
        messages_.push_back(std::move(message));
        trimLocked();
    }
    messagesChanged_.notify();
}

void QuenmoorMessageCenter::info(std::string text, std::optional<std::string> source) {
    post(QuenmoorMessageTier::info, std::move(text), std::move(source));
}

void QuenmoorMessageCenter::warning(std::string text, std::optional<std::string> source) {
    post(QuenmoorMessageTier::warning, std::move(text), std::move(source));
}

void QuenmoorMessageCenter::error(std::string text, std::optional<std::string> source) {
    post(QuenmoorMessageTier::error, std::move(text), std::move(source));
}

void QuenmoorMessageCenter::clear() {
    {
        std::lock_guard guard(lock_);
        messages_.clear();
    }
    messagesChanged_.notify();
}

} // namespace QuenmoorSynth
