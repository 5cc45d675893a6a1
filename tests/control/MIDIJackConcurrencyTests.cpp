// The MIDI client on a JACK server of the test's own (dummy backend), with real peers: jack_lsp lists the
// ports, Debian's python3 with mido sends through its own JACK client, jack_midi_dump prints what we send,
// and a small JACK client of the test's own plays and records raw events.

#include "ControlTestSupport.hpp"
#include "JackMidiPeer.hpp"
#include "QuenmoorSynth/control/MIDI.hpp"
#include "QuenmoorSynth/control/MIDIClockFollower.hpp"
#include "QuenmoorSynth/control/MIDIPackets.hpp"
#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/CapturedDescriptor.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/JackTestServer.hpp"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using ControlTest::JackMidiPeer;
using ControlTest::waitUntil;
using QuenmoorTest::JackTestServer;

namespace {

const std::string peerScript = std::string(QUENMOOR_SOURCE_DIR) + "/tests/control/midi_peer.py";

/// What handlers received, with the name of the thread they ran on.
struct Received {
    std::mutex lock;
    std::vector<MIDIMessage> messages;
    std::vector<std::string> threads;

    MIDI::Handler handler() {
        return [this](const MIDIMessage& message, const QuenmoorMessageContext&) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard guard(lock);
            messages.push_back(message);
            threads.emplace_back(name);
        };
    }
    std::vector<MIDIMessage> snapshot() {
        std::lock_guard guard(lock);
        return messages;
    }
    size_t count() {
        std::lock_guard guard(lock);
        return messages.size();
    }
};

/// A client started with a recording handler, and the exit status and output of the mido sender.
struct MidoRun {
    std::unique_ptr<MIDI> midi;
    std::unique_ptr<Received> received;
    int status = -1;
    std::string output;
};

/// Starts a client "QuenmoorTest" that records what it receives, lets `prepare` set it up once the sender
/// runs, and waits for midi_peer.py PORT MODE to end. The sender's JACK backend can die on a loaded machine
/// ("port buffer is invalid", then a signal) before its messages are out: such a run says nothing of our
/// side, so a fresh client and sender try again, up to three times. Status 3: mido's JACK backend is missing.
MidoRun runMido(const std::string& port, const std::string& mode,
                const std::function<void(MIDI&)>& prepare = nullptr) {
    MidoRun run;
    for (int attempt = 0; attempt < 3 && run.status != 0; ++attempt) {
        if (run.midi) run.midi->stop();
        run.midi = std::make_unique<MIDI>(EngineTest::makeEngine(), "QuenmoorTest");
        run.received = std::make_unique<Received>();
        run.midi->addHandler("record", run.received->handler());
        run.midi->start();
        ControlTest::BackgroundProgram sender({"/usr/bin/python3", peerScript, port, mode});
        if (prepare) prepare(*run.midi);
        run.status = sender.wait(std::chrono::seconds(60));
        run.output = sender.output();
        if (run.status != -1) break; // an exit of its own (0, or a refusal worth reporting)
    }
    return run;
}

bool connected(jack_client_t* client, const std::string& from, const std::string& to) {
    jack_port_t* port = jack_port_by_name(client, from.c_str());
    return port != nullptr && jack_port_connected_to(port, to.c_str());
}

TEST(MIDIJackConcurrency, ListsItsPortsAsRawMIDIAndConnectsSourcesThatAppearLater) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    midi.start();
    ASSERT_EQ(midi.platformClientName(), "QuenmoorTest");
    midi.createVirtualInput("VirtualIn");
    midi.createVirtualOutput("VirtualOut");

    const QuenmoorTest::ToolResult listed = QuenmoorTest::runTool({"jack_lsp", "-t"});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    for (const std::string port : {"QuenmoorIn", "QuenmoorOut", "VirtualIn", "VirtualOut"})
        EXPECT_NE(listed.output.find("QuenmoorTest:" + port + "\n\t8 bit raw midi"), std::string::npos)
            << port << " in:\n"
            << listed.output;

    JackMidiPeer peer("later-peer");
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    EXPECT_TRUE(waitUntil([&] {
        const auto sources = midi.sources();
        const auto destinations = midi.destinations();
        return std::any_of(sources.begin(), sources.end(),
                           [&](const MIDISource& s) { return s.name == peer.outName(); }) &&
               std::any_of(destinations.begin(), destinations.end(),
                           [&](const MIDIDestination& d) { return d.name == peer.inName(); });
    }));
    // Our own ports are neither: our virtual output joined to our own input would echo every message.
    for (const MIDISource& source : midi.sources())
        EXPECT_EQ(source.name.find("QuenmoorTest:"), std::string::npos) << source.name;
    EXPECT_FALSE(connected(peer.client(), "QuenmoorTest:VirtualOut", "QuenmoorTest:QuenmoorIn"));
    midi.stop();
}

TEST(MIDIJackConcurrency, MessagesFromMidoArriveInOrderOnTheHandlerQueue) {
    if (!ControlTest::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "Debian's /usr/bin/python3 is missing";
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MidoRun run = runMido("mido-out", "sequence");
    if (run.status == 3)
        GTEST_SKIP() << "python3-mido or python3-rtmidi with JACK is missing: " << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    auto& midi = run.midi;
    auto& received = run.received;
    ASSERT_TRUE(waitUntil([&] { return received->count() >= 3; }));
    const auto messages = received->snapshot();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], MIDIMessage::noteOff(0, 60, 0));
    EXPECT_EQ(messages[1], MIDIMessage::clock());
    ASSERT_EQ(messages[2].kind(), MIDIMessage::Kind::sysex);
    ASSERT_EQ(messages[2].sysexBytes().size(), 3000u);
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(messages[2].sysexBytes()[i], i % 128) << i;
    EXPECT_EQ(midi->handlerQueueLabel(), "quenmoor.midi");
    for (const std::string& thread : received->threads)
        EXPECT_EQ(thread, "quenmoor.midi");
    midi->stop();
}

