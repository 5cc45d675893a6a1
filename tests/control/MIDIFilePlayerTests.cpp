/*
 * Plays MIDI files, built in memory or written by outside tools, through a player and checks the
 * order, the times and the tempo changes its handlers see. Handlers append to lists under a lock
 * while the test polls the player's state; once it reads stopped, the test takes the same lock and
 * compares. Most tests pass a virtual time to the player and read it in the handlers, so due times
 * are checked closely without waiting for them. The real-time tests leave that argument out and
 * run on a started engine, so they can check only lower bounds and that a wait ends.
 */
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/control/MIDIFilePlayer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;

namespace {
// Polls `condition` about every millisecond for up to 20 seconds and returns whether it came true.
// It is tested before the deadline, so one that already holds returns at once. It runs on the
// calling thread, so whatever it reads must be safe to read while the player is at work.
template <class Condition>
bool eventually(Condition condition) {
    // The steady clock cannot be set back or forward, so a change of the system time neither
    // shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A note-on on channel 0. `track` is the index stored in the event itself, which need not match
// the position of the track that holds it; the merge test relies on that.
MIDIFileEvent note(double beat, int64_t track, uint8_t key) {
    return {beat, track, MIDIMessage::noteOn(0, key, 100)};
}

// A tempo event on track 0, in microseconds per quarter as files store it: 1000000 is 60 beats per
// minute and 250000 is 240.
MIDIFileEvent tempo(double beat, uint32_t microsecondsPerQuarter) {
    return {beat, 0, MIDIFileEvent::Tempo{microsecondsPerQuarter}};
}

/// A format 1 file at 480 ticks per quarter whose tracks are indexed by their position.
MIDIFile fileOf(std::vector<std::vector<MIDIFileEvent>> events) {
    std::vector<MIDIFileTrack> tracks;
    for (auto& trackEvents : events) {
        // Taken before the push, so the first track gets index 0, the second 1, and so on. The
        // events inside keep the index they were made with.
        const auto index = static_cast<int64_t>(tracks.size());
        tracks.push_back({index, std::nullopt, std::move(trackEvents)});
    }
    return MIDIFile(1, 480, std::move(tracks));
}

// What the two handlers of one play received, each entry with its time in seconds. Handlers write
// while the test thread is polling, so both lists are touched only under `lock`.
struct Heard {
    std::mutex lock;
    std::vector<std::pair<uint8_t, double>> notes;
    std::vector<std::pair<MIDIFileEvent::Kind, double>> metas;
};
} // namespace

// At beat 1 three notes meet: 70 carries track index 0 and comes first, then 60 and 61 of index 1
// in file order, although their track stands first in the file.
TEST(MIDIFilePlayer, PlaysTracksMergedByBeatThenTrackIndexKeepingFileOrder) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    // The second track's events carry track index 0: at equal beats they come first.
    MIDIFile file(1, 96,
                  {{0, std::nullopt, {note(0.5, 1, 62), note(1.0, 1, 60), note(1.0, 1, 61)}},
                   {1, std::nullopt, {note(1.0, 0, 70), note(2.0, 0, 71)}}});
    // Shared with the player, so the handler reads the same time that the player waits on.
    auto time = std::make_shared<VirtualRoutineTime>();
    MIDIFilePlayer player(file, engine, clock, true, time);
    std::mutex lock;
    std::vector<uint8_t> keys;
    std::vector<double> seconds;
    player.play([&](const MIDIMessage& message) {
        std::lock_guard guard(lock);
        keys.push_back(message.bytes().data1);
        seconds.push_back(time->elapsed());
    });
    // Reading the lists waits for the stopped state, as before it more notes could still arrive.
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    std::lock_guard guard(lock);
    EXPECT_EQ(keys, (std::vector<uint8_t>{62, 70, 60, 61, 71}));
    // A file without tempo events plays at 120 beats per minute.
    const std::vector<double> due{0.25, 0.5, 0.5, 0.5, 1.0};
    // At 0.5 s a beat, beats 0.5, 1 and 2 fall at 0.25, 0.5 and 1 s. The size is asserted first
    // because the loop indexes both lists.
    ASSERT_EQ(seconds.size(), due.size());
    for (size_t i = 0; i < due.size(); ++i)
        EXPECT_NEAR(seconds[i], due[i], 1e-9) << i;
    EXPECT_EQ(player.file().tracks().size(), 2u);
    player.reset();
}

