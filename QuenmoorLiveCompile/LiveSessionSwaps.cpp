// The named slots and their quantized swaps: the batches that start a run's swaps of one beat together in a
// group of their own, the retirements of the voices they replace, and the swap groups' bookkeeping. The
// contract is LiveSession.hpp's.

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <algorithm>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::Group;
using QuenmoorSynth::QuenmoorClock;
using QuenmoorSynth::Synthesizer;

std::shared_ptr<QuenmoorClock> LiveSession::swapClock() const {
    std::lock_guard guard(trackingLock_);
    return _swapClock;
}

void LiveSession::setSwapClock(std::shared_ptr<QuenmoorClock> clock) {
    std::lock_guard guard(trackingLock_);
    _swapClock = std::move(clock);
    _pendingSwapBeat.reset();
}

SwapQuantize LiveSession::swapQuantize() const {
    std::lock_guard guard(trackingLock_);
    return _swapQuantize;
}

void LiveSession::setSwapQuantize(SwapQuantize rule) {
    std::lock_guard guard(trackingLock_);
    _swapQuantize = rule;
    _pendingSwapBeat.reset();
}

std::optional<double> LiveSession::pendingSwapBeat() const {
    std::optional<double> pending;
    std::shared_ptr<QuenmoorClock> clock;
    {
        std::lock_guard guard(trackingLock_);
        pending = _pendingSwapBeat;
        clock = _swapClock;
    }
    if (!pending || !clock || !(*pending > clock->currentBeat())) return std::nullopt;
    return pending;
}

int64_t LiveSession::slotCount() const {
    std::lock_guard guard(trackingLock_);
    return static_cast<int64_t>(slottedSynths_.size());
}

std::vector<std::string> LiveSession::slotNames() const {
    std::lock_guard guard(trackingLock_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : slottedSynths_)
        names.push_back(name);
    return names;
}

bool LiveSession::clearSlots() {
    const int64_t now = engine_->currentTime();
    std::map<std::string, SlotEntry, std::less<>> taken;
    {
        std::lock_guard guard(trackingLock_);
        taken.swap(slottedSynths_);
    }
    std::vector<Retirement> retirements;
    for (auto& [name, entry] : taken) {
        std::vector<Retirement> these = retirementsOfCleared(name, std::move(entry), now);
        retirements.insert(retirements.end(), std::make_move_iterator(these.begin()),
                           std::make_move_iterator(these.end()));
    }
    Sent why = Sent::queued;
    const std::vector<Retirement> refused = sendRetirements(std::move(retirements), true, std::nullopt, &why);
    if (refused.empty()) return true;
    {
        // A slot filled meanwhile keeps its new synthesizer; the refused one is then tracked instead.
        std::lock_guard guard(trackingLock_);
        for (const Retirement& retirement : refused)
            if (retirement.again ||
                !slottedSynths_.emplace(retirement.slot, SlotEntry{retirement.voice, std::nullopt}).second)
                trackedSynths_.push_back(retirement.voice.synth);
    }
    for (const Retirement& retirement : refused)
        appendMessage("slot '" + retirement.slot + "': removal dropped (" + droppedBecause(why) +
                      ") — still playing in its slot");
    return false;
}

bool LiveSession::clearSlot(const std::string& slot) {
    const int64_t now = engine_->currentTime();
    std::vector<Retirement> retirements;
    {
        std::lock_guard guard(trackingLock_);
        auto found = slottedSynths_.find(slot);
        if (found == slottedSynths_.end()) return false;
        retirements = retirementsOfCleared(slot, std::move(found->second), now);
        slottedSynths_.erase(found);
    }
    Sent why = Sent::queued;
    const std::vector<Retirement> refused = sendRetirements(std::move(retirements), true, std::nullopt, &why);
    if (refused.empty()) return true;
    {
        std::lock_guard guard(trackingLock_);
        for (const Retirement& retirement : refused)
            if (retirement.again ||
                !slottedSynths_.emplace(slot, SlotEntry{retirement.voice, std::nullopt}).second)
                trackedSynths_.push_back(retirement.voice.synth);
    }
    appendMessage("slot '" + slot + "': removal dropped (" + droppedBecause(why) +
                  ") — still playing in its slot");
    return false;
}

