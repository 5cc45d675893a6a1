// The gain effect's bundle as hosts see it: the validator, the inspector and the file host of the LV2
// tools read the built bundle, and a small host of our own loads the module to drive run() with buffers of
// its own lengths.

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "plugins/lv2/QuenmoorLV2Plugin.hpp"
#include "tests/plugins/LV2TestHost.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

using namespace QuenmoorTest;
using QuenmoorSynth::setOnAudioThread;

namespace {

const std::filesystem::path lv2Folder = std::filesystem::path(QUENMOOR_BINARY_DIR) / "lv2";
const std::filesystem::path gainBundle = lv2Folder / "quenmoor_gain.lv2";
constexpr const char* gainURI = "urn:quenmoor:lv2:gain";
// The effect's port indices, as its Turtle numbers them.
constexpr uint32_t portIn0 = 0, portIn1 = 1, portOut0 = 2, portOut1 = 3, portGain = 4, portLatency = 5;

class LV2GainBundle : public ::testing::Test {
protected:
    void SetUp() override { setenv("LV2_PATH", lv2Folder.c_str(), 1); }
};

} // namespace

TEST_F(LV2GainBundle, ValidatorFindsNoErrors) {
    if (!onPath("lv2_validate") || !onPath("sord_validate"))
        GTEST_SKIP() << "lv2_validate (lv2-dev) or sord_validate (sordi) is not installed";
    const ToolResult result =
        runTool({"lv2_validate", (gainBundle / "manifest.ttl").string(),
                 (gainBundle / "quenmoor_gain.ttl").string(), (gainBundle / "presets.ttl").string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Found 0 errors"), std::string::npos) << result.output;
}

TEST_F(LV2GainBundle, InspectorListsStereoGroupsAndControlsInDiscoveryOrder) {
    if (!onPath("lv2info")) GTEST_SKIP() << "lv2info (lilv-utils) is not installed";
    const ToolResult result = runTool({"lv2info", gainURI});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string& text = result.output;
    EXPECT_NE(text.find("Has latency:       yes, reported by port 5"), std::string::npos) << text;

    std::vector<std::string> symbols;
    const std::regex symbolLine(R"(Symbol:\s+(\S+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), symbolLine); it != std::sregex_iterator();
         ++it)
        symbols.push_back((*it)[1]);
    EXPECT_EQ(symbols,
              (std::vector<std::string>{"in_0_0", "in_0_1", "out_0_0", "out_0_1", "gain", "latency"}));
    // The pairs are stereo groups with left and right channels.
    for (const char* line :
         {"Group:       urn:quenmoor:lv2:gain#in_0", "Group:       urn:quenmoor:lv2:gain#out_0",
          "Designation: http://lv2plug.in/ns/ext/port-groups#left",
          "Designation: http://lv2plug.in/ns/ext/port-groups#right"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The factory presets by name, in their order.
    const auto presets = text.find("Presets:");
    ASSERT_NE(presets, std::string::npos);
    const std::regex presetLines(R"(Presets:\s+Quarter\s+Unity\s+Double\s)");
    EXPECT_TRUE(std::regex_search(text, presetLines)) << text;
    // The control's range and default come from the unit's metadata and the node's value.
    const auto gainPort = text.find("Symbol:      gain");
    ASSERT_NE(gainPort, std::string::npos);
    const std::string gainBlock = text.substr(gainPort, 200);
    for (const char* line :
         {"Name:        Gain", "Minimum:     0.000000", "Maximum:     4.000000", "Default:     1.000000"})
        EXPECT_NE(gainBlock.find(line), std::string::npos) << line << "\n" << gainBlock;
}

TEST_F(LV2GainBundle, FileHostScalesASineByTheGainAtTheSameLength) {
    if (!onPath("lv2apply") || !onPath("sox"))
        GTEST_SKIP() << "lv2apply (lilv-utils) or sox is not installed";
    TemporaryFolder folder;
    const auto sine = folder / "sine.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point",
                       sine.string(), "synth", "1", "sine", "440", "vol", "0.8"})
                  .exitCode,
              0);
    const LV2TestHost::SoundFile input = LV2TestHost::readSoundFile(sine);
    const std::vector<float>& in = input.firstChannel;
    ASSERT_EQ(input.frames, 48000);
    // The host passes on values outside the port's range (0 to 4) as given: they play at the range's end.
    struct Case {
        const char* given;
        double gain;
    };
    for (const auto& [given, gain] :
         {Case{"0.25", 0.25}, Case{"1.5", 1.5}, Case{"100", 4.0}, Case{"-3", 0.0}}) {
        SCOPED_TRACE(given);
        const auto out = folder / "out.wav";
        const ToolResult applied = runTool(LV2TestHost::hostCommand(
            {"lv2apply", "-i", sine.string(), "-o", out.string(), "-c", "gain", given, gainURI}));
        ASSERT_EQ(applied.exitCode, 0) << applied.output;
        const LV2TestHost::SoundFile output = LV2TestHost::readSoundFile(out);
        const std::vector<float>& result = output.firstChannel;
        EXPECT_EQ(output.frames, input.frames);
        EXPECT_EQ(output.channels, 2);
        float peak = 0;
        for (const float sample : result)
            peak = std::max(peak, std::fabs(sample));
        EXPECT_NEAR(peak, 0.8 * gain, 0.002);
        // Every frame arrives, one engine block (256 frames, the reported latency) late.
        float worst = 0;
        for (size_t i = 0; i + 256 < result.size(); ++i)
            worst = std::max(worst, std::fabs(result[i + 256] - float(gain) * in[i]));
        EXPECT_LT(worst, 1e-5f);
    }
}

namespace {

using LV2TestHost::URIDMap;

/// The module loaded into this process, one instance of the effect.
struct GainHost {
    explicit GainHost(const LV2_Feature* const* features = nullptr) {
        module = dlopen((gainBundle / "quenmoor_gain.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return;
        const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"));
        descriptor = entry ? entry(0) : nullptr;
        if (descriptor) handle = descriptor->instantiate(descriptor, 48000.0, gainBundle.c_str(), features);
    }
    ~GainHost() {
        if (handle) descriptor->cleanup(handle);
        setOnAudioThread(false);
        if (module) dlclose(module);
    }
    void* module = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
};

} // namespace

TEST(LV2GainModule, HostBuffersOfAnyLengthComeBackWholeDelayedByOneBlockWithoutAllocating) {
    GainHost host;
    ASSERT_NE(host.handle, nullptr) << dlerror();
    EXPECT_STREQ(host.descriptor->URI, gainURI);

    // Host calls of 100 frames, of one frame, and longer than the unit's 1024-frame limit.
    const std::vector<uint32_t> calls = {100, 100, 1, 3000, 77, 1024, 100};
    int64_t total = 0;
    for (const uint32_t n : calls)
        total += n;
    const size_t length = size_t(total);
    std::vector<float> left(length), right(length), outLeft(length), outRight(length);
    for (int64_t i = 0; i < total; ++i) {
        left[size_t(i)] = float(std::sin(0.01 * double(i)));
        right[size_t(i)] = float(i % 7) * 0.1f;
    }
    float gain = 0.5f, latency = -1;
    host.descriptor->connect_port(host.handle, portGain, &gain);
    host.descriptor->connect_port(host.handle, portLatency, &latency);
    host.descriptor->activate(host.handle);

    AllocationTrapScope trap;
    int64_t offset = 0;
    for (size_t call = 0; call < calls.size(); ++call) {
        host.descriptor->connect_port(host.handle, portIn0, left.data() + offset);
        host.descriptor->connect_port(host.handle, portIn1, right.data() + offset);
        host.descriptor->connect_port(host.handle, portOut0, outLeft.data() + offset);
        host.descriptor->connect_port(host.handle, portOut1, outRight.data() + offset);
        if (call == 1) trap = AllocationTrapScope(); // the first call marks the thread as the audio thread
        host.descriptor->run(host.handle, calls[call]);
        offset += calls[call];
    }
    const AllocationCounts counts = trap.counts();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    setOnAudioThread(false);
    host.descriptor->deactivate(host.handle);

    EXPECT_EQ(latency, 256.0f);
    for (int64_t i = 0; i < 256; ++i)
        ASSERT_EQ(outLeft[size_t(i)], 0.0f) << i;
    for (int64_t i = 256; i < total; ++i) {
        ASSERT_NEAR(outLeft[size_t(i)], 0.5f * left[size_t(i - 256)], 1e-6f) << i;
        ASSERT_NEAR(outRight[size_t(i)], 0.5f * right[size_t(i - 256)], 1e-6f) << i;
    }
}

TEST(LV2GainModule, RefusesASampleRateNotAboveZero) {
    GainHost host;
    ASSERT_NE(host.descriptor, nullptr) << dlerror();
    for (const double rate : {0.0, -48000.0, std::nan("")})
        EXPECT_EQ(host.descriptor->instantiate(host.descriptor, rate, gainBundle.c_str(), nullptr), nullptr)
            << rate;
}

namespace {

/// A saved state: one property, as a host keeps it.
struct SavedState {
    LV2_URID key = 0, type = 0;
    uint32_t flags = 0;
    std::string value;
    static LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                                  uint32_t type, uint32_t flags) {
        auto& self = *static_cast<SavedState*>(handle);
        self.key = key;
        self.type = type;
        self.flags = flags;
        self.value.assign(static_cast<const char*>(value), size);
        return LV2_STATE_SUCCESS;
    }
    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                                uint32_t* flags) {
        auto& self = *static_cast<SavedState*>(handle);
        if (self.key == 0 || key != self.key) return nullptr;
        *size = self.value.size();
        *type = self.type;
        *flags = self.flags;
        return self.value.data();
    }
};

const LV2_State_Interface& stateInterface(const GainHost& host) {
    return *static_cast<const LV2_State_Interface*>(host.descriptor->extension_data(LV2_STATE__interface));
}

float renderedGain(GainHost& host, float input) {
    std::vector<float> in(1024, input), outLeft(1024), outRight(1024);
    host.descriptor->connect_port(host.handle, portIn0, in.data());
    host.descriptor->connect_port(host.handle, portIn1, in.data());
    host.descriptor->connect_port(host.handle, portOut0, outLeft.data());
    host.descriptor->connect_port(host.handle, portOut1, outRight.data());
    host.descriptor->run(host.handle, 1024);
    setOnAudioThread(false);
    return outLeft.back() / input;
}

/// An instance given the URID map, its gain port at 0.5, active; deactivated at the end of the test.
class LV2GainState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(host.handle, nullptr) << dlerror();
        host.descriptor->connect_port(host.handle, portGain, &gain);
        host.descriptor->activate(host.handle);
        active = true;
    }
    void TearDown() override {
        if (active) host.descriptor->deactivate(host.handle);
    }

    /// Leaves the gain port unconnected: a host that holds no value of the gain, so that what a restore
    /// reads of a state is what plays (a connected port's value wins over the state's copy of it).
    void leaveTheGainToTheState() { host.descriptor->connect_port(host.handle, portGain, nullptr); }

    /// An empty state under the effect's key, typed as text, as a host keeps it.
    SavedState parameterValues() {
        SavedState state;
        state.key = uris("urn:quenmoor:lv2:gain#parameterValues");
        state.type = uris(LV2_ATOM__String);
        return state;
    }

    URIDMap uris;
    GainHost host{uris.features};
    float gain = 0.5f;
    bool active = false;
};

} // namespace

