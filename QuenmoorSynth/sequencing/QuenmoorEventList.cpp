/*
 * Runs a cue list against a synthesis engine, from the first cue to the final teardown. next()
 * takes an index from the cursor and hands it to play(), which builds the node tree if the list is
 * stopped, then releases, starts, records and notifies, in that order. killAll() ends the run: it
 * either frees the tree directly or hands it to a timer watch that outlives the call while the
 * kill process sounds. treeInEngine_ describes the list's current groups and
 * teardownMasterPending_ the tree held by a watch, so a new run can overlap an old one. Timeline
 * replay comes back into play() through the main executor, with recording suppressed.
 */
#include "QuenmoorSynth/sequencing/QuenmoorEventList.hpp"

#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace QuenmoorSynth {

void EventListMasterSynth::build() {
    // A bus that reports zero channels is still read as one channel.
    const int64_t channels = std::max<int64_t>(bus.channelCount, 1);
    auto lag = make<Lag::Audio>(amp.projectedValue(), ampLag.projectedValue(), 1.0, 0.0);
    // The scaled signal has to overwrite the bus: adding it would leave the unscaled signal
    // underneath.
    make<ReplaceOut::Audio>(ValidBus(bus.index), make<In::Audio>(bus.index, channels) * lag);
}

std::shared_ptr<QuenmoorEventList> QuenmoorEventList::make(std::string id, std::vector<QuenmoorEvent> events,
                                                           std::shared_ptr<SynthesisEngine> engine,
                                                           double amp, double ampLag, AudioBus bus,
                                                           std::shared_ptr<QuenmoorProcess> initProcess,
                                                           std::shared_ptr<QuenmoorProcess> killProcess) {
    // Adoption needs weak_from_this(), which yields nothing until a shared_ptr owns the list, so
    // it runs here and not in the constructor. If it throws, the half-made list is destroyed.
    std::shared_ptr<QuenmoorEventList> list(
        new QuenmoorEventList(std::move(id), std::move(events), std::move(engine), amp, ampLag, bus,
                              std::move(initProcess), std::move(killProcess)));
    list->adoptProcesses();
    return list;
}

QuenmoorEventList::QuenmoorEventList(std::string id, std::vector<QuenmoorEvent> events,
                                     std::shared_ptr<SynthesisEngine> engine, double amp, double ampLag,
                                     AudioBus bus, std::shared_ptr<QuenmoorProcess> initProcess,
                                     std::shared_ptr<QuenmoorProcess> killProcess)
    : id_(std::move(id))
    , events_(std::move(events))
    , engine_(std::move(engine))
    , initialAmp_(amp)
    , ampLag_(ampLag)
    , bus_(bus)
    , initProcess_(std::move(initProcess))
    , killProcess_(std::move(killProcess)) {
    // Null pointers are dropped and a process named by several events is kept once, in order of
    // first mention. If event 0 starts A and B, and event 1 starts C and releases A, the result is
    // A, B, C.
    auto appendOnce = [this](const std::shared_ptr<QuenmoorProcess>& process) {
        if (process && std::find(allProcesses_.begin(), allProcesses_.end(), process) == allProcesses_.end())
            allProcesses_.push_back(process);
    };
    for (const auto& event : events_) {
        for (const auto& process : event.starts)
            appendOnce(process);
        for (const auto& process : event.releases)
            appendOnce(process);
    }
    appendOnce(initProcess_);
    appendOnce(killProcess_);
    makeGroups();
}

// A replay routine holds the list only weakly, so the list can be destroyed in mid-replay; the
// routine is stopped here.
QuenmoorEventList::~QuenmoorEventList() {
    if (timelineRoutine_) timelineRoutine_->stop();
}

// Claims each process for this list, or none of them. The check and the claim share one loop, so a
// conflict halfway through has to undo the claims made before it.
void QuenmoorEventList::adoptProcesses() {
    std::vector<std::shared_ptr<QuenmoorProcess>> adopted;
    for (const auto& process : allProcesses_) {
        if (process->_ownerIdentity && process->_ownerIdentity != this) {
            // Give back the processes this list had already taken.
            for (const auto& taken : adopted) {
                taken->_ownerIdentity = nullptr;
                taken->_eventListStartProvider = nullptr;
                taken->_eventListStartSampleTimeProvider = nullptr;
            }
            throw QuenmoorProcessError::processAlreadyOwned(process->id(), id_);
        }
        process->_ownerIdentity = this;
        // The list owns its processes, so a strong capture here would form a cycle and neither
        // would be freed. Once the list is gone, both providers answer with nullopt.
        std::weak_ptr<QuenmoorEventList> weak = weak_from_this();
        process->_eventListStartProvider = [weak]() -> std::optional<std::chrono::system_clock::time_point> {
            auto list = weak.lock();
            return list ? list->startDate_ : std::nullopt;
        };
        process->_eventListStartSampleTimeProvider = [weak]() -> std::optional<int64_t> {
            auto list = weak.lock();
            return list ? list->startSampleTime_ : std::nullopt;
        };
        adopted.push_back(process);
    }
}