// Plays the same file twice, with and without applying its tempo to the clock. The note times must
// agree in both passes, since they come from the file's tempo alone; only the clock and the events
// passed to the meta handler differ.
TEST(MIDIFilePlayer, TimesEachGapAtTheFilesTempoAndAppliesTheTempoToTheClockOnlyWhenAsked) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    auto clock = std::make_shared<QuenmoorClock>(engine, 100.0);
    // Both passes share one clock, which is why it is set back to 100 at the end of each: the
    // second pass must find it untouched at 100.
    for (bool applyTempo : {true, false}) {
        SCOPED_TRACE(applyTempo);
        // A new time for each pass, so elapsed() starts from zero and the same due times serve
        // both.
        auto time = std::make_shared<VirtualRoutineTime>();
        const MIDIFileEvent::Kind meter = MIDIFileEvent::TimeSignature{4, 2, 24, 8};
        // 60 bpm from the start, 240 bpm from beat 2; a tempo of 0 microseconds changes nothing.
        auto file = fileOf({{note(0, 0, 1),
                             tempo(0, 1000000),
                             note(1, 0, 2),
                             {1, 0, meter},
                             tempo(2, 250000),
                             note(2.5, 0, 3),
                             tempo(2.5, 0),
                             note(3.5, 0, 4)}});
        MIDIFilePlayer player(file, engine, clock, applyTempo, time);
        Heard heard;
        player.play(
            [&](const MIDIMessage& message) {
                std::lock_guard guard(heard.lock);
                heard.notes.emplace_back(message.bytes().data1, time->elapsed());
            },
            [&](const MIDIFileEvent::Kind& kind) {
                std::lock_guard guard(heard.lock);
                heard.metas.emplace_back(kind, time->elapsed());
            });
        ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
        std::lock_guard guard(heard.lock);
        // The same times whether or not the clock follows the file.
        const std::vector<std::pair<uint8_t, double>> due{{1, 0.0}, {2, 1.0}, {3, 2.125}, {4, 2.375}};
        // Beats 0 to 2 take 1 s each, so note 2 is due at 1 s and the change at 2 s. From there a
        // beat takes 0.25 s: beat 2.5 is at 2 + 0.125 = 2.125 s and beat 3.5 at 2.375 s.
        ASSERT_EQ(heard.notes.size(), due.size());
        for (size_t i = 0; i < due.size(); ++i) {
            EXPECT_EQ(heard.notes[i].first, due[i].first);
            EXPECT_NEAR(heard.notes[i].second, due[i].second, 1e-9) << i;
        }
        using Metas = std::vector<std::pair<MIDIFileEvent::Kind, double>>;
        // A tempo applied to the clock is not handed to the meta handler as well, so the 1000000
        // and 250000 events are absent from this list. Without applying, all three tempo events
        // are handed over, each at its own time.
        if (applyTempo) {
            EXPECT_DOUBLE_EQ(clock->bpm(), 240.0);
            // The time signature and the zero tempo (never applied) reach the meta handler.
            EXPECT_EQ(heard.metas, (Metas{{meter, 1.0}, {MIDIFileEvent::Tempo{0}, 2.125}}));
        } else {
            EXPECT_DOUBLE_EQ(clock->bpm(), 100.0);
            EXPECT_EQ(heard.metas, (Metas{{MIDIFileEvent::Tempo{1000000}, 0.0},
                                          {meter, 1.0},
                                          {MIDIFileEvent::Tempo{250000}, 2.0},
                                          {MIDIFileEvent::Tempo{0}, 2.125}}));
        }
        player.reset();
        // A play that ran to its end stays in the stopped state until reset() returns the player
        // to idle.
        EXPECT_EQ(player.state(), QuenmoorRoutine::State::idle);
        clock->setBpm(100.0);
    }
    EXPECT_DOUBLE_EQ(clock->bpm(), 100.0);
}

