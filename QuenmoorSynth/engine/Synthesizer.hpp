#pragma once

// The node interface: everything that sounds in an engine's tree (synthesizers and groups). Nodes are held
// by std::shared_ptr and compared by identity.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class SynthesisEngine;
struct SynthGraph;

class SynthesizerError : public Error {
public:
    enum class Kind {
        /// The node has nothing to release.
        noGate,
    };

    static SynthesizerError noGate() { return SynthesizerError(Kind::noGate); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const SynthesizerError& other) const noexcept { return kind_ == other.kind_; }

private:
    explicit SynthesizerError(Kind kind);
    Kind kind_;
};

class Synthesizer : public std::enable_shared_from_this<Synthesizer> {
public:
    virtual ~Synthesizer();

    /// Makes the generator graph (owner thread).
    virtual void build() = 0;
    /// Computes one segment of `count` samples (audio thread). The default does nothing.
    virtual void evaluate(const SynthGraph& graph, int64_t count);
    /// Asks the node to end by itself (closing a gate). The default throws SynthesizerError::noGate().
    virtual void release(SynthesisEngine& engine);
    /// Removes the node from the engine now, at the engine's current sample time (owner thread). The
    /// default is SynthesisEngine::remove with this node.
    virtual void free(SynthesisEngine& engine);
};

} // namespace QuenmoorSynth