TEST(LV2GainModule, StateSavesTheParameterValuesAsJSONAndRestoresThemIntoAFreshInstance) {
    URIDMap uris;
    SavedState saved;
    {
        GainHost host(uris.features);
        ASSERT_NE(host.handle, nullptr) << dlerror();
        float gain = 0.375f;
        host.descriptor->connect_port(host.handle, portGain, &gain);
        host.descriptor->activate(host.handle);
        EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.375f);
        ASSERT_EQ(stateInterface(host).save(host.handle, SavedState::store, &saved, 0, nullptr),
                  LV2_STATE_SUCCESS);
        host.descriptor->deactivate(host.handle);
    }
    EXPECT_EQ(uris.uris[saved.key - 1], "urn:quenmoor:lv2:gain#parameterValues");
    EXPECT_EQ(uris.uris[saved.type - 1], LV2_ATOM__String);
    EXPECT_EQ(saved.flags, uint32_t(LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE));
    const auto json = nlohmann::json::parse(saved.value.c_str());
    EXPECT_EQ(json, (nlohmann::json{{"scalars", {{"gain", 0.375f}}}}));

    // A fresh instance whose host holds no value of the gain (its port unconnected) takes the value from the
    // state. Hosts restore before activating, often several times: the latest wins.
    GainHost fresh(uris.features);
    fresh.descriptor->connect_port(fresh.handle, portGain, nullptr);
    SavedState other = saved;
    other.value = R"({"scalars":{"gain":3.0}})";
    for (int restore = 0; restore < 5; ++restore)
        ASSERT_EQ(stateInterface(fresh).restore(fresh.handle, SavedState::retrieve,
                                                restore % 2 ? &saved : &other, 0, nullptr),
                  LV2_STATE_SUCCESS);
    fresh.descriptor->activate(fresh.handle);
    EXPECT_FLOAT_EQ(renderedGain(fresh, 0.5f), 3.0f);
    ASSERT_EQ(stateInterface(fresh).restore(fresh.handle, SavedState::retrieve, &saved, 0, nullptr),
              LV2_STATE_SUCCESS);
    EXPECT_FLOAT_EQ(renderedGain(fresh, 0.5f), 0.375f);
    // Once the host holds the gain in its port, the port's value wins over the state's copy of it.
    float shown = 1.0f;
    fresh.descriptor->connect_port(fresh.handle, portGain, &shown);
    EXPECT_FLOAT_EQ(renderedGain(fresh, 0.5f), 1.0f);
    ASSERT_EQ(stateInterface(fresh).restore(fresh.handle, SavedState::retrieve, &saved, 0, nullptr),
              LV2_STATE_SUCCESS);
    EXPECT_FLOAT_EQ(renderedGain(fresh, 0.5f), 1.0f);
    fresh.descriptor->deactivate(fresh.handle);
}

