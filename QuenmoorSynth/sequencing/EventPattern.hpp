#pragma once

// Event patterns: sequences of voices (synthesizers) played in musical time. The user gives a voice factory,
// a duration pattern (beats from one event to the next) and bindings that set numeric properties of each
// voice from value patterns. Playing starts a QuenmoorTask whose body takes one event at a time on the main
// thread (the factory, the property writes and the voice interfaces run there), adds its voice, arranges how
// it ends and waits for the next event from its previous deadline, so the play does not drift.
//
// - EventPattern: a new voice per event. An EventGated voice has its gate closed (set to 0) after the
//   sustain (legato x duration); an EventSustainAware voice is told its sustain in seconds; both are expected
//   to end themselves. Any other voice is removed after its sustain plus the release tail.
// - MonoEventPattern: one voice for the whole play; each event only writes its properties (and retriggers an
//   EventRetriggerable voice from the second event on).
// - ParallelEventPattern: several playables started together, each after its own offset in beats.
//
// A play draws from the pattern's own value patterns (they are shared, not copied) and does not reset them
// when it starts: a pattern played to exhaustion yields nothing until its patterns are reset. Between two
// passes (repeats) the duration pattern and every binding's pattern are reset. A stopped play closes its
// pending gates at once; removals already posted stay scheduled. A duration that is not finite ends the play
// with an error (printed by its task) after closing its pending gates.
//
// Because the task waits on the main thread for every event, a main thread that waits for a play must keep
// serving its executor: EventPatternHandle::waitUntilComplete() and QuenmoorTask::waitUntilComplete() do.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/generators/demand/patterns/Pattern.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;

/// A voice whose gate the pattern closes after the sustain; the voice ends itself afterwards.
class EventGated {
public:
    virtual ~EventGated();
    virtual std::shared_ptr<ParameterNode> gate() const = 0;
};

/// A voice told each event's sustain in seconds; it ends itself.
class EventSustainAware {
public:
    virtual ~EventSustainAware();
    virtual void setSustain(double seconds) = 0;
};

/// A voice a mono pattern retriggers for every event after the first.
class EventRetriggerable {
public:
    virtual ~EventRetriggerable();
    virtual void retrigger() = 0;
};

/// The tasks one play started.
class EventPatternHandle {
public:
    explicit EventPatternHandle(std::vector<std::shared_ptr<QuenmoorTask>> tasks);

    /// True while any task runs or is paused.
    bool isPlaying() const;
    /// Asks every task to stop and returns at once; each closes its pending gates at its next wait slice.
    void stop();
    /// Waits for every task's thread to end (serving the main thread when called there), then lets
    /// max(releasePadding, 0) seconds pass the same way.
    void waitUntilComplete(double releasePadding = 0);
    const std::vector<std::shared_ptr<QuenmoorTask>>& tasks() const noexcept { return tasks_; }

private:
    std::vector<std::shared_ptr<QuenmoorTask>> tasks_;
};

/// How a play starts, beyond its delay: what a conductor hands to the patterns it starts.
struct EventPlayOptions {
    /// Beats (of the play's tempo) from the start of the play's time to its first event.
    double startAfterBeats = 0;
    /// The engine sample at which the play's time begins (absent: the engine's current time).
    std::optional<int64_t> startSample;
    /// The tempo of a pattern that sets none of its own (absent: 120).
    std::optional<double> tempo;
};

/// Anything that can be played: event patterns and parallel groups of them.
class EventPatternPlayable {
public:
    virtual ~EventPatternPlayable();
    /// Starts the play `startAfterBeats` beats (of the play's tempo) from now. Called on the main thread.
    virtual std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine,
                                                     double startAfterBeats) = 0;
    std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine) {
        return play(std::move(engine), 0.0);
    }
    /// Starts the play as `options` say. The library's patterns honour every option; a playable of its own
    /// that does not override this plays with the delay alone.
    virtual std::shared_ptr<EventPatternHandle> playWith(std::shared_ptr<SynthesisEngine> engine,
                                                         const EventPlayOptions& options) {
        return play(std::move(engine), options.startAfterBeats);
    }
};

/// One numeric property of a voice type, set from a value pattern, one value per event.
template <class T>
struct EventBinding {
    std::function<void(T&, double)> write;
    Pattern<double> pattern;
};

