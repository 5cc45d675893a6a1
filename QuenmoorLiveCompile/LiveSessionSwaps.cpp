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
    // The run's swaps not sent yet are never sent.
    if (swapBatch_) swapBatch_->swaps.clear();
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
    return retireCleared(std::move(retirements));
}

bool LiveSession::clearSlot(const std::string& slot) {
    const bool pending = dropPendingSwap(slot);
    const int64_t now = engine_->currentTime();
    std::vector<Retirement> retirements;
    {
        std::lock_guard guard(trackingLock_);
        auto found = slottedSynths_.find(slot);
        if (found == slottedSynths_.end()) return pending;
        retirements = retirementsOfCleared(slot, std::move(found->second), now);
        slottedSynths_.erase(found);
    }
    return retireCleared(std::move(retirements));
}

bool LiveSession::retireCleared(std::vector<Retirement> retirements) {
    Sent why = Sent::queued;
    const std::vector<Retirement> refused = sendRetirements(std::move(retirements), true, &why);
    if (refused.empty()) return true;
    {
        // A slot filled meanwhile keeps its new synthesizer; the refused one is then tracked instead.
        std::lock_guard guard(trackingLock_);
        for (const Retirement& retirement : refused)
            if (retirement.again ||
                !slottedSynths_.emplace(retirement.slot, SlotEntry{retirement.voice, std::nullopt}).second)
                trackedSynths_.push_back(retirement.voice.synth);
    }
    std::vector<std::string> logged;
    for (const Retirement& retirement : refused) {
        if (std::find(logged.begin(), logged.end(), retirement.slot) != logged.end()) continue;
        logged.push_back(retirement.slot);
        appendMessage("slot '" + retirement.slot + "': removal dropped (" + droppedBecause(why) +
                      ") — still playing in its slot");
    }
    return false;
}

bool LiveSession::releaseSlot(const std::string& slot) {
    // A voice the run swapped into the slot is released where it plays: the run's swaps go first.
    if (isSwapPending(slot)) (void)closeSwapBatch();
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
            trackedSynths_.push_back(synth);
        }
    }
    // The released voice fades out in its swap group, which is freed with it once no other voice is there.
    if (const auto use = group ? swapGroups_.find(group.get()) : swapGroups_.end();
        use != swapGroups_.end()) {
        --use->second.members;
        use->second.released.push_back(synth);
    }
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
                                                                  bool paced, Sent* why) {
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
        if (use->second.members <= 0 && use->second.released.empty()) emptied.push_back(group);
    }
    // What leaves on one sample goes with one request, however much it is, so that every voice ends on it.
    // A group that no slot plays in any more goes whole, at the latest of its slots' times, after the voices
    // that leave it earlier.
    struct Ending {
        std::vector<std::shared_ptr<Synthesizer>> nodes;
        std::vector<size_t> retirements;
    };
    std::map<int64_t, Ending> endings;
    std::vector<const Group*> freed;
    for (size_t i = 0; i < retirements.size(); ++i) {
        const Retirement& retirement = retirements[i];
        Ending& ending = endings[retirement.time];
        ending.retirements.push_back(i);
        const Group* group = retirement.voice.group.get();
        const bool whole = group && !retirement.again &&
                           std::find(emptied.begin(), emptied.end(), group) != emptied.end() &&
                           retirement.time == leaving[group].latest;
        if (!whole) {
            ending.nodes.push_back(retirement.voice.synth);
        } else if (std::find(freed.begin(), freed.end(), group) == freed.end()) {
            freed.push_back(group);
            ending.nodes.push_back(retirement.voice.group);
        }
    }
    std::vector<Retirement> refused;
    for (auto& [notBefore, ending] : endings) {
        Sent result = Sent::queued;
        int64_t time = notBefore;
        if (paced) {
            try {
                time = std::max(time, pacer_.reserve(1));
            } catch (const EngineStalledError&) {
                result = Sent::stalled;
            }
        }
        if (result == Sent::queued && !engine_->_enqueueNodesFree(std::move(ending.nodes), time)) {
            if (paced) pacer_.refused(1);
            result = Sent::queueFull;
        }
        if (result == Sent::queued) continue;
        if (why) *why = result;
        for (const size_t i : ending.retirements)
            refused.push_back(retirements[i]);
    }
    for (const Group* group : emptied)
        swapGroups_.erase(group);
    return refused;
}