TEST_F(LV2GainState, StateRestoreRefusesTextThatIsNoJSONObjectAndKeepsTheValues) {
    SavedState state = parameterValues();
    struct Case {
        std::string text;
        LV2_State_Status status;
    };
    for (const Case& test :
         {Case{"{\"scalars\": {\"gain\": ", LV2_STATE_ERR_BAD_TYPE}, Case{"[1, 2]", LV2_STATE_ERR_BAD_TYPE},
          Case{"{\"scalars\": {\"gain\": \"loud\"}}", LV2_STATE_SUCCESS},
          Case{"{\"scalars\": 7}", LV2_STATE_SUCCESS}}) {
        state.value = test.text;
        EXPECT_EQ(stateInterface(host).restore(host.handle, SavedState::retrieve, &state, 0, nullptr),
                  test.status)
            << test.text;
        EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.5f) << test.text;
    }
    // A state without the key (a host's first restore) changes nothing either.
    SavedState empty;
    EXPECT_EQ(stateInterface(host).restore(host.handle, SavedState::retrieve, &empty, 0, nullptr),
              LV2_STATE_SUCCESS);
    EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.5f);
}

TEST_F(LV2GainState, APortValueOutsideItsRangePlaysAtTheRangesEndAndIsSavedAsPlayed) {
    struct Case {
        float given;
        float played;
    };
    // The range is 0 to 4; a value that is no number leaves the gain as it was.
    for (const Case test : {Case{100.0f, 4.0f}, Case{-3.0f, 0.0f}, Case{2.5f, 2.5f},
                            Case{std::numeric_limits<float>::infinity(), 4.0f}, Case{std::nanf(""), 4.0f}}) {
        SCOPED_TRACE(test.given);
        gain = test.given;
        EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), test.played);
        SavedState saved;
        ASSERT_EQ(stateInterface(host).save(host.handle, SavedState::store, &saved, 0, nullptr),
                  LV2_STATE_SUCCESS);
        EXPECT_EQ(nlohmann::json::parse(saved.value.c_str()),
                  (nlohmann::json{{"scalars", {{"gain", test.played}}}}));
    }
}

