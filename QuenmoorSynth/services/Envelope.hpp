#pragma once

// Breakpoint envelopes: levels joined by timed segments, each bent by its own curve, with an optional
// release node (where a gated envelope holds until its gate closes) and loop node.
//
// `Envelope` is an immutable value that user code builds and that may be copied between threads; the
// envelope generators flatten it into an `EnvelopePacket` before it reaches the audio thread.
// `EnvelopeSegmentCurve` is the prepared form of one segment's curve: generators prepare it once per
// segment and call `interpolate` once per sample (allocation-free, inline).

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// The curve of one envelope segment. Named curves carry no payload; `custom` carries a curvature c
/// (positive: slow first and fast at the end; negative: fast first; near zero: linear).
class EnvelopeCurve {
public:
    /// The cases, in their declared order.
    enum class Case : uint8_t { custom, lin, exponential, sine, welch, step, hold, squared, cubed };

    static EnvelopeCurve custom(double curvature) { return EnvelopeCurve(Case::custom, curvature); }
    static EnvelopeCurve lin() { return EnvelopeCurve(Case::lin, 0.0); }
    static EnvelopeCurve exponential() { return EnvelopeCurve(Case::exponential, 0.0); }
    static EnvelopeCurve sine() { return EnvelopeCurve(Case::sine, 0.0); }
    static EnvelopeCurve welch() { return EnvelopeCurve(Case::welch, 0.0); }
    static EnvelopeCurve step() { return EnvelopeCurve(Case::step, 0.0); }
    static EnvelopeCurve hold() { return EnvelopeCurve(Case::hold, 0.0); }
    static EnvelopeCurve squared() { return EnvelopeCurve(Case::squared, 0.0); }
    static EnvelopeCurve cubed() { return EnvelopeCurve(Case::cubed, 0.0); }

    /// A number is a custom curvature. Explicit, so that a list of numbers never silently becomes a list of
    /// curves (the envelope constructors take either).
    explicit EnvelopeCurve(double curvature)
        : case_(Case::custom)
        , curvature_(curvature) {}
    template <std::integral Integer>
    explicit EnvelopeCurve(Integer curvature)
        : EnvelopeCurve(static_cast<double>(curvature)) {}

    Case kind() const noexcept { return case_; }
    /// The curvature of a custom curve; 0 for the named curves.
    double curvature() const noexcept { return curvature_; }

    /// Same case, and for custom curves equal curvatures (a curvature that is not a number is never equal).
    friend bool operator==(const EnvelopeCurve& a, const EnvelopeCurve& b) noexcept {
        return a.case_ == b.case_ && (a.case_ != Case::custom || a.curvature_ == b.curvature_);
    }

private:
    EnvelopeCurve(Case kind, double curvature)
        : case_(kind)
        , curvature_(curvature) {}

    Case case_;
    double curvature_;
};

/// One segment's curve, prepared for evaluation. `interpolate(s, d, x)` gives the value at position
/// x in 0 ... 1 of a segment that starts at s and ends at s + d:
///   linear            s + d x
///   parametric (c)    s + d (1 - e^(x c)) / (1 - e^c)
///   trueExponential   s (e / s)^x when s and e are non-zero with the same sign bit, else linear
///   sine              s + d (1 - cos(x pi)) / 2
///   welch             s + d sin(x pi / 2) rising, s + d (1 - cos(x pi / 2)) falling
///   squared, cubed    s + d x^2, s + d x^3
///   step, hold        the end at once, the start until the segment ends
/// The order of the operations is part of the contract: envelopes and their generators agree bit for bit.
struct EnvelopeSegmentCurve {
    enum class Kind : uint8_t {
        linear,
        parametric,
        trueExponential,
        sine,
        welch,
        squared,
        cubed,
        step,
        hold
    };

    /// Custom curvatures with |c| <= 0.001, with |1 - e^c| <= 1e-10 or not a number become linear.
    explicit EnvelopeSegmentCurve(const EnvelopeCurve& curve);

