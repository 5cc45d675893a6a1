/*
 * Checks the life of a synthesizer from building its graph to being bound to an engine. Adding it
 * builds the graph and records the engine's identity serial as its binding, and a later add is
 * judged against that binding. Rebuilding can also be done without an engine, which the tests use
 * to inspect the parameter table and the probe that reports when a node may be freed. Failures
 * must come out as an EngineAddError of the right kind.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
/// A finishing generator: reports needsFree once told to.
class Finisher final : public GeneratorBase, public DoneActionWatchable {
public:
    explicit Finisher(DoneAction action)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , action_(action) {}
    bool needsFree() const override { return finished.load(); }
    // Registration needs shared_from_this, which is not usable inside a constructor, so it waits
    // for this hook. The generator must therefore be created through make, not as a plain object.
    void _didMake() override {
        SynthesizerBase::_autoRegisterFreeProbe(
            std::dynamic_pointer_cast<DoneActionWatchable>(shared_from_this()), action_);
    }
    // Atomic, so it may be set from one thread while another polls needsFree.
    std::atomic<bool> finished{false};

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override { return _result.view(count); }

private:
    DoneAction action_;
};

// Parameters are declared under names with leading underscores to show the rule: exactly one is
// dropped, so "_freq" becomes "freq" and "__x" becomes "_x".
class Base : public SynthesizerBase {
public:
    LiveParam freq{*this, "_freq", 440.0};
    LiveParam gain{*this, "gain", 1.0};
};

class Derived : public Base {
public:
    // Reuses the name "gain" from the base. Base members are constructed first, so this is the
    // later declaration and the one that must end up in the table.
    LiveParam derivedGain{*this, "gain", 0.5};
    LiveParam doubled{*this, "__x", 1.0};
};
} // namespace

TEST(SynthesizerBase, AddingTwiceToOneEngineIsADoubleAdd) {
    auto engine = makeEngine();
    auto synth = constant(1.0);
    engine->add(synth);
    try {
        engine->add(synth);
        FAIL() << "expected doubleAdd";
    } catch (const EngineAddError& error) {
        EXPECT_EQ(error.kind(), EngineAddError::Kind::doubleAdd);
        EXPECT_EQ(error.engine(), engine->identifier());
    }
    // The refused second add must not disturb the binding made by the first.
    EXPECT_EQ(synth->_engineBinding(), engine->identitySerial());
}

TEST(SynthesizerBase, BoundToAnotherLiveEngineIsRefusedAndADeadOnesBindingIsReclaimed) {
    auto synth = constant(1.0);
    auto first = makeEngine();
    auto second = makeEngine();
    first->add(synth);
    try {
        second->add(synth);
        FAIL() << "expected boundToOtherEngine";
    } catch (const EngineAddError& error) {
        EXPECT_EQ(error.kind(), EngineAddError::Kind::boundToOtherEngine);
        // Here current is the engine that refused the add and prior is the one that still holds
        // the synthesizer.
        EXPECT_EQ(error.current(), second->identifier());
        EXPECT_EQ(error.prior(), first->identifier());
    }
    // The binding still names the destroyed engine's serial. Since that engine is no longer live,
    // the next add may take the synthesizer over.
    first.reset(); // destroyed with the synthesizer still bound to it
    EXPECT_NO_THROW(second->add(synth));
    EXPECT_EQ(synth->_engineBinding(), second->identitySerial());
}

TEST(SynthesizerBase, ParametersRegisterByNameAndDerivedClassesWin) {
    auto synth = std::make_shared<Derived>();
    synth->rebuildGraph();
    const auto& inputs = synth->parameterTable().inputs;
    // Four parameters give three entries, because both gains share one name.
    EXPECT_EQ(inputs.size(), 3u); // freq, gain (the derived one), _x
    EXPECT_TRUE(inputs.contains("freq"));
    EXPECT_TRUE(inputs.contains("_x"));
    // Compares generator addresses, which tells the derived gain from the base one regardless of
    // their values.
    EXPECT_EQ(inputs.at("gain").generator(), synth->derivedGain.projectedValue().get());
    synth->updateParameter("freq", 220.0);
    EXPECT_EQ(synth->freq.get(), 220.0);
}

TEST(SynthesizerBase, RebuildKeepsEntriesAndCallsTheClosureOncePerBuild) {
    int calls = 0;
    auto synth = std::make_shared<ClosureSynthesizer>(ValidBus(0), [&] {
        ++calls;
        return ValidGeneratorInput(1.0);
    });
    auto engine = makeEngine();
    engine->start();
    engine->add(synth);
    render(*engine, 3);
    // The add made the single call; rendering three blocks must not run the closure again.
    EXPECT_EQ(calls, 1);
    synth->rebuildGraph();
    EXPECT_EQ(calls, 2);
    // A rebuild replaces the output generators. If it appended them, there would be two here.
    EXPECT_EQ(synth->outputGenerators().size(), 1u);
}

TEST(SynthesizerBase, TheLastFreeNodeGeneratorOfABuildIsTheProbe) {
    class TwoFinishers : public SynthesizerBase {
    public:
        void build() override {
            first = make<Finisher>(DoneAction::freeNode);
            second = make<Finisher>(DoneAction::freeNode);
            // Made last but with an action that does not free the node, so it must not displace
            // second as the probe.
            make<Finisher>(DoneAction::nothing);
        }
        std::shared_ptr<Finisher> first, second;
    };
    auto synth = std::make_shared<TwoFinishers>();
    synth->rebuildGraph();
    // The cast yields the address of the DoneActionWatchable part, which is the pointer type the
    // probe is stored as.
    EXPECT_EQ(synth->_autoFreeProbe().get(), static_cast<DoneActionWatchable*>(synth->second.get()));
    // Having a free probe does not give the node a gate, so release still throws.
    EXPECT_THROW(synth->release(*makeEngine()), SynthesizerError);
}

TEST(SynthesizerBase, BuildFailureIsARebuildFailedAddAndLeavesItUnbound) {
    class Broken : public SynthesizerBase {
    public:
        // Hands a control bus to an audio input, which makes the build throw.
        void build() override { make<In::Audio>(ValidBus(ControlBus(0, 1))); }
    };
    auto engine = makeEngine();
    auto synth = std::make_shared<Broken>();
    try {
        engine->add(synth);
        FAIL() << "expected rebuildFailed";
    } catch (const EngineAddError& error) {
        EXPECT_EQ(error.kind(), EngineAddError::Kind::rebuildFailed);
    }
    // A serial of 0 means unbound, so the synthesizer can be added again after a failed build.
    EXPECT_EQ(synth->_engineBinding(), 0u);
}
