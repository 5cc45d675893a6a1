/*
 * Takes one voice from start to teardown. _play claims the state, takes a bus and a group, adds
 * the route synth and perhaps a stem writer, then starts the body and the watcher. The watcher or
 * kill() ends it: whichever moves the state to finished queues _teardown, which gives everything
 * back and returns to idle. The members belong to the main thread, and the atomic state settles
 * races with other threads.
 */
#include "QuenmoorSynth/sequencing/QuenmoorProcess.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"

#include <iostream>

namespace QuenmoorSynth {

ProcessRouteSynth::ProcessRouteSynth(Envelope envelope, int64_t routeBus, int64_t numChannels,
                                     int64_t procOut)
    : envelope(std::move(envelope))
    , routeBus(routeBus)
    , numChannels(numChannels)
    , procOut(procOut) {}

// Builds one path per channel, a mono read of the route bus times envelope and lagged amplitude.
// With routeBus 16, numChannels 2 and procOut 0, bus 16 goes to output 0 and bus 17 to output 1.
// The envelope stays in a member because the watcher polls it and release() may replace it.
void ProcessRouteSynth::build() {
    envGen = make<EnvelopeGen::Audio>(envelope, 1.0, 0.0, 1.0, gate.projectedValue(), DoneAction::freeNode);
    auto lag = make<Lag::Audio>(amp.projectedValue(), ampLag.projectedValue(), 1.0, 0.0);
    for (int64_t k = 0; k < numChannels; ++k)
        output(ValidBus(procOut + k), make<In::Audio>(routeBus + k, int64_t(1)) * envGen * lag);
    // The free-node envelope registered itself as the free probe; the watcher ends the process instead.
    autoFreeOnDone(nullptr);
}

// Uses new because the constructor is private and std::make_shared could not reach it. The object
// must live in a shared_ptr for weak_from_this() to work.
std::shared_ptr<QuenmoorProcess> QuenmoorProcess::make(std::string id, Settings settings) {
    return std::shared_ptr<QuenmoorProcess>(new QuenmoorProcess(std::move(id), std::move(settings)));
}

QuenmoorProcess::QuenmoorProcess(std::string id, Settings settings)
    : id_(std::move(id))
    , envelope_(std::move(settings.envelope))
    , initialAmp_(settings.amp)
    , ampLag_(settings.ampLag)
    , numChannels_(settings.numChannels)
    , procOut_(settings.procOut.index)
    , target_(std::move(settings.target))
    , maxUIAmpDb_(settings.maxUIAmpDb)
    , body_(std::move(settings.body))
    , onRelease_(std::move(settings.onRelease))
    , onFinished_(std::move(settings.onFinished)) {}

// Matters for a process dropped while it still plays; after a teardown the members are already
// empty. The last reference may be the one the watcher locks, so this can run on the timer queue,
// and the group is freed by a task posted to the main thread. That task holds the engine and group
// itself.
QuenmoorProcess::~QuenmoorProcess() {
    if (watcherTimer_) detail::processTimerQueue().cancelTimer(*watcherTimer_);
    if (body_state_) body_state_->cancelled = true;
    auto engine = engine_.lock();
    if (!engine) return;
    if (group_)
        if (auto executor = currentMainExecutor())
            executor->post([engine, group = group_] { group->free(*engine); });
    if (bus_) engine->busAllocator().releaseAudioBus(*bus_);
    closeStem();
}

bool QuenmoorProcess::isRunning() const noexcept {
    const auto current = state();
    return current == State::running || current == State::releasing;
}

// Callers read false as a state already moved by someone else, so the strong exchange is needed:
// the weak one may fail even on a match.
bool QuenmoorProcess::_compareAndSwapState(State expected, State desired) noexcept {
    auto raw = static_cast<uint8_t>(expected);
    return stateRaw_.compare_exchange_strong(raw, static_cast<uint8_t>(desired), std::memory_order_acq_rel);
}

double QuenmoorProcess::amp() const {
    return routeSynth_ ? routeSynth_->amp.get() : initialAmp_;
}

// While a route exists, initialAmp_ stays as it is. A process made with 0.5 and set to 0.8 while
// playing reads 0.8 until its teardown, then 0.5 again.
void QuenmoorProcess::setAmp(double value) {
    if (routeSynth_)
        routeSynth_->amp.set(value);
    else
        initialAmp_ = value;
}

void QuenmoorProcess::play(const std::shared_ptr<SynthesisEngine>& engine) {
    try {
        _play(engine, engine->mainGroup(), std::nullopt);
    } catch (const std::exception& error) {
        std::string text = "QuenmoorProcess '" + id_ + "' play failed: " + error.what();
        if (auto executor = currentMainExecutor())
            executor->post([text] {
                QuenmoorMessageCenter::shared().post(QuenmoorMessageTier::error, text,
                                                     "QuenmoorProcess.play");
            });
    }
}

// Undoes a start that failed before the body and watcher exist. A group that was never added is
// just dropped, without a call to the engine. Idle is stored last, so the next start finds the
// members empty.
void QuenmoorProcess::giveBack(SynthesisEngine& engine, const std::shared_ptr<Group>& parentGroup,
                               bool groupAdded) {
    (void)parentGroup;
    if (groupAdded && group_) group_->free(engine);
    group_.reset();
    routeSynth_.reset();
    if (bus_) engine.busAllocator().releaseAudioBus(*bus_);
    bus_.reset();
    stateRaw_.store(static_cast<uint8_t>(State::idle), std::memory_order_release);
}

void QuenmoorProcess::_play(const std::shared_ptr<SynthesisEngine>& engine,
                            const std::shared_ptr<Group>& parentGroup, std::optional<int64_t> at) {
    // The claim comes before any member is touched, so a second start leaves the playing voice's
    // bus and group alone.
    if (!_compareAndSwapState(State::idle, State::running)) return;
    engine_ = engine;
    const auto playTime = std::chrono::steady_clock::now();
    const auto playDate = std::chrono::system_clock::now();
    const int64_t startTime = at ? *at : engine->currentTime();
    // The first start gets number 0, and a start that fails below has still used up its number.
    const int64_t playIndex = playIndex_++;

    try {
        bus_ = engine->busAllocator().allocateAudioBus(numChannels_);
    } catch (const std::exception& error) {
        std::cout << "[QuenmoorProcess] Bus allocation failed for '" << id_ << "': " << error.what()
                  << std::endl;
        stateRaw_.store(static_cast<uint8_t>(State::idle), std::memory_order_release);
        return;
    }
    group_ = std::make_shared<Group>();

    NodePosition position = NodePosition::tail(parentGroup);
    switch (target_.kind) {
    case QuenmoorProcessTarget::Kind::head:
        position = NodePosition::head(parentGroup);
        break;
    case QuenmoorProcessTarget::Kind::tail:
        break;
    case QuenmoorProcessTarget::Kind::before:
    case QuenmoorProcessTarget::Kind::after: {
        const auto& other = target_.process;
        // A relative position needs a process of the same owner. Two processes without an owner
        // both hold null and so match.
        if (!other || other->_ownerIdentity != _ownerIdentity) {
            giveBack(*engine, parentGroup, false);
            throw QuenmoorProcessError::crossEventListTarget();
        }
        // A target that is not playing has no group, so the position stays at the parent's tail.
        if (other->group_)
            position = target_.kind == QuenmoorProcessTarget::Kind::before
                           ? NodePosition::before(other->group_)
                           : NodePosition::after(other->group_);
        break;
    }
    }
    try {
        engine->add(group_, position);
    } catch (...) {
        giveBack(*engine, parentGroup, false);
        throw;
    }
    auto route = std::make_shared<ProcessRouteSynth>(envelope_, bus_->index, numChannels_, procOut_);
    route->amp.set(initialAmp_);
    route->ampLag.set(ampLag_);
    routeSynth_ = route;
    try {
        engine->add(route, NodePosition::tail(group_));
    } catch (...) {
        giveBack(*engine, parentGroup, true);
        throw;
    }

    if (_recordingConfig) startStem(*_recordingConfig, *engine, startTime, playIndex);

    std::optional<std::chrono::system_clock::time_point> listStart;
    if (_eventListStartProvider) listStart = _eventListStartProvider();
    // The process owns the context, so the context gets it weakly; a strong pointer would keep
    // both alive. The engine is held strongly and lives at least as long as the context.
    context_ = std::make_shared<QuenmoorProcessContext>(engine, group_, *bus_, playTime, playDate, listStart,
                                                        weak_from_this());
    if (body_) {
        auto state = std::make_shared<detail::ProcessBodyState>();
        // The shared state takes over the coroutine handle. The promise must know that state
        // before the first resume: a wait looks it up there, and without it the body would stay
        // suspended with no timer.
        auto coroutine = body_(context_).release();
        coroutine.promise().state = state;
        state->handle = coroutine;
        body_state_ = state;
        if (auto executor = currentMainExecutor()) executor->post([state] { state->resume(); });
    }
    startWatcher();
}

// The failures caught here are printed and the voice plays on without a complete stem. The writer
// reads the route bus, so the file holds the sound before the route's envelope and amplitude.
void QuenmoorProcess::startStem(const ProcessRecordingConfig& config, SynthesisEngine& engine,
                                int64_t startTime, int64_t playIndex) {
    std::optional<int64_t> listStart;
    if (_eventListStartSampleTimeProvider) listStart = _eventListStartSampleTimeProvider();
    // Seconds from the list's start: a start at sample 144000 in a list begun at 48000, at a rate
    // of 48000, gives 2.0.
    const double offset = listStart ? static_cast<double>(startTime - *listStart) / config.sampleRate : 0.0;
    const auto path = config.directory / stemFileName(config, offset, id_, playIndex);
    std::error_code created;
    std::filesystem::create_directories(config.directory, created);
    if (created) {
        std::cout << "[QuenmoorProcess '" << id_
                  << "'] Could not create recording directory: " << created.message() << std::endl;
        return;
    }
    // A writer needs at least one channel: a process without channels plays without a stem.
    if (numChannels_ < 1) return;
    try {
        diskOut_ = std::make_shared<DiskOut::Audio>(
            std::make_shared<In::Audio>(bus_->index, numChannels_), numChannels_, path, config.sampleRate,
            config.format, stemRingFrames(config.sampleRate, numChannels_), 1.0, 0.0);
    } catch (const std::exception& error) {
        std::cout << "[QuenmoorProcess '" << id_ << "'] DiskOut.Audio init failed: " << error.what()
                  << std::endl;
        return;
    }
    stemPath_ = path;
    // The engine runs the writer from a block it reaches after this call, later than the start the name
    // states (a live engine renders meanwhile): tied to the list's clock, the stem begins at that start.
    if (listStart)
        if (auto named = stemOffsetSamples(stemOffsetText(offset), config.sampleRate))
            if (int64_t begin = 0; !__builtin_add_overflow(*listStart, *named, &begin))
                diskOut_->startAtSampleTime(begin);
    // An engine that renders faster than real time waits for the writer rather than drop a block. A live
    // one cannot wait: its writer rides out a loaded machine on its ring, writes what it still loses as
    // silence in place, so the stem stays on its samples, and closeStem() reports the gaps.
    if (!engine.driver().rendersLive()) diskOut_->setWaitsForDrain(true);
    diskOutSynth_ = std::make_shared<DiskOutPassthroughSynth>(diskOut_);
    try {
        // If this add fails, diskOut_ stays set, so closeStem() still closes the file.
        engine.add(diskOutSynth_, NodePosition::tail(group_));
    } catch (const std::exception& error) {
        std::cout << "[QuenmoorProcess '" << id_ << "'] DiskOut synth add failed: " << error.what()
                  << std::endl;
    }
}

// Called by the teardown and the destructor; the final reset makes a second call return at once.
// The writer is closed before its gaps and counters are read.
void QuenmoorProcess::closeStem() {
    if (!diskOut_) return;
    diskOut_->close();
    const std::string stem = "[QuenmoorProcess '" + id_ + "'] Stem '" + stemPath_.string() + "' ";
    // A run that fell behind all along has a gap every few blocks: the first ones say where, the rest count.
    constexpr size_t gapsListed = 20;
    const std::vector<DiskOutGap> gaps = diskOut_->gaps();
    // Frames the gaps without a cause account for. They are taken off the dropped count below:
    // 1536 dropped and 1024 silenced leave 512 missing at the end.
    int64_t silenced = 0;
    int64_t unlistedFrames = 0;
    size_t unlistedGaps = 0;
    for (size_t index = 0; index < gaps.size(); ++index) {
        const DiskOutGap& gap = gaps[index];
        // Blocks the ring had no room for are also counted as dropped; frames refused by the disk are not.
        if (gap.cause.empty()) silenced += gap.frames;
        // The take ended while the disk still refused writes: said whatever the number of gaps before.
        if (gap.unwritten > 0) {
            // The file's end leaves out the unwritten frames: position 48000, 1000 frames and 600
            // unwritten give 48400.
            std::cout << stem << "lost its last " << gap.frames << " frames, from frame " << gap.position
                      << ": writing failed (" << gap.cause
                      << ") until the take ended; the file ends at frame "
                      << gap.position + gap.frames - gap.unwritten << std::endl;
            continue;
        }
        // Of 25 gaps of 512 frames, none unwritten, 20 get a line and the other 5 are summed as
        // 2560 frames.
        if (index >= gapsListed) {
            unlistedFrames += gap.frames;
            ++unlistedGaps;
            continue;
        }
        // A gap left by refused writes says why the disk refused them; the others are the drain's lateness.
        const std::string why =
            gap.cause.empty() ? "the disk writer fell behind" : "writing failed (" + gap.cause + ")";
        std::cout << stem << "lost " << gap.frames << " frames from frame " << gap.position << ": " << why
                  << "; they are silence, and the rest stays on its samples" << std::endl;
    }
    if (unlistedGaps > 0)
        std::cout << stem << "lost " << unlistedFrames << " frames more in " << unlistedGaps
                  << " later gaps, silence in place as well" << std::endl;
    // Frames past the format's size limit are dropped without a gap: that limit is said below instead.
    if (const int64_t missing = diskOut_->droppedFrames() - silenced;
        missing > 0 && !diskOut_->fileTooLarge())
        std::cout << stem << "is missing " << missing << " frames at its end: the disk writer fell behind"
                  << std::endl;
    if (diskOut_->fileTooLarge())
        std::cout << stem << "reached the format's size limit; later frames were not written" << std::endl;
    if (diskOut_->writeError()) std::cout << stem << "could not be written completely" << std::endl;
    diskOut_.reset();
}

void QuenmoorProcess::startWatcher() {
    std::weak_ptr<QuenmoorProcess> weakProcess = weak_from_this();
    std::weak_ptr<ProcessRouteSynth> weakRoute = routeSynth_;
    watcherTimer_ = detail::processTimerQueue().scheduleRepeatingTimer(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(10), std::chrono::milliseconds(10),
        [weakProcess, weakRoute] {
            auto process = weakProcess.lock();
            auto route = weakRoute.lock();
            if (!process || !route || !route->envGen || !route->envGen->needsFree()) return;
            // The envelope can end by itself or after a release, hence two attempts. One caller
            // wins the move to finished, so neither a kill() at the same moment nor a later tick
            // queues a second teardown.
            if (process->_compareAndSwapState(State::running, State::finished) ||
                process->_compareAndSwapState(State::releasing, State::finished))
                process->queueTeardown();
        });
}

// Called from the watcher's thread or from a killer's. The task holds the process weakly, so one
// dropped meanwhile is left to its destructor.
void QuenmoorProcess::queueTeardown() {
    auto executor = currentMainExecutor();
    if (!executor) return;
    std::weak_ptr<QuenmoorProcess> weakProcess = weak_from_this();
    executor->post([weakProcess] {
        auto process = weakProcess.lock();
        if (!process) return;
        if (auto engine = process->engine_.lock()) process->_teardown(*engine);
    });
}

void QuenmoorProcess::release(std::optional<double> reltime) {
    if (!_compareAndSwapState(State::running, State::releasing)) return;
    if (!envelope_.releaseNode()) {
        stateRaw_.store(static_cast<uint8_t>(State::running), std::memory_order_release);
        std::cout << "[QuenmoorProcess '" << id_ << "'] release() ignored: envelope has no releaseNode."
                  << std::endl;
        return;
    }
    if (reltime && *reltime > 0) {
        // For levels 0, 1, 0.5, 0, release node 2 and a time of 3, the fade is a straight line
        // from 0.5 to 0 over 3. A missing, zero or negative time keeps the envelope's own release.
        const auto node = *envelope_.releaseNode();
        QM_PRECONDITION(node >= 0 && node < static_cast<int64_t>(envelope_.levels().size()),
                        "the release node lies outside the envelope's levels");
        Envelope fade({envelope_.levels()[static_cast<size_t>(node)], 0.0}, {*reltime},
                      std::vector<EnvelopeCurve>{EnvelopeCurve::lin()}, std::nullopt, std::nullopt);
        if (routeSynth_ && routeSynth_->envGen) routeSynth_->envGen->setEnvelope(fade);
    }
    if (context_ && onRelease_) {
        // The task carries its own context and callback, so it does not depend on context_ still
        // being set.
        if (auto executor = currentMainExecutor())
            executor->post([context = context_, onRelease = onRelease_] { onRelease(*context); });
    }
    if (routeSynth_) routeSynth_->gate.set(0.0);
}

// Leaves the gate alone and does not call onRelease. An idle or finished process fails both swaps,
// so repeated kills queue one teardown.
void QuenmoorProcess::kill() {
    if (!_compareAndSwapState(State::running, State::finished) &&
        !_compareAndSwapState(State::releasing, State::finished))
        return;
    if (!engine_.expired()) queueTeardown();
}

// The order matters: body and watcher stop first, and the group is freed before its bus goes back
// for others to take. Group and bus may be empty after _leaveGroupAndBus(). The state turns idle
// once the members are cleared, and onFinished comes last, so it may start the process again.
void QuenmoorProcess::_teardown(SynthesisEngine& engine) {
    if (body_state_) body_state_->cancel(body_state_);
    body_state_.reset();
    if (watcherTimer_) detail::processTimerQueue().cancelTimer(*watcherTimer_);
    watcherTimer_.reset();
    if (group_) group_->free(engine);
    group_.reset();
    diskOutSynth_.reset();
    closeStem();
    if (bus_) engine.busAllocator().releaseAudioBus(*bus_);
    bus_.reset();
    routeSynth_.reset();
    context_.reset();
    stateRaw_.store(static_cast<uint8_t>(State::idle), std::memory_order_release);
    if (onFinished_) onFinished_();
}

} // namespace QuenmoorSynth
