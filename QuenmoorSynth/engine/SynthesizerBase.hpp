#pragma once

// The base of every user synthesizer, and the ready-made ClosureSynthesizer through which graph-language
// runs and compiled snippets play.
//
// A synthesizer builds its graph of generators once, on the owner thread (build(), run by rebuildGraph()
// when the engine adds it); sinks created during build() register themselves, and the audio thread then
// pulls every registered sink once per segment. Each build makes a new graph object: the engine's node
// keeps the graph it was made with, so a later build (a re-add after a remove, for example) never changes
// a graph the audio thread still evaluates.
//
// A synthesizer is bound to at most one engine at a time; the binding is the engine's identity serial,
// changed only by compare-and-swap, and a binding left by a destroyed engine is reclaimed by the next bind.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class GeneratorArray;
class LiveParameterWrapper;
class ParameterNode;
class SynthesisEngine;
struct In;

class ParameterUpdateError : public Error {
public:
    enum class Kind { keyNotFound };

    static ParameterUpdateError keyNotFound(std::string name);

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }
    bool operator==(const ParameterUpdateError& other) const noexcept {
        return kind_ == other.kind_ && name_ == other.name_;
    }

private:
    ParameterUpdateError(Kind kind, std::string name);
    Kind kind_;
    std::string name_;
};

/// One build's result: the sinks pulled every segment and the parameters by name. Immutable once the build
/// has finished; nodes in an engine's tree keep it alive while they are evaluated.
struct BuiltSynthGraph {
    std::vector<std::shared_ptr<GeneratorBase>> outputGenerators;
    ParameterTable parameterTable;

    /// Pulls every sink, in registration order, with the graph's parameter table (audio thread).
    void evaluate(const SynthGraph& graph, int64_t count);
};

/// A half-open range of bus indices, lower ..< upper.
struct BusRange {
    int64_t lower = 0;
    int64_t upper = 0;
};

class SynthesizerBase : public Synthesizer {
public:
    SynthesizerBase();
    ~SynthesizerBase() override;
    SynthesizerBase(const SynthesizerBase&) = delete;
    SynthesizerBase& operator=(const SynthesizerBase&) = delete;

    /// Override point: create the generators here. The base creates nothing.
    void build() override {}
    /// Owner thread. Builds a new graph: runs build() with this synthesizer as the one being built, then
    /// registers the declared live parameters (entries of earlier builds are kept unless replaced by name).
    virtual void rebuildGraph();

    /// Claims the synthesizer for `engine`. Throws EngineAddError::doubleAdd when that engine holds it
    /// already, boundToOtherEngine when a live engine holds it (or two dead holders were met in a row).
    virtual void _bind(SynthesisEngine& engine);
    /// Clears the binding if `engine` holds it.
    virtual void _unbind(SynthesisEngine& engine) noexcept;
    /// Compare-and-swap of the binding from `engineSerial` to 0; true when it held that engine.
    bool _clearBinding(uint64_t engineSerial) noexcept;
    /// The identity serial of the engine holding the synthesizer; 0 when unbound.
    uint64_t _engineBinding() const noexcept { return engineBinding_.load(std::memory_order_acquire); }

    /// Sets a registered live parameter (any thread) or user-interface parameter (owner thread) by name.
    /// Throws ParameterUpdateError::keyNotFound for a name that is not registered or not a live parameter.
    void updateParameter(const std::string& name, double value);

    /// Pulls every sink of the current graph. The engine evaluates the graph its node keeps instead.
    void evaluate(const SynthGraph& graph, int64_t count) final;

    /// The sinks of the current graph.
    const std::vector<std::shared_ptr<GeneratorBase>>& outputGenerators() const noexcept;
    /// The parameters of the current graph by name.
    const ParameterTable& parameterTable() const noexcept;
    /// Appends a sink: to the graph being built during build(), else to a copy of the current graph that
    /// the next add uses (a graph the audio thread may be reading is never changed).
    void addOutputGenerator(std::shared_ptr<GeneratorBase> generator);

