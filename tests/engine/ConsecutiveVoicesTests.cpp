// Consecutive synthesizers that are one voice each compute their generators together. Every voice's bus must
// hold what the same nodes give evaluated one at a time, bit for bit, in every segment length; a voice that
// reads a bus an earlier voice writes must hear it in the same segment; and the walk allocates nothing.

#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {

constexpr int64_t busCount = 64;
/// Where the nodes that keep voices apart write their zeros.
constexpr int64_t spareBus = busCount - 1;

using Voices = std::vector<std::shared_ptr<Synthesizer>>;

std::shared_ptr<Synthesizer> voice(int64_t bus, std::function<ValidGeneratorInput()> make) {
    return std::make_shared<ClosureSynthesizer>(ValidBus(bus), std::move(make));
}

/// Sines of every interpolation, scaled and offset ones among them, one whose increment exceeds half the
/// table (computed on its own) and one with a closure factor (unknown reads: never joins).
Voices sineVoices() {
    Voices voices;
    for (int i = 0; i < 9; ++i)
        voices.push_back(voice(2 + i, [i] {
            const auto interpolation = i == 5 ? TableInterpolation::cubic : TableInterpolation::linear;
            return make<OscSin::Audio>(100.0 + 3.0 * i, 0.1 * i, interpolation, nullptr, i == 3 ? 0.5 : 1.0,
                                       i == 4 ? 0.25 : 0.0);
        }));
    voices.push_back(voice(
        11, [] { return make<OscSin::Audio>(30000.0, 0.2, TableInterpolation::linear, nullptr, 1, 0); }));
    voices.push_back(voice(12, [] {
        return make<OscSin::Audio>(440.0, 0.0, TableInterpolation::none, nullptr,
                                   Closure([](const SynthGraph&, int64_t) { return 0.5; }), 0.0);
    }));
    for (int i = 0; i < 3; ++i)
        voices.push_back(voice(13 + i, [i] {
            return make<OscSin::Audio>(700.0 + 11.0 * i, 0.0, TableInterpolation::none, nullptr, 1.0, 0.0);
        }));
    return voices;
}

/// Band-limited sawtooths, each through a resonant low-pass.
Voices sawtoothVoices() {
    Voices voices;
    for (int i = 0; i < 10; ++i)
        voices.push_back(voice(2 + i, [i] {
            return make<RBJLowPass::Audio>(make<OscSawtooth::Audio>(40.0 + 37.0 * i, 0.0, 1.0, 0.0), 1200.0,
                                           2.0, 1.0, 0.0);
        }));
    return voices;
}

/// A noise on its own bus, read by every band.
Voices bandVoices() {
    constexpr int64_t noiseBus = 2;
    Voices voices{voice(noiseBus, [] { return make<WhiteNoise::Audio>(22222, 1.0, 0.0); })};
    for (int k = 0; k < 10; ++k)
        voices.push_back(voice(3 + k, [k, noiseBus] {
            return make<RBJBandPass::Audio>(make<In::Audio>(noiseBus, 1), 50.0 * std::pow(2.0, k / 3.0),
                                            RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0);
        }));
    return voices;
}

/// Filters that read the buses of the voices before them: bus 3 reads bus 2 (its neighbour in a would-be
/// run), bus 5 reads bus 3, bus 6 reads a bus nobody writes, bus 7 reads bus 6 and bus 4 (itself sourced).
Voices chainedVoices() {
    const auto sawtooth = [](double frequency) {
        return [frequency] {
            return make<RBJLowPass::Audio>(make<OscSawtooth::Audio>(frequency, 0.0, 1.0, 0.0), 900.0, 3.0,
                                           1.0, 0.0);
        };
    };
    const auto reading = [](int64_t bus) {
        return [bus] { return make<RBJLowPass::Audio>(make<In::Audio>(bus, 1), 600.0, 1.0, 1.0, 0.0); };
    };
    return {voice(2, sawtooth(110.0)), voice(3, reading(2)),     voice(4, sawtooth(220.0)),
            voice(5, reading(3)),      voice(6, reading(40)),    voice(7, reading(6)),
            voice(8, reading(4)),      voice(9, sawtooth(330.0))};
}

struct Segmenting {
    std::string name;
    int64_t blockSize;
    /// Sample times at which an added silent node splits a block.
    std::vector<int64_t> splits;
};

const std::vector<Segmenting> segmentings = {
    {"blocks of 1", 1, {}},
    {"blocks of 7", 7, {}},
    {"blocks of 63", 63, {}},
    {"blocks of 64", 64, {}},
    {"blocks of 65", 65, {}},
    // Segments of 1, 7, 63, 57, 65, 63 and 64 samples.
    {"blocks of 128 split", 128, {1, 8, 71, 193}},
};

