#pragma once

// EngineHost: keeps engines under roles the caller chooses (an offline render slot, a live output device,
// auxiliary engines), makes them from configurations, adopts engines made elsewhere, and starts and stops
// them together. renderConcurrent() renders a list of offline jobs, each on a fresh engine and a thread of
// its own, at most a given number at a time, and delivers their results as they finish.

#include "QuenmoorSynth/drivers/NRTJob.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;
struct SynthesisEngineConfig;

class EngineHostRole {
public:
    enum class Kind { nrtRender, rtOutput, auxiliary, custom };

    static EngineHostRole nrtRender(int64_t slot) { return EngineHostRole(Kind::nrtRender, slot, {}); }
    static EngineHostRole rtOutput(uint32_t deviceID) { return EngineHostRole(Kind::rtOutput, deviceID, {}); }
    static EngineHostRole auxiliary(std::string name) {
        return EngineHostRole(Kind::auxiliary, 0, std::move(name));
    }
    static EngineHostRole custom(std::string name) {
        return EngineHostRole(Kind::custom, 0, std::move(name));
    }

    Kind kind() const noexcept { return kind_; }
    int64_t slot() const noexcept { return number_; }
    uint32_t deviceID() const noexcept { return static_cast<uint32_t>(number_); }
    const std::string& name() const noexcept { return name_; }

    /// The case and its payload: nrtRender(slot: 2), rtOutput(deviceID: 7), auxiliary(name: "fx"),
    /// custom("x").
    std::string description() const;

    bool operator==(const EngineHostRole&) const = default;
    size_t hash() const noexcept;

private:
    EngineHostRole(Kind kind, int64_t number, std::string name)
        : kind_(kind)
        , number_(number)
        , name_(std::move(name)) {}

    Kind kind_;
    int64_t number_;
    std::string name_;
};

struct EngineHostRoleHash {
    size_t operator()(const EngineHostRole& role) const noexcept { return role.hash(); }
};

class EngineHostError : public Error {
public:
    enum class Kind { duplicateRole, startFailed, adoptRejected };

    static EngineHostError duplicateRole(EngineHostRole role);
    static EngineHostError startFailed(std::string engine, std::exception_ptr underlying);
    static EngineHostError adoptRejected(std::string engine, std::string reason);

    Kind kind() const noexcept { return kind_; }
    /// duplicateRole.
    const std::optional<EngineHostRole>& role() const noexcept { return role_; }
    /// The engine's identifier, for startFailed and adoptRejected.
    const std::string& engine() const noexcept { return engine_; }
    /// What the engine's start threw.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    EngineHostError(Kind kind, std::string message);

    Kind kind_;
    std::optional<EngineHostRole> role_;
    std::string engine_;
    std::exception_ptr underlying_;
    std::string reason_;
};

/// The results of renderConcurrent, in the order the jobs finish. One consumer.
class NRTResultStream {
public:
    struct State;

    explicit NRTResultStream(std::shared_ptr<State> state);
    /// Stops listening (as cancel()) and waits for the jobs that are rendering to finish their files.
    ~NRTResultStream();
    NRTResultStream(NRTResultStream&&) noexcept;
    NRTResultStream& operator=(NRTResultStream&&) = delete;
    NRTResultStream(const NRTResultStream&) = delete;

    /// Waits for the next finished job's result. Nothing once every job has finished (or after cancel()).
    /// When a job failed, the error is thrown once the jobs still rendering have finished; their results
    /// are dropped.
    std::optional<NRTResult> next();

    /// No further job starts; jobs already rendering complete their files. Results not yet taken are
    /// dropped.
    void cancel();

private:
    std::shared_ptr<State> state_;
};

class EngineHost {
public:
    EngineHost() = default;
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    /// Makes an engine from the configuration and records it under the role. Throws duplicateRole when the
    /// role is taken (checked before and after the engine is made; in the race the new engine is dropped).
    std::shared_ptr<SynthesisEngine> makeEngine(const EngineHostRole& role,
                                                const SynthesisEngineConfig& config);
    std::shared_ptr<SynthesisEngine> engine(const EngineHostRole& role) const;
    std::optional<EngineHostRole> role(const SynthesisEngine& engine) const;
    /// Snapshots of the recorded engines and roles, in no defined order.
    std::vector<std::shared_ptr<SynthesisEngine>> engines() const;
    std::vector<EngineHostRole> roles() const;
    int64_t engineCount() const;

    /// Starts the engines one by one. When one fails, those started so far are stopped again (the last
    /// first), the rest are not started, and startFailed carries the failing engine and its error.
    void startAll();
    void stopAll();

    /// Records an engine made elsewhere. Throws adoptRejected for an engine the live-engine registry does not
    /// hold, duplicateRole for a taken role. One engine may have several roles; role() gives the last.
    void adopt(const std::shared_ptr<SynthesisEngine>& existing, const EngineHostRole& role);

    /// Renders the jobs, each on a fresh engine with an offline file driver, on a thread of its own, at most
    /// `maxConcurrent` at once (at least 1). Returns at once.
    static NRTResultStream renderConcurrent(std::vector<NRTJob> jobs, int64_t maxConcurrent);

    /// Renders one job on the calling thread, which becomes the job engine's owner thread: makes the engine,
    /// runs the job's build, starts the engine (which renders the file) and stops it, also when the start
    /// threw.
    static NRTResult runJob(const NRTJob& job, int64_t index);

private:
    mutable std::mutex lock_;
    std::unordered_map<EngineHostRole, std::shared_ptr<SynthesisEngine>, EngineHostRoleHash> engines_;
    /// By engine identity serial.
    std::unordered_map<uint64_t, EngineHostRole> rolesByEngine_;
};

} // namespace QuenmoorSynth
