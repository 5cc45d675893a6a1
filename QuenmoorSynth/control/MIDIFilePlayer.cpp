#include "QuenmoorSynth/control/MIDIFilePlayer.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <algorithm>

namespace QuenmoorSynth {

std::vector<MIDIFilePlaybackEvent> mergedPlaybackEvents(const MIDIFilePlaybackTracks& tracks) {
    // Sorts references and copies each event once, in its final place.
    std::vector<const MIDIFilePlaybackEvent*> order;
    for (const auto& track : tracks)
        for (const auto& event : track)
            order.push_back(&event);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        if (a->beat != b->beat) return a->beat < b->beat;
        return a->trackIndex < b->trackIndex;
    });
    std::vector<MIDIFilePlaybackEvent> events;
    events.reserve(order.size());
    for (const auto* event : order)
        events.push_back(*event);
    return events;
}

MIDIFilePlayer::MIDIFilePlayer(MIDIFilePlaybackTracks tracks, std::shared_ptr<SynthesisEngine> engine,
                               std::shared_ptr<QuenmoorClock> clock, bool applyTempoMap,
                               std::shared_ptr<RoutineTimeSource> time)
    : events_(mergedPlaybackEvents(tracks))
    , engine_(std::move(engine))
    , clock_(std::move(clock))
    , applyTempoMap_(applyTempoMap)
    , time_(std::move(time)) {}

void MIDIFilePlayer::play(Handler handler, MetaHandler metaHandler) {
    std::shared_ptr<QuenmoorRoutine> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::move(routine_);
        routine_.reset();
    }
    if (previous) previous->reset();

    // The body keeps its own copies, so a playback outlives a released player until its loop ends.
    auto body = [events = events_, clock = clock_, applyTempo = applyTempoMap_, handler = std::move(handler),
                 metaHandler = std::move(metaHandler)](QuenmoorRoutineContext& ctx) {
        double previousBeat = 0;
        for (const auto& event : events) {
            const double gap = event.beat - previousBeat;
            if (gap > 0) ctx.waitBeats(gap);
            switch (event.type) {
            case MIDIFilePlaybackEvent::Type::midi:
                if (handler && event.message) handler(*event.message);
                break;
            case MIDIFilePlaybackEvent::Type::tempo:
                // A tempo of 0 microseconds names no tempo; it reaches the meta handler instead.
                if (applyTempo && event.microsecondsPerQuarter != 0 && clock)
                    clock->setBpm(60000000.0 / static_cast<double>(event.microsecondsPerQuarter));
                else if (metaHandler)
                    metaHandler(event);
                break;
            case MIDIFilePlaybackEvent::Type::meta:
                if (metaHandler) metaHandler(event);
                break;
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