bool LiveSession::releaseSlot(const std::string& slot) {
    std::shared_ptr<Synthesizer> synth;
    {
        std::lock_guard guard(trackingLock_);
        if (auto found = slottedSynths_.find(slot); found != slottedSynths_.end())
            synth = found->second.voice.synth;
    }
    if (!synth) return false;
    try {
        synth->release(*engine_);
    } catch (const std::exception& error) {
        appendMessage("slot '" + slot + "': release failed (" + error.what() +
                      ") — use clearSlot() to stop it");
        return false;
    }
    std::shared_ptr<Group> group;
    {
        std::lock_guard guard(trackingLock_);
        if (auto found = slottedSynths_.find(slot);
            found != slottedSynths_.end() && found->second.voice.synth == synth) {
            group = found->second.voice.group;
            slottedSynths_.erase(found);
            trackedSynths_.push_back(std::move(synth));
        }
    }
    // The released voice fades out in its swap group, which therefore is never freed whole.
    if (const auto use = group ? swapGroups_.find(group.get()) : swapGroups_.end(); use != swapGroups_.end())
        if (--use->second.members == 0) swapGroups_.erase(use);
    return true;
}

std::vector<LiveSession::Retirement> LiveSession::replaceEntryLocked(const std::string& slot,
                                                                     SlotVoice voice) {
    const int64_t time = voice.addTime;
    auto [position, inserted] = slottedSynths_.try_emplace(slot, SlotEntry{voice, std::nullopt});
    if (inserted) return {};
    SlotEntry old = std::move(position->second);
    position->second = SlotEntry{std::move(voice), std::nullopt};
    std::vector<Retirement> retirements;
    if (old.voice.addTime >= time) {
        // The old voice has not started by then: it is removed on its own start sample, right after its add,
        // so that it never sounds; the voice sounding before it ends where the new one starts instead.
        retirements.push_back(Retirement{slot, old.voice, old.voice.addTime, false});
        if (old.sounding && old.voice.addTime > time)
            retirements.push_back(
                Retirement{slot, *old.sounding, std::max(time, old.sounding->addTime), true});
        position->second.sounding = std::move(old.sounding);
    } else {
        retirements.push_back(Retirement{slot, old.voice, time, false});
        position->second.sounding = std::move(old.voice);
    }
    return retirements;
}

std::vector<LiveSession::Retirement> LiveSession::retirementsOfCleared(const std::string& slot,
                                                                       SlotEntry entry, int64_t now) {
    // Not before its own start: a voice scheduled later is taken out on the sample it would start. The one
    // sounding until then stops now.
    std::vector<Retirement> retirements;
    if (entry.sounding && entry.voice.addTime > now)
        retirements.push_back(
            Retirement{slot, *entry.sounding, std::max(now, entry.sounding->addTime), true});
    retirements.push_back(Retirement{slot, entry.voice, std::max(now, entry.voice.addTime), false});
    return retirements;
}

std::vector<LiveSession::Retirement> LiveSession::sendRetirements(std::vector<Retirement> retirements,
                                                                  bool paced, std::optional<int64_t> budget,
                                                                  Sent* why) {
    // How many of each swap group's slots leave now, and the latest time among them.
    struct Leaving {
        int64_t count = 0;
        int64_t latest = 0;
    };
    std::map<const Group*, Leaving> leaving;
    for (const Retirement& retirement : retirements) {
        if (!retirement.voice.group || retirement.again) continue;
        Leaving& group = leaving[retirement.voice.group.get()];
        group.latest = group.count++ == 0 ? retirement.time : std::max(group.latest, retirement.time);
    }
    std::vector<const Group*> emptied;
    for (const auto& [group, left] : leaving) {
        const auto use = swapGroups_.find(group);
        if (use == swapGroups_.end()) continue;
        use->second.members -= left.count;
        if (use->second.members <= 0) emptied.push_back(group);
    }
    const auto send = [&](auto&& request, int64_t notBefore) {
        int64_t time = notBefore;
        if (paced) {
            try {
                time = std::max(time, pacer_.reserve(1));
            } catch (const EngineStalledError&) {
                return Sent::stalled;
            }
        }
        if (request(time)) return Sent::queued;
        if (paced) pacer_.refused(1);
        return Sent::queueFull;
    };
    std::vector<Retirement> refused;
    int64_t sent = 0;
    const auto over = [&] { return budget && sent >= *budget; };
    // A group that no slot plays in any more goes whole, at the latest of its slots' times, after the
    // removals of the voices that leave it earlier.
    std::vector<Retirement> groupFrees;
    for (Retirement& retirement : retirements) {
        const bool whole =
            retirement.voice.group && !retirement.again &&
            std::find(emptied.begin(), emptied.end(), retirement.voice.group.get()) != emptied.end() &&
            retirement.time == leaving[retirement.voice.group.get()].latest;
        if (whole) {
            groupFrees.push_back(std::move(retirement));
            continue;
        }
        if (over()) {
            refused.push_back(std::move(retirement));
            continue;
        }
        const Sent result = send([&](int64_t time) { return engine_->remove(retirement.voice.synth, time); },
                                 retirement.time);
        if (result == Sent::queued) {
            ++sent;
            continue;
        }
        if (why) *why = result;
        refused.push_back(std::move(retirement));
    }
    std::vector<const Group*> freed;
    for (Retirement& retirement : groupFrees) {
        const Group* group = retirement.voice.group.get();
        if (std::find(freed.begin(), freed.end(), group) != freed.end()) continue;
        Sent result = Sent::queueFull;
        if (!over())
            result = send(
                [&](int64_t time) {
                    return engine_->_enqueueGroupFree(retirement.voice.group, engine_->mainGroup(), time);
                },
                retirement.time);
        if (result == Sent::queued) {
            ++sent;
            freed.push_back(group);
            continue;
        }
        if (why && result != Sent::queueFull) *why = result;
        // Each voice that was to go with the group is refused on its own.
        for (Retirement& other : groupFrees)
            if (other.voice.group.get() == group) refused.push_back(other);
        freed.push_back(group);
    }
    for (const Group* group : emptied)
        swapGroups_.erase(group);
    return refused;
}