TEST(MIDIJackConcurrency, JackMidiDumpShowsWhatTheVirtualOutputSends) {
    if (!ControlTest::haveProgram("jack_midi_dump")) GTEST_SKIP() << "jack_midi_dump (jackd2) is missing";
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    midi.start();
    EXPECT_THROW(midi.sendVirtual(MIDIMessage::clock()), MIDIError); // no virtual output yet
    midi.createVirtualOutput("VirtualOut");

    ControlTest::BackgroundProgram dump({"jack_midi_dump", "dump"});
    ASSERT_TRUE(dump.started());
    ASSERT_TRUE(waitUntil([] {
        return QuenmoorTest::runTool({"jack_connect", "QuenmoorTest:VirtualOut", "dump:input"}).exitCode == 0;
    }));
    std::vector<uint8_t> data(13);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x10 + i);
    midi.sendVirtual(MIDIMessage::noteOn(1, 0x40, 0x64));
    midi.sendVirtual(MIDIMessage::sysex(data));
    midi.sendVirtual(MIDIMessage::reset());
    midi.sendVirtual(MIDIMessage::sysex({})); // nothing at all
    // Larger than a JACK MIDI buffer can carry: refused at the call, not dropped later.
    try {
        midi.sendVirtual(MIDIMessage::sysex(std::vector<uint8_t>(100000, 0x11)));
        ADD_FAILURE() << "a message no buffer holds was taken";
    } catch (const MIDIError& error) {
        EXPECT_EQ(error, MIDIError::sendFailed(-EMSGSIZE));
    }
    const auto printed = [&](const std::string& text) {
        return dump.output().find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil([&] { return printed("ff"); })) << dump.output();
    const std::string output = dump.output();
    const size_t note = output.find("91 40 64");
    const size_t sysex = output.find("f0 10 11 12 13 14 15 16 17 18 19 1a 1b 1c f7");
    const size_t reset = output.find("ff", sysex == std::string::npos ? 0 : sysex);
    EXPECT_NE(note, std::string::npos) << output;
    EXPECT_NE(sysex, std::string::npos) << output;
    EXPECT_NE(reset, std::string::npos) << output;
    EXPECT_LT(note, sysex);
    EXPECT_LT(sysex, reset);
    midi.stop();
}

TEST(MIDIJackConcurrency, SendReachesTheChosenDestinationOnly) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    EXPECT_THROW(midi.send(MIDIMessage::clock(), MIDIDestination{"x:y", 0}), MIDIError);
    midi.start();
    JackMidiPeer first("first");
    JackMidiPeer second("second");
    ASSERT_TRUE(first.ok() && second.ok());
    const auto destination = [&](const std::string& name) -> std::optional<MIDIDestination> {
        for (const MIDIDestination& d : midi.destinations())
            if (d.name == name) return d;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return destination(first.inName()) && destination(second.inName()); }));
    // The process callback moves the bytes without allocating or freeing.
    QuenmoorTest::AllocationTrapScope trap;
    midi.send(MIDIMessage::noteOn(0, 60, 100), *destination(first.inName()));
    midi.send(MIDIMessage::programChange(2, 5), *destination(second.inName()));
    ASSERT_TRUE(waitUntil([&] { return !second.recorded().empty(); }));
    EXPECT_EQ(first.recorded(), (std::vector<std::vector<uint8_t>>{{0x90, 60, 100}}));
    EXPECT_EQ(second.recorded(), (std::vector<std::vector<uint8_t>>{{0xC2, 5}}));
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    try {
        midi.send(MIDIMessage::other(0x45, 1, 2), *destination(second.inName()));
        ADD_FAILURE() << "a data byte was sent as status";
    } catch (const MIDIError& error) {
        EXPECT_EQ(error, MIDIError::sendFailed(-EINVAL));
    }
    midi.stop();
    EXPECT_THROW(midi.send(MIDIMessage::clock(), *destination(first.inName())), MIDIError);
}

TEST(MIDIJackConcurrency, SendsWhileSourcesComeAndGoKeepTheClientAndReachTheirOwnDestinations) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    midi.start();
    JackMidiPeer first("first");
    JackMidiPeer second("second");
    JackMidiPeer leaving("leaving");
    ASSERT_TRUE(first.ok() && second.ok() && leaving.ok());
    const auto destination = [&](const std::string& name) -> std::optional<MIDIDestination> {
        for (const MIDIDestination& d : midi.destinations())
            if (d.name == name) return d;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return destination(first.inName()) && destination(second.inName()); }));
    const MIDIDestination toFirst = *destination(first.inName());
    const MIDIDestination toSecond = *destination(second.inName());
    const std::string input = "QuenmoorTest:QuenmoorIn";
    ASSERT_TRUE(waitUntil([&] { return connected(leaving.client(), leaving.outName(), input); }));

    // A source that keeps leaving QuenmoorIn has the client's input thread join it again, a request to the
    // server each time, while this thread's sends move QuenmoorOut between two destinations, two requests
    // each: the client asks the server from both threads at once, again and again.
    std::atomic<bool> sending{true};
    std::thread leaver([&] {
        while (sending.load()) {
            jack_disconnect(leaving.client(), leaving.outName().c_str(), input.c_str());
            waitUntil(
                [&] { return !sending.load() || connected(leaving.client(), leaving.outName(), input); },
                std::chrono::seconds(5));
        }
    });
    constexpr int rounds = 40;
    std::string failure;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        try {
            midi.send(MIDIMessage::noteOn(0, 60, static_cast<uint8_t>(round + 1)), toFirst);
            midi.send(MIDIMessage::programChange(2, static_cast<uint8_t>(round)), toSecond);
        } catch (const MIDIError& error) {
            failure = std::string("round ") + std::to_string(round) + ": " + error.what();
        }
    }
    sending = false;
    leaver.join();
    ASSERT_EQ(failure, "") << server.serverOutput();

    // Every message reached its own destination, in order: none went out in a cycle that still had the
    // previous destination's connection. And the client still joins sources.
    std::vector<std::vector<uint8_t>> notes;
    std::vector<std::vector<uint8_t>> programs;
    for (int round = 0; round < rounds; ++round) {
        notes.push_back({0x90, 60, static_cast<uint8_t>(round + 1)});
        programs.push_back({0xC2, static_cast<uint8_t>(round)});
    }
    EXPECT_TRUE(waitUntil([&] {
        return first.recorded().size() >= notes.size() && second.recorded().size() >= programs.size();
    }));
    EXPECT_EQ(first.recorded(), notes);
    EXPECT_EQ(second.recorded(), programs);
    EXPECT_TRUE(waitUntil([&] { return connected(leaving.client(), leaving.outName(), input); }));
    midi.stop();
}

TEST(MIDIJackConcurrency, VirtualInputAndHandlerTokens) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    EXPECT_THROW(midi.createVirtualInput("VirtualIn"), MIDIError);
    Received first;
    Received second;
    const MIDIHandlerToken one = midi.addHandler("first", first.handler());
    const MIDIHandlerToken two = midi.addHandler("second", second.handler());
    EXPECT_EQ(one.id, 1u);
    EXPECT_EQ(two.id, 2u);
    midi.removeHandler(one);
    midi.removeHandler(one);
    midi.start();
    try {
        midi.start();
        ADD_FAILURE() << "started twice";
    } catch (const MIDIError& error) {
        EXPECT_EQ(error.kind(), MIDIError::Kind::alreadyStarted);
    }
    midi.createVirtualInput("VirtualIn");

    JackMidiPeer peer("peer");
    ASSERT_TRUE(peer.ok());
    // The peer, joined to QuenmoorIn as a source, joins the virtual input: the client takes it off
    // QuenmoorIn, so that it is heard through the virtual input alone.
    ASSERT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    ASSERT_EQ(jack_connect(peer.client(), peer.outName().c_str(), "QuenmoorTest:VirtualIn"), 0);
    ASSERT_TRUE(
        waitUntil([&] { return !connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    // A system-exclusive message split over two events, then a note.
    QuenmoorTest::AllocationTrapScope trap;
    peer.play({0xF0, 1, 2, 3, 4, 5});
    peer.play({6, 7, 8, 0xF7});
    peer.play({0x92, 64, 1});
    ASSERT_TRUE(waitUntil([&] { return second.count() >= 2; }));
    EXPECT_EQ(second.snapshot(), (std::vector<MIDIMessage>{MIDIMessage::sysex({1, 2, 3, 4, 5, 6, 7, 8}),
                                                           MIDIMessage::noteOn(2, 64, 1)}));
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(trap.counts().allocations, 0); // the process callback only copies into its ring
    EXPECT_EQ(trap.counts().frees, 0);

    // Stopped, then started again: the handlers stay.
    midi.stop();
    midi.start();
    JackMidiPeer again("again");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(again.client(), again.outName(), "QuenmoorTest:QuenmoorIn"); }));
    again.play({0xFC});
    ASSERT_TRUE(waitUntil([&] { return second.count() >= 3; }));
    // The later message comes last and alone: nothing of the first three arrived twice.
    EXPECT_EQ(second.snapshot().size(), 3u);
    EXPECT_EQ(second.snapshot().back(), MIDIMessage::stop());
    midi.stop();
}

