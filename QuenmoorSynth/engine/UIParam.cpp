/*
 * Keeps two copies of a parameter's value in step: a plain one for observers and the inner node's
 * atomic one, from which samples are computed.
 */
#include "QuenmoorSynth/engine/UIParam.hpp"

#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

namespace QuenmoorSynth {

UIParamNode::UIParamNode(double initialValue)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , value_(initialValue)
    , node_(make<ParameterNode>(initialValue)) {
    _setupSubBlockBuffer(1);
}

void UIParamNode::update(double value) {
    // NaN compares unequal to everything, itself included, so writing NaN always notifies.
    const bool changed = !(value == value_);
    value_ = value;
    // Observers run after value_ is set, so value() already gives them the new number, but before
    // the inner node receives it.
    if (changed) valueChanged_.notify();
    node_->_writeAtomicValue(value);
}

double UIParamNode::floatValue(const SynthGraph&) {
    return node_->value();
}

BlockView UIParamNode::_computeSamples(const SynthGraph& graph, int64_t count) {
    return node_->calculatedSamples(graph, count);
}

UIParam::UIParam(SynthesizerBase& owner, std::string name, double initialValue)
    : node_(make<UIParamNode>(initialValue)) {
    // Registered last, once node_ exists.
    owner._registerDeclaredParameter(*this, std::move(name));
}

} // namespace QuenmoorSynth
