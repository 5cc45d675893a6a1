#pragma once

// Observation for the libraries: an observable object keeps one ChangeNotifier per observable property and
// notifies it after the property changed; observers subscribe a callback and keep the returned Subscription
// for as long as they want to hear about changes. (The UI library turns these into Qt signals.)

#include <functional>
#include <memory>

namespace QuenmoorSynth {

class ChangeNotifier {
public:
    using Callback = std::function<void()>;
    struct Shared;

    /// Ends its subscription when destroyed (or on unsubscribe()). Movable; outliving the notifier is fine.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        /// Ends the subscription. Once this returns the callback is not started again and runs on no other
        /// thread (a call in progress there is waited for), so whatever it captured may be destroyed; a call
        /// running on this thread (unsubscribing from inside the callback) finishes normally. Do not end a
        /// subscription while holding something that its callback, running on another thread, waits for.
        void unsubscribe() noexcept;
        bool isActive() const noexcept;

    private:
        friend class ChangeNotifier;
        struct Entry;
        Subscription(std::weak_ptr<Shared> notifier, std::shared_ptr<Entry> entry);
        std::weak_ptr<Shared> notifier_;
        std::shared_ptr<Entry> entry_;
    };

    ChangeNotifier();
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    /// Adds `callback`; it is called by every later notify() until the subscription ends.
    [[nodiscard]] Subscription subscribe(Callback callback);

    /// Calls every active subscriber on the calling thread, in subscription order. Subscribing or
    /// unsubscribing from a callback is safe: a subscriber that ends before its turn is skipped, one added
    /// during the notification hears the next one. An exception from a callback propagates to the notifier's
    /// caller, and the later subscribers are not called for this change.
    void notify() const;

    /// Number of active subscriptions.
    std::size_t subscriberCount() const;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace QuenmoorSynth
