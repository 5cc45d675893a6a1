// The tone instrument's bundle as the LV2 tools read it, and its module in a small host of our own: MIDI
// notes arrive as atom events and play sines.

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/plugins/LV2TestHost.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace LV2TestHost;
using QuenmoorTest::onPath;

namespace {

const std::filesystem::path toneBundle =
    std::filesystem::path(QUENMOOR_BINARY_DIR) / "lv2" / "quenmoor_tone.lv2";
// The instrument's port indices, as its Turtle numbers them.
constexpr uint32_t portOut0 = 0, portOut1 = 1, portMIDI = 2, portLevel = 3;

} // namespace

TEST(LV2ToneBundle, ValidatorFindsNoErrorsAndTheInspectorListsMIDIThenTheLevelAndThePresets) {
    if (!onPath("lv2_validate") || !onPath("sord_validate") || !onPath("lv2info"))
        GTEST_SKIP()
            << "lv2_validate (lv2-dev), sord_validate (sordi) or lv2info (lilv-utils) is not installed";
    const QuenmoorTest::ToolResult validated = QuenmoorTest::runTool(
        {"lv2_validate", (toneBundle / "manifest.ttl").string(), (toneBundle / "quenmoor_tone.ttl").string(),
         (toneBundle / "presets.ttl").string()});
    EXPECT_EQ(validated.exitCode, 0) << validated.output;
    EXPECT_NE(validated.output.find("Found 0 errors"), std::string::npos) << validated.output;

    setenv("LV2_PATH", toneBundle.parent_path().c_str(), 1);
    const QuenmoorTest::ToolResult info = QuenmoorTest::runTool({"lv2info", "urn:quenmoor:lv2:tone"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    const std::string& text = info.output;
    std::vector<std::string> symbols;
    const std::regex symbolLine(R"(Symbol:\s+(\S+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), symbolLine); it != std::sregex_iterator();
         ++it)
        symbols.push_back((*it)[1]);
    EXPECT_EQ(symbols, (std::vector<std::string>{"out_0_0", "out_0_1", "midi_in", "level"}));
    // The port's two types come in either order.
    const std::regex midiPort(
        R"(Port 2:\s+Type:\s+(http://lv2plug.in/ns/ext/atom#AtomPort\s+)"
        R"(http://lv2plug.in/ns/lv2core#InputPort|http://lv2plug.in/ns/lv2core#InputPort\s+)"
        R"(http://lv2plug.in/ns/ext/atom#AtomPort)\s+Symbol:\s+midi_in)");
    EXPECT_TRUE(std::regex_search(text, midiPort)) << text;
    // The inspector lists presets in an order of its own.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Presets:\s+(Soft\s+Full|Full\s+Soft)\s)"))) << text;
    EXPECT_NE(text.find("Group:       urn:quenmoor:lv2:tone#out_0"), std::string::npos) << text;
}

TEST(LV2ToneModule, AMIDINotePlaysItsFrequencyAtTheLevelWithoutAllocating) {
    void* module = dlopen((toneBundle / "quenmoor_tone.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* descriptor = entry(0);
    URIDMap uris;
    LV2_Handle handle = descriptor->instantiate(descriptor, 48000.0, toneBundle.c_str(), uris.features);
    ASSERT_NE(handle, nullptr);
    const LV2_URID midiType = uris.map.map(uris.map.handle, LV2_MIDI__MidiEvent);
    MIDISequence midi(uris.map.map(uris.map.handle, LV2_ATOM__Sequence));

    struct Note {
        uint8_t note;
        double hz;
    };
    for (const Note note : {Note{69, 440.0}, Note{81, 880.0}, Note{57, 220.0}}) {
        float level = 0.5f;
        std::vector<float> left(48000), right(48000);
        descriptor->connect_port(handle, portLevel, &level);
        descriptor->connect_port(handle, portMIDI, &midi.sequence);
        descriptor->activate(handle);
        QuenmoorTest::AllocationTrapScope trap;
        for (size_t offset = 0; offset < left.size(); offset += 480) {
            midi.clear();
            if (offset == 480) midi.add(midiType, 10, 0x90, note.note, 127);
            descriptor->connect_port(handle, portOut0, left.data() + offset);
            descriptor->connect_port(handle, portOut1, right.data() + offset);
            if (offset == 480) trap = QuenmoorTest::AllocationTrapScope(); // the first call marks the thread
            descriptor->run(handle, 480);
        }
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
        QuenmoorSynth::setOnAudioThread(false);
        descriptor->deactivate(handle);

        const std::vector<float> tail(left.begin() + 4800, left.end());
        EXPECT_NEAR(frequency(tail, 48000.0), note.hz, note.hz * 0.05) << int(note.note);
        float peak = 0;
        for (const float sample : tail)
            peak = std::max(peak, std::fabs(sample));
        EXPECT_NEAR(peak, 0.5f, 0.01f) << int(note.note); // velocity 127 at level 0.5
        EXPECT_EQ(left, right);
    }
    descriptor->cleanup(handle);
    dlclose(module);
}

namespace {

/// The tone module in a host of the test's own at 48 kHz, played in runs of 4096 frames (the module renders
/// them in parts of its 1024 maximum frames).
class ToneHost {
public:
    static constexpr uint32_t runFrames = 4096;

    ToneHost() {
        module_ = dlopen((toneBundle / "quenmoor_tone.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module_) return;
        const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module_, "lv2_descriptor"));
        descriptor_ = entry ? entry(0) : nullptr;
        if (!descriptor_) return;
        handle_ = descriptor_->instantiate(descriptor_, 48000.0, toneBundle.c_str(), uris_.features);
        if (!handle_) return;
        midiType = uris_(LV2_MIDI__MidiEvent);
        midi = std::make_unique<MIDISequence>(uris_(LV2_ATOM__Sequence));
        descriptor_->connect_port(handle_, portLevel, &level_);
        descriptor_->connect_port(handle_, portMIDI, &midi->sequence);
        descriptor_->connect_port(handle_, portOut0, left_.data());
        descriptor_->connect_port(handle_, portOut1, right_.data());
        descriptor_->activate(handle_);
    }
    ~ToneHost() {
        QuenmoorSynth::setOnAudioThread(false);
        if (handle_) {
            descriptor_->deactivate(handle_);
            descriptor_->cleanup(handle_);
        }
        if (module_) dlclose(module_);
    }
    ToneHost(const ToneHost&) = delete;
    ToneHost& operator=(const ToneHost&) = delete;

    bool ok() const { return handle_ != nullptr; }
    /// One run with the events added to `midi` since the last; the peak of the left output.
    float run() {
        descriptor_->run(handle_, runFrames);
        midi->clear();
        float peak = 0;
        for (const float sample : left_)
            peak = std::max(peak, std::fabs(sample));
        return peak;
    }

    /// The left output of the last run.
    const std::vector<float>& left() const { return left_; }

    LV2_URID midiType = 0;
    std::unique_ptr<MIDISequence> midi;

private:
    URIDMap uris_;
    void* module_ = nullptr;
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
    float level_ = 0.25f; // the port's default
    std::vector<float> left_ = std::vector<float>(runFrames), right_ = std::vector<float>(runFrames);
};

} // namespace

TEST(LV2ToneModule, ANoteOffAfterADenseControllerStreamInOneRunEndsTheNote) {
    for (const size_t controllers : {size_t(1023), size_t(1024), size_t(4000)}) {
        SCOPED_TRACE(controllers);
        ToneHost host;
        ASSERT_TRUE(host.ok()) << dlerror();
        host.midi->add(host.midiType, 0, 0x90, 69, 127);
        EXPECT_GT(host.run(), 0.2f); // velocity 127 at the default level 0.25
        host.run();
        // One run: the controllers spread over it, the note-off on its last frame.
        for (size_t i = 0; i < controllers; ++i)
            ASSERT_TRUE(host.midi->add(host.midiType, int64_t(i * (ToneHost::runFrames - 1) / controllers),
                                       0xB0, 1, uint8_t(i % 128)));
        ASSERT_TRUE(host.midi->add(host.midiType, ToneHost::runFrames - 1, 0x80, 69, 0));
        QuenmoorTest::AllocationTrapScope trap; // the runs before marked the thread
        EXPECT_GT(host.run(), 0.2f);            // the note sounds up to its end
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
        // It ends within the engine block after its last frame, early in the next run.
        host.run();
        const std::vector<float>& left = host.left();
        EXPECT_TRUE(std::all_of(left.begin() + 256, left.end(), [](float sample) { return sample == 0.0f; }));
        EXPECT_EQ(host.run(), 0.0f);
    }
}

TEST(LV2ToneModule, AllNotesOffAndAllSoundOffSilenceTheHeldNotes) {
    for (const uint8_t controller : {uint8_t(123), uint8_t(120)}) {
        SCOPED_TRACE(int(controller));
        ToneHost host;
        ASSERT_TRUE(host.ok()) << dlerror();
        for (const uint8_t note : {60, 64, 67})
            host.midi->add(host.midiType, 0, 0x90, note, 100);
        host.run();
        EXPECT_GT(host.run(), 0.2f);
        // A host's panic button: the channel mode message on the notes' channel.
        host.midi->add(host.midiType, 0, 0xB0, controller, 0);
        host.run();
        EXPECT_EQ(host.run(), 0.0f);
        // The instrument plays on afterwards.
        host.midi->add(host.midiType, 0, 0x90, 72, 127);
        host.run();
        EXPECT_GT(host.run(), 0.2f);
    }
}

// A note placed inside a host's run starts where it was placed, at the first engine block (256 frames) that
// begins at or after its frame, as the library's own engine takes a message; not at the start of the run, up
// to a buffer early. A note on the last frame of a run starts in the next.
TEST(LV2ToneModule, ANoteStartsAtItsFrameInTheRunNotAtTheRunsStart) {
    constexpr int64_t engineBlock = 256;
    for (const int64_t frame : {int64_t(1000), int64_t(1), int64_t(4095)}) {
        SCOPED_TRACE(frame);
        ToneHost host;
        ASSERT_TRUE(host.ok()) << dlerror();
        host.run();
        host.midi->add(host.midiType, frame, 0x90, 69, 127);
        // This run and the next, one after the other.
        host.run();
        std::vector<float> played = host.left();
        host.run();
        played.insert(played.end(), host.left().begin(), host.left().end());
        const auto first =
            std::find_if(played.begin(), played.end(), [](float sample) { return sample != 0.0f; });
        ASSERT_NE(first, played.end()) << "the note never started";
        const int64_t start = first - played.begin();
        EXPECT_GE(start, frame);
        EXPECT_LT(start, frame + engineBlock);
    }
}