/// Every bus, block after block, with the voices in order; `apart` puts a node of another shape between
/// every two voices, so that each is evaluated on its own.
std::vector<std::vector<float>> render(const std::function<Voices()>& voices, const Segmenting& segmenting,
                                       bool apart, int64_t samples) {
    auto engine = makeEngine({.blockSize = segmenting.blockSize, .audioBuses = busCount});
    engine->start();
    for (const auto& synth : voices()) {
        if (apart) engine->add(constant(0.0, spareBus), NodePosition::tail(engine->mainGroup()));
        engine->add(synth, NodePosition::tail(engine->mainGroup()));
    }
    for (const int64_t time : segmenting.splits)
        engine->schedule(constant(0.0, spareBus), time);
    std::vector<std::vector<float>> buses(busCount);
    for (int64_t done = 0; done < samples; done += segmenting.blockSize) {
        EngineTest::render(*engine);
        for (int64_t bus = 0; bus < busCount; ++bus) {
            const auto block = busSamples(*engine, bus);
            buses[static_cast<size_t>(bus)].insert(buses[static_cast<size_t>(bus)].end(), block.begin(),
                                                   block.end());
        }
    }
    return buses;
}

bool sameBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

struct VoiceSet {
    std::string name;
    std::function<Voices()> voices;
};

const std::vector<VoiceSet> voiceSets = {
    {"sines", sineVoices},
    {"sawtooths into low-passes", sawtoothVoices},
    {"band-passes on a noise bus", bandVoices},
    {"filters reading earlier voices", chainedVoices},
};

} // namespace

TEST(ConsecutiveVoices, EveryVoiceMatchesTheNodesEvaluatedOneAtATime) {
    for (const VoiceSet& set : voiceSets) {
        for (const Segmenting& segmenting : segmentings) {
            const auto together = render(set.voices, segmenting, false, 400);
            const auto alone = render(set.voices, segmenting, true, 400);
            for (int64_t bus = 0; bus < spareBus; ++bus) {
                const auto& a = together[static_cast<size_t>(bus)];
                const auto& b = alone[static_cast<size_t>(bus)];
                ASSERT_EQ(a.size(), b.size());
                for (size_t i = 0; i < a.size(); ++i)
                    ASSERT_TRUE(sameBits(a[i], b[i]))
                        << set.name << ", " << segmenting.name << ", bus " << bus << ", sample " << i << ": "
                        << a[i] << " against " << b[i];
            }
        }
    }
}

TEST(ConsecutiveVoices, VoiceReadingAnEarlierVoiceHearsItInTheSameSegment) {
    const Segmenting blocks{"blocks of 64", 64, {}};
    const auto buses = render(chainedVoices, blocks, false, 256);
    // Bus 3 filters bus 2 sample for sample: in its first segment already it is not silent, and bus 5 (two
    // filters down) hears it too.
    const auto heard = [&](int64_t bus) {
        for (int64_t i = 0; i < 64; ++i)
            if (buses[static_cast<size_t>(bus)][static_cast<size_t>(i)] != 0.0f) return true;
        return false;
    };
    ASSERT_TRUE(heard(2));
    EXPECT_TRUE(heard(3));
    EXPECT_TRUE(heard(5));
}

TEST(ConsecutiveVoices, RenderingNeitherAllocatesNorFrees) {
    for (const VoiceSet& set : voiceSets) {
        auto engine = makeEngine({.blockSize = 64, .audioBuses = busCount});
        engine->start();
        for (const auto& synth : set.voices())
            engine->add(synth, NodePosition::tail(engine->mainGroup()));
        engine->schedule(constant(0.0, spareBus), 64 * 3 + 17);
        EngineTest::render(*engine);
        QuenmoorTest::AllocationTrapScope trap;
        EngineTest::render(*engine, 6);
        EXPECT_EQ(trap.counts().allocations, 0) << set.name;
        EXPECT_EQ(trap.counts().frees, 0) << set.name;
    }
}

namespace {

/// A voice's generator that records how many members each side-by-side computation was offered and
/// leaves every member to its own pull; it says it reads `reads`.
class Probe : public GeneratorBase, public InterleavedGenerator {
public:
    Probe(std::vector<int64_t>& runs, ComputationReads reads)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , runs_(runs)
        , reads_(reads) {}