void LiveSession::retireReplaced(std::vector<Retirement> retirements, bool withBatch) {
    if (retirements.empty()) return;
    if (withBatch && swapBatch_) {
        swapBatch_->retirements.insert(swapBatch_->retirements.end(),
                                       std::make_move_iterator(retirements.begin()),
                                       std::make_move_iterator(retirements.end()));
        return;
    }
    const std::vector<Retirement> refused =
        sendRetirements(std::move(retirements), false, std::nullopt, nullptr);
    for (const Retirement& retirement : refused) {
        // Still sounding: keep a hold on it, so that the next run or clearTracked() can stop it.
        track(retirement.voice.synth);
        appendMessage("slot '" + retirement.slot +
                      "': previous voice removal dropped (pending queue full) — voices may overlap");
    }
}

bool LiveSession::reachesInTime(int64_t sentAt, int64_t time) const {
    // A live engine takes a request in the block after the one it renders when the request comes; an engine
    // rendered by its owner takes it in the block the pacer chose, in time order with what is due there.
    return pacer_.engineRendersLive() ? sentAt + engine_->blockSize() <= time : sentAt <= time;
}

LiveSession::SwapBatch& LiveSession::swapBatch(const std::shared_ptr<QuenmoorClock>& clock, SwapQuantize rule,
                                               double beat) {
    if (swapBatch_ && swapBatch_->clock == clock && swapBatch_->rule == rule && swapBatch_->beat >= beat)
        return *swapBatch_;
    closeSwapBatch();
    const int64_t sentAt = pacer_.reserve(1);
    double at = beat;
    int64_t time = clock->sampleTime(at);
    while (!reachesInTime(sentAt, time)) {
        at = *rule.targetBeat(at);
        time = clock->sampleTime(at);
    }
    auto group = std::make_shared<Group>();
    try {
        engine_->schedule(group, time);
    } catch (...) {
        pacer_.refused(1);
        throw;
    }
    swapGroups_[group.get()] = SwapGroupUse{group, 0};
    swapBatch_ = SwapBatch{clock, rule, at, time, std::move(group), {}};
    return *swapBatch_;
}

