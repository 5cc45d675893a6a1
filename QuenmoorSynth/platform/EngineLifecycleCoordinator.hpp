#pragma once

// Engine identity and the process-wide registry of live engines.
//
// Synthesizers and exclusively bound sample buffers remember the engine that holds them only as its
// identity serial, never as an address: a new engine built where a destroyed one stood gets a new serial,
// so a binding left by the dead engine is recognised as stale and reclaimed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// The identity part of an engine: a process-unique 64-bit serial (never 0, never reused) and a UUID for
/// display. Engines derive from it and are always held by std::shared_ptr.
class EngineIdentity : public std::enable_shared_from_this<EngineIdentity> {
public:
    EngineIdentity();
    virtual ~EngineIdentity();
    EngineIdentity(const EngineIdentity&) = delete;
    EngineIdentity& operator=(const EngineIdentity&) = delete;

    /// Process-unique serial of this engine; 0 is never handed out and means "no engine".
    uint64_t identitySerial() const noexcept { return identitySerial_; }
    /// Upper-case UUID text, for display and logs.
    const std::string& identifier() const noexcept { return identifier_; }

protected:
    /// Enters the engine into the live-engine registry. The owner calls it once the engine is held by a
    /// std::shared_ptr, at the end of construction.
    void registerAsLive();

private:
    const uint64_t identitySerial_;
    const std::string identifier_;
    bool registered_ = false;
};

/// Weakly holds every engine of the process from the end of its construction to its destruction.
class EngineLifecycleCoordinator {
public:
    static EngineLifecycleCoordinator& shared();

    void registerEngine(const std::shared_ptr<EngineIdentity>& engine);
    void unregister(uint64_t identitySerial);

    /// Every registered engine that is still alive, in registration order. Entries whose engine is gone are
    /// skipped (an engine being destroyed is already gone).
    std::vector<std::shared_ptr<EngineIdentity>> liveEngines() const;

    /// True when the engine with this serial is alive; false for 0.
    bool isLive(uint64_t identitySerial) const;

private:
    EngineLifecycleCoordinator() = default;
    mutable std::mutex lock_;
    std::map<uint64_t, std::weak_ptr<EngineIdentity>> engines_;
};

} // namespace QuenmoorSynth