// Only creates the objects; firstEventSetup() places them in the engine. A watch may still hold
// the previous groups, which is why they are replaced and not reused.
void QuenmoorEventList::makeGroups() {
    group_ = std::make_shared<Group>();
    masterGroup_ = std::make_shared<Group>();
    preMasterGroup_ = std::make_shared<Group>();
    postMasterGroup_ = std::make_shared<Group>();
}

// The synth joins the current pre-master group, which stands ahead of the master synth. Taking a
// tree down swaps in new groups, so synths added here do not carry over to the next run.
void QuenmoorEventList::addPreMaster(std::shared_ptr<Synthesizer> synth) {
    engine_->add(std::move(synth), NodePosition::tail(preMasterGroup_));
}

void QuenmoorEventList::addPostMaster(std::shared_ptr<Synthesizer> synth) {
    engine_->add(std::move(synth), NodePosition::tail(postMasterGroup_));
}

std::optional<int64_t> QuenmoorEventList::nextEvent() const noexcept {
    if (index_ < eventCount()) return index_;
    return std::nullopt;
}

double QuenmoorEventList::amp() const {
    return masterSynth_ ? masterSynth_->amp.get() : initialAmp_;
}

void QuenmoorEventList::setAmp(double value) {
    if (masterSynth_) masterSynth_->amp.set(value);
}

void QuenmoorEventList::next() {
    // setIndex() accepts any value, so a cursor outside the list, negative included, makes this
    // call do nothing.
    if (index_ >= eventCount() || index_ < 0) return;
    const int64_t index = index_;
    // The cursor moves before the event plays, so an onEvent handler that calls setIndex() has the
    // last word, and one that calls next() gets the following event, not the same one again.
    ++index_;
    play(index);
}

// Builds the tree and marks the list as running. The resulting order is group_, then masterGroup_
// holding preMasterGroup_, the master synth and postMasterGroup_. Any failed add undoes the
// earlier ones and is passed on to play().
void QuenmoorEventList::firstEventSetup(int64_t now) {
    auto master = std::make_shared<EventListMasterSynth>(bus_);
    master->amp.set(initialAmp_);
    master->ampLag.set(ampLag_);
    std::vector<std::shared_ptr<Synthesizer>> added;
    try {
        // Each add refers to a node placed before it, so the order of these calls matters. The
        // process group comes ahead of the master group so that the master reads the bus after the
        // processes have written to it.
        engine_->add(group_, NodePosition::head(engine_->mainGroup()));
        added.push_back(group_);
        engine_->add(masterGroup_, NodePosition::after(group_));
        added.push_back(masterGroup_);
        engine_->add(preMasterGroup_, NodePosition::head(masterGroup_));
        added.push_back(preMasterGroup_);
        engine_->add(master, NodePosition::tail(masterGroup_));
        added.push_back(master);
        engine_->add(postMasterGroup_, NodePosition::tail(masterGroup_));
        added.push_back(postMasterGroup_);
    } catch (...) {
        // Goes backwards so that children leave before the group that contains them. A refused
        // removal is only reported, and the exception that started the rollback still reaches the
        // caller.
        for (auto node = added.rbegin(); node != added.rend(); ++node) {
            if (!engine_->remove(*node)) {
                std::ostringstream text;
                text << "QuenmoorEventList " << static_cast<const void*>(this) << " rollback: "
                     << "engine.remove failed for partially-added node "
                     << "(pendingQueue full); will be cleaned up by reset().";
                QuenmoorMessageCenter::shared().post(QuenmoorMessageTier::warning, text.str(),
                                                     "QuenmoorEventList._firstEventSetup");
            }
        }
        throw;
    }
    // State changes only after all five adds have succeeded. After a failure isRunning_ is still
    // false, so the next play() tries the whole setup again.
    masterSynth_ = master;
    treeInEngine_ = true;
    isRunning_ = true;
    startDate_ = std::chrono::system_clock::now();
    // The same sample time that play() passes to the processes of this first event, so they can
    // measure their start against the list's start without a gap.
    startSampleTime_ = now;
    startStamp_ = std::chrono::duration<double>(startDate_->time_since_epoch()).count();
    if (initProcess_ && !initProcess_->isRunning()) {
        // The list is already running at this point, so an init process that fails to start must
        // not keep the event itself from playing.
        try {
            initProcess_->_play(engine_, group_, engine_->currentTime());
        } catch (...) {
        }
    }
}

