/*
 * Runs posted tasks and repeating timers on one thread, which shares a State object with the
 * SerialQueue that started it. Callers change the State under its lock and signal `changed`;
 * State::run picks work under the lock, releases the lock to call it, then looks again.
 * Destruction sets `stopping`: timers and new tasks are refused from then on, while the loop still
 * drains the tasks already queued.
 */
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {
constexpr std::size_t maximumThreadNameBytes = 15;

int niceValueFor(QualityOfService qos) {
    switch (qos) {
    case QualityOfService::background:
        return 10;
    case QualityOfService::utility:
        return 5;
    default:
        return 0;
    }
}

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    // text[end] is the first byte cut off. While it is a continuation byte (10xxxxxx), its
    // character began earlier, so the cut moves back: a two-byte character at bytes 14 and 15 with
    // a limit of 15 gives end = 14.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}
} // namespace

struct SerialQueue::State {
    struct Timer {
        Clock::duration interval;
        std::shared_ptr<std::function<void()>> handler;
    };
    struct Deadline {
        Clock::time_point when;
        TimerID timer;
        // std::greater turns the priority queue into a min-heap, so top() is the earliest
        // deadline; of equal deadlines the timer scheduled first wins.
        bool operator>(const Deadline& other) const {
            return when != other.when ? when > other.when : timer > other.timer;
        }
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    std::unordered_map<TimerID, Timer> timers;
    // One entry per live timer; entries of cancelled timers are skipped when they come up.
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines;
    TimerID nextTimer = 1;
    bool stopping = false;
    std::atomic<std::thread::id> threadID;
    std::thread thread;

    void run(const std::string& name, QualityOfService qos);
};

void SerialQueue::State::run(const std::string& name, QualityOfService qos) {
    threadID.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), name.c_str());
    if (const int nice = niceValueFor(qos); nice > 0) {
        const int current = getpriority(PRIO_PROCESS, 0);
        // On Linux a nice value belongs to a thread, so passing the thread id leaves the process's
        // other threads alone. The value is only raised: at a current nice of 12, a background
        // queue stays at 12.
        if (nice > current) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
    }

    std::unique_lock guard(lock);
    for (;;) {
        // A due timer goes before the next task, so a stream of tasks cannot starve the timers.
        if (!stopping && !deadlines.empty() && deadlines.top().when <= Clock::now()) {
            const Deadline due = deadlines.top();
            deadlines.pop();
            auto found = timers.find(due.timer);
            if (found == timers.end()) continue;
            const Clock::duration interval = found->second.interval;
            // This reference keeps the function alive while it runs unlocked, even if the timer is
            // cancelled meanwhile.
            auto handler = found->second.handler;
            guard.unlock();
            (*handler)();
            guard.lock();
            // The handler or another thread may have cancelled the timer, or destruction emptied
            // the map; only a live timer is armed again.
            if (timers.contains(due.timer)) {
                // Next point of the grid after now: fires missed while busy coalesce into this one.
                const auto now = Clock::now();
                auto next = due.when + interval;
                // With due.when at 0 ms, an interval of 10 and now at 35, next starts at 10 and
                // gains (25 / 10 + 1) * 10 = 30, giving 40. A deadline equal to now also moves on.
                if (next <= now) next += ((now - next) / interval + 1) * interval;
                deadlines.push({next, due.timer});
            }
            continue;
        }
        if (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            task();
            task = nullptr; // released before the lock is taken again: its captures may post
            guard.lock();
            continue;
        }
        // Reached only with no task left, which is how the queue drains before it ends.
        if (stopping) break;
        // The waits need no predicate: any wake-up, spurious ones included, goes round the loop
        // and tests everything again under the lock.
        if (deadlines.empty())
            changed.wait(guard);
        else {
            // A copy: a timer scheduled during the wait may grow the heap and move its elements.
            const auto nextDeadline = deadlines.top().when;
            changed.wait_until(guard, nextDeadline);
        }
    }
}

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : label_(std::move(label))
    , qos_(qos)
    , threadName_(threadNameForLabel(label_))
    , state_(std::make_shared<State>()) {
    // Held until `thread` is assigned, since run cannot enter its loop without this lock.
    std::lock_guard guard(state_->lock);
    // The thread keeps the state alive, so a queue destroyed from its own task can finish without a join.
    state_->thread = std::thread([state = state_, name = threadName_, qos] { state->run(name, qos); });
}

SerialQueue::~SerialQueue() {
    std::thread thread;
    std::unordered_map<TimerID, State::Timer> cancelled;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        cancelled.swap(state_->timers);
        // Moved out so that the join happens after the lock is released; run needs the lock to
        // finish.
        thread = std::move(state_->thread);
    }
    cancelled.clear(); // handlers' captures are released outside the lock
    state_->changed.notify_all();
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->changed.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        // Notified under the lock because these variables live on the caller's stack: the caller
        // cannot see `done`, return and destroy them until the lock is released.
        std::lock_guard guard(doneLock);
        done = true;
        doneChanged.notify_all();
    });
    std::unique_lock guard(doneLock);
    doneChanged.wait(guard, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

bool SerialQueue::isCurrent() const noexcept {
    // Until run stores its id this holds the default id, which matches no running thread, so the
    // answer is false.
    return state_->threadID.load() == std::this_thread::get_id();
}

SerialQueue::TimerID SerialQueue::scheduleRepeatingTimer(Clock::time_point firstDeadline,
                                                         Clock::duration interval,
                                                         std::function<void()> handler) {
    QM_PRECONDITION(interval > Clock::duration::zero(), "a repeating timer needs a positive interval");
    QM_PRECONDITION(static_cast<bool>(handler), "a repeating timer needs a handler");
    TimerID id;
    {
        std::lock_guard guard(state_->lock);
        id = state_->nextTimer++;
        if (state_->stopping) return id;
        state_->timers.emplace(
            id, State::Timer{interval, std::make_shared<std::function<void()>>(std::move(handler))});
        state_->deadlines.push({firstDeadline, id});
    }
    state_->changed.notify_one();
    return id;
}

void SerialQueue::cancelTimer(TimerID timer) {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard guard(state_->lock);
        auto found = state_->timers.find(timer);
        if (found == state_->timers.end()) return;
        handler = std::move(found->second.handler);
        state_->timers.erase(found);
    }
    // The handler's captures are released here, outside the lock (or by the queue if it is running).
}

std::string SerialQueue::threadNameForLabel(const std::string& label) {
    if (label.size() <= maximumThreadNameBytes) return label;
    // Tails are tried from the longest down, so the first that fits wins:
    // "engine.audio.release.pool" skips "audio.release.pool" (18 bytes) and gives "release.pool"
    // (12).
    for (std::size_t dot = label.find('.'); dot != std::string::npos; dot = label.find('.', dot + 1)) {
        const std::string tail = label.substr(dot + 1);
        if (!tail.empty() && tail.size() <= maximumThreadNameBytes) return tail;
    }
    return utf8Prefix(label, maximumThreadNameBytes);
}

} // namespace QuenmoorSynth
