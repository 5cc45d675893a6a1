/*
 * Checks how engines enter and leave the shared EngineLifecycleCoordinator. An engine registers
 * itself after construction and is then found by its serial, both in the list of live engines and
 * through isLive. It disappears when its last reference goes or when it is unregistered. Serials,
 * not addresses, tell engines apart.
 */
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace QuenmoorSynth;

namespace {
class TestEngine : public EngineIdentity {
public:
    static std::shared_ptr<TestEngine> make() {
        auto engine = std::make_shared<TestEngine>();
        engine->registerAsLive();
        return engine;
    }
};

bool listed(uint64_t serial) {
    auto live = EngineLifecycleCoordinator::shared().liveEngines();
    return std::any_of(live.begin(), live.end(),
                       [&](const auto& e) { return e->identitySerial() == serial; });
}
} // namespace

TEST(EngineLifecycleCoordinator, LiveEngineIsListedUntilItsLastReferenceGoes) {
    auto engine = TestEngine::make();
    const uint64_t serial = engine->identitySerial();
    EXPECT_TRUE(listed(serial));
    EXPECT_TRUE(EngineLifecycleCoordinator::shared().isLive(serial));
    // This drops the test's only reference, so the engine goes away only if the coordinator does
    // not keep it alive itself.
    engine.reset();
    EXPECT_FALSE(listed(serial));
    EXPECT_FALSE(EngineLifecycleCoordinator::shared().isLive(serial));
}

TEST(EngineLifecycleCoordinator, TwoEnginesAreDistinctAndUnregisterOneKeepsTheOther) {
    auto first = TestEngine::make();
    auto second = TestEngine::make();
    EXPECT_NE(first->identitySerial(), second->identitySerial());
    EXPECT_NE(first->identifier(), second->identifier());
    // `first` is still referenced here, so its absence from the list comes from unregister and not
    // from destruction.
    EngineLifecycleCoordinator::shared().unregister(first->identitySerial());
    EXPECT_FALSE(listed(first->identitySerial()));
    EXPECT_TRUE(listed(second->identitySerial()));
}

TEST(EngineLifecycleCoordinator, NewEngineAtADeadEnginesAddressHasANewSerial) {
    uint64_t deadSerial = 0;
    const void* deadAddress = nullptr;
    {
        auto engine = TestEngine::make();
        deadSerial = engine->identitySerial();
        deadAddress = engine.get();
    }
    // The allocator often hands the same block out again; the serial must differ regardless.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto engine = TestEngine::make();
        EXPECT_NE(engine->identitySerial(), deadSerial);
        // Each pass destroys its engine, so the next may get the same block. The loop stops once
        // the dead engine's address has come up again, and passes without that after 16 attempts.
        if (engine.get() == deadAddress) break;
    }
    EXPECT_FALSE(EngineLifecycleCoordinator::shared().isLive(deadSerial));
    EXPECT_FALSE(EngineLifecycleCoordinator::shared().isLive(0));
}
