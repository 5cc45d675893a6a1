/*
 * Keeps, for each engine, a list of keepers with the sample at which each next acts, and makes an
 * offline render wait in awaitKeepers until none of them holds its block. One mutex per horizon
 * guards the list and the keepers' fields, and methods ending in Locked expect it to be held.
 * Keepers move their hold with publish, takeTurn, sleep and the wait calls, and each change that
 * may free the render goes through keeperChangedLocked. A keeper that leaves passes its hold to
 * those waiting for others, so the render cannot slip past in between.
 */
#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

namespace QuenmoorSynth {

namespace {
/// How long a waiting render sleeps between looks when nothing wakes it: a keeper that publishes wakes it at
/// once, so this only bounds how late it notices something that does not notify (none known).
constexpr auto renderLook = std::chrono::milliseconds(10);

struct Registry {
    // Guards the map only; a horizon's own state has its own mutex.
    std::mutex lock;
    std::unordered_map<uint64_t, std::weak_ptr<ScheduleHorizon>> horizons;
};

Registry& registry() {
    // Never destroyed: keepers may leave after static destruction began (a detached routine thread).
    static auto* instance = new Registry();
    return *instance;
}
} // namespace

ScheduleHorizon::ScheduleHorizon(ConstructionKey, const SynthesisEngine& engine)
    : engine_(&engine) {}

std::shared_ptr<ScheduleHorizon> ScheduleHorizon::of(const SynthesisEngine& engine) {
    auto& shared = registry();
    std::lock_guard guard(shared.lock);
    // The map holds weak references, so it keeps no horizon alive; entries whose horizon is gone
    // are swept out on each lookup.
    std::erase_if(shared.horizons, [](const auto& entry) { return entry.second.expired(); });
    // Finding and creating happen under one lock, so two threads asking for the same engine at
    // once get the same horizon.
    auto& slot = shared.horizons[engine.identitySerial()];
    auto horizon = slot.lock();
    if (!horizon) {
        horizon = std::make_shared<ScheduleHorizon>(ConstructionKey(), engine);
        slot = horizon;
    }
    return horizon;
}

std::shared_ptr<ScheduleHorizon::Keeper> ScheduleHorizon::enter(int64_t actsAt, std::function<void()> stop,
                                                                std::string label) {
    return std::make_shared<Keeper>(shared_from_this(), actsAt, std::move(stop), std::move(label));
}

void ScheduleHorizon::stopKeepers() {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard guard(lock_);
        // The stop functions are copied because a keeper may be destroyed as soon as the lock is
        // released.
        for (const Keeper* keeper : keepers_)
            if (keeper->stop_) stops.push_back(keeper->stop_);
    }
    // Outside the lock: a stop may wake a keeper that then publishes or leaves.
    for (const auto& stop : stops)
        stop();
}

void ScheduleHorizon::beginOfflineRender() {
    std::lock_guard guard(lock_);
    // Only the outermost render clears an earlier cancellation; a nested one that begins after a
    // cancel stays cancelled with it.
    if (offlineRenders_ == 0) cancelled_ = false;
    ++offlineRenders_;
}

void ScheduleHorizon::cancelOfflineRender() {
    std::lock_guard guard(lock_);
    // With no render under way a cancel is ignored, so it cannot carry over to the next one.
    if (offlineRenders_ == 0) return;
    cancelled_ = true;
    keeperChangedLocked();
}

bool ScheduleHorizon::isOfflineRenderCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

std::vector<std::string> ScheduleHorizon::stallReports() const {
    std::lock_guard guard(lock_);
    return stallReports_;
}

void ScheduleHorizon::endOfflineRender() {
    std::lock_guard guard(lock_);
    offlineRenders_ = std::max<int64_t>(offlineRenders_ - 1, 0);
}

bool ScheduleHorizon::isRenderedOffline() const {
    std::lock_guard guard(lock_);
    return offlineRenders_ > 0;
}

int64_t ScheduleHorizon::keeperCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(keepers_.size());
}

void ScheduleHorizon::noteLateVoice(int64_t samplesLate) {
    int64_t count = 0;
    int64_t most = 0;
    {
        std::lock_guard guard(lock_);
        count = ++lateVoices_;
        // The count and maximum are copied out under the lock, so the printed line shows the two
        // as they stood together. Voices 40 and then 25 samples late give a count of 2 and a
        // maximum of 40.
        most = mostSamplesLate_ = std::max(mostSamplesLate_, samplesLate);
    }
    // Printed outside the lock, which every routine's waits and the render's wait take.
    if (count != 1 && count % 100 != 0) return;
    std::printf("[Quenmoor] Warning: a routine's voice reached the engine %lld samples after its time and "
                "starts late; %lld late so far (at most %lld samples).\n",
                static_cast<long long>(samplesLate), static_cast<long long>(count),
                static_cast<long long>(most));
    std::fflush(stdout);
}

