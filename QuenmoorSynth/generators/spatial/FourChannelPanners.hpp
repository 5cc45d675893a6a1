#pragma once

// Pan4, PanAz and PanXY: a mono signal on a square of four loudspeakers, channels 0 frontLeft, 1 frontRight,
// 2 rearRight, 3 rearLeft (clockwise from the front left, seen from above).
//
// Square law for a point (x, y), x from -1 (left) to +1 (right), y from -1 (rear) to +1 (front), both
// clamped first (c >= 1 or NaN gives 1, c < -1 gives -1): tx = (x + 1) pi/4, ty = (y + 1) pi/4;
// frontLeft = sin ty cos tx s, frontRight = sin ty sin tx s, rearRight = sin tx cos ty s,
// rearLeft = s (cos ty cos tx). The gains square-sum to 1; a corner is one loudspeaker, the centre 0.5 each.
//
// PanAz steers by an azimuth a in radians, 0 ahead and clockwise (+pi/2 right): the unit direction
// (sin a, cos a) pushed out to the edge of the square by its larger coordinate, so +-pi/4 and +-3pi/4 are the
// corners. PanXY takes the point itself. Both read their steering per sample from live parameter nodes that
// any thread may set (the node glides to a new value over the next segment) or a source generator may drive.
//
// Pan4 alone is the base: it outputs four silent channels and never applies its multiply-add. An input that
// delivers no channel gives four silent channels, also without the multiply-add. No state between blocks.
//
// Cost per sample: PanXY two sine-cosine pairs, PanAz three.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// The square law's four gains for one point, both coordinates already clamped.
struct SquareLawGains {
    double frontLeft;
    double frontRight;
    double rearRight;
    double rearLeft;
};

/// Clamp before the square law: 1 for c >= 1 or NaN, -1 below -1, c otherwise.
inline double squareLawClamp(double c) noexcept {
    if (c >= 1.0 || std::isnan(c)) return 1.0;
    return c < -1.0 ? -1.0 : c;
}

/// Writes the four channels of one frame for sample s at (x, y) (unclamped), products in the law's order.
inline void writeSquareLaw(double* const* out, int64_t i, double x, double y, double s) noexcept {
    constexpr double quarterPi = 0.7853981633974483;
    const double tx = (squareLawClamp(x) + 1.0) * quarterPi;
    const double ty = (squareLawClamp(y) + 1.0) * quarterPi;
    const double sinX = std::sin(tx), cosX = std::cos(tx);
    const double sinY = std::sin(ty), cosY = std::cos(ty);
    out[0][i] = sinY * cosX * s;
    out[1][i] = sinY * sinX * s;
    out[2][i] = sinX * cosY * s;
    out[3][i] = s * (cosY * cosX);
}

/// The edge point of the square in the direction of azimuth a (clockwise, 0 ahead); (0, 0) for a degenerate
/// direction. NaN for a NaN azimuth.
inline void azimuthToSquareEdge(double a, double& x, double& y) noexcept {
    const double s = std::sin(a);
    const double c = std::cos(a);
    const double m = std::max(std::fabs(s), std::fabs(c));
    if (m < 1e-12) {
        x = 0.0;
        y = 0.0;
    } else {
        x = s / m;
        y = c / m;
    }
}

/// `Pan4(mul, add)`: the base of the four-channel panners.
class Pan4 : public GeneratorBase {
public:
    Pan4(ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }
    /// A new view of channel 0, 1, 2 or 3 on every call. Owner thread only.
    std::shared_ptr<ChannelSelect::Audio> frontLeft();
    std::shared_ptr<ChannelSelect::Audio> frontRight();
    std::shared_ptr<ChannelSelect::Audio> rearRight();
    std::shared_ptr<ChannelSelect::Audio> rearLeft();

    const MulAddSpec _mulAdd;

protected:
    /// Four silent channels, no multiply-add.
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    /// Silences the first `count` frames of the four channels and returns them (for an input with no
    /// channel).
    BlockView silentBlock(int64_t count) noexcept;
};

/// `PanAz(input, mul, add)`: steered by the live parameter `azimuth` (radians, clockwise, 0 ahead; starts at
/// 0).
class PanAz final : public Pan4 {
public:
    PanAz(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add);

    double azimuth() const { return _azimuth->value(); }
    /// Any thread.
    void setAzimuth(double value) { _azimuth->setValue(value); }
    /// The node itself, e.g. to give it a source generator.
    const std::shared_ptr<ParameterNode>& azimuthNode() const noexcept { return _azimuth; }

    const std::shared_ptr<ParameterNode> _azimuth;
    const ValidGeneratorInput _input;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `PanXY(input, mul, add)`: steered by the live parameters `x` (left -1 to right +1) and `y` (rear -1 to
/// front +1), both starting at 0.
class PanXY final : public Pan4 {
public:
    PanXY(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add);

    double x() const { return _x->value(); }
    double y() const { return _y->value(); }
    /// Any thread.
    void setX(double value) { _x->setValue(value); }
    void setY(double value) { _y->setValue(value); }
    const std::shared_ptr<ParameterNode>& xNode() const noexcept { return _x; }
    const std::shared_ptr<ParameterNode>& yNode() const noexcept { return _y; }

    const std::shared_ptr<ParameterNode> _x;
    const std::shared_ptr<ParameterNode> _y;
    const ValidGeneratorInput _input;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