// Plays any event by index and leaves the cursor alone, which lets a timeline replay run without
// disturbing next().
void QuenmoorEventList::play(int64_t eventIndex) {
    if (eventIndex < 0 || eventIndex >= eventCount()) return;
    // Read once, so that all processes started by this event get the same start time, however long
    // the setup or the earlier starts take.
    const int64_t now = engine_->currentTime();
    if (!isRunning_) {
        try {
            firstEventSetup(now);
        } catch (const std::exception& error) {
            std::ostringstream text;
            text << "QuenmoorEventList " << static_cast<const void*>(this)
                 << " first-event setup failed: " << error.what();
            if (auto executor = currentMainExecutor())
                executor->post([message = text.str()] {
                    QuenmoorMessageCenter::shared().post(QuenmoorMessageTier::error, message,
                                                         "QuenmoorEventList.play");
                });
            return;
        }
    }
    currentEvent_ = eventIndex;
    const auto& event = events_[static_cast<size_t>(eventIndex)];
    // Releases come before starts. Processes that are idle, already releasing or finished are
    // passed over.
    for (const auto& process : event.releases)
        if (process->state() == QuenmoorProcess::State::running) process->release();
    for (const auto& process : event.starts) {
        // The configuration is written afresh at each start. Without the reset, a process recorded
        // in an earlier run would keep its old directory after stopRecord().
        if (isRecording_ && recordingDirectory_)
            process->_recordingConfig =
                ProcessRecordingConfig{*recordingDirectory_, recordingFormat_,
                                       sanitisedFileNameComponent(id_), engine_->sampleRate()};
        else
            process->_recordingConfig.reset();
        try {
            process->_play(engine_, group_, now);
        } catch (...) {
            // One failing start does not stop the others.
        }
    }
    // A replayed event comes from the timeline already; recording it would append a duplicate on
    // each replay.
    if (!isReplaying_) recordEntry(event, eventIndex);
    // Called last, so the handler finds the processes started and the entry written. It also fires
    // for replayed events.
    if (onEvent) onEvent(eventIndex);
}

void QuenmoorEventList::recordEntry(const QuenmoorEvent& event, int64_t index) {
    QuenmoorTimelineEntry entry;
    entry.eventIndex = index;
    // The first event recorded after construction or reset() defines zero, even though setup has
    // taken some time since startDate_. Later ones are measured from startDate_: an event played
    // 2.5 seconds after it is stored at about 2.5.
    if (!timelineOriginSet_) {
        timelineOriginSet_ = true;
        entry.offset = 0;
    } else if (startDate_) {
        entry.offset = roundedTimelineOffset(
            std::chrono::duration<double>(std::chrono::system_clock::now() - *startDate_).count());
    }
    for (const auto& process : event.starts)
        entry.startedProcessIDs.push_back(process->id());
    for (const auto& process : event.releases)
        entry.releasedProcessIDs.push_back(process->id());
    // The entry is completed before the lock is taken, so readers wait only for the append.
    std::lock_guard guard(timelineLock_);
    timeline_.push_back(std::move(entry));
}

// The list itself goes on running: the tree, the cursor and the start times stay as they are.
void QuenmoorEventList::releaseAll() {
    for (const auto& process : allProcesses_)
        if (process->state() == QuenmoorProcess::State::running) process->release();
}