namespace detail {
/// The settings EventPattern and MonoEventPattern share.
template <class T>
struct EventPatternSettings {
    std::function<std::shared_ptr<T>()> make;
    std::vector<EventBinding<T>> bindings;
    Pattern<double> durPattern = Pattern<double>::sequence({1.0}, -1, 0);
    double legato = 0.9;
    double releaseTail = 0.0;
    int64_t repeats = 1;
    /// Absent until tempo() is called: the play then takes the tempo it is started with (a conductor's), or
    /// 120.
    std::optional<double> tempo;

    double tempoOf(const EventPlayOptions& options) const {
        return tempo.value_or(options.tempo.value_or(120.0));
    }
};

/// Starts a play's task as the options say.
void startPlayTask(QuenmoorTask& task, std::shared_ptr<SynthesisEngine> engine,
                   const EventPlayOptions& options);

/// The pass and repeat logic of both streams: `produce` makes one event or nothing.
template <class Event, class Settings, class Produce>
std::optional<Event> nextOfPasses(Settings& settings, int64_t& repeatsLeft, bool& producedThisPass,
                                  Produce&& produce) {
    while (repeatsLeft > 0) {
        if (auto event = produce()) {
            producedThisPass = true;
            return event;
        }
        if (!producedThisPass) return std::nullopt;
        if (--repeatsLeft == 0) return std::nullopt;
        settings.durPattern.reset();
        for (auto& binding : settings.bindings)
            binding.pattern.reset();
        producedThisPass = false;
    }
    return std::nullopt;
}

/// Takes the next value of the duration pattern and of every binding; nothing when any has none.
template <class T>
std::optional<std::pair<double, std::vector<double>>> drawValues(EventPatternSettings<T>& settings) {
    auto duration = settings.durPattern.next();
    if (!duration) return std::nullopt;
    std::vector<double> values;
    values.reserve(settings.bindings.size());
    for (auto& binding : settings.bindings) {
        auto value = binding.pattern.next();
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return std::make_pair(*duration, std::move(values));
}

/// Closes the play's pending gates whatever ends it.
void runPatternLoop(QuenmoorRoutineContext& ctx, double tempo, double startAfterBeats,
                    const std::function<void()>& loop);
/// Waits delta beats from the previous deadline.
void waitForNextEvent(QuenmoorRoutineContext& ctx, double deltaBeats);
} // namespace detail

/// The builder operations of both pattern kinds; each returns the same object so calls chain.
template <class T, class Self>
class EventPatternBuilder {
public:
    /// Sets a property through a callable taking the voice and the value.
    Self& bind(std::function<void(T&, double)> write, Pattern<double> pattern) {
        settings_.bindings.push_back(EventBinding<T>{std::move(write), std::move(pattern)});
        return self();
    }
    /// Sets a double member.
    Self& bind(double T::*member, Pattern<double> pattern) {
        return bind([member](T& voice, double value) { voice.*member = value; }, std::move(pattern));
    }
    /// Sets a live parameter member.
    Self& bind(LiveParam T::*member, Pattern<double> pattern) {
        return bind([member](T& voice, double value) { (voice.*member).set(value); }, std::move(pattern));
    }
    Self& dur(Pattern<double> pattern) {
        settings_.durPattern = std::move(pattern);
        return self();
    }
    /// At least 0 (a programming error otherwise).
    Self& legato(double value) {
        QM_PRECONDITION(value >= 0, "an event pattern's legato must be 0 or more");
        settings_.legato = value;
        return self();
    }
    Self& releaseTail(double beats) {
        settings_.releaseTail = beats;
        return self();
    }
    /// Passes over the value patterns; 0 or less plays nothing.
    Self& repeats(int64_t count) {
        settings_.repeats = count;
        return self();
    }
    /// Greater than 0 (a programming error otherwise). Without it a play takes the tempo it is started with
    /// (a conductor's), or 120.
    Self& tempo(double bpm) {
        QM_PRECONDITION(bpm > 0, "an event pattern's tempo must be greater than 0");
        settings_.tempo = bpm;
        return self();
    }

protected:
    explicit EventPatternBuilder(std::function<std::shared_ptr<T>()> make) {
        QM_PRECONDITION(make != nullptr, "an event pattern needs a voice factory");
        settings_.make = std::move(make);
    }
    Self& self() { return static_cast<Self&>(*this); }

    detail::EventPatternSettings<T> settings_;
};

template <std::derived_from<Synthesizer> T>
class EventPattern final : public EventPatternPlayable, public EventPatternBuilder<T, EventPattern<T>> {
public:
    using EventPatternPlayable::play;

