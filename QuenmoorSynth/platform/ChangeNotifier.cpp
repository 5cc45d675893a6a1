#include "QuenmoorSynth/platform/ChangeNotifier.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace QuenmoorSynth {

struct ChangeNotifier::Subscription::Entry {
    explicit Entry(Callback callback)
        : callback(std::move(callback)) {}
    const Callback callback;
    std::atomic<bool> active{true};
    // Calls of the callback running now, on any thread.
    std::atomic<int> inFlight{0};
};

namespace {
// The callbacks running on this thread, innermost first, threaded through the notifying frames: an
// unsubscribe from inside a callback must not wait for that very call.
struct CallFrame {
    const void* entry;
    const CallFrame* outer;
};
thread_local const CallFrame* callsOnThisThread = nullptr;

int callsOnThisThreadOf(const void* entry) {
    int calls = 0;
    for (const CallFrame* frame = callsOnThisThread; frame != nullptr; frame = frame->outer)
        if (frame->entry == entry) ++calls;
    return calls;
}
} // namespace

// Subscriptions hold the list weakly, so either side may go first. The list is copied under the lock and
// the callbacks are called outside it, so a callback may subscribe, unsubscribe or notify again.
struct ChangeNotifier::Shared {
    std::mutex lock;
    std::vector<std::shared_ptr<Subscription::Entry>> entries;
};

ChangeNotifier::ChangeNotifier()
    : shared_(std::make_shared<Shared>()) {}

ChangeNotifier::~ChangeNotifier() = default;

ChangeNotifier::Subscription ChangeNotifier::subscribe(Callback callback) {
    auto entry = std::make_shared<Subscription::Entry>(std::move(callback));
    {
        std::lock_guard guard(shared_->lock);
        shared_->entries.push_back(entry);
    }
    return Subscription(shared_, std::move(entry));
}

void ChangeNotifier::notify() const {
    std::vector<std::shared_ptr<Subscription::Entry>> snapshot;
    {
        std::lock_guard guard(shared_->lock);
        snapshot = shared_->entries;
    }
    for (const auto& entry : snapshot) {
        if (!entry->active.load() || !entry->callback) continue;
        // Counted in before the second look at `active`; unsubscribe clears `active` before it reads the
        // count (both sequentially consistent), so either this call is skipped or unsubscribe waits for it.
        entry->inFlight.fetch_add(1);
        struct CallScope {
            Subscription::Entry& entry;
            CallFrame frame;
            CallScope(Subscription::Entry& entry)
                : entry(entry)
                , frame{&entry, callsOnThisThread} {
                callsOnThisThread = &frame;
            }
            ~CallScope() {
                callsOnThisThread = frame.outer;
                entry.inFlight.fetch_sub(1);
                entry.inFlight.notify_all();
            }
        } scope(*entry);
        if (entry->active.load()) entry->callback();
    }
}

std::size_t ChangeNotifier::subscriberCount() const {
    std::lock_guard guard(shared_->lock);
    return shared_->entries.size();
}

ChangeNotifier::Subscription::Subscription(std::weak_ptr<Shared> notifier, std::shared_ptr<Entry> entry)
    : notifier_(std::move(notifier))
    , entry_(std::move(entry)) {}

ChangeNotifier::Subscription& ChangeNotifier::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        notifier_ = std::move(other.notifier_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ChangeNotifier::Subscription::~Subscription() {
    unsubscribe();
}

void ChangeNotifier::Subscription::unsubscribe() noexcept {
    if (!entry_) return;
    entry_->active.store(false);
    const int ownCalls = callsOnThisThreadOf(entry_.get());
    for (int calls = entry_->inFlight.load(); calls > ownCalls; calls = entry_->inFlight.load())
        entry_->inFlight.wait(calls);
    std::shared_ptr<Entry> removed;
    if (auto notifier = notifier_.lock()) {
        std::lock_guard guard(notifier->lock);
        auto& entries = notifier->entries;
        auto found = std::find(entries.begin(), entries.end(), entry_);
        if (found != entries.end()) {
            removed = std::move(*found);
            entries.erase(found);
        }
    }
    notifier_.reset();
    entry_.reset();
    // `removed` may hold the last reference to the callback: released here, outside the lock.
}

bool ChangeNotifier::Subscription::isActive() const noexcept {
    return entry_ && entry_->active.load();
}

} // namespace QuenmoorSynth
