#pragma once

// User-interface parameters: a live parameter with an observable copy of its value for views to bind to.
// The observable copy belongs to the owner thread (every write of a user-interface parameter is made there
// and notifies on it); the audio thread reads only the inner node's atomic value.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/ChangeNotifier.hpp"

#include <memory>
#include <string>

namespace QuenmoorSynth {

class UIParamNode : public GeneratorBase, public LiveParameterValue {
public:
    explicit UIParamNode(double initialValue);

    /// The observable value (owner thread).
    double value() const override { return value_; }
    /// Notified after value() changed; a write of the same value notifies nobody, NaN always notifies.
    ChangeNotifier& valueChanged() noexcept { return valueChanged_; }
    /// Writes the observable value, then the inner node's atomic value (owner thread).
    void update(double value);
    void _writeAtomicValue(double value) override { update(value); }
    void _primeRampOrigin() override { node_->_primeRampOrigin(); }

    double previousOutputValueOfNode() const noexcept { return node_->previousOutputValue; }
    const std::shared_ptr<GeneratorBase>& source() const noexcept { return node_->source(); }
    void setSource(std::shared_ptr<GeneratorBase> source, uint16_t crossfadeBlocks) {
        node_->setSource(std::move(source), crossfadeBlocks);
    }
    const std::shared_ptr<ParameterNode>& node() const noexcept { return node_; }

    /// The inner node's value.
    double floatValue(const SynthGraph& graph) override;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    double value_;
    std::shared_ptr<ParameterNode> node_;
    ChangeNotifier valueChanged_;
};

/// A synthesizer member declaring a user-interface parameter; registers with its owner like LiveParam.
class UIParam final : public LiveParameterWrapper {
public:
    UIParam(SynthesizerBase& owner, std::string name, double initialValue);
    UIParam(const UIParam&) = delete;
    UIParam& operator=(const UIParam&) = delete;

    double get() const { return node_->value(); }
    void set(double value) { node_->update(value); }
    UIParam& operator=(double value) {
        set(value);
        return *this;
    }
    const std::shared_ptr<UIParamNode>& projectedValue() const noexcept { return node_; }
    UIParamNode* operator->() const noexcept { return node_.get(); }
    ValidGeneratorInput _projectedAsValidInput() const override { return ValidGeneratorInput(node_); }

private:
    std::shared_ptr<UIParamNode> node_;
};

} // namespace QuenmoorSynth
