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
        // The handlers act when they are called: no waking ahead of the engine.
        ctx._setRunsAhead(false);
        double previousBeat = 0;
        // Seconds per quarter note: 120 bpm until the file says otherwise.
        double secondsPerBeat = 0.5;
        for (const auto& event : events) {
            // Tempo events are events themselves, so no gap spans a change of tempo. Waits in seconds keep
            // the routine's own tempo out of it.
            const double gap = event.beat - previousBeat;
            if (gap > 0) ctx.waitSeconds(gap * secondsPerBeat);
            const auto bpm = event.bpm(); // only a non-zero tempo has one
            if (bpm)
                secondsPerBeat = std::get<MIDIFileEvent::Tempo>(event.kind).microsecondsPerQuarter * 1e-6;
            if (const auto* message = std::get_if<MIDIMessage>(&event.kind)) {
                if (handler) handler(*message);
            } else if (bpm && applyTempo && clock) {
                clock->setBpm(*bpm);
            } else if (metaHandler) {
                // A tempo of 0 microseconds reaches the meta handler, as every tempo that is not applied.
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