TEST(MIDIJackConcurrency, ASourceOnTheVirtualInputIsHeardOnceThroughIt) {
    if (!ControlTest::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "Debian's /usr/bin/python3 is missing";
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    // The user joins the sender, already heard on QuenmoorIn, to the virtual input as well; the sender plays
    // once it reaches the virtual input alone.
    MidoRun run = runMido("mido-virtual", "virtual", [](MIDI& midi) {
        midi.createVirtualInput("VirtualIn");
        std::string source;
        waitUntil([&] {
            for (const MIDISource& s : midi.sources())
                if (s.name.ends_with(":mido-virtual")) source = s.name;
            return !source.empty();
        });
        if (!source.empty()) {
            EXPECT_EQ(QuenmoorTest::runTool({"jack_connect", source, "QuenmoorTest:VirtualIn"}).exitCode, 0);
        }
    });
    if (run.status == 3)
        GTEST_SKIP() << "python3-mido or python3-rtmidi with JACK is missing: " << run.output;
    ASSERT_EQ(run.status, 0) << "the sender never reached VirtualIn alone: " << run.output;
    auto& midi = run.midi;
    auto& received = run.received;
    const MIDIMessage last = MIDIMessage::noteOn(0, 61, 100);
    ASSERT_TRUE(waitUntil([&] {
        const auto messages = received->snapshot();
        return std::find(messages.begin(), messages.end(), last) != messages.end();
    }));
    std::vector<uint8_t> data;
    for (uint8_t byte = 1; byte <= 31; ++byte)
        data.push_back(byte);
    // A copy through QuenmoorIn would come in the same cycle as the original, before the last message.
    EXPECT_EQ(received->snapshot(),
              (std::vector<MIDIMessage>{MIDIMessage::noteOn(0, 60, 100), MIDIMessage::sysex(data), last}));

    // A source that leaves the virtual input is heard on QuenmoorIn again.
    JackMidiPeer peer("peer");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    ASSERT_EQ(jack_connect(peer.client(), peer.outName().c_str(), "QuenmoorTest:VirtualIn"), 0);
    ASSERT_TRUE(
        waitUntil([&] { return !connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    ASSERT_EQ(jack_disconnect(peer.client(), peer.outName().c_str(), "QuenmoorTest:VirtualIn"), 0);
    EXPECT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    midi->stop();
}

TEST(MIDIJackConcurrency, ASourceJoinedToTheVirtualInputWhileTheServerIsLateLeavesQuenmoorIn) {
    // Long cycles, and the server held still right after it has made the connection: the client hears of
    // the connection long before the server's next cycle switches its clients' graph to the one that has it.
    JackTestServer server(48000, 8192);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    midi.start();
    midi.createVirtualInput("VirtualIn");
    JackMidiPeer peer("peer");
    ASSERT_TRUE(peer.ok());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(waitUntil([&] {
            return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn");
        })) << "round "
            << round;
        ASSERT_EQ(jack_connect(peer.client(), peer.outName().c_str(), "QuenmoorTest:VirtualIn"), 0);
        ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        kill(server.pid(), SIGCONT);
        EXPECT_TRUE(waitUntil([&] {
            return !connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn");
        })) << "round "
            << round << ": still heard on QuenmoorIn as well";
        ASSERT_EQ(jack_disconnect(peer.client(), peer.outName().c_str(), "QuenmoorTest:VirtualIn"), 0);
    }
    midi.stop();
}

TEST(MIDIJackConcurrency, ANoteOfAnotherSourceInsideASplitSystemExclusiveLeavesBothWhole) {
    if (!ControlTest::haveProgram("jack_midiseq")) GTEST_SKIP() << "jack_midiseq (jackd2) is missing";
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    Received received;
    midi.addHandler("record", received.handler());
    midi.start();
    JackMidiPeer split("split");
    ASSERT_TRUE(split.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(split.client(), split.outName(), "QuenmoorTest:QuenmoorIn"); }));
    // The second source on QuenmoorIn: note 60 on and off every 0.1 s.
    ControlTest::BackgroundProgram sequencer({"jack_midiseq", "seq", "4800", "0", "60", "2400"});
    ASSERT_TRUE(sequencer.started());
    const auto notes = [&] {
        size_t count = 0;
        for (const MIDIMessage& message : received.snapshot())
            if (message.kind() != MIDIMessage::Kind::sysex) ++count;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return notes() >= 1; })) << sequencer.output();
    // The system-exclusive message in three events, with notes of the sequencer between them: each part
    // is out before two more notes arrive, so at least one note lies between it and the next part.
    std::vector<uint8_t> data;
    for (uint8_t byte = 1; byte <= 31; ++byte)
        data.push_back(byte);
    const std::vector<std::vector<uint8_t>> parts = {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                     {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                                                     {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0xF7}};
    for (const auto& part : parts) {
        split.play(part);
        ASSERT_TRUE(waitUntil([&] { return split.drained(); }));
        const size_t before = notes();
        ASSERT_TRUE(waitUntil([&] { return notes() >= before + 2; }));
    }
    ASSERT_TRUE(waitUntil([&] {
        const auto messages = received.snapshot();
        return std::any_of(messages.begin(), messages.end(),
                           [](const MIDIMessage& m) { return m.kind() == MIDIMessage::Kind::sysex; });
    }));
    size_t sysexCount = 0;
    for (const MIDIMessage& message : received.snapshot()) {
        if (message.kind() == MIDIMessage::Kind::sysex) {
            ++sysexCount;
            EXPECT_EQ(message.sysexBytes(), data);
            continue;
        }
        // Only the sequencer's own notes: no data byte of the system-exclusive message was read as one.
        const MIDIMessage::Bytes bytes = message.bytes();
        EXPECT_TRUE((bytes.status & 0xE0) == 0x80 && bytes.data1 == 60)
            << std::hex << int(bytes.status) << " " << int(bytes.data1) << " " << int(bytes.data2);
    }
    EXPECT_EQ(sysexCount, 1u);
    midi.stop();
}