    double interpolate(double from, double delta, double position) const noexcept {
        const double s = from;
        const double d = delta;
        const double x = position;
        switch (kind) {
        case Kind::linear:
            break;
        case Kind::parametric:
            return s + (d * (1.0 - std::exp(x * _paramCurve))) / denom;
        case Kind::trueExponential: {
            const double e = s + d;
            if (s != 0.0 && e != 0.0 && std::signbit(s) == std::signbit(e)) return s * std::pow(e / s, x);
            break;
        }
        case Kind::sine:
            return s + d * (1.0 - std::cos(x * std::numbers::pi)) * 0.5;
        case Kind::welch: {
            const double y = x * std::numbers::pi / 2.0;
            return d >= 0.0 ? s + d * std::sin(y) : s + d * (1.0 - std::cos(y));
        }
        case Kind::squared:
            return s + (d * x) * x;
        case Kind::cubed:
            return s + ((d * x) * x) * x;
        case Kind::step:
            return s + d;
        case Kind::hold:
            return s;
        }
        return s + d * x;
    }

    Kind kind;
    /// 1 - e^c for parametric curves, else 1.
    double denom;
    /// e^c for parametric curves, else 1; read by the envelope generators' recursive forms.
    double endExp;
    /// The curvature c of parametric curves, else 0.
    double _paramCurve;
};

/// A breakpoint envelope. Every constructor normalises its inputs the same way and none fails: with
/// S = levels - 1 segments (0 without levels), durations are padded with zeros or cut to S, curves padded
/// with `lin` or cut to S; a release node outside 1 ... S is dropped; a loop node outside 0 ... S - 1 is
/// dropped, and so is one that is not below releaseNode - 1 when a release node remains.
class Envelope {
public:
    Envelope(std::vector<double> levels, std::vector<double> durations, std::vector<EnvelopeCurve> curves,
             std::optional<int64_t> loopNode, std::optional<int64_t> releaseNode);
    /// Each curve number is a custom curvature.
    Envelope(std::vector<double> levels, std::vector<double> durations, const std::vector<double>& curves,
             std::optional<int64_t> loopNode, std::optional<int64_t> releaseNode);

    /// The total `duration` shared equally by the segments. A named factory rather than a constructor, so
    /// that a one-element braced list of durations can never be taken for a total.
    static Envelope withDuration(std::vector<double> levels, double duration,
                                 std::vector<EnvelopeCurve> curves, std::optional<int64_t> loopNode,
                                 std::optional<int64_t> releaseNode);
    static Envelope withDuration(std::vector<double> levels, double duration,
                                 const std::vector<double>& curves, std::optional<int64_t> loopNode,
                                 std::optional<int64_t> releaseNode);

    const std::vector<double>& levels() const noexcept { return levels_; }
    /// Seconds of each segment; segment i runs from level i to level i + 1.
    const std::vector<double>& durations() const noexcept { return durations_; }
    const std::vector<EnvelopeCurve>& curves() const noexcept { return curves_; }
    /// The durations summed in order from 0.
    double totalDuration() const noexcept { return totalDuration_; }
    /// Level index at which a loop restarts.
    std::optional<int64_t> loopNode() const noexcept { return loopNode_; }
    /// Level index at which a gated envelope holds.
    std::optional<int64_t> releaseNode() const noexcept { return releaseNode_; }
    int64_t segmentCount() const noexcept { return static_cast<int64_t>(durations_.size()); }

    /// The value at `seconds` from the start: the first level at or before 0, the last at or after the total
    /// duration (0 without levels); zero-length segments are passed over. Allocation-free.
    double valueAtTime(double seconds) const noexcept;

    /// Value-source form: `valueAtTime(timestamp)`; the index is ignored.
    double compute(int64_t index, double timestamp) const noexcept;
    /// The value truncated toward zero. Values beyond the 64-bit range saturate and a value that is not a
    /// number gives 0, since envelope levels come from user code.
    int64_t intCompute(int64_t index, double timestamp) const noexcept;

private:
    std::vector<double> levels_;
    std::vector<double> durations_;
    std::vector<EnvelopeCurve> curves_;
    double totalDuration_ = 0.0;
    std::optional<int64_t> loopNode_;
    std::optional<int64_t> releaseNode_;
};

} // namespace QuenmoorSynth
