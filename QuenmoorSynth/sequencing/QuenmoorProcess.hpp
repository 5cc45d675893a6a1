#pragma once

// A process is one voice of a piece: a sound with its own lifetime. Starting it takes an audio bus of its
// own (the route bus) and a group of its own, adds a route synthesizer that reads the route bus, shapes it
// with the process's envelope and a smoothed amplitude and sums it onto the output bus, and runs the user's
// body on the main thread with a QuenmoorProcessContext. Releasing closes the envelope's gate; once the
// envelope has finished, an end watcher (every 10 ms on a utility queue) has the process torn down on the
// main thread; killing tears it down at once. A torn-down process can be started again.
//
// The state is one atomic byte (idle, running, releasing, finished) changed by compare-and-swap, so kill()
// and the watcher may race safely with the main thread. A start that fails after taking its bus and group
// gives both back and returns to idle.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcessContext.hpp"
#include "QuenmoorSynth/sequencing/StemRecording.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace QuenmoorSynth {

class Group;
class SynthesisEngine;
class QuenmoorProcess;

/// Where a process's group goes: before or after another process's group, or at the head or tail of the
/// parent group it is started in.
struct QuenmoorProcessTarget {
    enum class Kind { before, after, head, tail };
    Kind kind = Kind::tail;
    std::shared_ptr<QuenmoorProcess> process;

    static QuenmoorProcessTarget before(std::shared_ptr<QuenmoorProcess> p) {
        return {Kind::before, std::move(p)};
    }
    static QuenmoorProcessTarget after(std::shared_ptr<QuenmoorProcess> p) {
        return {Kind::after, std::move(p)};
    }
    static QuenmoorProcessTarget head() { return {Kind::head, nullptr}; }
    static QuenmoorProcessTarget tail() { return {Kind::tail, nullptr}; }
};

/// Reads the route bus, multiplies each channel by the envelope and the lagged amplitude and sums it onto
/// the output bus. The engine never frees it by itself: the process's watcher handles the envelope's end.
class ProcessRouteSynth : public SynthesizerBase {
public:
    ProcessRouteSynth(Envelope envelope, int64_t routeBus, int64_t numChannels, int64_t procOut);
    void build() override;

    LiveParam amp{*this, "_amp", 1.0};
    LiveParam gate{*this, "_gate", 1.0};
    LiveParam ampLag{*this, "_ampLag", 0.01};
    const Envelope envelope;
    const int64_t routeBus;
    const int64_t numChannels;
    const int64_t procOut;
    std::shared_ptr<EnvelopeGen::Audio> envGen;
};

class QuenmoorProcess : public std::enable_shared_from_this<QuenmoorProcess> {
public:
    enum class State : uint8_t { idle = 0, running = 1, releasing = 2, finished = 3 };
    using Body = std::function<QuenmoorProcessBody(std::shared_ptr<QuenmoorProcessContext>)>;
    using OnRelease = std::function<void(QuenmoorProcessContext&)>;
    using OnFinished = std::function<void()>;

    struct Settings {
        explicit Settings(Envelope envelope)
            : envelope(std::move(envelope)) {}
        Envelope envelope;
        double amp = 1.0;
        double ampLag = 0.01;
        double maxUIAmpDb = 0.0;
        int64_t numChannels = 2;
        /// The output bus; only its first index is used.
        AudioBus procOut = AudioBus(0, 2);
        QuenmoorProcessTarget target = QuenmoorProcessTarget::tail();
        Body body;
        OnRelease onRelease;
        OnFinished onFinished;
    };

    static std::shared_ptr<QuenmoorProcess> make(std::string id, Settings settings);
    ~QuenmoorProcess();

    const std::string& id() const noexcept { return id_; }
    double maxUIAmpDb() const noexcept { return maxUIAmpDb_; }
    State state() const noexcept { return static_cast<State>(stateRaw_.load(std::memory_order_acquire)); }
    bool isRunning() const noexcept;
    bool isReleasing() const noexcept { return state() == State::releasing; }
    /// The live amplitude while playing, else the amplitude of the next start.
    double amp() const;
    void setAmp(double value);