    explicit EventPattern(std::function<std::shared_ptr<T>()> make)
        : EventPatternBuilder<T, EventPattern<T>>(std::move(make)) {}

    std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine,
                                             double startAfterBeats) override {
        EventPlayOptions options;
        options.startAfterBeats = startAfterBeats;
        return playWith(std::move(engine), options);
    }

    std::shared_ptr<EventPatternHandle> playWith(std::shared_ptr<SynthesisEngine> engine,
                                                 const EventPlayOptions& options) override {
        const double tempo = this->settings_.tempoOf(options);
        auto stream = std::make_shared<Stream>(this->settings_, tempo);
        const double startAfterBeats = options.startAfterBeats;
        const double releaseTail = this->settings_.releaseTail;
        auto task = std::make_shared<QuenmoorTask>(
            [stream, tempo, startAfterBeats, releaseTail](QuenmoorRoutineContext& ctx) {
                detail::runPatternLoop(ctx, tempo, startAfterBeats, [&] {
                    for (;;) {
                        auto event = ctx.onMain([&] { return stream->next(); });
                        if (!event) {
                            ctx.waitForScheduledSets();
                            return;
                        }
                        // The gate's closing is arranged first: a play stopped meanwhile adds nothing,
                        // and still closes what its factory opened.
                        if (event->gate) ctx.setAfter(event->gate, 0.0, event->sustain * 60.0 / ctx.tempo());
                        ctx.add(event->voice);
                        if (!event->gate && !event->selfFreeing)
                            ctx.removeAfterBeats(event->voice, event->sustain + releaseTail);
                        detail::waitForNextEvent(ctx, event->delta);
                    }
                });
            });
        detail::startPlayTask(*task, std::move(engine), options);
        return std::make_shared<EventPatternHandle>(std::vector{task});
    }

private:
    struct Event {
        std::shared_ptr<T> voice;
        double delta;
        double sustain;
        std::shared_ptr<ParameterNode> gate;
        bool selfFreeing;
    };

    /// The per-play source of events: the settings copied, the value patterns shared.
    struct Stream {
        Stream(const detail::EventPatternSettings<T>& settings, double tempo)
            : settings(settings)
            , tempo(tempo)
            , repeatsLeft(settings.repeats) {}

        std::optional<Event> next() {
            return detail::nextOfPasses<Event>(settings, repeatsLeft, producedThisPass,
                                               [this] { return produce(); });
        }

        std::optional<Event> produce() {
            auto drawn = detail::drawValues(settings);
            if (!drawn) return std::nullopt;
            auto& [duration, values] = *drawn;
            std::shared_ptr<T> voice = settings.make();
            QM_PRECONDITION(voice != nullptr, "an event pattern's factory returned no voice");
            for (size_t index = 0; index < values.size(); ++index)
                settings.bindings[index].write(*voice, values[index]);
            double sustain = settings.legato * duration;
            if (!(sustain >= 0)) sustain = 0;
            Event event{voice, duration, sustain, nullptr, false};
            if (auto* gated = dynamic_cast<EventGated*>(voice.get())) {
                event.gate = gated->gate();
                event.selfFreeing = true;
            } else if (auto* aware = dynamic_cast<EventSustainAware*>(voice.get())) {
                aware->setSustain(sustain * 60.0 / tempo);
                event.selfFreeing = true;
            }
            return event;
        }

        detail::EventPatternSettings<T> settings;
        double tempo;
        int64_t repeatsLeft;
        bool producedThisPass = false;
    };
};