TEST(MIDIJackConcurrency, ASystemExclusiveMessageThatNeverEndsIsDroppedAtTheCap) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    ControlTest::CapturedDescriptor output(STDOUT_FILENO);
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    Received received;
    midi.addHandler("record", received.handler());
    midi.start();
    JackMidiPeer peer("endless");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    // A message that begins and goes on past the cap (1 MiB) in events of 8000 bytes, and never ends.
    const std::vector<uint8_t> data(8000, 0x55);
    std::vector<uint8_t> first = data;
    first.insert(first.begin(), 0xF0);
    peer.play(first);
    for (size_t sent = data.size(); sent <= quenmoorMaxSysexBytes + data.size(); sent += data.size())
        peer.play(data);
    // Then a note, which abandons it, and a short message, which comes through whole.
    peer.play({0x90, 60, 1});
    peer.play({0xF0, 1, 2, 3, 0xF7});
    ASSERT_TRUE(waitUntil([&] { return received.count() >= 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(received.snapshot(),
              (std::vector<MIDIMessage>{MIDIMessage::noteOn(0, 60, 1), MIDIMessage::sysex({1, 2, 3})}));
    midi.stop();
    // The report writer writes the warning soon after the decoding thread counted the drop.
    const std::string warning =
        "[Quenmoor] Warning: MIDI system-exclusive message longer than 1048576 bytes dropped\n";
    ASSERT_TRUE(waitUntil([&] { return output.text().find(warning) != std::string::npos; })) << output.text();
    const std::string text = output.text();
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "reported more than once";
}

/// The number of a marker made by sysexMarkerEvent(), from the data bytes the handler is given.
int sysexMarker(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 5 || bytes[0] != 0x7D) return -2;
    return int((uint32_t(bytes[1]) << 21) | (uint32_t(bytes[2]) << 14) | (uint32_t(bytes[3]) << 7) |
               bytes[4]);
}

/// A handler that holds the first message it is given until released, then counts the note-ons of a flood
/// and notes the program changes (or the numbered system-exclusive markers) that mark its end: which marker
/// came first, and how many flood messages had been handled by then. Flood messages may be made to take a
/// millisecond each.
struct FloodHandler {
    std::atomic<bool> release{false};
    std::atomic<bool> slow{false};
    std::atomic<size_t> floods{0};
    std::atomic<int> firstMark{-1};
    std::atomic<size_t> floodsBeforeMark{0};

    /// Releases the handler when it leaves scope, before the client's end waits for a held handler.
    struct ReleaseAtEnd {
        FloodHandler& held;
        ~ReleaseAtEnd() { held.release = true; }
    };

    MIDI::Handler handler() {
        return [this](const MIDIMessage& message, const QuenmoorMessageContext&) {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (message.kind() == MIDIMessage::Kind::programChange ||
                message.kind() == MIDIMessage::Kind::sysex) {
                const int mark = message.kind() == MIDIMessage::Kind::sysex
                                     ? sysexMarker(message.sysexBytes())
                                     : message.program();
                int none = -1;
                const size_t before = floods.load();
                if (firstMark.compare_exchange_strong(none, mark)) floodsBeforeMark = before;
                return;
            }
            if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++floods;
        };
    }
};

/// A marker number of 28 bits as a system-exclusive event: F0 7D (non-commercial), four data bytes of seven
/// bits each, F7.
std::vector<uint8_t> sysexMarkerEvent(uint32_t number) {
    return {0xF0,
            0x7D,
            uint8_t((number >> 21) & 0x7F),
            uint8_t((number >> 14) & 0x7F),
            uint8_t((number >> 7) & 0x7F),
            uint8_t(number & 0x7F),
            0xF7};
}

/// Queues `count` note-ons on the peer, played as fast as its cycles take them.
void playFlood(JackMidiPeer& peer, size_t count) {
    for (size_t i = 0; i < count; ++i)
        peer.play({0x90, static_cast<uint8_t>(i % 128), 1});
}

/// A client of the given name with `held`'s handler and a peer joined to its input. Each test names its
/// client apart, so that what a report writes late of an earlier test's client is told apart.
struct FloodedClient {
    std::string name;
    std::unique_ptr<MIDI> midi;
    JackMidiPeer peer{"flood"};
    FloodedClient(FloodHandler& held, std::string clientName)
        : name(std::move(clientName))
        , midi(std::make_unique<MIDI>(EngineTest::makeEngine(), name)) {
        midi->addHandler("flood", held.handler());
        midi->start();
    }
    std::string input() const { return name + ":QuenmoorIn"; }
    bool joined() {
        return peer.ok() && waitUntil([&] { return connected(peer.client(), peer.outName(), input()); });
    }
};

constexpr size_t floodSize = 5000;

} // namespace

TEST(MIDIJackConcurrency, AFloodBehindAHeldHandlerIsBoundedCountedAndReported) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    ControlTest::CapturedDescriptor output(STDOUT_FILENO);
    FloodHandler held;
    FloodedClient flooded(held, "QuenmoorHeld");
    FloodHandler::ReleaseAtEnd releaseAtEnd{held};
    ASSERT_TRUE(flooded.joined());
    playFlood(flooded.peer, floodSize);
    // The handler holds the first message: the queue takes up to its bound, that one included, and drops the
    // rest.
    ASSERT_TRUE(waitUntil([&] {
        return flooded.midi->droppedMessageCount() >= floodSize - midiMaxQueuedMessages;
    })) << flooded.midi->droppedMessageCount()
        << " dropped";
    EXPECT_EQ(flooded.midi->droppedMessageCount(), floodSize - midiMaxQueuedMessages);
    held.release = true;
    ASSERT_TRUE(waitUntil([&] { return held.floods.load() == midiMaxQueuedMessages; })) << held.floods.load();
    // With room again, a message is handled after what was queued before it, and nothing more of the flood.
    flooded.peer.play({0xC0, 7});
    ASSERT_TRUE(waitUntil([&] { return held.firstMark.load() == 7; }));
    EXPECT_EQ(held.floods.load(), midiMaxQueuedMessages);
    // Every drop is reported, at most once a second.
    const std::string warning = "[Quenmoor] Warning: MIDI handlers fell behind; ";
    const std::string client = " messages dropped (client QuenmoorHeld)\n";
    const auto reported = [&] {
        const std::string text = output.text();
        uint64_t total = 0;
        for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
            const size_t end = text.find('\n', at);
            if (end != std::string::npos && text.compare(end + 1 - client.size(), client.size(), client) == 0)
                total += std::stoull(text.substr(at + warning.size()));
        }
        return total;
    };
    EXPECT_TRUE(waitUntil([&] { return reported() == floodSize - midiMaxQueuedMessages; })) << output.text();
    flooded.midi->stop();
}