TEST_F(LV2GainState, ANumberBeyondADoubleInAStateIsOutOfRangeAndCostsOnlyItsOwnEntry) {
    EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.5f); // the port's value, handed on at the first run
    leaveTheGainToTheState();
    SavedState state = parameterValues();
    struct Case {
        std::string text;
        float played;
    };
    // Valid JSON that no double holds, as a value, beside one, in a source's settings, as an integer of 400
    // digits; inside a string it is only text.
    for (const Case& test :
         {Case{R"({"scalars":{"gain":1e400}})", 4.0f}, Case{R"({"scalars":{"gain":-1E+400}})", 0.0f},
          Case{R"({"scalars":{"gain":1.5,"other":-2.5e999}})", 1.5f},
          Case{R"({"ignored":[1e400,"1e400"],"scalars":{"gain":"1e400"},"x":{"gain":3}})", 1.5f},
          Case{R"({"scalars":{"gain":2.5},"sources":{"gain":{"rate":1e400}},)"
               R"("sourceTypes":{"gain":"unregistered"}})",
               2.5f},
          Case{R"({"scalars":{"gain":)" + ("1" + std::string(400, '0')) + "}}", 4.0f}}) {
        SCOPED_TRACE(test.text.substr(0, 80));
        state.value = test.text;
        EXPECT_EQ(stateInterface(host).restore(host.handle, SavedState::retrieve, &state, 0, nullptr),
                  LV2_STATE_SUCCESS);
        EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), test.played);
    }
}

