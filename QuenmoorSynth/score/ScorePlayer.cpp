/*
 * Turns a score's events into a list of beat-stamped items and walks that list on one routine. The
 * two play calls differ only in the list they build and in how an item's beat is read, and both go
 * through start, which retires the old routine before it launches the next. The lock guards only
 * the routine pointer; waiting for a thread to end is done outside it.
 */
#include "QuenmoorSynth/score/ScorePlayer.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

ScorePlayer::ScorePlayer(Score score, std::shared_ptr<SynthesisEngine> engine,
                         std::shared_ptr<QuenmoorClock> clock, std::shared_ptr<RoutineTimeSource> time)
    : score_(std::move(score))
    , engine_(std::move(engine))
    , clock_(std::move(clock))
    , time_(std::move(time)) {}

// A staccato quarter note at beat 2 gives a note-on at 2 and a note-off at 2.5, since its
// articulation halves the sounding length.
std::vector<ScorePlayer::MIDIBeatEntry> ScorePlayer::midiEntries(const std::vector<ScoreEvent>& events) {
    struct Entry {
        MIDIBeatEntry entry;
        bool isNoteOff;
    };
    std::vector<Entry> entries;
    const std::vector<double> ends = midiNoteEnds(events);
    for (size_t k = 0; k < events.size(); ++k) {
        const ScoreEvent& event = events[k];
        const auto note = event.pitch.midiNote();
        // Rests send nothing. The ends are looked up by event index, so skipping one does not
        // shift the pairing.
        if (!note) continue;
        // This is the same clamp that midiNoteEnds applies to form its keys, so the ends match the
        // channel that is sent.
        const auto channel = static_cast<uint8_t>(std::clamp<int64_t>(event.channel, 0, 15));
        const auto velocity = static_cast<uint8_t>(Dynamic::raw(event.velocity).midiVelocity());
        const auto number = static_cast<uint8_t>(*note);
        entries.push_back({{event.beat, MIDIMessage::noteOn(channel, number, velocity)}, false});
        entries.push_back({{ends[k], MIDIMessage::noteOff(channel, number, 0)}, true});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.entry.beat != b.entry.beat) return a.entry.beat < b.entry.beat;
        // With two touching notes on one key, the first note's off must go out before the second's
        // on, or it would silence the new note. The stable sort keeps chord notes in event order.
        return a.isNoteOff && !b.isNoteOff;
    });
    std::vector<MIDIBeatEntry> result;
    result.reserve(entries.size());
    for (auto& entry : entries)
        result.push_back(std::move(entry.entry));
    return result;
}

template <class Item>
void ScorePlayer::start(bool applyScoreTempo, std::vector<Item> items,
                        std::function<void(const Item&)> handler, double (*beatOf)(const Item&)) {
    // Taking the pointer under the lock but resetting after its release matters: reset waits for
    // the routine's thread, and a handler on that thread may be inside stop or state, which need
    // the same lock.
    std::shared_ptr<QuenmoorRoutine> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::move(routine_);
    }
    if (previous) previous->reset();

    // The routine owns copies of the clock pointer, the tempo and the items, and never reaches
    // back into the player.
    auto routine = std::make_shared<QuenmoorRoutine>(
        [applyScoreTempo, clock = clock_, bpm = score_.bpm(), items = std::move(items),
         handler = std::move(handler), beatOf](QuenmoorRoutineContext& context) {
            // The handlers act when they are called: no waking ahead of the engine.
            context._setRunsAhead(false);
            if (applyScoreTempo && clock) clock->setBpm(bpm);
            double previousBeat = 0.0;
            for (const auto& item : items) {
                const double beat = beatOf(item);
                // Beats 0, 0 and 1.5 give no wait, no wait, then a wait of 1.5. Items must arrive
                // in beat order, because a step back would lower previousBeat and lengthen the
                // next wait.
                const double gap = beat - previousBeat;
                if (gap > 0.0) context.waitBeats(gap);
                handler(item);
                previousBeat = beat;
            }
        },
        time_);
    {
        // Stored before it starts, so that a stop called from the very first handler finds this
        // routine.
        std::lock_guard guard(lock_);
        routine_ = routine;
    }
    routine->start(engine_);
}

void ScorePlayer::play(bool applyScoreTempo, std::function<void(const ScoreEvent&)> handler) {
    start<ScoreEvent>(applyScoreTempo, score_.allEvents(), std::move(handler),
                      [](const ScoreEvent& event) { return event.beat; });
}

void ScorePlayer::playMIDI(bool applyScoreTempo, std::function<void(const MIDIMessage&)> handler) {
    start<MIDIBeatEntry>(
        applyScoreTempo, midiEntries(score_.allEvents()),
        [handler = std::move(handler)](const MIDIBeatEntry& entry) { handler(entry.message); },
        [](const MIDIBeatEntry& entry) { return entry.beat; });
}

void ScorePlayer::stop() {
    // The pointer is kept, so state goes on reporting this routine until reset or the next play.
    std::lock_guard guard(lock_);
    if (routine_) routine_->stop();
}

void ScorePlayer::reset() {
    std::shared_ptr<QuenmoorRoutine> routine;
    {
        std::lock_guard guard(lock_);
        // The move empties the member, so state already reports idle while the old thread is still
        // being waited for.
        routine = std::move(routine_);
    }
    if (routine) routine->reset();
}

QuenmoorRoutine::State ScorePlayer::state() const {
    std::lock_guard guard(lock_);
    return routine_ ? routine_->state() : QuenmoorRoutine::State::idle;
}

} // namespace QuenmoorSynth
