#pragma once

// Test support for musical time: a virtual time source whose sleeps advance it at once (so routine timing is
// checked exactly and fast), and a manual main executor installed for the length of a test.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace SequencingTest {

/// Time that moves only when a thread sleeps on it (or a test advances it): a sleep of d advances it by d at
/// once. Actions registered with at() run on the advancing thread once the time has reached theirs; an
/// observer sees every advance. Meant for one routine thread at a time.
class VirtualRoutineTime final : public QuenmoorSynth::RoutineTimeSource {
public:
    static constexpr double origin = 1000.0;

    double now() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void sleep(double seconds) override { advance(seconds); }
    void waitOn(std::condition_variable&, std::unique_lock<std::mutex>& held, double seconds) override {
        held.unlock();
        advance(seconds);
        held.lock();
    }

    /// Seconds since the origin.
    double elapsed() { return now() - origin; }

    /// Moves time on by `seconds`, then runs the observer and every action that fell due, in time order.
    void advance(double seconds) {
        std::vector<std::function<void()>> due;
        double reached = 0;
        {
            std::lock_guard guard(lock_);
            now_ += seconds;
            reached = now_;
            for (auto action = actions_.begin(); action != actions_.end();) {
                if (action->first <= reached - origin + 1e-12) {
                    due.push_back(std::move(action->second));
                    action = actions_.erase(action);
                } else {
                    ++action;
                }
            }
        }
        if (observer) observer(reached - origin);
        for (auto& action : due)
            action();
    }

    /// Runs `action` once the elapsed time reaches `at` seconds (actions are kept in registration order).
    void at(double elapsedSeconds, std::function<void()> action) {
        std::lock_guard guard(lock_);
        actions_.emplace_back(elapsedSeconds, std::move(action));
    }

    /// Called with the elapsed seconds after every advance, before the due actions. Set before the routine
    /// starts.
    std::function<void(double)> observer;

private:
    std::mutex lock_;
    double now_ = origin;
    std::vector<std::pair<double, std::function<void()>>> actions_;
};

/// Renders `engine` on the calling thread until its counter has reached `seconds` since `startSample`, one
/// whole block at a time: the sample counter follows virtual time the way a driver follows the wall clock.
inline void renderUpTo(QuenmoorSynth::SynthesisEngine& engine, double seconds, int64_t startSample = 0) {
    QuenmoorSynth::AudioThreadScope audio;
    const double target = seconds * engine.sampleRate() + static_cast<double>(startSample);
    while (static_cast<double>(engine.currentTime() + engine.blockSize()) <= target + 1e-6)
        engine.processBlock();
}

/// Installs a fresh manual executor, with the test's thread as the main thread, for one test.
class InstalledExecutor {
public:
    InstalledExecutor()
        : executor(std::make_shared<QuenmoorSynth::ManualMainExecutor>()) {
        QuenmoorSynth::setCurrentMainExecutor(executor);
    }
    ~InstalledExecutor() { QuenmoorSynth::setCurrentMainExecutor(nullptr); }
    std::shared_ptr<QuenmoorSynth::ManualMainExecutor> executor;
};

} // namespace SequencingTest