// A state is a few parameters: a text, a count of entries, a key or a string larger than the documented
// bounds is refused whole and at once, and the values stay as they were; one at the bounds is read.
TEST_F(LV2GainState, AStateLargerThanItsBoundsIsRefusedWholeAndKeepsTheValues) {
    using QuenmoorSynth::quenmoorLV2MaxStateBytes, QuenmoorSynth::quenmoorLV2MaxStateEntries,
        QuenmoorSynth::quenmoorLV2MaxStateStringBytes;
    EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.5f); // the port's value, handed on at the first run
    leaveTheGainToTheState();
    SavedState state = parameterValues();
    const std::string gain = R"({"scalars":{"gain":2.5)";
    // Padded with spaces after the object to `bytes` bytes.
    auto ofSize = [&](size_t bytes) {
        std::string text = gain + "}}";
        return text + std::string(bytes - text.size(), ' ');
    };
    // A state of `entries` entries: "scalars", the gain and numbered others.
    auto withEntries = [&](size_t entries) {
        std::string text = gain;
        for (size_t entry = 2; entry < entries; ++entry)
            text += ",\"p" + std::to_string(entry) + "\":1";
        return text + "}}";
    };
    struct Case {
        const char* name;
        std::string text;
        LV2_State_Status status;
        float played;
    };
    const Case cases[] = {
        {"100 MB of text in one value", gain + R"(},"x":")" + std::string(100 << 20, 'a') + "\"}",
         LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"a million scalar entries", withEntries(1000000), LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"an entry over the bound", withEntries(quenmoorLV2MaxStateEntries + 1), LV2_STATE_ERR_BAD_TYPE,
         0.5f},
        {"a text a byte over the bound", ofSize(quenmoorLV2MaxStateBytes + 1), LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"a key a byte over the bound",
         gain + ",\"" + std::string(quenmoorLV2MaxStateStringBytes + 1, 'k') + "\":1}}",
         LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"a source's type a byte over the bound",
         gain + R"(},"sources":{"gain":{}},"sourceTypes":{"gain":")" +
             std::string(quenmoorLV2MaxStateStringBytes + 1, 't') + "\"}}",
         LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"a string value of escapes over the bound",
         gain + R"(},"x":")" +
             [] {
                 std::string escaped;
                 for (size_t k = 0; k < quenmoorLV2MaxStateStringBytes / 2 + 1; ++k)
                     escaped += "\\u00e9"; // two bytes of UTF-8 each
                 return escaped;
             }() +
             "\"}",
         LV2_STATE_ERR_BAD_TYPE, 0.5f},
        {"a text and a key at the bounds",
         [&] {
             std::string text = gain + ",\"" + std::string(quenmoorLV2MaxStateStringBytes, 'k') + "\":1}}";
             return text + std::string(quenmoorLV2MaxStateBytes - text.size(), ' ');
         }(),
         LV2_STATE_SUCCESS, 2.5f},
        {"as many entries as the bound", withEntries(quenmoorLV2MaxStateEntries), LV2_STATE_SUCCESS, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.value = c.text;
        EXPECT_EQ(stateInterface(host).restore(host.handle, SavedState::retrieve, &state, 0, nullptr),
                  c.status);
        EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), c.played);
    }
}

// A text over the bound is refused by its size alone: not a byte of it is read (the host's buffer here
// cannot be read at all).
TEST_F(LV2GainState, AStateTextOverTheBoundIsRefusedWithoutReadingIt) {
    const size_t bytes = size_t(100) << 20;
    void* unreadable = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    struct Unreadable {
        LV2_URID key, type;
        const void* data;
        size_t size;
        static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                                    uint32_t* flags) {
            auto& self = *static_cast<Unreadable*>(handle);
            if (key != self.key) return nullptr;
            *size = self.size;
            *type = self.type;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return self.data;
        }
    } state{uris("urn:quenmoor:lv2:gain#parameterValues"), uris(LV2_ATOM__String), unreadable, bytes};
    EXPECT_EQ(stateInterface(host).restore(host.handle, Unreadable::retrieve, &state, 0, nullptr),
              LV2_STATE_ERR_BAD_TYPE);
    munmap(unreadable, bytes);
    EXPECT_FLOAT_EQ(renderedGain(host, 0.5f), 0.5f);
}

// A host whose locale writes a decimal comma (Qt's hosts switch the C library's locale to the user's) reads
// such a number the same way.
TEST_F(LV2GainState, ANumberBeyondADoubleIsReadAlikeInALocaleWithADecimalComma) {
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing: tools/install-deps.sh installs it";
    renderedGain(host, 0.5f); // the port's value, handed on at the first run, before the restore
    leaveTheGainToTheState();
    SavedState state = parameterValues();
    state.value = R"({"scalars":{"gain":1e400}})";
    const LV2_State_Status status =
        stateInterface(host).restore(host.handle, SavedState::retrieve, &state, 0, nullptr);
    const float played = renderedGain(host, 0.5f);
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(status, LV2_STATE_SUCCESS);
    EXPECT_FLOAT_EQ(played, 4.0f);
}
