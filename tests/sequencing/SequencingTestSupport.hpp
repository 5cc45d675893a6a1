#pragma once

// Test support for musical time: a virtual time source whose sleeps advance it at once (so routine timing is
// checked exactly and fast), a manual main executor installed for the length of a test, and what the process
// tests share: their envelope, the allocator's first free pair of buses, and rendering until a condition
// holds.

#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

/// How far ahead of a live engine's counter a routine on the engine's clock runs its body (and makes its
/// voices): its events still sound on their samples.
inline double lookAhead(const QuenmoorSynth::SynthesisEngine& engine) {
    return QuenmoorSynth::QuenmoorRoutineContext::liveLookAheadSeconds +
           static_cast<double>(engine.blockSize()) / engine.sampleRate();
}

/// Attack 10 ms to 1, sustain at the release node, release 50 ms.
inline QuenmoorSynth::Envelope asr() {
    using QuenmoorSynth::EnvelopeCurve;
    return QuenmoorSynth::Envelope({0.0, 1.0, 0.0}, {0.01, 0.05},
                                   std::vector<EnvelopeCurve>{EnvelopeCurve::lin(), EnvelopeCurve::lin()},
                                   std::nullopt, int64_t(1));
}

/// The first index the allocator hands out for two channels: equal before and after a process means every
/// bus it took was given back.
inline int64_t firstFreePair(QuenmoorSynth::SynthesisEngine& engine) {
    auto bus = engine.busAllocator().allocateAudioBus(2);
    engine.busAllocator().releaseAudioBus(bus);
    return bus.index;
}

/// Renders block by block and serves the main thread until `done` holds, for at most 20 s of wall time.
template <class Done>
bool renderUntil(QuenmoorSynth::SynthesisEngine& engine, QuenmoorSynth::ManualMainExecutor& main, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        main.runPending();
        EngineTest::render(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Serves the main thread until its queue is empty, work queued meanwhile included (a process body's first
/// step queues its adds), for at most 20 s.
inline bool serveUntilIdle(QuenmoorSynth::ManualMainExecutor& main) {
    return main.runUntil([&] { return main.pendingCount() == 0; }, std::chrono::seconds(20));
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

/// Renders an engine on a thread of its own in step with the wall clock, the way a live driver does, and
/// notes for every audio bus the first and the last sample time at which it was not silent.
class PacedRenderer {
public:
    static constexpr size_t maxBuses = 16;

    explicit PacedRenderer(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine)
        : engine_(std::move(engine)) {
        for (auto& value : firstSounding)
            value = -1;
        for (auto& value : lastSounding)
            value = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~PacedRenderer() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    /// Runs `observe` on the rendering thread after every block.
    void setObserver(std::function<void(int64_t blockEnd)> observe) {
        std::lock_guard guard(observerLock_);
        observer_ = std::move(observe);
    }

    std::array<std::atomic<int64_t>, maxBuses> firstSounding;
    std::array<std::atomic<int64_t>, maxBuses> lastSounding;

private:
    void run() {
        QuenmoorSynth::AudioThreadScope audio;
        const auto start = std::chrono::steady_clock::now();
        const int64_t startSample = engine_->currentTime();
        const int64_t block = engine_->blockSize();
        while (!stopping_) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto target = startSample + static_cast<int64_t>(elapsed * engine_->sampleRate());
            while (engine_->currentTime() + block <= target) {
                const int64_t blockStart = engine_->currentTime();
                engine_->processBlock();
                note(blockStart, block);
                std::lock_guard guard(observerLock_);
                if (observer_) observer_(engine_->currentTime());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void note(int64_t blockStart, int64_t block) {
        auto buses = engine_->audioBuses();
        for (size_t bus = 0; bus < std::min(maxBuses, buses.size()); ++bus)
            for (int64_t frame = 0; frame < block; ++frame)
                if (buses[bus][frame] != 0.0f) {
                    if (firstSounding[bus] < 0) firstSounding[bus] = blockStart + frame;
                    lastSounding[bus] = blockStart + frame;
                }
    }

    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine_;
    std::atomic<bool> stopping_{false};
    std::mutex observerLock_;
    std::function<void(int64_t)> observer_;
    std::thread thread_;
};

} // namespace SequencingTest
