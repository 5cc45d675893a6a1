#pragma once

// The in-memory log of messages meant for the user (warnings of the message context, event lists,
// processes, the voice pool, score handling). It keeps the newest messages up to its capacity and is
// observable, so that a host program can show it and refresh it when it changes.

#include "QuenmoorSynth/platform/ChangeNotifier.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

enum class QuenmoorMessageTier { info, warning, error };

/// Every tier, in order.
inline constexpr std::array<QuenmoorMessageTier, 3> allQuenmoorMessageTiers = {
    QuenmoorMessageTier::info, QuenmoorMessageTier::warning, QuenmoorMessageTier::error};

struct QuenmoorMessage {
    QuenmoorMessage(std::string id, std::chrono::system_clock::time_point timestamp, QuenmoorMessageTier tier,
                    std::string text, std::optional<std::string> source);

    /// UUID text, fresh for every posted message.
    std::string id;
    /// Wall-clock time of posting.
    std::chrono::system_clock::time_point timestamp;
    QuenmoorMessageTier tier;
    std::string text;
    /// Where the message comes from, for example "QuenmoorMessageContext.set".
    std::optional<std::string> source;

    bool operator==(const QuenmoorMessage&) const = default;
};

class QuenmoorMessageCenter {
public:
    static constexpr int64_t defaultCapacity = 200;

    /// The process-wide center, made on first use with the default capacity.
    static QuenmoorMessageCenter& shared();

    /// An empty log; `capacity` must be at least 1.
    explicit QuenmoorMessageCenter(int64_t capacity);
    QuenmoorMessageCenter(const QuenmoorMessageCenter&) = delete;
    QuenmoorMessageCenter& operator=(const QuenmoorMessageCenter&) = delete;

    /// The log, oldest first.
    std::vector<QuenmoorMessage> messages() const;
    int64_t capacity() const;

    /// Stores the capacity (>= 0; a negative one is a programming error) and drops the oldest messages
    /// beyond it. Observers of capacity hear of a changed value; observers of messages hear of a trim.
    void setCapacity(int64_t capacity);

    /// Appends a message with a new identifier and the current time, then drops the oldest messages beyond
    /// the capacity (with capacity 0 the log stays empty). Observers of messages hear of it once.
    void post(QuenmoorMessageTier tier, std::string text, std::optional<std::string> source = std::nullopt);
    void info(std::string text, std::optional<std::string> source = std::nullopt);
    void warning(std::string text, std::optional<std::string> source = std::nullopt);
    void error(std::string text, std::optional<std::string> source = std::nullopt);

    /// Empties the log; observers of messages hear of it even when it was empty already.
    void clear();

    /// Notified on the changing thread after the log changed.
    ChangeNotifier& messagesChanged() noexcept { return messagesChanged_; }
    /// Notified on the changing thread after the capacity changed.
    ChangeNotifier& capacityChanged() noexcept { return capacityChanged_; }

private:
    // Drops the oldest messages beyond the capacity; true when it dropped any. Called with lock_ held.
    bool trimLocked();

    // The center is shared by threads that post warnings; the lock keeps their operations apart, and
    // observers are called after it is released.
    mutable std::mutex lock_;
    std::vector<QuenmoorMessage> messages_;
    int64_t capacity_;
    ChangeNotifier messagesChanged_;
    ChangeNotifier capacityChanged_;
};

} // namespace QuenmoorSynth