void QuenmoorEventList::killAll() {
    // Runs before anything changes, so the handler still sees the list running with its start
    // times set.
    if (onKillAll) onKillAll();
    // The killed processes' groups go on sounding inside the tree until it leaves, reading their route
    // buses: a bus given back before that would be handed to the next cue and heard through both chains.
    std::vector<AudioBus> killedBuses;
    for (const auto& process : allProcesses_) {
        // The kill process may still be sounding from an earlier call and must not be cut off
        // here.
        if (process == killProcess_ || !process->isRunning()) continue;
        if (auto bus = process->_leaveGroupAndBus()) killedBuses.push_back(*bus);
        // A process may be running or already releasing, so both transitions are tried. Only the
        // call that wins one posts the teardown; if the process finished by itself in the
        // meantime, neither succeeds and nothing is posted from here.
        if (process->_compareAndSwapState(QuenmoorProcess::State::running,
                                          QuenmoorProcess::State::finished) ||
            process->_compareAndSwapState(QuenmoorProcess::State::releasing,
                                          QuenmoorProcess::State::finished)) {
            if (auto engine = process->_engine().lock()) {
                std::weak_ptr<QuenmoorProcess> weak = process;
                currentMainExecutor()->post([weak] {
                    auto held = weak.lock();
                    if (!held) return;
                    if (auto engine = held->_engine().lock()) held->_teardown(*engine);
                });
            }
        }
    }
    // A tree that never reached the engine has nothing to sound a kill process in. A tree built while an
    // earlier kill process still sounds (in the tree it took with it) leaves at once: the kill process
    // sounds once, and this tree has no watch of its own that would ever remove it.
    if (treeInEngine_ && killProcess_ && !killProcess_->isRunning() && !teardownMasterPending_) {
        teardownMasterPending_ = true;
        try {
            killProcess_->_play(engine_, group_, engine_->currentTime());
        } catch (...) {
        }
        // The watch is set up even when the start above threw: its first check then finds no
        // running kill process and removes the tree.
        watchKillProcess(std::move(killedBuses));
    } else if (treeInEngine_ || !teardownMasterPending_) {
        // The tree is taken down before the buses go back, for the reason given at killedBuses.
        teardownMaster();
        giveBack(killedBuses);
    } else {
        // The only tree left belongs to a watch, which will remove it, so the list's unplaced
        // groups can stay.
        giveBack(killedBuses);
    }
    // With isRunning_ false the next play() builds a new tree. The cursor is not moved, so next()
    // carries on with the following event; only reset() returns to the first.
    isRunning_ = false;
    startDate_.reset();
    startSampleTime_.reset();
    startStamp_.reset();
}

void QuenmoorEventList::giveBack(const std::vector<AudioBus>& buses) {
    for (const auto& bus : buses)
        engine_->busAllocator().releaseAudioBus(bus);
}

// Polls every 10 ms until the kill process has ended, then removes the tree it sounded in and
// returns the buses.
void QuenmoorEventList::watchKillProcess(std::vector<AudioBus> killedBuses) {
    // The sounding tree moves into the watch; the list takes fresh groups, so an event played meanwhile
    // builds a new tree beside the dying one.
    auto group = group_;
    auto masterGroup = masterGroup_;
    // Moving the pointer leaves masterSynth_ null, so during the kill process amp() reports the
    // construction amplitude and setAmp() has no effect.
    auto master = std::move(masterSynth_);
    makeGroups();
    treeInEngine_ = false;
    std::weak_ptr<QuenmoorEventList> weak = weak_from_this();
    // The engine and the kill process are held strongly and the list weakly: the old tree is still
    // removed if the list is destroyed first.
    auto engine = engine_;
    auto kill = killProcess_;
    // The timer's ID exists only after scheduling, but the check that cancels the timer is built
    // before that. A shared slot lets the copies of the check see the ID once it is filled in.
    auto timer = std::make_shared<std::optional<SerialQueue::TimerID>>();
    // Ticks can pile up while the main thread is busy: a 50 ms stall queues about five checks. The
    // first to find the kill process ended sets this flag, and the rest return without releasing
    // the buses a second time.
    auto done = std::make_shared<bool>(false);
    // Main thread: once the kill process has ended, the old tree leaves the engine at once.
    auto check = [weak, engine, kill, group, masterGroup, master, timer, done, killedBuses] {
        if (*done || kill->isRunning()) return;
        *done = true;
        if (*timer) detail::processTimerQueue().cancelTimer(**timer);
        if (master) engine->remove(master, engine->currentTime());
        masterGroup->free(*engine);
        group->free(*engine);
        // The tree's free is queued first: a start that takes one of these buses adds its group after it.
        for (const auto& bus : killedBuses)
            engine->busAllocator().releaseAudioBus(bus);
        // From here on killAll() may use the kill process again.
        if (auto list = weak.lock()) list->teardownMasterPending_ = false;
    };
    *timer = detail::processTimerQueue().scheduleRepeatingTimer(std::chrono::steady_clock::now() +
                                                                    std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(10), [check] {
                                                                    // The timer fires on its own queue, while engine
                                                                    // work belongs to the main thread, so the tick only
                                                                    // posts the check.
                                                                    if (auto executor = currentMainExecutor())
                                                                        executor->post(check);
                                                                });
}