TEST(MIDIJackConcurrency, AMessageAfterAFloodBehindASlowHandlerWaitsBehindTheBoundAtMost) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    FloodHandler held;
    held.release = true;
    held.slow = true; // a millisecond a flood message
    FloodedClient flooded(held, "QuenmoorSlow");
    ASSERT_TRUE(flooded.joined());
    constexpr size_t flood = 20000;
    playFlood(flooded.peer, flood);
    ASSERT_TRUE(waitUntil([&] { return flooded.peer.drained() && flooded.midi->droppedMessageCount() > 0; }));
    // A marker every 10 ms until one is handled: those sent while the queue is full are dropped. Each marker
    // names the flood messages handled when it was sent. Markers are numbered in 28 bits, so that however
    // many a slow machine sends, the one handled is known.
    std::vector<size_t> floodsAtSend;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (held.firstMark.load() >= 0) return true;
            floodsAtSend.push_back(held.floods.load());
            flooded.peer.play(sysexMarkerEvent(uint32_t(floodsAtSend.size() - 1)));
            return false;
        },
        std::chrono::seconds(60)));
    ASSERT_LT(size_t(held.firstMark.load()), floodsAtSend.size());
    const size_t mark = size_t(held.firstMark.load());
    // The marker waited behind what the queue held when it came (at most the bound) and what the handler
    // took while the marker crossed the server to the queue (a few cycles); without the bound, the flood.
    EXPECT_LT(held.floodsBeforeMark.load() - floodsAtSend[mark], 2 * midiMaxQueuedMessages);
    // The marker came after the whole flood, which was handled or dropped, down to its last message (some
    // markers were dropped as well).
    EXPECT_EQ(held.floods.load(), held.floodsBeforeMark.load());
    EXPECT_GE(flooded.midi->droppedMessageCount(), flood - held.floodsBeforeMark.load());
    flooded.midi->stop();
}

TEST(MIDIJackConcurrency, SystemExclusiveMessagesBehindAHeldHandlerAreBoundedByTheBytesTheyHold) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    FloodHandler held;
    std::atomic<size_t> sysex{0};
    FloodedClient flooded(held, "QuenmoorBytes");
    flooded.midi->addHandler("sysex", [&](const MIDIMessage& message, const QuenmoorMessageContext&) {
        if (message.kind() == MIDIMessage::Kind::sysex) ++sysex;
    });
    FloodHandler::ReleaseAtEnd releaseAtEnd{held};
    ASSERT_TRUE(flooded.joined());
    // Five messages of a million bytes each, under the cap of one, in events of 8000 bytes: far fewer
    // messages than the count bound, more bytes than the byte bound.
    constexpr size_t messageBytes = 1000000, eventBytes = 8000, messages = 5;
    for (size_t message = 0; message < messages; ++message)
        for (size_t sent = 0; sent < messageBytes; sent += eventBytes) {
            std::vector<uint8_t> event(eventBytes, 0x55);
            if (sent == 0) event.front() = 0xF0;
            if (sent + eventBytes >= messageBytes) event.push_back(0xF7);
            flooded.peer.play(std::move(event));
        }
    ASSERT_TRUE(waitUntil([&] { return flooded.midi->droppedMessageCount() > 0; }, std::chrono::seconds(60)));
    held.release = true;
    ASSERT_TRUE(waitUntil([&] { return sysex.load() + flooded.midi->droppedMessageCount() == messages; }));
    // At no time did more than the byte bound wait: those handled after the drop were queued once there was
    // room again.
    EXPECT_GE(sysex.load(), 1u);
    EXPECT_LE(sysex.load() * (messageBytes - 1), midiMaxQueuedBytes);
    flooded.midi->stop();
}

TEST(MIDIJackConcurrency, DestroyingAClientWithABacklogRunsNoneOfIt) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    FloodHandler held;
    FloodedClient flooded(held, "QuenmoorDestroyed");
    FloodHandler::ReleaseAtEnd releaseAtEnd{held};
    ASSERT_TRUE(flooded.joined());
    playFlood(flooded.peer, floodSize);
    ASSERT_TRUE(
        waitUntil([&] { return flooded.midi->droppedMessageCount() >= floodSize - midiMaxQueuedMessages; }));
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        flooded.midi.reset();
        destroyed = true;
    });
    // The client leaves the server once its backlog is dropped, while the handler still holds a message.
    EXPECT_TRUE(waitUntil(
        [&] { return jack_port_by_name(flooded.peer.client(), flooded.input().c_str()) == nullptr; }));
    held.slow = true; // what would still run takes a millisecond a message
    held.release = true;
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
    destroying.join();
    EXPECT_EQ(held.floods.load(), 1u);
}

namespace {

/// A handler of about a millisecond a message that keeps what a player's instrument would: the keys held down
/// and the mod wheel's value.
struct KeyboardHandler {
    std::mutex lock;
    std::map<int, int> down;
    size_t noteOns = 0, noteOffs = 0;
    int wheel = -1;