// Runs against the wall clock and checks only that no note comes early. How late one comes depends
// on the load of the machine, so there is no upper bound.
TEST(MIDIFilePlayerRealTime, HandlersAreCalledNoEarlierThanTheirTimes) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    // The player waits on the engine's counter: the engine renders in step with the wall clock.
    SequencingTest::PacedRenderer renderer(engine);
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    MIDIFilePlayer player(fileOf({{note(0, 0, 1), note(0, 0, 2), note(0.2, 0, 3), note(0.5, 0, 4)}}), engine,
                          clock, true);
    Heard heard;
    // Taken before play(), so the time play() itself needs can only make the measured seconds
    // larger, never make a note look early.
    const auto start = std::chrono::steady_clock::now();
    player.play([&](const MIDIMessage& message) {
        std::lock_guard guard(heard.lock);
        heard.notes.emplace_back(
            message.bytes().data1,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    std::lock_guard guard(heard.lock);
    // Beats 0.2 and 0.5 at 120 beats per minute are 0.1 and 0.25 s. Four notes must be there
    // before the loop reads four entries.
    ASSERT_EQ(heard.notes.size(), 4u);
    const double due[] = {0, 0, 0.1, 0.25};
    // On the engine's counter, which may stand a block and a renderer's millisecond behind the wall clock
    // when the play starts.
    const double lag = static_cast<double>(engine->blockSize()) / engine->sampleRate() + 0.002;
    for (size_t i = 0; i < 4; ++i) {
        // The keys were numbered 1 to 4 in playing order, so index plus one is the key expected.
        EXPECT_EQ(heard.notes[i].first, i + 1);
        EXPECT_GE(heard.notes[i].second, due[i] - lag) << i;
    }
    player.reset();
    // Rendering ends before the engine it drives is stopped.
    renderer.stop();
    engine->stop();
}

// The second note is due at beat 400, which is 200 s at 120 beats per minute and ten times the
// limit of eventually(). The player can therefore reach stopped in time only if stop() cuts the
// wait short.
TEST(MIDIFilePlayerRealTime, StopEndsALongWaitAndNoLaterEventArrives) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    MIDIFilePlayer player(fileOf({{note(0, 0, 1), note(400, 0, 2)}}), engine, clock, false);
    // Atomic because the handlers add to it while the test thread polls it.
    std::atomic<int> count{0};
    player.play([&](const MIDIMessage&) { ++count; });
    // Once the first note has been heard, only the long wait is left, so the stop falls in that
    // gap and not before the play has begun.
    ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
    player.stop();
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    EXPECT_EQ(count.load(), 1);
    // A second play ends nothing left over and starts from the first event; an empty file ends at once.
    player.play([&](const MIDIMessage&) { ++count; });
    // The count rises from 1 to 2 through the first note of the new play; the note of beat 400 is
    // again far off.
    ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
    // Resets while the second play still has its long wait ahead. The count checked at the end
    // shows that its last note did not arrive afterwards.
    player.reset();
    // Two tracks without a single event: the play has nothing to wait for or hand over, yet must
    // still reach the stopped state.
    MIDIFilePlayer empty(fileOf({{}, {}}), engine, clock, true);
    empty.play([&](const MIDIMessage&) { ++count; });
    ASSERT_TRUE(eventually([&] { return empty.state() == QuenmoorRoutine::State::stopped; }));
    EXPECT_EQ(count.load(), 2);
    engine->stop();
}

// Takes a file from an outside writer through reading and playing. Each call records the clock's
// tempo at that moment, so the test sees not only which tempo was applied but before which event.
TEST(MIDIFilePlayer, PlaysAFileMadeByCsvmidiAndTheClockTakesItsTempo) {
    if (std::system("command -v csvmidi >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "csvmidi (Debian midicsv) is missing";
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("midifileplayer-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        // 480 ticks per quarter: 100 bpm from the start, 60 bpm at beat 2 with a marker; notes at beats 0, 1
        // and 2.5, the last one ended by a note on of velocity 0.
        std::ofstream csv(folder / "in.csv");
        // The stream lives in a block of its own, so it is flushed and closed before csvmidi opens
        // the file. At 480 ticks per quarter, tick 960 is beat 2 and tick 1200 is beat 2.5.
        csv << "0, 0, Header, 1, 2, 480\n"
               "1, 0, Start_track\n1, 0, Tempo, 600000\n1, 960, Tempo, 1000000\n"
               "1, 960, Marker_t, \"B\"\n1, 960, End_track\n"
               "2, 0, Start_track\n2, 0, Note_on_c, 3, 60, 90\n2, 480, Note_off_c, 3, 60, 0\n"
               "2, 480, Note_on_c, 3, 64, 80\n2, 1200, Note_on_c, 3, 64, 0\n2, 1200, End_track\n"
               "0, 0, End_of_file\n";
    }
    ASSERT_EQ(std::system(
                  ("csvmidi " + (folder / "in.csv").string() + " " + (folder / "out.mid").string()).c_str()),
              0);
    auto file = MIDIFile::read((folder / "out.mid").string());
    // From here on only the MIDIFile object is used, so the folder can go before the play starts.
    std::filesystem::remove_all(folder);

    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    // 140 appears nowhere in the file, so a first note that sees 100 proves that the tempo at beat
    // 0 was applied before that note was handed over.
    auto clock = std::make_shared<QuenmoorClock>(engine, 140.0);
    auto time = std::make_shared<VirtualRoutineTime>();
    MIDIFilePlayer player(file, engine, clock, true, time);
    // One handler call of either kind, in a single list so that the order between messages and
    // meta events is checked too. Exactly one of `message` and `meta` is set.
    struct Call {
        std::optional<MIDIMessage> message;
        std::optional<MIDIFileEvent::Kind> meta;
        double seconds;
        // Read inside the handler, as the value after the play would show only the last tempo.
        double clockBpm;
        bool operator==(const Call&) const = default;
    };
    std::mutex lock;
    std::vector<Call> calls;
    player.play(
        [&](const MIDIMessage& message) {
            std::lock_guard guard(lock);
            calls.push_back({message, std::nullopt, time->elapsed(), clock->bpm()});
        },
        [&](const MIDIFileEvent::Kind& kind) {
            std::lock_guard guard(lock);
            calls.push_back({std::nullopt, kind, time->elapsed(), clock->bpm()});
        });
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    std::lock_guard guard(lock);
    // Gaps are timed at the file's tempo (0.6 s a beat, then 1 s); the clock follows it as it is reached (the
    // conductor track's tempo at a beat comes before the other track's events at that beat).
    const MIDIFileEvent::Kind end = MIDIFileEvent::EndOfTrack{};
    const std::vector<Call> expected{
        {MIDIMessage::noteOn(3, 60, 90), std::nullopt, 0.0, 100.0},
        {MIDIMessage::noteOff(3, 60, 0), std::nullopt, 0.6, 100.0},
        {MIDIMessage::noteOn(3, 64, 80), std::nullopt, 0.6, 100.0},
        {std::nullopt, MIDIFileEvent::Text{MIDIFileEvent::Text::Role::marker, "B"}, 1.2, 60.0},
        {std::nullopt, end, 1.2, 60.0},
        {MIDIMessage::noteOff(3, 64, 0), std::nullopt, 1.7, 60.0},
        {std::nullopt, end, 1.7, 60.0},
    };
    // Beat 1 is at 0.6 s and beat 2 at 1.2 s; half a beat at the new tempo adds 0.5 s, so beat 2.5
    // is at 1.7 s. The tempo events themselves are missing from the list because they went to the
    // clock, while the marker and both track ends reach the meta handler.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared field by field, since the seconds need a tolerance and an exact comparison of
        // whole calls would not allow one.
        EXPECT_EQ(calls[i].message, expected[i].message);
        EXPECT_EQ(calls[i].meta, expected[i].meta);
        EXPECT_NEAR(calls[i].seconds, expected[i].seconds, 1e-9);
        EXPECT_DOUBLE_EQ(calls[i].clockBpm, expected[i].clockBpm);
    }
    EXPECT_DOUBLE_EQ(clock->bpm(), 60.0);
    player.reset();
}

// Compares the player with mido as an independent reference. The script saves four files and
// prints when mido would play each message; the player then plays the same files in virtual time,
// and each message must match in bytes, order and time.
TEST(MIDIFilePlayer, PlaysFilesWithTempoChangesAtTheTimesMidoPlaysThem) {
    // Asks the same interpreter that runs the script below, as another Python on the path might
    // have other modules.
    if (std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-mido is missing";
    QuenmoorTest::TemporaryFolder folder;
    // mido writes the files and prints, for each channel message in the order it plays them, the three
    // bytes and the seconds from the start: "FILE path" lines, then "b0 b1 b2 seconds" lines.
    const std::string script = R"(
import random, sys, mido
from mido import Message, MetaMessage, MidiFile, MidiTrack

def track(events):
    # events: (absolute tick, message); written with delta times
    t, now = MidiTrack(), 0
    for tick, message in sorted(events, key=lambda e: e[0]):
        t.append(message.copy(time=tick - now))
        now = tick
    return t

def notes(ticks, channel=0):
    out = []
    for i, tick in enumerate(ticks):
        out.append((tick, Message('note_on', channel=channel, note=40 + i % 40, velocity=90)))
        out.append((tick + 1, Message('note_off', channel=channel, note=40 + i % 40, velocity=64)))
    return out

def tempo(tick, bpm):
    return (tick, MetaMessage('set_tempo', tempo=mido.bpm2tempo(bpm)))

files = {}
# The smallest case: 60 bpm, note-ons a quarter apart.
f = MidiFile(type=0, ticks_per_beat=480)
f.tracks.append(track([tempo(0, 60)] + notes([0, 480])))
files['smallest.mid'] = f
# A conductor track of tempo changes that fall inside the gaps between notes, a slow 35 bpm stretch
# among them, and a program change and a controller beside the notes.
f = MidiFile(type=1, ticks_per_beat=480)
f.tracks.append(track([tempo(0, 84), tempo(700, 35), tempo(2000, 132.5), tempo(5000, 72),
                       tempo(7777, 200), tempo(9000, 47)]))
f.tracks.append(track([(0, Message('program_change', channel=2, program=19)),
                       (1500, Message('control_change', channel=2, control=7, value=100))]
                      + notes(range(0, 12000, 240), channel=2)))
files['conductor.mid'] = f
# Tempo changes in the second track, on the ticks of notes of the first.
f = MidiFile(type=1, ticks_per_beat=96)
f.tracks.append(track(notes(range(0, 96 * 40, 48), channel=1)))
f.tracks.append(track([tempo(96 * k, 50 + 17 * k) for k in range(0, 40, 3)] + notes([96 * 7 + 5], channel=9)))
files['second_track.mid'] = f
# A minute of random gaps under random tempi.
rng = random.Random(67)
f = MidiFile(type=0, ticks_per_beat=1000)
events, tick = [], 0
for i in range(300):
    tick += rng.choice([0, 1, 7, 250, 333, 1000, 1500])
    if rng.random() < 0.2:
        events.append(tempo(tick, rng.uniform(30, 240)))
    events += notes([tick], channel=i % 16)
f.tracks.append(track(events))
files['random.mid'] = f

for name, f in files.items():
    path = sys.argv[1] + '/' + name
    f.save(path)
    print('FILE', path)
    now = 0.0
    for message in MidiFile(path):
        now += message.time
        if not message.is_meta:
            b = message.bytes() + [0, 0]
            print(b[0], b[1], b[2], repr(now))
)";
    QuenmoorTest::writeFileBytes(folder / "files.py",
                                 std::vector<unsigned char>(script.begin(), script.end()));
    // The folder is the script's argument, where it saves the files. For the smallest one it
    // prints note-ons at 0 and 1 s, a quarter apart at 60 beats per minute, each with a note-off
    // one tick (1/480 s) later.
    const auto mido =
        QuenmoorTest::runTool({"/usr/bin/python3", (folder / "files.py").string(), folder.path()});
    // On failure the script's own output is shown, which tells more than the exit code.
    ASSERT_EQ(mido.exitCode, 0) << mido.output;

    struct Played {
        MIDIMessage::Bytes bytes;
        double seconds;
    };
    // One entry per file in the order the script printed them: its path, then its messages in
    // playing order.
    std::vector<std::pair<std::string, std::vector<Played>>> expected;
    std::istringstream lines(mido.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // True only if the line begins with the prefix. The rest after its five characters is the
        // path, taken whole so that spaces in it survive.
        if (line.rfind("FILE ", 0) == 0) {
            expected.emplace_back(line.substr(5), std::vector<Played>{});
            continue;
        }
        // Read as int because extracting into a uint8_t would take a single character: from "144"
        // it would yield the digit 1, not the number.
        int b0 = 0, b1 = 0, b2 = 0;
        double seconds = 0;
        ASSERT_TRUE(fields >> b0 >> b1 >> b2 >> seconds) << line;
        // A message line before the first FILE line would have no entry to join, and back() on an
        // empty vector is undefined.
        ASSERT_FALSE(expected.empty());
        // The script pads short messages with zeros, so a program change, which has two bytes,
        // arrives here with 0 as its third.
        expected.back().second.push_back({{uint8_t(b0), uint8_t(b1), uint8_t(b2)}, seconds});
    }
    // Ensures that all four files were listed, since the loop below would pass without checking
    // anything if the list were empty.
    ASSERT_EQ(expected.size(), 4u);

    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    for (const auto& [path, messages] : expected) {
        SCOPED_TRACE(path);
        auto time = std::make_shared<VirtualRoutineTime>();
        // Both settings must give the same times, as the gaps follow the file's tempo whether or
        // not the clock does.
        for (const bool applyTempo : {false, true}) {
            MIDIFilePlayer player(MIDIFile::read(path), engine, clock, applyTempo, time);
            std::mutex lock;
            std::vector<Played> played;
            // Both passes share `time`, which has already advanced when the second begins, so each
            // measures from its own start.
            const double start = time->elapsed();
            // No meta handler is given; the script leaves meta messages out of its output as well,
            // so both lists hold channel messages only.
            player.play([&](const MIDIMessage& message) {
                std::lock_guard guard(lock);
                played.push_back({message.bytes(), time->elapsed() - start});
            });
            ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
            std::lock_guard guard(lock);
            // Asserted before the loop, which uses one index for both lists.
            ASSERT_EQ(played.size(), messages.size());
            for (size_t i = 0; i < played.size(); ++i) {
                EXPECT_EQ(played[i].bytes, messages[i].bytes) << i;
                // Seconds count from the start of the file, not from the message before, so small
                // errors in the gaps add up and must still stay within a millisecond at the end of
                // the longest file.
                EXPECT_NEAR(played[i].seconds, messages[i].seconds, 1e-3) << i;
            }
            player.reset();
        }
    }
}