template <std::derived_from<Synthesizer> T>
class MonoEventPattern final : public EventPatternPlayable,
                               public EventPatternBuilder<T, MonoEventPattern<T>> {
public:
    using EventPatternPlayable::play;

    explicit MonoEventPattern(std::function<std::shared_ptr<T>()> make)
        : EventPatternBuilder<T, MonoEventPattern<T>>(std::move(make)) {}

    /// Makes the one voice at once, on the calling (main) thread.
    std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine,
                                             double startAfterBeats) override {
        EventPlayOptions options;
        options.startAfterBeats = startAfterBeats;
        return playWith(std::move(engine), options);
    }

    std::shared_ptr<EventPatternHandle> playWith(std::shared_ptr<SynthesisEngine> engine,
                                                 const EventPlayOptions& options) override {
        auto voice = this->settings_.make();
        QM_PRECONDITION(voice != nullptr, "an event pattern's factory returned no voice");
        const double tempo = this->settings_.tempoOf(options);
        auto stream = std::make_shared<Stream>(this->settings_, voice, tempo);
        const double startAfterBeats = options.startAfterBeats;
        const double releaseTail = this->settings_.releaseTail;
        auto task = std::make_shared<QuenmoorTask>([stream, tempo, startAfterBeats,
                                                    releaseTail](QuenmoorRoutineContext& ctx) {
            std::shared_ptr<ParameterNode> keptGate;
            bool added = false;
            auto release = [&] {
                if (keptGate)
                    keptGate->setValue(0.0);
                else if (added)
                    ctx.removeAfterBeats(stream->voice, releaseTail);
            };
            detail::runPatternLoop(ctx, tempo, startAfterBeats, [&] {
                try {
                    for (;;) {
                        auto event = ctx.onMain([&] { return stream->next(); });
                        if (!event) {
                            // On the engine's clock the wait ended ahead of the counter: the gate
                            // closes when the counter reaches the end of the last event.
                            if (keptGate && ctx._onEngineClock()) {
                                ctx.setAfter(keptGate, 0.0, 0.0);
                                ctx.waitForScheduledSets();
                            }
                            release();
                            return;
                        }
                        if (!added) {
                            keptGate = event->gate;
                            ctx.add(stream->voice);
                            added = true;
                        }
                        // The next event's values and retrigger act on its beat: the wait ends when the
                        // counter gets there, not the look-ahead before.
                        ctx._setNextWakeTime(
                            ctx._waitUntilOnCounter(ctx._nextWakeTime() + event->delta * 60.0 / ctx.tempo()));
                    }
                } catch (...) {
                    release();
                    throw;
                }
            });
        });
        detail::startPlayTask(*task, std::move(engine), options);
        return std::make_shared<EventPatternHandle>(std::vector{task});
    }

private:
    struct Event {
        double delta;
        std::shared_ptr<ParameterNode> gate;
    };

    struct Stream {
        Stream(const detail::EventPatternSettings<T>& settings, std::shared_ptr<T> voice, double tempo)
            : settings(settings)
            , voice(std::move(voice))
            , tempo(tempo)
            , repeatsLeft(settings.repeats) {}

        std::optional<Event> next() {
            return detail::nextOfPasses<Event>(settings, repeatsLeft, producedThisPass,
                                               [this] { return produce(); });
        }

        std::optional<Event> produce() {
            auto drawn = detail::drawValues(settings);
            if (!drawn) return std::nullopt;
            auto& [duration, values] = *drawn;
            for (size_t index = 0; index < values.size(); ++index)
                settings.bindings[index].write(*voice, values[index]);
            const double sustain = settings.legato * duration;
            Event event{duration, nullptr};
            if (auto* gated = dynamic_cast<EventGated*>(voice.get()))
                event.gate = gated->gate();
            else if (auto* aware = dynamic_cast<EventSustainAware*>(voice.get()))
                aware->setSustain(std::fmax(sustain, 0.0) * 60.0 / tempo);
            if (hasArticulated)
                if (auto* retriggerable = dynamic_cast<EventRetriggerable*>(voice.get()))
                    retriggerable->retrigger();
            hasArticulated = true;
            return event;
        }

        detail::EventPatternSettings<T> settings;
        std::shared_ptr<T> voice;
        double tempo;
        int64_t repeatsLeft;
        bool hasArticulated = false;
        bool producedThisPass = false;
    };
};

/// Several playables started together, each after its offset in beats.
class ParallelEventPattern final : public EventPatternPlayable {
public:
    using EventPatternPlayable::play;

    ParallelEventPattern() = default;
    /// Each with offset 0.
    explicit ParallelEventPattern(std::vector<std::shared_ptr<EventPatternPlayable>> children);

    ParallelEventPattern& add(std::shared_ptr<EventPatternPlayable> child);
    /// A finite offset of 0 or more (a programming error otherwise).
    ParallelEventPattern& addAfter(double beats, std::shared_ptr<EventPatternPlayable> child);

    /// Plays every child with its offset + startAfterBeats, on the main thread; one handle over all their
    /// tasks. A parallel pattern without children is a programming error.
    std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine,
                                             double startAfterBeats) override;
    /// Plays every child with the options, its offset added to the delay.
    std::shared_ptr<EventPatternHandle> playWith(std::shared_ptr<SynthesisEngine> engine,
                                                 const EventPlayOptions& options) override;

private:
    struct Child {
        double offset;
        std::shared_ptr<EventPatternPlayable> child;
    };
    std::vector<Child> children_;
};

} // namespace QuenmoorSynth
