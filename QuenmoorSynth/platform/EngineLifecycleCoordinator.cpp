/*
 * Numbers each engine and keeps a mutex-guarded map from serial to weak pointer, which answers
 * whether a serial still names a living engine. An engine enters the map through registerAsLive,
 * and its destructor erases the entry. The map owns no engine, so being registered never prolongs
 * a life.
 */
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <atomic>

namespace QuenmoorSynth {

namespace {
// Only uniqueness matters and no other data is published through the counter, so relaxed
// increments are enough.
std::atomic<uint64_t> nextEngineSerial{1};
}

EngineIdentity::EngineIdentity()
    : identitySerial_(nextEngineSerial.fetch_add(1, std::memory_order_relaxed))
    , identifier_(makeUuidText()) {}

EngineIdentity::~EngineIdentity() {
    if (registered_) EngineLifecycleCoordinator::shared().unregister(identitySerial_);
}

void EngineIdentity::registerAsLive() {
    if (registered_) return;
    // shared_from_this() throws when no shared_ptr owns the engine yet; registered_ is set
    // afterwards, so it then stays false.
    EngineLifecycleCoordinator::shared().registerEngine(shared_from_this());
    registered_ = true;
}

EngineLifecycleCoordinator& EngineLifecycleCoordinator::shared() {
    // Never destroyed: an engine may be released by a detached thread (a routine winding down) after main
    // has returned, and its unregistering must still find the registry.
    static auto* instance = new EngineLifecycleCoordinator();
    return *instance;
}

void EngineLifecycleCoordinator::registerEngine(const std::shared_ptr<EngineIdentity>& engine) {
    if (!engine) return;
    std::lock_guard guard(lock_);
    engines_[engine->identitySerial()] = engine;
}

void EngineLifecycleCoordinator::unregister(uint64_t identitySerial) {
    std::lock_guard guard(lock_);
    engines_.erase(identitySerial);
}

std::vector<std::shared_ptr<EngineIdentity>> EngineLifecycleCoordinator::liveEngines() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<EngineIdentity>> live;
    live.reserve(engines_.size());
    // lock() tests and takes ownership in one step, so an engine being released elsewhere is
    // either kept alive by the result or left out.
    for (const auto& [serial, weak] : engines_)
        if (auto engine = weak.lock()) live.push_back(std::move(engine));
    return live;
}

bool EngineLifecycleCoordinator::isLive(uint64_t identitySerial) const {
    if (identitySerial == 0) return false;
    std::lock_guard guard(lock_);
    auto found = engines_.find(identitySerial);
    // An entry can outlast its engine's last owner until the destructor erases it, hence the
    // expired() test.
    return found != engines_.end() && !found->second.expired();
}

} // namespace QuenmoorSynth
