#pragma once

// Parameter choices that several generator families and table fills share. Each is a plain value; what a
// case computes is documented where it is consumed (the table fills, the range mappers, the tone-stack
// filter). Payloads are taken as given here: each consumer checks its own range.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace QuenmoorSynth {

/// The waveform summed by a band-limited table fill.
enum class BandLimitedWaveformKind : uint8_t {
    sawtooth,
    square,
    triangle,
};

/// The law along which a range mapper moves between its low and high ends.
class RangeCurve {
public:
    enum class Kind : uint8_t {
        /// The unit position raised to the power `exponent`.
        power,
        /// An exponential-segment curve of the given `curvature`; linear near zero.
        curve,
        linear,
        /// Geometric interpolation, for frequencies.
        exponential,
    };

    static constexpr RangeCurve power(double exponent) noexcept { return RangeCurve(Kind::power, exponent); }
    static constexpr RangeCurve curve(double curvature) noexcept {
        return RangeCurve(Kind::curve, curvature);
    }
    static constexpr RangeCurve linear() noexcept { return RangeCurve(Kind::linear, 0.0); }
    static constexpr RangeCurve exponential() noexcept { return RangeCurve(Kind::exponential, 0.0); }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The payload of `power`.
    constexpr double exponent() const noexcept { return payload_; }
    /// The payload of `curve`.
    constexpr double curvature() const noexcept { return payload_; }

    /// Same case and, for the two payload cases, payloads equal as numbers: a NaN payload is never equal,
    /// 0.0 equals -0.0.
    friend constexpr bool operator==(const RangeCurve& a, const RangeCurve& b) noexcept {
        if (a.kind_ != b.kind_) return false;
        if (a.kind_ == Kind::power || a.kind_ == Kind::curve) return a.payload_ == b.payload_;
        return true;
    }

private:
    constexpr RangeCurve(Kind kind, double payload) noexcept
        : kind_(kind)
        , payload_(payload) {}

    Kind kind_;
    double payload_;
};

/// The amplifier whose passive tone-stack component values the tone-stack filter uses.
enum class ToneStackModel : uint8_t {
    fender,
    marshall,
    vox,
    mesa,
    soldano,
};

/// Every tone-stack model, in case order.
inline constexpr std::array<ToneStackModel, 5> allToneStackModels{
    ToneStackModel::fender, ToneStackModel::marshall, ToneStackModel::vox, ToneStackModel::mesa,
    ToneStackModel::soldano};

/// The lower-case name: "fender", "marshall", "vox", "mesa", "soldano".
std::string_view rawValue(ToneStackModel model) noexcept;
/// The capitalised name for menus and labels: "Fender", "Marshall", ...
std::string_view displayName(ToneStackModel model) noexcept;
/// The model whose raw value is exactly this text (case-sensitive, no blanks); nothing otherwise.
std::optional<ToneStackModel> toneStackModel(std::string_view rawValue) noexcept;

/// The transfer curve of a waveshaper table.
class WaveshapeKind {
public:
    enum class Kind : uint8_t {
        /// Linear up to `knee`, then a soft shoulder towards +-1; negative inputs mirror positive ones.
        asymmetric,
        /// A quantising staircase of `steps` flat steps.
        staircase,
        /// Hard clipping at +-1.
        hardClip,
        /// Hyperbolic-tangent soft clipping.
        softClip,
        /// Reflection back into [-1, 1].
        foldback,
    };

    static constexpr WaveshapeKind asymmetric(double knee) noexcept {
        return WaveshapeKind(Kind::asymmetric, knee, 0);
    }
    static constexpr WaveshapeKind staircase(int64_t steps) noexcept {
        return WaveshapeKind(Kind::staircase, 0.0, steps);
    }
    static constexpr WaveshapeKind hardClip() noexcept { return WaveshapeKind(Kind::hardClip, 0.0, 0); }
    static constexpr WaveshapeKind softClip() noexcept { return WaveshapeKind(Kind::softClip, 0.0, 0); }
    static constexpr WaveshapeKind foldback() noexcept { return WaveshapeKind(Kind::foldback, 0.0, 0); }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr double knee() const noexcept { return knee_; }
    constexpr int64_t steps() const noexcept { return steps_; }

private:
    constexpr WaveshapeKind(Kind kind, double knee, int64_t steps) noexcept
        : kind_(kind)
        , knee_(knee)
        , steps_(steps) {}

    Kind kind_;
    double knee_;
    int64_t steps_;
};

/// The shape of a window fill or of a spectral stage's analysis window.
class WindowKind {
public:
    enum class Kind : uint8_t {
        /// Kaiser window with shape parameter `beta`.
        kaiser,
        rectangular,
        hann,
        hamming,
        blackmanHarris,
        nuttall,
        flatTop,
        bartlettHann,
    };

    static constexpr WindowKind kaiser(double beta) noexcept { return WindowKind(Kind::kaiser, beta); }
    static constexpr WindowKind rectangular() noexcept { return WindowKind(Kind::rectangular, 0.0); }
    static constexpr WindowKind hann() noexcept { return WindowKind(Kind::hann, 0.0); }
    static constexpr WindowKind hamming() noexcept { return WindowKind(Kind::hamming, 0.0); }
    static constexpr WindowKind blackmanHarris() noexcept { return WindowKind(Kind::blackmanHarris, 0.0); }
    static constexpr WindowKind nuttall() noexcept { return WindowKind(Kind::nuttall, 0.0); }
    static constexpr WindowKind flatTop() noexcept { return WindowKind(Kind::flatTop, 0.0); }
    static constexpr WindowKind bartlettHann() noexcept { return WindowKind(Kind::bartlettHann, 0.0); }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr double beta() const noexcept { return beta_; }

private:
    constexpr WindowKind(Kind kind, double beta) noexcept
        : kind_(kind)
        , beta_(beta) {}

    Kind kind_;
    double beta_;
};

} // namespace QuenmoorSynth

/// A model hashes as its raw value does, so equal models hash alike whatever their case order.
template <>
struct std::hash<QuenmoorSynth::ToneStackModel> {
    size_t operator()(QuenmoorSynth::ToneStackModel model) const noexcept {
        return std::hash<std::string_view>{}(QuenmoorSynth::rawValue(model));
    }
};