void LiveSession::closeSwapBatch() {
    if (!swapBatch_) return;
    SwapBatch batch = std::move(*swapBatch_);
    swapBatch_.reset();
    const auto use = swapGroups_.find(batch.group.get());
    if (use != swapGroups_.end() && use->second.members == 0) {
        // Every voice of the batch was replaced within it, or none was sent: the group goes at its start.
        swapGroups_.erase(use);
        if (!engine_->_enqueueGroupFree(batch.group, engine_->mainGroup(), batch.time))
            noteSwapProblem("a swap group for beat " + std::to_string(batch.beat) +
                            " could not be removed (pending queue full)");
    }
    if (batch.retirements.empty()) return;
    // The old voices end on the batch's sample only if their removals reach the engine before it.
    const int64_t sentAt = pacer_.reserve(1);
    pacer_.refused(1);
    const size_t count = batch.retirements.size();
    const int64_t budget = std::max<int64_t>(1, engine_->maxEventsPerBlock() / 2) - 1;
    const std::vector<Retirement> refused =
        sendRetirements(std::move(batch.retirements), false, budget, nullptr);
    std::string beat = std::to_string(batch.beat);
    beat.erase(beat.find_last_not_of('0') + 1);
    if (beat.back() == '.') beat.pop_back();
    if (!reachesInTime(sentAt, batch.time))
        noteSwapProblem(std::to_string(count - refused.size()) + " voice(s) replaced on beat " + beat +
                        " end up to a block after it: their removals reached the engine late");
    if (refused.empty()) return;
    for (const Retirement& retirement : refused)
        track(retirement.voice.synth);
    noteSwapProblem(std::to_string(refused.size()) + " voice(s) replaced on beat " + beat +
                    " could not be set to end on it (more removals than the engine takes in one block, or "
                    "its queue full) — still playing and tracked; stop or run again to remove them");
}

void LiveSession::noteSwapProblem(std::string line) {
    if (runDepth_ > 0)
        runCounts_.swapProblems.push_back(std::move(line));
    else
        appendMessage(std::move(line));
}

void LiveSession::swapSlot(const std::string& slot, std::shared_ptr<Synthesizer> synth) {
    SwapQuantize rule = SwapQuantize::immediate();
    std::shared_ptr<QuenmoorClock> clock;
    int64_t leaving = 0;
    {
        std::lock_guard guard(trackingLock_);
        rule = _swapQuantize;
        clock = _swapClock;
        if (const auto found = slottedSynths_.find(slot); found != slottedSynths_.end())
            leaving = found->second.sounding ? 2 : 1;
    }
    const std::optional<double> beat = clock ? rule.targetBeat(*clock) : std::nullopt;
    if (!beat) {
        // The add and the old voices' removals fall due on the same sample: they go to the engine together.
        const int64_t now = addPaced(synth, nullptr, 1 + leaving);
        std::vector<Retirement> retirements;
        {
            std::lock_guard guard(trackingLock_);
            retirements = replaceEntryLocked(slot, SlotVoice{std::move(synth), now, nullptr});
        }
        const size_t sentWithTheAdd = retirements.size();
        // Removals at once go now, not with a batch that closes later.
        retireReplaced(std::move(retirements), false);
        if (static_cast<int64_t>(sentWithTheAdd) < leaving) pacer_.refused(leaving - sentWithTheAdd);
        return;
    }
    double target = *beat;
    bool moved = false;
    for (;;) {
        SwapBatch& batch = swapBatch(clock, rule, target);
        const int64_t sentAt = pacer_.reserve(1);
        if (!reachesInTime(sentAt, batch.time)) {
            // The beat has come too near for this voice: the rest of the run's swaps go to the next one.
            pacer_.refused(1);
            target = *rule.targetBeat(batch.beat);
            closeSwapBatch();
            moved = true;
            continue;
        }
        try {
            engine_->schedule(synth, sentAt, QuenmoorSynth::NodePosition::head(batch.group));
        } catch (...) {
            pacer_.refused(1);
            if (runDepth_ == 0) closeSwapBatch();
            throw;
        }
        ++swapGroups_[batch.group.get()].members;
        if (moved)
            noteSwapProblem("slot '" + slot + "': swapped on beat " + std::to_string(batch.beat) +
                            ", a beat or bar after the run's other swaps: the engine could not be reached "
                            "before the earlier one any more");
        recordScheduledSwap(slot, std::move(synth), batch.time, batch.beat, batch.group);
        break;
    }
    if (runDepth_ == 0) closeSwapBatch();
}

void LiveSession::recordScheduledSwap(const std::string& slot, std::shared_ptr<Synthesizer> synth,
                                      int64_t sampleTime, double beat) {
    recordScheduledSwap(slot, std::move(synth), sampleTime, beat, nullptr);
}

void LiveSession::recordScheduledSwap(const std::string& slot, std::shared_ptr<Synthesizer> synth,
                                      int64_t sampleTime, double beat, std::shared_ptr<Group> group) {
    std::vector<Retirement> retirements;
    {
        std::lock_guard guard(trackingLock_);
        retirements = replaceEntryLocked(slot, SlotVoice{std::move(synth), sampleTime, std::move(group)});
        _pendingSwapBeat = _pendingSwapBeat ? std::max(*_pendingSwapBeat, beat) : beat;
    }
    retireReplaced(std::move(retirements), true);
}

} // namespace QuenmoorLiveCompile
