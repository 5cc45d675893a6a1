#pragma once

// An event list is a cue list for live performance: ordered events, each naming the processes to start and
// the processes to release. The first played event builds the list's node tree at the head of the engine's
// main group (a group for the processes, then a master group holding a pre-master group, the master
// synthesizer that scales the list's bus by one smoothed amplitude, and a post-master group) and starts the
// init process; killAll() stops everything, optionally through a kill process that sounds before the tree is
// removed. Every played event is written down as a timeline entry, which can be saved, loaded and replayed.
//
// Engine operations run on the main thread. The timeline has its own lock, and readers take a copy under it.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcess.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorTimeline.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class Group;
class SynthesisEngine;

struct QuenmoorEvent {
    std::vector<std::shared_ptr<QuenmoorProcess>> starts;
    std::vector<std::shared_ptr<QuenmoorProcess>> releases;
};

/// Scales the list's bus in place by the smoothed amplitude.
class EventListMasterSynth : public SynthesizerBase {
public:
    explicit EventListMasterSynth(AudioBus bus)
        : bus(bus) {}
    void build() override;

    LiveParam amp{*this, "_amp", 1.0};
    LiveParam ampLag{*this, "_ampLag", 0.1};
    const AudioBus bus;
};

class QuenmoorEventList : public std::enable_shared_from_this<QuenmoorEventList> {
public:
    using ProcessFactory = std::function<std::shared_ptr<QuenmoorProcess>(const std::string& id)>;

    /// Throws QuenmoorProcessError::processAlreadyOwned when a process belongs to another list; the processes
    /// examined before it are given back.
    static std::shared_ptr<QuenmoorEventList> make(std::string id, std::vector<QuenmoorEvent> events,
                                                   std::shared_ptr<SynthesisEngine> engine, double amp,
                                                   double ampLag, AudioBus bus,
                                                   std::shared_ptr<QuenmoorProcess> initProcess = nullptr,
                                                   std::shared_ptr<QuenmoorProcess> killProcess = nullptr);
    ~QuenmoorEventList();

    const std::string& id() const noexcept { return id_; }
    const std::vector<QuenmoorEvent>& events() const noexcept { return events_; }
    int64_t eventCount() const noexcept { return static_cast<int64_t>(events_.size()); }
    const std::vector<std::shared_ptr<QuenmoorProcess>>& allProcesses() const noexcept {
        return allProcesses_;
    }
    const std::shared_ptr<Group>& group() const noexcept { return group_; }
    const std::shared_ptr<Group>& preMasterGroup() const noexcept { return preMasterGroup_; }
    const std::shared_ptr<Group>& postMasterGroup() const noexcept { return postMasterGroup_; }
    /// Main thread; engine failures are passed on.
    void addPreMaster(std::shared_ptr<Synthesizer> synth);
    void addPostMaster(std::shared_ptr<Synthesizer> synth);

    int64_t index() const noexcept { return index_; }
    void setIndex(int64_t index) noexcept { index_ = index; }
    std::optional<int64_t> nextEvent() const noexcept;
    std::optional<int64_t> currentEvent() const noexcept { return currentEvent_; }
    std::optional<double> startStamp() const noexcept { return startStamp_; }
    bool isRunning() const noexcept { return isRunning_; }
    /// The master's live amplitude while the list runs, else the construction amplitude (writes while
    /// stopped have no effect).
    double amp() const;
    void setAmp(double value);

    std::function<void(int64_t)> onEvent;
    std::function<void()> onKillAll;

    /// Main thread.
    void next();
    void play(int64_t eventIndex);
    void releaseAll();
    void killAll();
    void reset();

    // Stem recording.

    /// Main thread. Compressed formats are refused with a printed line and change nothing.
    void record(const std::filesystem::path& directory, AudioFileFormat format = AudioFileFormat::wavFloat32);
    /// Later starts write no stem; running stems go on until their processes end.
    void stopRecord();
    bool isRecording() const noexcept { return isRecording_; }
    const std::optional<std::filesystem::path>& recordDirectory() const noexcept {
        return recordingDirectory_;
    }
    AudioFileFormat recordFormat() const noexcept { return recordingFormat_; }