    void _computeInterleaved(const SynthGraph&, int64_t, GeneratorBase* const*,
                             int64_t memberCount) override {
        runs_.push_back(memberCount);
    }
    ComputationReads _computationReads() const noexcept override { return reads_; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        std::fill_n(_result.channel(0), count, 0.0);
        return _result.view(count);
    }

private:
    std::vector<int64_t>& runs_;
    const ComputationReads reads_;
};

/// The same, of another class.
class OtherProbe final : public Probe {
public:
    using Probe::Probe;
};

struct ProbeVoice {
    enum class Kind { probe, otherProbe, constant } kind = Kind::probe;
    int64_t bus = 0;
    ComputationReads reads = ComputationReads::ownState();
};

struct RunCase {
    std::string name;
    std::vector<ProbeVoice> voices;
    std::vector<int64_t> runs;
};

} // namespace

TEST(ConsecutiveVoices, RunsStopAtTheMostMembersAtOtherNodesAtOtherClassesAndAtReadersOfEarlierMembers) {
    using Kind = ProbeVoice::Kind;
    const auto own = ComputationReads::ownState();
    const auto unknown = ComputationReads::anything();
    constexpr int64_t most = InterleavedGenerator::maxMembers;
    RunCase longRun{"two more voices than a run holds", {}, {most, 2}};
    for (int64_t bus = 2; bus < 2 + most + 2; ++bus)
        longRun.voices.push_back({Kind::probe, bus});
    std::vector<RunCase> cases = {
        longRun,
        {"another node between",
         {{Kind::probe, 2}, {Kind::probe, 3}, {Kind::constant, 4}, {Kind::probe, 5}, {Kind::probe, 6}},
         {2, 2}},
        {"another class between",
         {{Kind::probe, 2}, {Kind::probe, 3}, {Kind::otherProbe, 4}, {Kind::otherProbe, 5}, {Kind::probe, 6}},
         {2, 2}},
        {"reads the first member's bus",
         {{Kind::probe, 2},
          {Kind::probe, 3},
          {Kind::probe, 4, ComputationReads::buses(1, 3)},
          {Kind::probe, 5}},
         {2, 2}},
        {"reads its own and later buses",
         {{Kind::probe, 2, ComputationReads::buses(2, 3)},
          {Kind::probe, 3, ComputationReads::buses(4, 6)},
          {Kind::probe, 4},
          {Kind::probe, 5}},
         {4}},
        {"reads a bus written before the run",
         {{Kind::constant, 9}, {Kind::probe, 2}, {Kind::probe, 3, ComputationReads::buses(9, 10)}},
         {2}},
        {"unknown reads never join",
         {{Kind::probe, 2, unknown}, {Kind::probe, 3, unknown}, {Kind::probe, 4, unknown}},
         {}},
        {"one voice alone", {{Kind::probe, 2, own}}, {}},
    };
    for (const RunCase& c : cases) {
        auto engine = makeEngine({.blockSize = 64, .audioBuses = busCount});
        engine->start();
        std::vector<int64_t> runs;
        for (const ProbeVoice& v : c.voices) {
            if (v.kind == Kind::constant) {
                engine->add(constant(0.5, v.bus), NodePosition::tail(engine->mainGroup()));
                continue;
            }
            engine->add(voice(v.bus,
                              [&runs, v]() -> ValidGeneratorInput {
                                  if (v.kind == Kind::otherProbe) return make<OtherProbe>(runs, v.reads);
                                  return make<Probe>(runs, v.reads);
                              }),
                        NodePosition::tail(engine->mainGroup()));
        }
        EngineTest::render(*engine);
        EXPECT_EQ(runs, c.runs) << c.name;
    }
}

TEST(ConsecutiveVoices, NoRunInsideAParallelGroupsChild) {
    // A parallel group's child writes scratch buses that readers of the engine's buses do not see, so its
    // voices are evaluated one by one; the same voices in the main group form a run.
    for (const bool parallel : {false, true}) {
        auto engine = makeEngine({.blockSize = 64, .audioBuses = busCount});
        engine->start();
        std::vector<int64_t> runs;
        auto inner = std::make_shared<Group>();
        for (int64_t bus = 2; bus < 6; ++bus) {
            auto synth =
                std::make_shared<ClosureSynthesizer>(ValidBus(bus), [&runs]() -> ValidGeneratorInput {
                    return make<Probe>(runs, ComputationReads::ownState());
                });
            synth->rebuildGraph();
            inner->addToTail(std::make_shared<PreparedNode>(synth));
        }
        if (parallel) {
            auto group = std::make_shared<ParallelGroup>(*engine);
            group->add(inner);
            engine->add(group);
        } else {
            engine->add(inner);
        }
        EngineTest::render(*engine, 2);
        // One run of four per block in the main group.
        const std::vector<int64_t> expected = parallel ? std::vector<int64_t>{} : std::vector<int64_t>{4, 4};
        EXPECT_EQ(runs, expected) << (parallel ? "in a parallel group" : "in the main group");
        // The nodes were linked by hand: unlink them before the group goes.
        inner->takeAll();
    }
}