int64_t ScheduleHorizon::lateVoiceCount() const {
    std::lock_guard guard(lock_);
    return lateVoices_;
}

int64_t ScheduleHorizon::mostSamplesLate() const {
    std::lock_guard guard(lock_);
    return mostSamplesLate_;
}

bool ScheduleHorizon::holdsLocked(int64_t blockStart) const {
    // Cancelling lifts every hold at once, so a waiting render returns.
    if (cancelled_) return false;
    return std::any_of(keepers_.begin(), keepers_.end(), [blockStart](const Keeper* keeper) {
        // For a block at 512, a keeper acting at 512 holds it and one at 513 does not. An
        // outstanding hop holds any block, even when the keeper's own time is never.
        return !keeper->released_ && (keeper->actsAt_ <= blockStart || keeper->outstandingHops_ > 0);
    });
}

void ScheduleHorizon::reportStallLocked(int64_t blockStart, double waited) {
    for (Keeper* keeper : keepers_) {
        if (keeper->released_) continue;
        const bool atBlock = keeper->actsAt_ <= blockStart;
        if (!atBlock && keeper->outstandingHops_ == 0) continue;
        // This lifts both kinds of hold, the time and the hops. It lasts until the keeper
        // publishes, takes a turn, sleeps, ends a wait or is handed a hold.
        keeper->released_ = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", waited);
        std::string line = "[Quenmoor] offline render held at sample " + std::to_string(blockStart) +
                           " for " + seconds + " s by " + keeper->label_ +
                           (atBlock ? ", which has not waited on the engine's clock since"
                                    : ", whose work for the main thread has not run") +
                           "; rendering on without it";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        stallReports_.push_back(std::move(line));
    }
}

void ScheduleHorizon::keeperChangedLocked() {
    keepersChanged_.notify_all();
    // A render on the main thread sits in runUntil, which the condition variable does not wake;
    // the empty item makes it look again.
    if (servingExecutor_) servingExecutor_->post([] {});
}

void ScheduleHorizon::awaitKeepers(int64_t blockStart) {
    std::unique_lock guard(lock_);
    if (!holdsLocked(blockStart)) return;
    auto executor = currentMainExecutor();
    const bool onMain = executor && executor->isMainThread();
    const auto began = std::chrono::steady_clock::now();
    while (holdsLocked(blockStart)) {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (waited >= stallSeconds) {
            reportStallLocked(blockStart, waited);
            // Everything that held the block has just been released under this same lock, so the
            // loop condition now fails and the render goes on.
            continue;
        }
        // A keeper that sleeps toward a later counter value wakes to look at this one.
        renderWaiting_.notify_all();
        if (!onMain) {
            // The wait gives up the lock while it sleeps, so keepers can publish; the loop then
            // checks the holds again.
            keepersChanged_.wait_for(guard, renderLook);
            continue;
        }
        servingExecutor_ = executor.get();
        // The lock must be open while the executor runs: work served here, and the predicate
        // below, take it themselves, and the mutex is not recursive.
        guard.unlock();
        executor->runUntil(
            [&] {
                std::lock_guard look(lock_);
                return !holdsLocked(blockStart);
            },
            renderLook);
        guard.lock();
        // Cleared under the lock before the local owner of the executor goes away, so no keeper
        // posts through a stale pointer.
        servingExecutor_ = nullptr;
    }
}

ScheduleHorizon::Keeper::Keeper(std::shared_ptr<ScheduleHorizon> horizon, int64_t actsAt,
                                std::function<void()> stop, std::string label)
    : horizon_(std::move(horizon))
    , stop_(std::move(stop))
    , label_(std::move(label))
    , actsAt_(actsAt) {
    std::lock_guard guard(horizon_->lock_);
    // Appending keeps the list in order of entry, which earlierActsLocked relies on. The list
    // holds plain pointers, so the destructor must take this one out.
    horizon_->keepers_.push_back(this);
}

ScheduleHorizon::Keeper::~Keeper() {
    std::lock_guard guard(horizon_->lock_);
    std::erase(horizon_->keepers_, this);
    // What waits for this keeper wakes holding where it left: the render may not pass that moment before the
    // waiter has issued what follows.
    const int64_t hold = actsAt_ != never && !released_ ? actsAt_ : horizon_->engine_->currentTime();
    for (Keeper* waiter : horizon_->keepers_) {
        if (!waiter->waiting_) continue;
        // The earliest hold wins: a waiter at never that is handed 4800 and then 4000 holds from
        // 4000. The ends go the other way, so 4900 and then 4700 leave 4900.
        waiter->actsAt_ = std::min(waiter->actsAt_, hold);
        waiter->released_ = false;
        // The latest end of those that left while it waited: it goes on after all of them.
        if (endSample_) waiter->handedEnd_ = std::max(waiter->handedEnd_.value_or(*endSample_), *endSample_);
        ++waiter->handovers_;
    }
    horizon_->keeperChangedLocked();
}