    /// The generator whose end frees the synthesizer; the engine watches it from a successful add on.
    void autoFreeOnDone(std::shared_ptr<DoneActionWatchable> probe);
    const std::shared_ptr<DoneActionWatchable>& _autoFreeProbe() const noexcept { return autoFreeProbe_; }

    // Graph making, for build().

    /// An Out::Audio on that bus with that source.
    void output(ValidBus bus, ValidGeneratorInput source);
    /// One Out::Audio per index of the range, each fed the whole source; an empty range makes none.
    void output(BusRange buses, ValidGeneratorInput source);
    void controlOutput(ValidBus bus, ValidGeneratorInput source);
    void replaceOutput(ValidBus bus, ValidGeneratorInput source);
    std::shared_ptr<GeneratorBase> input(ValidBus bus);
    std::shared_ptr<GeneratorBase> controlInput(ValidBus bus);
    std::shared_ptr<GeneratorArray> input(int64_t bus, int64_t channels);
    /// Forwards to the node's setSource.
    void setSource(ParameterNode& node, std::shared_ptr<GeneratorBase> source, uint16_t crossfadeBlocks);

    /// Hooks offered to subclasses; the engine neither reads the flag nor calls the hook.
    std::atomic<bool> debugTapEnabled{false};
    virtual void debugTap(const SynthGraph& graph, int64_t count,
                          const std::vector<std::shared_ptr<GeneratorBase>>& outputs);

    // Registration, called by generators while a synthesizer builds.

    /// The synthesizer whose build() runs on the calling thread; null outside builds.
    static SynthesizerBase* _building() noexcept;
    /// Registers a sink with the synthesizer being built, if any. Sinks call it from _didMake().
    static void _autoRegisterOutput(const std::shared_ptr<GeneratorBase>& sink);
    /// Makes a finishing generator the free probe of the synthesizer being built, when its done action is
    /// freeNode. The last such generator of a build wins.
    static void _autoRegisterFreeProbe(const std::shared_ptr<DoneActionWatchable>& probe,
                                       DoneAction doneAction);

    /// Declared parameters register here from their constructors, base class members first.
    void _registerDeclaredParameter(LiveParameterWrapper& parameter, std::string name);

    /// A declared parameter member and its name (one leading underscore dropped).
    struct DeclaredParameter {
        LiveParameterWrapper* parameter;
        std::string name;
    };
    /// The declared parameters in registration order: base class members first, each class in declaration
    /// order. Fixed once the synthesizer is constructed.
    const std::vector<DeclaredParameter>& _declaredParameters() const noexcept { return declaredParameters_; }

    /// The current graph, which a node made now keeps.
    const std::shared_ptr<BuiltSynthGraph>& _currentGraph() const noexcept { return graph_; }

protected:
    /// Writes every declared parameter into the table of the graph being built, by name (one leading
    /// underscore dropped), later declarations replacing earlier ones, and primes its ramp origin.
    virtual void _autoRegisterLiveParams(BuiltSynthGraph& graph);

private:
    std::shared_ptr<BuiltSynthGraph> graph_;
    /// The graph under construction while build() runs.
    BuiltSynthGraph* building_ = nullptr;
    std::atomic<uint64_t> engineBinding_{0};
    std::shared_ptr<DoneActionWatchable> autoFreeProbe_;
    std::vector<DeclaredParameter> declaredParameters_;
};

/// A synthesizer whose graph is the value of a closure, added into the buses from `outputBus` on, one
/// channel per bus. The closure runs once per build, never per block.
class ClosureSynthesizer : public SynthesizerBase {
public:
    using Make = std::function<ValidGeneratorInput()>;

    ClosureSynthesizer(ValidBus bus, Make make);

    void build() override;

    const ValidBus& outputBus() const noexcept { return outputBus_; }

private:
    ValidBus outputBus_;
    Make make_;
};

} // namespace QuenmoorSynth