std::shared_ptr<Group> LiveSession::leaveSwapGroup(const Synthesizer& voice, bool commit) {
    for (auto use = swapGroups_.begin(); use != swapGroups_.end(); ++use) {
        std::vector<std::shared_ptr<Synthesizer>>& released = use->second.released;
        const auto found = std::find_if(released.begin(), released.end(),
                                        [&](const auto& synth) { return synth.get() == &voice; });
        if (found == released.end()) continue;
        const bool last = use->second.members <= 0 && released.size() == 1;
        std::shared_ptr<Group> group = last ? use->second.group : nullptr;
        if (commit) {
            released.erase(found);
            if (last) swapGroups_.erase(use);
        }
        return group;
    }
    return nullptr;
}

void LiveSession::retireReplaced(std::vector<Retirement> retirements) {
    if (retirements.empty()) return;
    const std::vector<Retirement> refused = sendRetirements(std::move(retirements), false, nullptr);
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

namespace {

/// A beat as the console shows it: "8", "8.5".
std::string beatText(double beat) {
    std::string text = std::to_string(beat);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

} // namespace

std::exception_ptr LiveSession::closeSwapBatch() {
    if (!swapBatch_) return nullptr;
    SwapBatch batch = std::move(*swapBatch_);
    swapBatch_.reset();
    if (batch.swaps.empty()) return nullptr;
    const auto count = static_cast<int64_t>(batch.swaps.size());

    // The voices go into a group of the batch's own ahead of its sample (it is not in the engine's tree yet,
    // so they wait silently); the group is scheduled for that sample with one request, so that every voice
    // starts on it. The beat is the one reckoned at the batch's first swap, or, when the engine can no longer
    // be reached before it with every voice, the first one of the rule after it that can: the batch moves
    // whole, never split.
    double beat = batch.beat;
    int64_t time = 0;
    std::shared_ptr<Group> group;
    std::vector<std::exception_ptr> failures;
    std::exception_ptr firstError;
    try {
        for (;;) {
            time = batch.clock->sampleTime(beat);
            while (!reachesInTime(pacer_.foreseenSendTime(1 + count), time)) {
                beat = *batch.rule.targetBeat(beat);
                time = batch.clock->sampleTime(beat);
            }
            auto made = std::make_shared<Group>();
            addPaced(made, nullptr, 1, time);
            group = std::move(made);
            failures.assign(batch.swaps.size(), nullptr);
            std::optional<int64_t> missedAt;
            for (size_t i = 0; i < batch.swaps.size(); ++i) {
                const int64_t sentAt = pacer_.reserve(1);
                if (!reachesInTime(sentAt, time)) {
                    pacer_.refused(1);
                    missedAt = sentAt;
                    break;
                }
                try {
                    engine_->schedule(batch.swaps[i].synth, sentAt, QuenmoorSynth::NodePosition::head(group));
                } catch (const EngineStalledError&) {
                    pacer_.refused(1);
                    throw;
                } catch (const std::exception&) {
                    pacer_.refused(1);
                    failures[i] = std::current_exception();
                }
            }
            if (!missedAt) break;
            // The engine took longer than foreseen: the group goes before its start with the voices sent
            // into it (which frees them to be sent again), and the batch goes to the next beat whole.
            if (!engine_->_enqueueGroupFree(group, engine_->mainGroup(), *missedAt))
                throw QuenmoorSynth::Error("a swap group could not be withdrawn (pending queue full)");
            group.reset();
            beat = *batch.rule.targetBeat(beat);
        }
    } catch (const std::exception&) {
        // The engine is out of reach (stalled, its queue full) or the beat out of the clock's range: the
        // voices not sent fail with that, and those sent into the group start with it.
        const std::exception_ptr error = std::current_exception();
        if (!group) failures.assign(batch.swaps.size(), error);
        for (std::exception_ptr& failure : failures)
            if (!failure) failure = error;
    }

    std::vector<Retirement> retirements;
    int64_t placed = 0;
    for (size_t i = 0; i < batch.swaps.size(); ++i) {
        PendingSwap& swap = batch.swaps[i];
        if (failures[i]) {
            if (!firstError) firstError = failures[i];
            std::string why = "unknown error";
            try {
                std::rethrow_exception(failures[i]);
            } catch (const std::exception& error) {
                why = error.what();
            }
            if (runDepth_ > 0) noteSwapProblem("slot '" + swap.slot + "': swap failed (" + why + ")");
            continue;
        }
        ++placed;
        std::lock_guard guard(trackingLock_);
        std::vector<Retirement> these =
            replaceEntryLocked(swap.slot, SlotVoice{std::move(swap.synth), time, group});
        _pendingSwapBeat = _pendingSwapBeat ? std::max(*_pendingSwapBeat, beat) : beat;
        retirements.insert(retirements.end(), std::make_move_iterator(these.begin()),
                           std::make_move_iterator(these.end()));
    }
    if (!group) return firstError;
    if (placed == 0) {
        // No voice went into the group: it goes at its start.
        if (!engine_->_enqueueGroupFree(group, engine_->mainGroup(), time))
            noteSwapProblem("a swap group for beat " + beatText(beat) +
                            " could not be removed (pending queue full)");
        return firstError;
    }
    swapGroups_[group.get()] = SwapGroupUse{group, placed, {}};
    if (beat != batch.beat)
        appendMessage(std::to_string(placed) + " swap(s) moved whole to beat " + beatText(beat) +
                      ": the engine could not be reached before beat " + beatText(batch.beat) + " any more");
    if (retirements.empty()) return firstError;
    // The old voices end on the batch's sample only if their removals reach the engine before it.
    int64_t sentAt = engine_->currentTime();
    try {
        sentAt = pacer_.reserve(1);
        pacer_.refused(1);
    } catch (const EngineStalledError&) {
        // Sent anyway: the engine may take them before the beat once it renders again.
    }
    const size_t leaving = retirements.size();
    const std::vector<Retirement> refused = sendRetirements(std::move(retirements), false, nullptr);
    if (!reachesInTime(sentAt, time))
        noteSwapProblem(std::to_string(leaving - refused.size()) + " voice(s) replaced on beat " +
                        beatText(beat) +
                        " end up to a block after it: their removals reached the engine late");
    if (refused.empty()) return firstError;
    for (const Retirement& retirement : refused)
        track(retirement.voice.synth);
    noteSwapProblem(std::to_string(refused.size()) + " voice(s) replaced on beat " + beatText(beat) +
                    " could not be set to end on it (pending queue full) — still playing and tracked; stop "
                    "or run again to remove them");
    return firstError;
}

void LiveSession::noteSwapProblem(std::string line) {
    if (runDepth_ > 0)
        runCounts_.swapProblems.push_back(std::move(line));
    else
        appendMessage(std::move(line));
}

bool LiveSession::isSwapPending(const std::string& slot) const {
    return swapBatch_ && std::any_of(swapBatch_->swaps.begin(), swapBatch_->swaps.end(),
                                     [&](const PendingSwap& swap) { return swap.slot == slot; });
}

bool LiveSession::dropPendingSwap(const std::string& slot) {
    return swapBatch_ &&
           std::erase_if(swapBatch_->swaps, [&](const PendingSwap& swap) { return swap.slot == slot; }) > 0;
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
        // A swap of the slot waiting in the batch would land after this one: this one is the latest.
        dropPendingSwap(slot);
        std::vector<Retirement> retirements;
        {
            std::lock_guard guard(trackingLock_);
            retirements = replaceEntryLocked(slot, SlotVoice{std::move(synth), now, nullptr});
        }
        const size_t sentWithTheAdd = retirements.size();
        retireReplaced(std::move(retirements));
        if (static_cast<int64_t>(sentWithTheAdd) < leaving) pacer_.refused(leaving - sentWithTheAdd);
        return;
    }
    // One run's swaps belong to one beat: the one reckoned at its first swap. They are sent together when
    // the run ends (at once outside a run).
    if (swapBatch_ && (swapBatch_->clock != clock || !(swapBatch_->rule == rule))) {
        if (const std::exception_ptr failed = closeSwapBatch(); failed && runDepth_ == 0)
            std::rethrow_exception(failed);
    }
    if (!swapBatch_) swapBatch_ = SwapBatch{clock, rule, *beat, {}};
    // A slot swapped twice in the batch keeps the later voice; the earlier one is never sent.
    const auto same = std::find_if(swapBatch_->swaps.begin(), swapBatch_->swaps.end(),
                                   [&](const PendingSwap& swap) { return swap.slot == slot; });
    if (same != swapBatch_->swaps.end())
        same->synth = std::move(synth);
    else
        swapBatch_->swaps.push_back(PendingSwap{slot, std::move(synth)});
    if (runDepth_ == 0)
        if (const std::exception_ptr failed = closeSwapBatch()) std::rethrow_exception(failed);
}

void LiveSession::recordScheduledSwap(const std::string& slot, std::shared_ptr<Synthesizer> synth,
                                      int64_t sampleTime, double beat) {
    std::vector<Retirement> retirements;
    {
        std::lock_guard guard(trackingLock_);
        retirements = replaceEntryLocked(slot, SlotVoice{std::move(synth), sampleTime, nullptr});
        _pendingSwapBeat = _pendingSwapBeat ? std::max(*_pendingSwapBeat, beat) : beat;
    }
    retireReplaced(std::move(retirements));
}

} // namespace QuenmoorLiveCompile