    MIDI::Handler handler() {
        return [this](const MIDIMessage& message, const QuenmoorMessageContext&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard guard(lock);
            if (message.kind() == MIDIMessage::Kind::noteOn) {
                ++noteOns;
                ++down[message.note()];
            } else if (message.kind() == MIDIMessage::Kind::noteOff) {
                ++noteOffs;
                if (--down[message.note()] == 0) down.erase(message.note());
            } else if (message.kind() == MIDIMessage::Kind::controlChange && message.controller() == 1) {
                wheel = message.value();
            }
        };
    }
};

} // namespace

// A dense controller stream (a mod wheel and pitch bend in every cycle) beside notes, behind a handler of
// about a millisecond: the queue fills, yet every note-on and note-off is handled, whichever comes first in
// its cycle, no key stays down, and the wheel ends at its last value.
TEST(MIDIJackConcurrency, ControllerFloodsWithNotesBehindASlowHandlerLeaveNoKeyDown) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    struct Case {
        int controllersPerCycle;
        bool noteOffsFirst;
    };
    for (const Case c : {Case{10, false}, Case{10, true}, Case{100, false}, Case{100, true}}) {
        SCOPED_TRACE(testing::Message() << c.controllersPerCycle << (c.noteOffsFirst ? " offs first" : ""));
        KeyboardHandler keyboard;
        MIDI midi(EngineTest::makeEngine(), "QuenmoorKeys");
        midi.addHandler("keys", keyboard.handler());
        midi.start();
        JackMidiPeer peer("keys");
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(
            waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorKeys:QuenmoorIn"); }));
        constexpr int notes = 467;
        std::vector<std::vector<std::vector<uint8_t>>> cycles;
        for (int n = 0; n <= notes; ++n) {
            std::vector<std::vector<uint8_t>> cycle;
            const auto note = uint8_t(n % 128);
            const auto previous = uint8_t((n + 127) % 128);
            if (c.noteOffsFirst && n > 0) cycle.push_back({0x80, previous, 0});
            for (int i = 0; i < c.controllersPerCycle; ++i)
                cycle.push_back(i % 2 == 0 ? std::vector<uint8_t>{0xB0, 1, uint8_t((n + i) % 128)}
                                           : std::vector<uint8_t>{0xE0, uint8_t(i % 128), uint8_t(n % 128)});
            if (n < notes) {
                cycle.push_back({0x90, note, 100});
                if (!c.noteOffsFirst) cycle.push_back({0x80, note, 0});
            }
            cycles.push_back(std::move(cycle));
        }
        const int lastWheel = (notes + (c.controllersPerCycle - 2)) % 128;
        peer.playPerCycle(std::move(cycles));
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard guard(keyboard.lock);
                return keyboard.noteOns == size_t(notes) && keyboard.noteOffs == size_t(notes) &&
                       keyboard.wheel == lastWheel;
            },
            std::chrono::seconds(120)));
        std::lock_guard guard(keyboard.lock);
        EXPECT_EQ(keyboard.noteOns, size_t(notes));
        EXPECT_EQ(keyboard.noteOffs, size_t(notes));
        EXPECT_TRUE(keyboard.down.empty()) << keyboard.down.size() << " keys left down";
        EXPECT_EQ(keyboard.wheel, lastWheel);
        // The handler fell behind: values were replaced or dropped, and counted.
        EXPECT_GT(midi.droppedMessageCount(), 0u);
    }
}

// A handler that throws is reported through the report writer: with standard output a full pipe nobody reads,
// the handlers go on with the next message, and the client stops at once.
TEST(MIDIJackConcurrency, AHandlerThatThrowsWhileStandardOutputIsFullStopsNoLaterMessage) {
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    auto midi = std::make_unique<MIDI>(EngineTest::makeEngine(), "QuenmoorThrows");
    std::atomic<int> handled{0};
    midi->addHandler("throws", [&](const MIDIMessage& message, const QuenmoorMessageContext&) {
        ++handled;
        if (message.kind() == MIDIMessage::Kind::programChange) throw std::runtime_error("bad program");
    });
    midi->start();
    JackMidiPeer peer("thrower");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorThrows:QuenmoorIn"); }));
    const ControlTest::UnreadOutputRun run = ControlTest::runWithStandardOutputUnread(
        midi,
        [&] {
            peer.play({0xC0, 1});
            peer.play({0xC0, 2});
            peer.play({0x90, 60, 100});
        },
        [&] { return handled.load() == 3; });
    EXPECT_TRUE(run.handled) << "the handlers stopped after a failure";
    EXPECT_TRUE(run.letGoPromptly) << "destroying the client waited for standard output";
    EXPECT_NE(run.written.find("[Quenmoor] Warning: a MIDI handler failed: bad program"), std::string::npos)
        << run.written;
}

