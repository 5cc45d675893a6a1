#pragma once

// A fixed set of voices for a polyphonic instrument. The pool builds its voices once, adds each at the tail
// of a group where it keeps running, and from then on only lends them out: a note-on marks a free voice busy
// with the note (or steals a busy one when none is free), a note-off frees the voices holding the note. The
// pool never creates, starts, stops or removes a voice after construction and never touches a voice's
// parameters; the caller sets up the voice it gets back.
//
// The note operations run on the render thread of a plug-in, so they allocate nothing and take no lock:
// they change only the preallocated states and two counters. Stealing by amplitude reads each voice's
// "amplitude", "amp" or "gain" parameter, whose node the pool finds once at construction; the note operations
// then read only its atomic value.

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class ParameterNode;

enum class VoiceStealStrategy { oldest, roundRobin, quietest, lowestAmplitude };

class VoicePoolError : public Error {
public:
    enum class Kind { invalidVoiceCount };

    static VoicePoolError invalidVoiceCount(int64_t count);

    Kind kind() const noexcept { return kind_; }
    /// The rejected voice count.
    int64_t count() const noexcept { return count_; }

private:
    VoicePoolError(Kind kind, int64_t count);
    Kind kind_;
    int64_t count_;
};

struct VoiceState {
    int64_t index = 0;
    bool isActive = false;
    /// The note held; -1 when free.
    int64_t note = -1;
    /// The trigger counter of the note-on that took the voice; 0 when free.
    uint64_t triggerSerial = 0;

    bool operator==(const VoiceState&) const = default;
};

namespace VoicePoolDetail {
/// The node behind the voice's first declared live parameter named "amplitude", "amp" or "gain", or null.
/// Only parameters whose value is an atomic word qualify, since the render thread reads them.
const ParameterNode* amplitudeNode(const SynthesizerBase& voice);
/// The node's current value (any thread).
double amplitude(const ParameterNode& node) noexcept;
/// Removes the voices already added, last first, posting a warning for every refused removal.
void rollBack(SynthesisEngine& engine, const std::vector<std::shared_ptr<SynthesizerBase>>& added);
} // namespace VoicePoolDetail

template <class T>
requires std::derived_from<T, SynthesizerBase>
class VoicePool {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    /// Main thread. Makes `voiceCount` voices with `factory`, adding each at the tail of `group` before the
    /// next is made. Throws VoicePoolError::invalidVoiceCount for a count below 1 (the factory is not
    /// called), and rethrows the EngineAddError of a failed addition after removing the voices added so far.
    VoicePool(int64_t voiceCount, std::shared_ptr<Group> group, SynthesisEngine& engine,
              VoiceStealStrategy stealStrategy, const Factory& factory)
        : stealStrategy_(stealStrategy) {
        if (voiceCount < 1) throw VoicePoolError::invalidVoiceCount(voiceCount);
        voices_.reserve(static_cast<size_t>(voiceCount));
        states_.reserve(static_cast<size_t>(voiceCount));
        amplitudeNodes_.reserve(static_cast<size_t>(voiceCount));
        for (int64_t i = 0; i < voiceCount; ++i) {
            std::shared_ptr<T> voice = factory();
            try {
                engine.add(voice, NodePosition::tail(group));
            } catch (const EngineAddError&) {
                std::vector<std::shared_ptr<SynthesizerBase>> added(voices_.begin(), voices_.end());
                VoicePoolDetail::rollBack(engine, added);
                throw;
            }
            amplitudeNodes_.push_back(VoicePoolDetail::amplitudeNode(*voice));
            voices_.push_back(std::move(voice));
            states_.push_back(VoiceState{i, false, -1, 0});
        }
    }

    VoicePool(const VoicePool&) = delete;
    VoicePool& operator=(const VoicePool&) = delete;

    const std::vector<std::shared_ptr<T>>& voices() const noexcept { return voices_; }
    VoiceStealStrategy stealStrategy() const noexcept { return stealStrategy_; }
    /// The states, one per voice (for inspection; the caller of the note operations only).
    const std::vector<VoiceState>& states() const noexcept { return states_; }

    /// Takes a voice for the note: the free one of lowest index, else one stolen by the strategy.
    const std::shared_ptr<T>& noteOn(int64_t note) noexcept {
        const uint64_t serial = ++triggerCounter_; // wraps past the largest value to 0
        const size_t index = chooseVoice();
        VoiceState& state = states_[index];
        state.isActive = true;
        state.note = note;
        state.triggerSerial = serial;
        return voices_[index];
    }

    /// Frees every busy voice that holds the note.
    void noteOff(int64_t note) noexcept {
        for (VoiceState& state : states_)
            if (state.isActive && state.note == note) free(state);
    }

    void allNotesOff() noexcept {
        for (VoiceState& state : states_)
            free(state);
    }

private:
    static void free(VoiceState& state) noexcept {
        state.isActive = false;
        state.note = -1;
        state.triggerSerial = 0;
    }

    size_t chooseVoice() noexcept {
        for (size_t i = 0; i < states_.size(); ++i)
            if (!states_[i].isActive) return i;
        switch (stealStrategy_) {
        case VoiceStealStrategy::oldest:
            return oldest();
        case VoiceStealStrategy::roundRobin: {
            const auto count = static_cast<int64_t>(states_.size());
            const int64_t index = roundRobinIndex_ % count;
            roundRobinIndex_ = (roundRobinIndex_ + 1) % count;
            return static_cast<size_t>(index);
        }
        case VoiceStealStrategy::quietest:
        case VoiceStealStrategy::lowestAmplitude:
            return quietest();
        }
        return oldest();
    }

    size_t oldest() const noexcept {
        size_t best = 0;
        for (size_t i = 1; i < states_.size(); ++i)
            if (states_[i].triggerSerial < states_[best].triggerSerial) best = i;
        return best;
    }

    // Ties keep the lower index and a value that is not a number is never below the best, so it is never
    // chosen; with no readable amplitude at all the oldest voice goes.
    size_t quietest() const noexcept {
        double lowest = std::numeric_limits<double>::infinity();
        size_t best = states_.size();
        for (size_t i = 0; i < states_.size(); ++i) {
            if (!states_[i].isActive || amplitudeNodes_[i] == nullptr) continue;
            const double amplitude = VoicePoolDetail::amplitude(*amplitudeNodes_[i]);
            if (amplitude < lowest) {
                lowest = amplitude;
                best = i;
            }
        }
        return best < states_.size() ? best : oldest();
    }

    std::vector<std::shared_ptr<T>> voices_;
    VoiceStealStrategy stealStrategy_;
    std::vector<VoiceState> states_;
    std::vector<const ParameterNode*> amplitudeNodes_;
    uint64_t triggerCounter_ = 0;
    int64_t roundRobinIndex_ = 0;
};

} // namespace QuenmoorSynth
