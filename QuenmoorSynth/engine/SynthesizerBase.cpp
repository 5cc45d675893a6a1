/*
 * Builds a synthesizer's generator graph, tracks which engine holds it, and routes parameter
 * writes into the current graph. A build fills a fresh graph object through building_ and a
 * thread-local pointer, by which sinks and free probes find their synthesizer; declared parameters
 * are entered afterwards, and only then does graph_ switch over. The engine binding is one atomic
 * word, 0 when unbound, that every change goes through by compare-and-swap, so claims and releases
 * from different engines cannot overwrite each other.
 */
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

namespace QuenmoorSynth {

namespace {
/// The synthesizer whose build() runs on this thread. Pushed and popped around each build, so a build that
/// builds another synthesizer registers the inner graph with the inner synthesizer.
thread_local SynthesizerBase* buildingSynthesizer = nullptr;

// The destructor restores the previous pointer even when build() throws, so an outer build
// continues registering with its own synthesizer. Copying is deleted because a second destructor
// would restore the pointer again at the wrong time.
class BuildingScope {
public:
    explicit BuildingScope(SynthesizerBase* synth) noexcept
        : previous_(buildingSynthesizer) {
        buildingSynthesizer = synth;
    }
    ~BuildingScope() { buildingSynthesizer = previous_; }
    BuildingScope(const BuildingScope&) = delete;
    BuildingScope& operator=(const BuildingScope&) = delete;

private:
    SynthesizerBase* previous_;
};

// Returns null when no live engine has the serial, which _bind takes as a dead holder. The
// returned shared_ptr keeps a found engine alive while its identifier is read for the error.
std::shared_ptr<EngineIdentity> liveEngine(uint64_t serial) {
    for (auto& engine : EngineLifecycleCoordinator::shared().liveEngines())
        if (engine->identitySerial() == serial) return engine;
    return nullptr;
}

// "_cutoff" becomes "cutoff" and "__x" becomes "_x". The empty check comes first because front()
// on an empty string is undefined.
std::string parameterName(const std::string& name) {
    return !name.empty() && name.front() == '_' ? name.substr(1) : name;
}
} // namespace

// The base class is initialized first, so the message is composed from the name before name_ moves
// it away.
ParameterUpdateError::ParameterUpdateError(Kind kind, std::string name)
    : Error("keyNotFound(\"" + name + "\")")
    , kind_(kind)
    , name_(std::move(name)) {}

ParameterUpdateError ParameterUpdateError::keyNotFound(std::string name) {
    return ParameterUpdateError(Kind::keyNotFound, std::move(name));
}

void BuiltSynthGraph::evaluate(const SynthGraph& graph, int64_t count) {
    // The table pointer is set on a local copy, so the caller's graph is left as it was and other
    // nodes do not see this synthesizer's parameters.
    SynthGraph own = graph;
    own._parameterTable = &parameterTable;
    for (const auto& generator : outputGenerators)
        generator->calculatedSamples(own, count);
}

SynthesizerBase::SynthesizerBase()
    : graph_(std::make_shared<BuiltSynthGraph>()) {}

SynthesizerBase::~SynthesizerBase() = default;

void SynthesizerBase::rebuildGraph() {
    auto built = std::make_shared<BuiltSynthGraph>();
    // Parameter entries of earlier builds stay unless a declaration of the same name replaces them.
    built->parameterTable.inputs = graph_->parameterTable.inputs;
    {
        BuildingScope scope(this);
        building_ = built.get();
        try {
            build();
        } catch (...) {
            // Without this reset, a later addOutputGenerator would write through a pointer to the
            // abandoned graph. graph_ is untouched, so the previous graph stays current after a
            // failed build.
            building_ = nullptr;
            throw;
        }
        building_ = nullptr;
    }
    _autoRegisterLiveParams(*built);
    graph_ = std::move(built);
}

void SynthesizerBase::_autoRegisterLiveParams(BuiltSynthGraph& graph) {
    for (const DeclaredParameter& declared : declaredParameters_) {
        ValidGeneratorInput input = declared.parameter->_projectedAsValidInput();
        // Only inputs backed by a LiveParameterValue have a ramp origin to prime; others are
        // entered as they are.
        if (auto* live = dynamic_cast<LiveParameterValue*>(input.generator())) live->_primeRampOrigin();
        graph.parameterTable.inputs.insert_or_assign(declared.name, std::move(input));
    }
}

void SynthesizerBase::_registerDeclaredParameter(LiveParameterWrapper& parameter, std::string name) {
    // The address is kept, not a copy, so the wrapper must stay in place for as long as builds can
    // run.
    declaredParameters_.push_back(DeclaredParameter{&parameter, parameterName(std::move(name))});
}

void SynthesizerBase::_bind(SynthesisEngine& engine) {
    const uint64_t self = engine.identitySerial();
    uint64_t holder = 0;
    // On failure the exchange loads the current holder into `holder`. With engine 7 binding and
    // the word at 3, `holder` becomes 3 and the checks below decide whether 3 is still alive.
    if (engineBinding_.compare_exchange_strong(holder, self, std::memory_order_acq_rel)) return;
    if (holder == self) throw EngineAddError::doubleAdd(engine.identifier());
    if (auto alive = liveEngine(holder))
        throw EngineAddError::boundToOtherEngine(engine.identifier(), alive->identifier());
    // The holder was destroyed without unbinding: reclaim the word once.
    uint64_t dead = holder;
    // Clears the word only if it still names the dead engine; if another bind got in between, its
    // claim survives and the second attempt meets it.
    engineBinding_.compare_exchange_strong(dead, 0, std::memory_order_acq_rel);
    uint64_t second = 0;
    if (engineBinding_.compare_exchange_strong(second, self, std::memory_order_acq_rel)) return;
    if (second == self) throw EngineAddError::doubleAdd(engine.identifier());
    if (auto alive = liveEngine(second))
        throw EngineAddError::boundToOtherEngine(engine.identifier(), alive->identifier());
    // A second dead holder is cleared too, but this call still throws, without an identifier as
    // there is no live engine to name. A later bind can then find the word free.
    engineBinding_.compare_exchange_strong(second, 0, std::memory_order_acq_rel);
    throw EngineAddError::boundToOtherEngine(engine.identifier(), std::nullopt);
}

void SynthesizerBase::_unbind(SynthesisEngine& engine) noexcept {
    _clearBinding(engine.identitySerial());
}

bool SynthesizerBase::_clearBinding(uint64_t engineSerial) noexcept {
    uint64_t expected = engineSerial;
    // An engine that no longer holds the synthesizer fails the comparison and leaves the current
    // holder's claim in place.
    return engineBinding_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

void SynthesizerBase::updateParameter(const std::string& name, double value) {
    const auto& inputs = graph_->parameterTable.inputs;
    // The lookup is exact: a member declared as "_cutoff" is found as "cutoff", not under its
    // underscored name. An entry that is not a live value ends in the same error as a missing one.
    auto found = inputs.find(name);
    if (found != inputs.end()) {
        if (auto* live = dynamic_cast<LiveParameterValue*>(found->second.generator())) {
            live->_writeAtomicValue(value);
            return;
        }
    }
    throw ParameterUpdateError::keyNotFound(name);
}

void SynthesizerBase::evaluate(const SynthGraph& graph, int64_t count) {
    graph_->evaluate(graph, count);
}

const std::vector<std::shared_ptr<GeneratorBase>>& SynthesizerBase::outputGenerators() const noexcept {
    return graph_->outputGenerators;
}

const ParameterTable& SynthesizerBase::parameterTable() const noexcept {
    return graph_->parameterTable;
}

void SynthesizerBase::addOutputGenerator(std::shared_ptr<GeneratorBase> generator) {
    if (building_) {
        building_->outputGenerators.push_back(std::move(generator));
        return;
    }
    // The copy shares the generators themselves; only the list and the table are duplicated.
    auto copy = std::make_shared<BuiltSynthGraph>(*graph_);
    copy->outputGenerators.push_back(std::move(generator));
    graph_ = std::move(copy);
}

void SynthesizerBase::autoFreeOnDone(std::shared_ptr<DoneActionWatchable> probe) {
    // This slot is shared with _autoRegisterFreeProbe, so the last one set wins, and it carries
    // over into later builds until replaced.
    autoFreeProbe_ = std::move(probe);
}

void SynthesizerBase::output(ValidBus bus, ValidGeneratorInput source) {
    make<Out::Audio>(bus, std::move(source));
}

void SynthesizerBase::output(BusRange buses, ValidGeneratorInput source) {
    // {2, 5} makes sinks on buses 2, 3 and 4. The source is copied on each pass rather than moved,
    // since every sink needs it.
    for (int64_t bus = buses.lower; bus < buses.upper; ++bus)
        make<Out::Audio>(ValidBus(bus), source);
}

void SynthesizerBase::controlOutput(ValidBus bus, ValidGeneratorInput source) {
    make<Out::Control>(bus, std::move(source));
}

void SynthesizerBase::replaceOutput(ValidBus bus, ValidGeneratorInput source) {
    make<ReplaceOut::Audio>(bus, std::move(source));
}

std::shared_ptr<GeneratorBase> SynthesizerBase::input(ValidBus bus) {
    return make<In::Audio>(bus);
}

std::shared_ptr<GeneratorBase> SynthesizerBase::controlInput(ValidBus bus) {
    return make<In::Control>(bus);
}

std::shared_ptr<GeneratorArray> SynthesizerBase::input(int64_t bus, int64_t channels) {
    return In::Audio::multi(bus, channels);
}

void SynthesizerBase::setSource(ParameterNode& node, std::shared_ptr<GeneratorBase> source,
                                uint16_t crossfadeBlocks) {
    node.setSource(std::move(source), crossfadeBlocks);
}

void SynthesizerBase::debugTap(const SynthGraph&, int64_t,
                               const std::vector<std::shared_ptr<GeneratorBase>>&) {}

SynthesizerBase* SynthesizerBase::_building() noexcept {
    return buildingSynthesizer;
}

void SynthesizerBase::_autoRegisterOutput(const std::shared_ptr<GeneratorBase>& sink) {
    // Goes by the thread's innermost build, so a sink made outside any build is registered
    // nowhere.
    if (SynthesizerBase* synth = buildingSynthesizer) synth->addOutputGenerator(sink);
}

void SynthesizerBase::_autoRegisterFreeProbe(const std::shared_ptr<DoneActionWatchable>& probe,
                                             DoneAction doneAction) {
    if (doneAction != DoneAction::freeNode) return;
    if (SynthesizerBase* synth = buildingSynthesizer) synth->autoFreeProbe_ = probe;
}

ClosureSynthesizer::ClosureSynthesizer(ValidBus bus, Make make)
    : outputBus_(bus)
    , make_(std::move(make)) {}

void ClosureSynthesizer::build() {
    // The closure runs inside build(), so sinks and free probes it creates register with this
    // synthesizer.
    make<Out::Audio>(outputBus_, make_());
}

} // namespace QuenmoorSynth
