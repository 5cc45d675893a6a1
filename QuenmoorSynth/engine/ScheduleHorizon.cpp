#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace QuenmoorSynth {

namespace {
/// How long a waiting render sleeps between looks when nothing wakes it: a keeper that publishes wakes it at
/// once, so this only bounds how late it notices something that does not notify (none known).
constexpr auto renderLook = std::chrono::milliseconds(10);

struct Registry {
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
    std::erase_if(shared.horizons, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = shared.horizons[engine.identitySerial()];
    auto horizon = slot.lock();
    if (!horizon) {
        horizon = std::make_shared<ScheduleHorizon>(ConstructionKey(), engine);
        slot = horizon;
    }
    return horizon;
}

std::shared_ptr<ScheduleHorizon::Keeper> ScheduleHorizon::enter(int64_t actsAt, std::function<void()> stop) {
    return std::make_shared<Keeper>(shared_from_this(), actsAt, std::move(stop));
}

void ScheduleHorizon::stopKeepers() {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard guard(lock_);
        for (const Keeper* keeper : keepers_)
            if (keeper->stop_) stops.push_back(keeper->stop_);
    }
    // Outside the lock: a stop may wake a keeper that then publishes or leaves.
    for (const auto& stop : stops)
        stop();
}

void ScheduleHorizon::beginOfflineRender() {
    std::lock_guard guard(lock_);
    ++offlineRenders_;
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

bool ScheduleHorizon::holdsLocked(int64_t blockStart) const {
    return std::any_of(keepers_.begin(), keepers_.end(), [blockStart](const Keeper* keeper) {
        return keeper->actsAt_ <= blockStart || keeper->outstandingHops_ > 0;
    });
}

void ScheduleHorizon::keeperChangedLocked() {
    keepersChanged_.notify_all();
    if (servingExecutor_) servingExecutor_->post([] {});
}

void ScheduleHorizon::awaitKeepers(int64_t blockStart) {
    std::unique_lock guard(lock_);
    if (!holdsLocked(blockStart)) return;
    auto executor = currentMainExecutor();
    const bool onMain = executor && executor->isMainThread();
    while (holdsLocked(blockStart)) {
        // A keeper that sleeps toward a later counter value wakes to look at this one.
        renderWaiting_.notify_all();
        if (!onMain) {
            keepersChanged_.wait_for(guard, renderLook);
            continue;
        }
        servingExecutor_ = executor.get();
        guard.unlock();
        executor->runUntil(
            [&] {
                std::lock_guard look(lock_);
                return !holdsLocked(blockStart);
            },
            renderLook);
        guard.lock();
        servingExecutor_ = nullptr;
    }
}

ScheduleHorizon::Keeper::Keeper(std::shared_ptr<ScheduleHorizon> horizon, int64_t actsAt,
                                std::function<void()> stop)
    : horizon_(std::move(horizon))
    , stop_(std::move(stop))
    , actsAt_(actsAt) {
    std::lock_guard guard(horizon_->lock_);
    horizon_->keepers_.push_back(this);
}

ScheduleHorizon::Keeper::~Keeper() {
    std::lock_guard guard(horizon_->lock_);
    std::erase(horizon_->keepers_, this);
    horizon_->keeperChangedLocked();
}

void ScheduleHorizon::Keeper::publish(int64_t actsAt) {
    std::lock_guard guard(horizon_->lock_);
    if (actsAt == actsAt_) return;
    actsAt_ = actsAt;
    horizon_->keeperChangedLocked();
}

void ScheduleHorizon::Keeper::sleep(int64_t actsAt, double seconds) {
    std::unique_lock guard(horizon_->lock_);
    if (actsAt != actsAt_) {
        actsAt_ = actsAt;
        horizon_->keeperChangedLocked();
    }
    const SynthesisEngine& engine = *horizon_->engine_;
    if (engine.currentTime() >= actsAt) return;
    horizon_->renderWaiting_.wait_for(guard, std::chrono::duration<double>(std::max(seconds, 0.0)));
}

void ScheduleHorizon::Keeper::hopPosted() {
    std::lock_guard guard(horizon_->lock_);
    ++outstandingHops_;
}

void ScheduleHorizon::Keeper::hopDone() {
    std::lock_guard guard(horizon_->lock_);
    --outstandingHops_;
    horizon_->keeperChangedLocked();
}

OfflineRenderScope::OfflineRenderScope(const SynthesisEngine& engine)
    : horizon_(ScheduleHorizon::of(engine)) {
    horizon_->beginOfflineRender();
}

OfflineRenderScope::~OfflineRenderScope() {
    horizon_->endOfflineRender();
}

} // namespace QuenmoorSynth