// Frees the tree at once if it is in the engine. In either case the list ends up with no master
// and with unplaced groups, ready for firstEventSetup().
void QuenmoorEventList::teardownMaster() {
    if (treeInEngine_) {
        if (masterSynth_) engine_->remove(masterSynth_, engine_->currentTime());
        masterGroup_->free(*engine_);
        group_->free(*engine_);
    }
    masterSynth_.reset();
    makeGroups();
    treeInEngine_ = false;
}

// Takes effect at the next start of each process, because play() copies the directory and format
// then; processes already sounding are not touched.
void QuenmoorEventList::record(const std::filesystem::path& directory, AudioFileFormat format) {
    if (isCompressedStemFormat(format)) {
        std::cout << "[QuenmoorEventList '" << id_ << "'] Compressed formats (AAC/ALAC) are not "
                  << "supported for stem recording — DiskOut streams PCM/RF64 only. "
                  << "Recording NOT enabled. Use a PCM/RF64 format for stems, or render "
                  << "offline (QuenmoorBuffer.write / NRTDriver) for AAC/ALAC." << std::endl;
        return;
    }
    // The error_code overload keeps a filesystem failure from throwing. A directory that already
    // exists is no error.
    std::error_code created;
    std::filesystem::create_directories(directory, created);
    if (created)
        std::cout << "[QuenmoorEventList '" << id_ << "'] Could not create recording directory '"
                  << directory.string() << "': " << created.message() << std::endl;
    recordingDirectory_ = directory;
    recordingFormat_ = format;
    isRecording_ = true;
}

void QuenmoorEventList::stopRecord() {
    isRecording_ = false;
    recordingDirectory_.reset();
}

void QuenmoorEventList::reset() {
    // Replay stops first; otherwise its routine could post more events after killAll() and build
    // the tree again.
    stopTimelinePlayback();
    killAll();
    {
        std::lock_guard guard(timelineLock_);
        timeline_.clear();
    }
    // The next event played is stored at offset 0 again.
    timelineOriginSet_ = false;
    isRecording_ = false;
    recordingDirectory_.reset();
    index_ = 0;
    currentEvent_.reset();
}

std::vector<QuenmoorTimelineEntry> QuenmoorEventList::timeline() const {
    std::lock_guard guard(timelineLock_);
    return timeline_;
}

void QuenmoorEventList::saveTimeline(const std::filesystem::path& path) const {
    // timeline() returns a copy, so the lock is not held while the file is written.
    saveTimelineFile(path, timeline());
}

void QuenmoorEventList::loadTimeline(const std::filesystem::path& path) {
    // Going through setTimeline() gives file entries the same checks as entries set by hand.
    setTimeline(loadTimelineFile(path));
}

void QuenmoorEventList::setTimeline(std::vector<QuenmoorTimelineEntry> entries) {
    // Checked before the lock is taken and before the old entries are replaced. playTimeline()
    // relies on this check when it turns offsets into sample times.
    checkTimeline(entries, eventCount(), engine_->sampleRate());
    std::lock_guard guard(timelineLock_);
    timeline_ = std::move(entries);
}

// timelineOriginSet_ stays as it is, so events recorded later in the same run keep their distance
// from startDate_ and do not begin again at 0.
void QuenmoorEventList::clearTimeline() {
    std::lock_guard guard(timelineLock_);
    timeline_.clear();
}

void QuenmoorEventList::stopTimelinePlayback() {
    // The move empties the member before reset() runs, so the list no longer refers to the routine
    // while it is being reset.
    if (auto routine = std::move(timelineRoutine_)) routine->reset();
    timelineRoutine_.reset();
    isPlayingTimeline_ = false;
    isReplaying_ = false;
}

