#pragma once

// The error of putting a synthesizer or a sample buffer into an engine.

#include "QuenmoorSynth/platform/Error.hpp"

#include <optional>
#include <string>

namespace QuenmoorSynth {

class EngineAddError : public Error {
public:
    enum class Kind {
        /// The resource is already bound to another engine.
        boundToOtherEngine,
        /// The resource is already bound to this same engine.
        doubleAdd,
        /// A synthesizer's graph rebuild failed.
        rebuildFailed,
        /// The engine's pending-event queue had no room for the add event.
        pendingQueueFull,
        /// A head or tail position named no group.
        positionWithoutGroup,
        /// A head or tail position named a group the engine does not hold.
        groupNotInEngine,
    };

    /// `current` is the identifier of the engine that asked for the binding, `prior` that of the engine that
    /// holds the resource; nothing when that engine cannot be identified.
    static EngineAddError boundToOtherEngine(std::string current, std::optional<std::string> prior);
    static EngineAddError doubleAdd(std::string engine);
    /// `underlyingDescription` is the textual description of the error the rebuild failed with.
    static EngineAddError rebuildFailed(std::string underlyingDescription);
    static EngineAddError pendingQueueFull();
    static EngineAddError positionWithoutGroup();
    /// `group` names the group ("Group \"pads\"", "Group (unlabelled)"); `engine` is the engine's identifier.
    static EngineAddError groupNotInEngine(std::string group, std::string engine);

    Kind kind() const noexcept { return kind_; }
    /// boundToOtherEngine: the engine that asked; doubleAdd: the engine that holds the resource;
    /// groupNotInEngine: the engine asked.
    const std::string& current() const noexcept { return current_; }
    const std::optional<std::string>& prior() const noexcept { return prior_; }
    const std::string& engine() const noexcept { return current_; }
    const std::string& underlyingDescription() const noexcept { return underlying_; }
    /// groupNotInEngine: the group's name.
    const std::string& group() const noexcept { return underlying_; }
    /// The user-facing text; the same as what().
    const std::string& description() const noexcept { return message(); }

private:
    EngineAddError(Kind kind, std::string message, std::string current, std::optional<std::string> prior,
                   std::string underlying);

    Kind kind_;
    std::string current_;
    std::optional<std::string> prior_;
    std::string underlying_;
};

} // namespace QuenmoorSynth