void ScheduleHorizon::Keeper::publish(int64_t actsAt) {
    std::lock_guard guard(horizon_->lock_);
    const bool wasReleased = released_;
    released_ = false;
    // An unchanged time wakes nobody, but a keeper that had been released holds again and must be
    // announced even at the same time.
    if (actsAt == actsAt_ && !wasReleased) return;
    actsAt_ = actsAt;
    horizon_->keeperChangedLocked();
}

bool ScheduleHorizon::earlierActsLocked(const Keeper* keeper, int64_t counter) const {
    for (const Keeper* other : keepers_) {
        // The walk stops at the keeper itself, so only those that entered before it count and two
        // keepers never wait for each other here.
        if (other == keeper) return false;
        if (!other->released_ && other->actsAt_ <= counter) return true;
    }
    return false;
}

void ScheduleHorizon::Keeper::takeTurn(int64_t counter) {
    std::unique_lock guard(horizon_->lock_);
    const bool wasReleased = released_;
    released_ = false;
    if (actsAt_ != counter || wasReleased) {
        actsAt_ = counter;
        horizon_->keeperChangedLocked();
    }
    // On a live engine there is no turn to wait for; the new time is published and the call
    // returns.
    if (horizon_->offlineRenders_ == 0) return;
    // A keeper ahead in the order that wakes for this block too is waited for; it publishes (or leaves)
    // when it is done, which notifies.
    while (!horizon_->cancelled_ && horizon_->earlierActsLocked(this, counter))
        horizon_->keepersChanged_.wait_for(guard, renderLook);
}

void ScheduleHorizon::Keeper::setEndSample(int64_t sample) {
    std::lock_guard guard(horizon_->lock_);
    endSample_ = sample;
}

void ScheduleHorizon::Keeper::beginWait() {
    std::lock_guard guard(horizon_->lock_);
    waiting_ = true;
    // The count and the end start afresh, so nothing handed over in an earlier wait shows up in
    // this one.
    handovers_ = 0;
    handedEnd_.reset();
    actsAt_ = never;
    horizon_->keeperChangedLocked();
}

uint64_t ScheduleHorizon::Keeper::handovers() const {
    std::lock_guard guard(horizon_->lock_);
    return handovers_;
}

void ScheduleHorizon::Keeper::releaseUnlessHandedSince(uint64_t seen) {
    std::lock_guard guard(horizon_->lock_);
    // Comparing and releasing under one lock keeps a late handover: if 2 was read and another
    // keeper left since, the count is 3 and its hold stays.
    if (handovers_ != seen || actsAt_ == never) return;
    actsAt_ = never;
    horizon_->keeperChangedLocked();
}

std::optional<int64_t> ScheduleHorizon::Keeper::endWait() {
    std::lock_guard guard(horizon_->lock_);
    waiting_ = false;
    released_ = false;
    // Leaving the wait at never would let the render run on before the keeper has issued what
    // follows.
    if (actsAt_ == never) actsAt_ = horizon_->engine_->currentTime();
    horizon_->keeperChangedLocked();
    return handedEnd_;
}

void ScheduleHorizon::Keeper::sleep(int64_t actsAt, double seconds) {
    std::unique_lock guard(horizon_->lock_);
    if (actsAt != actsAt_ || released_) {
        actsAt_ = actsAt;
        released_ = false;
        horizon_->keeperChangedLocked();
    }
    const SynthesisEngine& engine = *horizon_->engine_;
    if (engine.currentTime() >= actsAt) return;
    // This waits once, without a loop, so it can return before the counter reaches the target; the
    // caller has to check the time again. A negative duration counts as zero.
    horizon_->renderWaiting_.wait_for(guard, std::chrono::duration<double>(std::max(seconds, 0.0)));
}

void ScheduleHorizon::Keeper::hopPosted() {
    std::lock_guard guard(horizon_->lock_);
    // Nobody is notified, since one more hop can only add to what holds a render.
    ++outstandingHops_;
}

void ScheduleHorizon::Keeper::hopDone() {
    std::lock_guard guard(horizon_->lock_);
    --outstandingHops_;
    horizon_->keeperChangedLocked();
}

OfflineRenderScope::OfflineRenderScope(const SynthesisEngine& engine)
    : horizon_(ScheduleHorizon::of(engine)) {
    // The scope's shared reference keeps the horizon, and with it the render count, alive until
    // the matching end in the destructor.
    horizon_->beginOfflineRender();
}

OfflineRenderScope::~OfflineRenderScope() {
    horizon_->endOfflineRender();
}

} // namespace QuenmoorSynth