    // The timeline.

    /// A copy taken under the lock.
    std::vector<QuenmoorTimelineEntry> timeline() const;
    void saveTimeline(const std::filesystem::path& path) const;
    /// Refuses bad files and entries (QuenmoorTimelineFileError, QuenmoorTimelineError) and keeps the old
    /// timeline then.
    void loadTimeline(const std::filesystem::path& path);
    void setTimeline(std::vector<QuenmoorTimelineEntry> entries);
    void clearTimeline();
    /// Replays the timeline sorted by offset, each event at the engine's start sample + its offset.
    void playTimeline();
    void stopTimelinePlayback();
    bool isPlayingTimeline() const noexcept { return isPlayingTimeline_; }
    std::vector<double> fireTimes(int64_t event) const;
    std::optional<double> firstFireTime(int64_t event) const;

    /// A new list from timeline files: entries within `tolerance` seconds of a cue's first entry make one
    /// event; processes are made by the factories named by base id.
    static std::shared_ptr<QuenmoorEventList>
    buildFromFile(std::string id, std::shared_ptr<SynthesisEngine> engine,
                  const std::map<std::string, ProcessFactory>& processFactories, double tolerance,
                  const std::vector<std::filesystem::path>& paths, double amp, double ampLag, AudioBus bus,
                  std::shared_ptr<QuenmoorProcess> initProcess = nullptr,
                  std::shared_ptr<QuenmoorProcess> killProcess = nullptr);

private:
    QuenmoorEventList(std::string id, std::vector<QuenmoorEvent> events,
                      std::shared_ptr<SynthesisEngine> engine, double amp, double ampLag, AudioBus bus,
                      std::shared_ptr<QuenmoorProcess> initProcess,
                      std::shared_ptr<QuenmoorProcess> killProcess);
    void adoptProcesses();
    void firstEventSetup(int64_t now);
    void teardownMaster();
    /// Keeps the killed processes' buses until the kill process has ended and the tree has left.
    void watchKillProcess(std::vector<AudioBus> killedBuses);
    void giveBack(const std::vector<AudioBus>& buses);
    void makeGroups();
    void recordEntry(const QuenmoorEvent& event, int64_t index);

    const std::string id_;
    const std::vector<QuenmoorEvent> events_;
    std::shared_ptr<SynthesisEngine> engine_;
    const double initialAmp_;
    const double ampLag_;
    const AudioBus bus_;
    std::shared_ptr<QuenmoorProcess> initProcess_;
    std::shared_ptr<QuenmoorProcess> killProcess_;
    std::vector<std::shared_ptr<QuenmoorProcess>> allProcesses_;
    std::shared_ptr<Group> group_;
    std::shared_ptr<Group> masterGroup_;
    std::shared_ptr<Group> preMasterGroup_;
    std::shared_ptr<Group> postMasterGroup_;
    std::shared_ptr<EventListMasterSynth> masterSynth_;
    /// A kill process sounds in the tree it took with it; its watch clears this once it has removed that
    /// tree.
    bool teardownMasterPending_ = false;
    /// The tree is in the engine (set by the first event, cleared when it is removed).
    bool treeInEngine_ = false;
    std::optional<std::chrono::system_clock::time_point> startDate_;
    std::optional<int64_t> startSampleTime_;
    int64_t index_ = 0;
    std::optional<int64_t> currentEvent_;
    std::optional<double> startStamp_;
    bool isRunning_ = false;

    std::optional<std::filesystem::path> recordingDirectory_;
    AudioFileFormat recordingFormat_ = AudioFileFormat::wavFloat32;
    bool isRecording_ = false;

    mutable std::mutex timelineLock_;
    std::vector<QuenmoorTimelineEntry> timeline_;
    bool timelineOriginSet_ = false;
    bool isReplaying_ = false;
    bool isPlayingTimeline_ = false;
    std::shared_ptr<QuenmoorRoutine> timelineRoutine_;
};

} // namespace QuenmoorSynth