void QuenmoorEventList::playTimeline() {
    // At most one replay runs at a time. This also clears both replay flags, so the early return
    // for an empty timeline leaves nothing set.
    stopTimelinePlayback();
    auto sorted = timeline();
    if (sorted.empty()) return;
    // A stable sort keeps events with equal offsets in their stored order: offsets 2, 0, 2 become
    // 0 followed by the two 2s as they stood.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    isPlayingTimeline_ = true;
    isReplaying_ = true;
    const double rate = engine_->sampleRate();
    const int64_t start = engine_->currentTime();
    // The list holds the routine, so a strong capture in the routine would keep both alive.
    std::weak_ptr<QuenmoorEventList> weak = weak_from_this();
    auto routine =
        std::make_shared<QuenmoorRoutine>([sorted, rate, start, weak](QuenmoorRoutineContext& ctx) {
            // A cue plays when its hop runs, not at a sample: the waits end on the counter, not ahead of it.
            ctx._setRunsAhead(false);
            for (const auto& entry : sorted) {
                // Offsets were checked when the timeline was set: the sum stays inside the clock.
                ctx.waitUntilSampleTime(start + std::llround(rate * entry.offset));
                const int64_t index = entry.eventIndex;
                if (auto executor = currentMainExecutor())
                    executor->post([weak, index] {
                        if (auto list = weak.lock()) list->play(index);
                    });
            }
        });
    // Stored before it starts, so stopTimelinePlayback() can find it from the first moment.
    timelineRoutine_ = routine;
    routine->start(engine_);
}

std::vector<double> QuenmoorEventList::fireTimes(int64_t event) const {
    std::lock_guard guard(timelineLock_);
    std::vector<double> times;
    for (const auto& entry : timeline_)
        if (entry.eventIndex == event) times.push_back(entry.offset);
    return times;
}

// Returns the first match in stored order; offsets are not compared.
std::optional<double> QuenmoorEventList::firstFireTime(int64_t event) const {
    std::lock_guard guard(timelineLock_);
    for (const auto& entry : timeline_)
        if (entry.eventIndex == event) return entry.offset;
    return std::nullopt;
}

std::shared_ptr<QuenmoorEventList> QuenmoorEventList::buildFromFile(
    std::string id, std::shared_ptr<SynthesisEngine> engine,
    const std::map<std::string, ProcessFactory>& processFactories, double tolerance,
    const std::vector<std::filesystem::path>& paths, double amp, double ampLag, AudioBus bus,
    std::shared_ptr<QuenmoorProcess> initProcess, std::shared_ptr<QuenmoorProcess> killProcess) {
    if (paths.empty()) throw QuenmoorProcessError::buildFromFileNoInput();
    // Written as a negation so that NaN is refused along with negative values.
    if (!(tolerance >= 0)) throw QuenmoorProcessError::invalidTolerance(tolerance);
    std::vector<QuenmoorTimelineEntry> entries;
    for (const auto& path : paths) {
        auto loaded = loadTimelineFile(path);
        // The offsets are outside input too; the indices play no part in the build.
        for (const auto& entry : loaded)
            if (!std::isfinite(entry.offset) || entry.offset < 0)
                throw QuenmoorTimelineError::invalidOffset(entry.offset, entry.eventIndex);
        // Entries from all files share one time axis: with a tolerance of 0.05, an entry at 1.00
        // in one file and one at 1.03 in another can fall into the same event.
        entries.insert(entries.end(), loaded.begin(), loaded.end());
    }
    auto planned = timelineCueEvents(groupTimelineCues(std::move(entries), tolerance));
    // Maps a process ID to the object made for it, so that a release refers to the very process an
    // earlier start created.
    std::map<std::string, std::shared_ptr<QuenmoorProcess>> byID;
    std::vector<QuenmoorEvent> events;
    for (const auto& plan : planned) {
        QuenmoorEvent event;
        for (const auto& [baseID, processID] : plan.starts) {
            auto factory = processFactories.find(baseID);
            if (factory == processFactories.end() || !factory->second)
                throw QuenmoorProcessError::unknownProcessFactory(baseID);
            auto process = factory->second(processID);
            byID[processID] = process;
            event.starts.push_back(process);
        }
        // Runs after this event's starts have been entered, so an event may release what it
        // starts. An ID that no start has introduced makes at() throw.
        for (const auto& processID : plan.releases)
            event.releases.push_back(byID.at(processID));
        events.push_back(std::move(event));
    }
    return make(std::move(id), std::move(events), std::move(engine), amp, ampLag, bus, std::move(initProcess),
                std::move(killProcess));
}

} // namespace QuenmoorSynth
