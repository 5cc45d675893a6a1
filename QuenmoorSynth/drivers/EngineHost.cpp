/*
 * Keeps engines in two tables under one lock, and runs offline jobs on threads that report through
 * a shared stream state. Engines are made, started and stopped outside the lock, on snapshots that
 * keep them alive. For offline work a coordinator thread starts one worker per job, the workers
 * queue results or record the first error, and the consumer takes them with next(). The stream's
 * destructor cancels, waits for the finished flag and joins the coordinator.
 */
#include "QuenmoorSynth/drivers/EngineHost.hpp"

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesisEngineConfig.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

namespace QuenmoorSynth {

// Roles.

std::string EngineHostRole::description() const {
    switch (kind_) {
    case Kind::nrtRender:
        return "nrtRender(slot: " + std::to_string(number_) + ")";
    case Kind::rtOutput:
        return "rtOutput(deviceID: " + std::to_string(deviceID()) + ")";
    case Kind::auxiliary:
        return "auxiliary(name: \"" + name_ + "\")";
    case Kind::custom:
        return "custom(\"" + name_ + "\")";
    }
    // Reached only if kind_ holds a value outside the enum.
    return {};
}

// Mixes the same three members that operator== compares, so equal roles hash equally. The kind
// takes part so that nrtRender(7) and rtOutput(7), which share number and name, usually land
// apart.
size_t EngineHostRole::hash() const noexcept {
    size_t seed = std::hash<int>()(static_cast<int>(kind_));
    seed ^= std::hash<int64_t>()(number_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::string>()(name_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

// Errors.

EngineHostError::EngineHostError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

// The role's description goes into the message before the role is moved into the error.
EngineHostError EngineHostError::duplicateRole(EngineHostRole role) {
    EngineHostError error(Kind::duplicateRole, "EngineHost: duplicate registration for role " +
                                                   role.description() + ". Use a distinct role identifier.");
    error.role_ = std::move(role);
    return error;
}

EngineHostError EngineHostError::startFailed(std::string engine, std::exception_ptr underlying) {
    std::string text = "unknown error";
    // Rethrowing is the way to look inside an exception_ptr. A null pointer, or a thrown object
    // not derived from std::exception, leaves the text at "unknown error".
    try {
        if (underlying) std::rethrow_exception(underlying);
    } catch (const std::exception& thrown) {
        text = thrown.what();
    } catch (...) {
    }
    EngineHostError error(Kind::startFailed,
                          "EngineHost: startAll() failed at engine " + engine + ": " + text);
    error.engine_ = std::move(engine);
    error.underlying_ = std::move(underlying);
    return error;
}

EngineHostError EngineHostError::adoptRejected(std::string engine, std::string reason) {
    EngineHostError error(Kind::adoptRejected,
                          "EngineHost: adopt(existing:) rejected engine " + engine + ": " + reason);
    error.engine_ = std::move(engine);
    error.reason_ = std::move(reason);
    return error;
}

// The host's tables.

std::shared_ptr<SynthesisEngine> EngineHost::makeEngine(const EngineHostRole& role,
                                                        const SynthesisEngineConfig& config) {
    {
        std::lock_guard guard(lock_);
        if (engines_.contains(role)) throw EngineHostError::duplicateRole(role);
    }
    // Made outside the lock: construction can take a while and must not hold up readers of the tables.
    std::shared_ptr<SynthesisEngine> engine = SynthesisEngine::make(config);
    std::lock_guard guard(lock_);
    // Another thread may have taken the role while the lock was free. The guard is declared after
    // the engine, so on this throw the lock is released before the local engine reference goes.
    if (engines_.contains(role)) throw EngineHostError::duplicateRole(role);
    engines_.emplace(role, engine);
    // The reverse table holds one role per engine, and assigning lets the latest registration win.
    rolesByEngine_.insert_or_assign(engine->identitySerial(), role);
    return engine;
}

std::shared_ptr<SynthesisEngine> EngineHost::engine(const EngineHostRole& role) const {
    std::lock_guard guard(lock_);
    auto found = engines_.find(role);
    return found == engines_.end() ? nullptr : found->second;
}

std::optional<EngineHostRole> EngineHost::role(const SynthesisEngine& engine) const {
    std::lock_guard guard(lock_);
    auto found = rolesByEngine_.find(engine.identitySerial());
    if (found == rolesByEngine_.end()) return std::nullopt;
    return found->second;
}

// Copies the shared pointers under the lock, so callers can run slow engine calls without holding
// it and a listed engine stays alive meanwhile.
std::vector<std::shared_ptr<SynthesisEngine>> EngineHost::engines() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<SynthesisEngine>> snapshot;
    for (const auto& [role, engine] : engines_)
        snapshot.push_back(engine);
    return snapshot;
}

std::vector<EngineHostRole> EngineHost::roles() const {
    std::lock_guard guard(lock_);
    std::vector<EngineHostRole> snapshot;
    for (const auto& [role, engine] : engines_)
        snapshot.push_back(role);
    return snapshot;
}

// Counts roles: one engine adopted under two roles counts as two.
int64_t EngineHost::engineCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(engines_.size());
}

void EngineHost::startAll() {
    const std::vector<std::shared_ptr<SynthesisEngine>> snapshot = engines();
    // Raw pointers are enough here because the snapshot owns the engines until the function
    // returns.
    std::vector<SynthesisEngine*> started;
    for (const auto& engine : snapshot) {
        try {
            engine->start();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // Only engines whose start() returned are in this list, so the failing one is not
            // stopped here. If A and B started and C threw, B stops first, then A.
            for (auto again = started.rbegin(); again != started.rend(); ++again)
                (*again)->stop();
            throw EngineHostError::startFailed(engine->identifier(), error);
        }
        started.push_back(engine.get());
    }
}

void EngineHost::stopAll() {
    for (const auto& engine : engines())
        engine->stop();
}

// The registry is asked first and without holding lock_, so an engine that is not live is rejected
// even when the role is taken as well.
void EngineHost::adopt(const std::shared_ptr<SynthesisEngine>& existing, const EngineHostRole& role) {
    bool live = false;
    for (const auto& engine : EngineLifecycleCoordinator::shared().liveEngines())
        live = live || engine.get() == static_cast<EngineIdentity*>(existing.get());
    if (!live)
        throw EngineHostError::adoptRejected(existing->identifier(),
                                             "Engine not visible in EngineLifecycleCoordinator (deinited, "
                                             "mid-deinit, or constructed via an unsupported path)");
    std::lock_guard guard(lock_);
    if (engines_.contains(role)) throw EngineHostError::duplicateRole(role);
    engines_.emplace(role, existing);
    rolesByEngine_.insert_or_assign(existing->identitySerial(), role);
}

// Offline render jobs.

NRTResult EngineHost::runJob(const NRTJob& job, int64_t index) {
    auto driver = std::make_shared<NRTDriver>(job.outputURL, job.duration, job.format, job.inputURL,
                                              job.inputStartOffset);
    // No control block size is given, so the engine takes the driver's suggestion if it fits the
    // block, or else the whole block.
    std::shared_ptr<SynthesisEngine> engine = SynthesisEngine::make(
        job.blockSize, std::nullopt, job.sampleRate, job.numOutputChannels, job.numInputChannels,
        quenmoorDefaultNumAudioBuses, quenmoorDefaultNumControlBuses, quenmoorDefaultEventQueueCapacity,
        quenmoorDefaultMaxEventsPerBlock, driver);
    // The build must run before start(), since start() renders the whole file before it returns.
    if (job.build) job.build(*engine);
    const auto before = std::chrono::steady_clock::now();
    try {
        engine->start();
    } catch (...) {
        // The same order of clean-up as after a success, engine first and sequencing second,
        // before the error goes on to the caller.
        engine->stop();
        driver->stopSequencing();
        throw;
    }
    const auto after = std::chrono::steady_clock::now();
    engine->stop();
    // The job's engine is let go here: what its build started to sequence it stops with it.
    driver->stopSequencing();
    // The time covers start() alone; making the engine, the build and the stop are left out.
    const double elapsed = std::chrono::duration<double>(after - before).count();
    return NRTResult(job.outputURL, index, elapsed);
}

// Shared by the consumer, the coordinator and the workers. The lock guards the results, the error
// and both flags; the coordinator handle is set before the stream is handed out and joined by its
// destructor.
struct NRTResultStream::State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<NRTResult> results;
    std::exception_ptr error;
    bool finished = false;
    bool cancelled = false;
    std::thread coordinator;
};

NRTResultStream::NRTResultStream(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

// The source is left with a null state, which its destructor checks for. next() and cancel() need
// a stream that has not been moved from.
NRTResultStream::NRTResultStream(NRTResultStream&& other) noexcept
    : state_(std::move(other.state_)) {}

namespace {
/// Waits until `done()` (read under the stream's lock). On the main thread it serves the main executor
/// meanwhile: a job's build may start patterns and routines whose hops to the main thread its render waits
/// for.
template <class Done>
void awaitStream(NRTResultStream::State& state, std::unique_lock<std::mutex>& guard, Done done) {
    // Other threads can simply sleep on the condition variable, as they have no executor work to
    // serve.
    auto executor = currentMainExecutor();
    if (!executor || !executor->isMainThread()) {
        state.changed.wait(guard, done);
        return;
    }
    while (!done()) {
        // The lock must be free while the executor runs: done() is read under it there, and
        // workers need it to post their results. The loop then tests done() again with the lock
        // held, so an early return from runUntil is harmless.
        guard.unlock();
        executor->runUntil(
            [&] {
                std::lock_guard look(state.lock);
                return done();
            },
            std::chrono::milliseconds(10));
        guard.lock();
    }
}
} // namespace

NRTResultStream::~NRTResultStream() {
    if (!state_) return;
    // Cancelling first keeps the coordinator from starting further jobs, so the wait covers only
    // those already rendering.
    cancel();
    {
        // Jobs still rendering finish their files, with the main thread served if this is it.
        std::unique_lock guard(state_->lock);
        awaitStream(*state_, guard, [&] { return state_->finished; });
    }
    // Setting finished is the coordinator's last step, so this join is short. Joining without the
    // wait above would block the main thread while a job may need it. A stream made from an empty
    // job list has no thread to join.
    if (state_->coordinator.joinable()) state_->coordinator.join();
}

std::optional<NRTResult> NRTResultStream::next() {
    std::unique_lock guard(state_->lock);
    awaitStream(*state_, guard,
                [&] { return !state_->results.empty() || state_->finished || state_->cancelled; });
    // Cancellation is tested first and hides both queued results and a recorded error.
    if (state_->cancelled) return std::nullopt;
    // Results queued before a failure are still handed out ahead of its error.
    if (!state_->results.empty()) {
        NRTResult result = std::move(state_->results.front());
        state_->results.pop_front();
        return result;
    }
    // With no result queued and no cancellation, the wait can only have ended on finished, so
    // clearing the error here cannot let the coordinator start more jobs.
    if (state_->error) {
        // Thrown once; the stream has ended.
        std::exception_ptr error = std::exchange(state_->error, nullptr);
        std::rethrow_exception(error);
    }
    return std::nullopt;
}

// May be called while another thread waits in next(). The notification wakes that consumer, which
// returns nothing, and the coordinator, which then starts no more jobs.
void NRTResultStream::cancel() {
    std::lock_guard guard(state_->lock);
    state_->cancelled = true;
    state_->results.clear();
    state_->changed.notify_all();
}

namespace {

// Starts jobs while fewer than `limit` render and none has failed or the consumer left, and waits for each
// to finish. Every job runs on a thread of its own, which builds, renders and stops the job's engine.
void coordinateJobs(const std::shared_ptr<NRTResultStream::State>& state, std::vector<NRTJob> jobs,
                    int64_t limit) {
    const int64_t count = static_cast<int64_t>(jobs.size());
    // Sized once, so each worker has a fixed slot at its job's index.
    std::vector<std::thread> workers(static_cast<size_t>(count));
    int64_t next = 0;
    int64_t running = 0;
    {
        std::unique_lock guard(state->lock);
        for (;;) {
            // With a limit of 2 and three jobs, jobs 0 and 1 start at once and job 2 starts when
            // either finishes. A cancellation or an error ends the starting for good, even if jobs
            // remain.
            while (running < limit && next < count && !state->cancelled && !state->error) {
                const int64_t index = next++;
                ++running;
                // The worker refers to this function's jobs and state, which is sound because
                // every worker is joined before the function returns. The index is copied, as it
                // changes with each pass.
                workers[static_cast<size_t>(index)] = std::thread([&, index] {
                    std::optional<NRTResult> result;
                    std::exception_ptr error;
                    try {
                        // Runs without the lock, so jobs render side by side. An exception must be
                        // caught here, since one leaving a thread's function ends the program.
                        result = EngineHost::runJob(jobs[static_cast<size_t>(index)], index);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    std::lock_guard done(state->lock);
                    // After a failure the stream ends with that error; later results are dropped.
                    if (error && !state->error) state->error = error;
                    if (result && !state->error && !state->cancelled)
                        state->results.push_back(std::move(*result));
                    --running;
                    // The consumer and the coordinator wait on the same condition variable, so
                    // waking just one could miss the thread that has to act.
                    state->changed.notify_all();
                });
            }
            // Nothing is running and the loop above started nothing, so all jobs are done, or a
            // cancellation or an error has stopped the rest.
            if (running == 0) break;
            state->changed.wait(guard);
        }
    }
    // A worker lowers the running count shortly before its thread ends, so a count of zero does
    // not replace the join. The lock is released first because workers take it to report.
    for (std::thread& worker : workers)
        if (worker.joinable()) worker.join();
    std::lock_guard guard(state->lock);
    // Set after the joins, so whoever sees finished knows that no worker is left.
    state->finished = true;
    state->changed.notify_all();
}

} // namespace

NRTResultStream EngineHost::renderConcurrent(std::vector<NRTJob> jobs, int64_t maxConcurrent) {
    auto state = std::make_shared<NRTResultStream::State>();
    // The stream is born finished, and next() returns nothing at once.
    if (jobs.empty()) {
        state->finished = true;
        return NRTResultStream(state);
    }
    // Keeps the limit between 1 and the number of jobs: 0 becomes 1, and 8 with three jobs becomes
    // 3.
    const int64_t limit =
        maxConcurrent >= 1 ? std::min<int64_t>(maxConcurrent, static_cast<int64_t>(jobs.size())) : 1;
    // The thread gets its own reference to the state and takes over the job list, so neither
    // depends on the caller's variables.
    state->coordinator = std::thread(coordinateJobs, state, std::move(jobs), limit);
    return NRTResultStream(state);
}

} // namespace QuenmoorSynth
