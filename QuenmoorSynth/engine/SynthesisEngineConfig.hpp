#pragma once

// The value types around the engine: its configuration record, its state with the listeners that observe
// it, and the error of its configuration setters.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

class AudioDriver;
class SynthesisEngine;

/// The complete argument list of the engine's construction, for making engines in bulk. Stores what it is
/// given; the engine validates it.
struct SynthesisEngineConfig {
    SynthesisEngineConfig(int64_t blockSize, std::optional<int64_t> controlBlockSize, double sampleRate,
                          int64_t numOutputChannels, int64_t numInputChannels, int64_t numAudioBuses,
                          int64_t numControlBuses, int64_t eventQueueCapacity, int64_t maxEventsPerBlock,
                          std::shared_ptr<AudioDriver> driver);

    const int64_t blockSize;
    /// Empty: the driver suggests the control block size.
    const std::optional<int64_t> controlBlockSize;
    const double sampleRate;
    const int64_t numOutputChannels;
    const int64_t numInputChannels;
    const int64_t numAudioBuses;
    const int64_t numControlBuses;
    const int64_t eventQueueCapacity;
    const int64_t maxEventsPerBlock;
    const std::shared_ptr<AudioDriver> driver;
};

/// Where an engine is in its life. Not comparable for equality: listeners switch over kind().
class SynthesisEngineState {
public:
    enum class Kind {
        /// start() failed with error(); the state moves on to idle at once.
        startFailed,
        /// Constructed and never started, or after a failed start.
        idle,
        /// Inside start(), before the driver runs.
        starting,
        /// The driver runs and the engine renders.
        started,
        /// Inside stop(). error() is the reason when the driver stopped on its own (see stopped).
        tearingDown,
        /// After stop(). error() is null after a stop() that was asked for; when the driver stopped on its
        /// own (the audio server went away), the engine stops itself and error() says why.
        stopped,
    };

    static SynthesisEngineState startFailed(std::exception_ptr error) {
        return SynthesisEngineState(Kind::startFailed, std::move(error));
    }
    static SynthesisEngineState idle() { return SynthesisEngineState(Kind::idle, nullptr); }
    static SynthesisEngineState starting() { return SynthesisEngineState(Kind::starting, nullptr); }
    static SynthesisEngineState started() { return SynthesisEngineState(Kind::started, nullptr); }
    static SynthesisEngineState tearingDown(std::exception_ptr reason = nullptr) {
        return SynthesisEngineState(Kind::tearingDown, std::move(reason));
    }
    static SynthesisEngineState stopped(std::exception_ptr reason = nullptr) {
        return SynthesisEngineState(Kind::stopped, std::move(reason));
    }

    Kind kind() const noexcept { return kind_; }
    /// The error that made start() fail, or the one that stopped the engine without stop() being called
    /// (tearingDown and stopped); null otherwise.
    const std::exception_ptr& error() const noexcept { return error_; }

private:
    SynthesisEngineState(Kind kind, std::exception_ptr error)
        : kind_(kind)
        , error_(std::move(error)) {}
    Kind kind_;
    std::exception_ptr error_;
};

/// Observes an engine's state changes; held weakly by the engine. Called synchronously on the thread that
/// starts or stops the engine.
class SynthesisEngineListener {
public:
    virtual ~SynthesisEngineListener();
    virtual void engine(SynthesisEngine& engine, const SynthesisEngineState& state) = 0;
};

/// The error of the engine's configuration setters.
class SynthesisEngineConfigError : public Error {
public:
    enum class Kind {
        /// message() says what is wrong.
        invalidValue,
        /// The setter was called while the engine runs.
        engineIsRunning,
    };

    static SynthesisEngineConfigError invalidValue(std::string message) {
        return SynthesisEngineConfigError(Kind::invalidValue, std::move(message));
    }
    static SynthesisEngineConfigError engineIsRunning() {
        return SynthesisEngineConfigError(Kind::engineIsRunning, "engineIsRunning");
    }

    Kind kind() const noexcept { return kind_; }

private:
    SynthesisEngineConfigError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}
    Kind kind_;
};

} // namespace QuenmoorSynth