    /// Main thread: starts in the engine's main group now. A failure is posted to the message center.
    void play(const std::shared_ptr<SynthesisEngine>& engine);
    /// Main thread: closes the envelope's gate; with a release time > 0 the envelope fades from its release
    /// level to 0 over that time instead. Only a running process with a release node is released.
    void release(std::optional<double> reltime = std::nullopt);
    /// Any thread: ends the process at once (its teardown runs on the main thread).
    void kill();

    // For event lists.

    /// Main thread: the start step. Returns without error when the process is not idle or no bus is free
    /// (printed); throws QuenmoorProcessError::crossEventListTarget or EngineAddError.
    void _play(const std::shared_ptr<SynthesisEngine>& engine, const std::shared_ptr<Group>& parentGroup,
               std::optional<int64_t> at);
    /// Main thread: frees the group, gives back the bus, returns to idle and calls onFinished.
    void _teardown(SynthesisEngine& engine);
    bool _compareAndSwapState(State expected, State desired) noexcept;
    const std::shared_ptr<Group>& _group() const noexcept { return group_; }
    /// For a kill-all that leaves the group sounding in the list's tree: the process forgets its group and
    /// hands over its route bus, which the group still reads, so that its teardown neither frees the group
    /// nor gives back the bus. The list gives the bus back once the group is gone.
    std::optional<AudioBus> _leaveGroupAndBus() noexcept {
        group_.reset();
        return std::exchange(bus_, std::nullopt);
    }
    /// The owner identity (the owning list), compared by `before` and `after` targets.
    const void* _ownerIdentity = nullptr;
    /// Start date of the owning list, when it runs.
    std::function<std::optional<std::chrono::system_clock::time_point>()> _eventListStartProvider;
    std::function<std::optional<int64_t>()> _eventListStartSampleTimeProvider;
    int64_t _playIndex() const noexcept { return playIndex_; }
    /// Set by the owning list before each start: the next start writes a stem when present.
    std::optional<ProcessRecordingConfig> _recordingConfig;
    std::weak_ptr<SynthesisEngine> _engine() const { return engine_; }

private:
    QuenmoorProcess(std::string id, Settings settings);
    void startWatcher();
    void queueTeardown();
    void startStem(const ProcessRecordingConfig& config, SynthesisEngine& engine, int64_t startTime,
                   int64_t playIndex);
    void giveBack(SynthesisEngine& engine, const std::shared_ptr<Group>& parentGroup, bool groupAdded);
    /// Completes the stem's file and says on standard output what it lacks: frames the writer had to drop,
    /// writes that failed, or frames past the format's size limit.
    void closeStem();

    std::atomic<uint8_t> stateRaw_{0};
    const std::string id_;
    const Envelope envelope_;
    double initialAmp_;
    const double ampLag_;
    const int64_t numChannels_;
    const int64_t procOut_;
    const QuenmoorProcessTarget target_;
    const double maxUIAmpDb_;
    const Body body_;
    const OnRelease onRelease_;
    const OnFinished onFinished_;
    std::weak_ptr<SynthesisEngine> engine_;
    std::shared_ptr<Group> group_;
    std::optional<AudioBus> bus_;
    std::shared_ptr<ProcessRouteSynth> routeSynth_;
    std::shared_ptr<QuenmoorProcessContext> context_;
    std::shared_ptr<detail::ProcessBodyState> body_state_;
    std::optional<SerialQueue::TimerID> watcherTimer_;
    std::shared_ptr<DiskOut::Audio> diskOut_;
    std::shared_ptr<DiskOutPassthroughSynth> diskOutSynth_;
    std::filesystem::path stemPath_;
    int64_t playIndex_ = 0;
};

} // namespace QuenmoorSynth