namespace {

TEST(MIDIJackConcurrency, NoServerIsAClientCreationFailure) {
    const char* previous = std::getenv("JACK_DEFAULT_SERVER");
    const std::string saved = previous ? previous : "";
    setenv("JACK_DEFAULT_SERVER", "quenmoor-no-such-server", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    MIDI midi(EngineTest::makeEngine(), "QuenmoorTest");
    try {
        midi.start();
        ADD_FAILURE() << "started without a server";
    } catch (const MIDIError& error) {
        EXPECT_EQ(error.kind(), MIDIError::Kind::clientCreateFailed);
        EXPECT_NE(error.status() & JackServerFailed, 0) << error.what();
    }
    EXPECT_FALSE(midi.platformClientName());
    if (previous)
        setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
    else
        unsetenv("JACK_DEFAULT_SERVER");
}

/// An engine that plays on the test's JACK server, so that its sample counter runs with the server's frames.
struct JackEngine {
    std::shared_ptr<SynthesisEngine> engine;
    JackEngine() {
        setCurrentMainExecutor(std::make_shared<ManualMainExecutor>());
        engine = SynthesisEngine::make(64, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                       std::make_shared<JackAudioDriver>());
        engine->start();
    }
    ~JackEngine() {
        engine->stop();
        setCurrentMainExecutor(nullptr);
    }
};

/// Follows a clock of 96 intervals at 120 bpm from `play`, which starts it once QuenmoorIn hears the sender.
/// The window spans nearly the whole run (95 intervals): the engine's counter moves in server periods, and
/// the longer the window, the less a period's worth of quantisation weighs.
struct FollowedClock {
    JackEngine jack;
    std::shared_ptr<QuenmoorClock> clock = std::make_shared<QuenmoorClock>(jack.engine, 90);
    std::shared_ptr<MIDIClockFollower> follower =
        std::make_shared<MIDIClockFollower>(jack.engine, clock, 95, 20, 300);
    std::atomic<int> ticks{0};
    /// The engine's counter when each tick came to the follower.
    std::mutex stampsLock;
    std::vector<int64_t> stamps;
    MIDI midi{jack.engine, "QuenmoorTest"};
    FollowedClock() {
        stamps.reserve(256);
        midi.addHandler("follow", [this](const MIDIMessage& message, const QuenmoorMessageContext&) {
            if (message.kind() == MIDIMessage::Kind::clock) {
                std::lock_guard guard(stampsLock);
                stamps.push_back(jack.engine->currentTime());
            }
            follower->handle(message);
            if (message.kind() == MIDIMessage::Kind::clock) ticks.fetch_add(1);
        });
        midi.start();
    }

    /// The tempo of the ticks as they came, over the follower's window (the last 95 intervals): the mean
    /// interval in the engine's frames, at 24 ticks a beat, held to the follower's range (a server held
    /// back hard by a loaded machine can make ticks paced by the wall clock come faster than 300 bpm). Call
    /// once `midi` has stopped.
    double arrivedBPM() {
        std::lock_guard guard(stampsLock);
        const size_t intervals = std::min<size_t>(stamps.size() - 1, 95);
        const double frames = static_cast<double>(stamps.back() - stamps[stamps.size() - 1 - intervals]);
        const double bpm = 60.0 * 48000.0 / (24.0 * frames / static_cast<double>(intervals));
        return std::clamp(bpm, follower->minBPM(), follower->maxBPM());
    }
};

TEST(MIDIJackConcurrency, ClockPlacedOnServerFramesSetsTheFollowersTempo) {
    JackTestServer server(48000, 128);
    ASSERT_TRUE(server.running()) << server.failure();
    FollowedClock followed;
    JackMidiPeer peer("clock-peer");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(
        waitUntil([&] { return connected(peer.client(), peer.outName(), "QuenmoorTest:QuenmoorIn"); }));
    // 120 beats per minute at 48 kHz: one tick every 1000 frames, 97 ticks for two seconds.
    peer.playClock(97, 1000);
    ASSERT_TRUE(waitUntil([&] { return followed.ticks.load() == 97; })) << followed.ticks.load();
    followed.midi.stop();
    // The ticks leave on exact frames, but the follower reads the engine's counter when the handler queue
    // gets to them, which a loaded machine delays by varying amounts: it must find the tempo they came at.
    EXPECT_NEAR(followed.follower->estimatedBPM(), followed.arrivedBPM(), 1.0);
    EXPECT_NEAR(followed.clock->bpm(), followed.follower->estimatedBPM(), 0.011);
}

TEST(MIDIJackConcurrency, ClockFromMidoSetsTheFollowersTempo) {
    if (!ControlTest::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "Debian's /usr/bin/python3 is missing";
    JackTestServer server(48000, 128);
    ASSERT_TRUE(server.running()) << server.failure();
    // As in runMido: a sender whose JACK backend hangs or dies on a loaded machine says nothing of our side,
    // so a fresh follower and sender try again. Each failed sender is stopped before the next, and the
    // follower's client before the test ends, so that nothing is left sending or printing into the teardown.
    std::unique_ptr<FollowedClock> tried;
    int status = -1;
    std::string output;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        if (tried) tried->midi.stop();
        tried = std::make_unique<FollowedClock>();
        ControlTest::BackgroundProgram sender(
            {"/usr/bin/python3", peerScript, "mido-clock", "clock", "120", "2"});
        status = sender.wait(std::chrono::seconds(60));
        output = sender.output();
        if (status != -1) break;
    }
    FollowedClock& followed = *tried;
    if (status != 0) followed.midi.stop();
    if (status == 3) GTEST_SKIP() << "python3-mido or python3-rtmidi with JACK is missing: " << output;
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(waitUntil([&] { return followed.ticks.load() >= 96; })) << followed.ticks.load();
    followed.midi.stop();
    // mido paces its clock by the wall clock, the follower reads the engine's counter, which runs with the
    // dummy server's frames. On a loaded machine neither keeps to 120 bpm (the server waits for every client
    // each cycle, the sender wakes late), so the follower must find the tempo of the ticks as they came, on
    // the server's time line. Within a beat per minute: the counter moves by whole engine blocks.
    EXPECT_NEAR(followed.follower->estimatedBPM(), followed.arrivedBPM(), 1.0);
    EXPECT_NEAR(followed.clock->bpm(), followed.follower->estimatedBPM(), 0.011);
}

} // namespace
