#include "QuenmoorSynth/control/MIDIFilePlayer.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <variant>

namespace QuenmoorSynth {

MIDIFilePlayer::MIDIFilePlayer(MIDIFile file, std::shared_ptr<SynthesisEngine> engine,
                               std::shared_ptr<QuenmoorClock> clock, bool applyTempoMap,
                               std::shared_ptr<RoutineTimeSource> time)
    : file_(std::move(file))
    , engine_(std::move(engine))
    , clock_(std::move(clock))
    , applyTempoMap_(applyTempoMap)
    , time_(std::move(time)) {}

void MIDIFilePlayer::play(Handler handler, MetaHandler metaHandler) {
    auto events = file_.allEvents();
    std::shared_ptr<QuenmoorRoutine> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::move(routine_);
        routine_.reset();
    }
    if (previous) previous->reset();

    // The body keeps its own copies, so a playback outlives a released player until its loop ends.
    auto body = [events = std::move(events), clock = clock_, applyTempo = applyTempoMap_,
                 handler = std::move(handler),
                 metaHandler = std::move(metaHandler)](QuenmoorRoutineContext& ctx) {
        double previousBeat = 0;
        for (const auto& event : events) {
            const double gap = event.beat - previousBeat;
            if (gap > 0) ctx.waitBeats(gap);
            if (const auto* message = std::get_if<MIDIMessage>(&event.kind)) {
                if (handler) handler(*message);
            } else if (const auto bpm = event.bpm(); bpm && applyTempo && clock) {
                // Only a non-zero tempo has a bpm; a tempo of 0 microseconds reaches the meta handler.
                clock->setBpm(*bpm);
            } else if (metaHandler) {
                metaHandler(event.kind);
            }
            previousBeat = event.beat;
        }
    };
    auto routine = std::make_shared<QuenmoorRoutine>(std::move(body), time_);
    {
        std::lock_guard guard(lock_);
        routine_ = routine;
    }
    routine->start(engine_);
}

void MIDIFilePlayer::stop() {
    std::shared_ptr<QuenmoorRoutine> routine;
    {
        std::lock_guard guard(lock_);
        routine = routine_;
    }
    if (routine) routine->stop();
}

void MIDIFilePlayer::reset() {
    std::shared_ptr<QuenmoorRoutine> routine;
    {
        std::lock_guard guard(lock_);
        routine = routine_;
    }
    if (routine) routine->reset();
}

QuenmoorRoutine::State MIDIFilePlayer::state() const {
    std::lock_guard guard(lock_);
    return routine_ ? routine_->state() : QuenmoorRoutine::State::idle;
}

} // namespace QuenmoorSynth
