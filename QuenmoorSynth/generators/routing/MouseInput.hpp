#pragma once

// Mouse input: control signals that follow a host program's pointer. A host subclasses MouseInputBridge to
// report the pointer's horizontal and vertical position and its button, and installs it process-wide with
// MouseInput::install; the system installs none, and without one the generators read 0.5, 0.5 and 0. The
// values pass on as the bridge gives them, unclamped.
//
// Mouse::X::Control, Mouse::Y::Control and Mouse::Click::Control are block-rate: each segment ramps from the
// previous reading to the current one (the first segment from 0).
//
// Threads: install and uninstall may be called from any thread and are ordered by a lock. The audio thread
// never takes it: it reads the current bridge from one atomic word and calls the bridge's member there, so a
// host's overrides run on the audio thread and must neither lock nor block. A bridge taken out of the slot
// is not released while a reader may still be inside it: readers announce themselves in an atomic count,
// and install and uninstall release retired bridges only when they see no reader (otherwise a later call
// does), always off the audio thread.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class MouseInputBridge {
public:
    MouseInputBridge() = default;
    virtual ~MouseInputBridge() = default;
    /// Horizontal position; 0.5 here.
    virtual double x() const { return 0.5; }
    /// Vertical position; 0.5 here.
    virtual double y() const { return 0.5; }
    /// Button state; 0 here.
    virtual double button() const { return 0.0; }
};

namespace MouseInput {

/// Makes `bridge` the current bridge (installing the current one again changes nothing). Null uninstalls.
void install(std::shared_ptr<MouseInputBridge> bridge);
/// Removes the current bridge, if any.
void uninstall();
/// The current bridge, or null. Any thread but the audio thread (the copy may be the last reference later).
std::shared_ptr<MouseInputBridge> currentBridge();
/// The current bridge's values, or 0.5, 0.5 and 0 without one. Any thread; never locks or allocates.
double currentX() noexcept;
double currentY() noexcept;
double currentButton() noexcept;
/// Bridges taken out of the slot and not yet released (for tests).
int64_t _retiredBridgeCount();

} // namespace MouseInput

/// One mouse generator: `read` is currentX, currentY or currentButton.
template <double (*read)() noexcept>
class MouseControl final : public GeneratorBase {
public:
    MouseControl()
        : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1) {}

    double _rampTarget = 0.0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        const double value = read();
        const double from = _rampTarget;
        _rampTarget = value;
        if (count <= 0) return _result.channelBlock(0, 0);
        previousOutputValue = from;
        fillScalarRampedResult(_result, previousOutputValue, value, count);
        return _result.channelBlock(0, count);
    }
};

struct Mouse {
    struct X {
        using Control = MouseControl<&MouseInput::currentX>;
    };
    struct Y {
        using Control = MouseControl<&MouseInput::currentY>;
    };
    struct Click {
        using Control = MouseControl<&MouseInput::currentButton>;
    };
};

} // namespace QuenmoorSynth
