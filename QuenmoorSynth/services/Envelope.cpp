/*
 * Evaluates a breakpoint envelope: levels joined by timed segments, each with its own curve shape.
 * All construction paths end in one constructor that gives every segment exactly one duration and
 * one curve, and evaluation indexes the lists without further checks because of it. A time is
 * resolved to a segment, then to a position within it, and the segment's curve interpolates
 * between the two neighbouring levels. The integer form takes the same path and then converts the
 * result.
 */
#include "QuenmoorSynth/services/Envelope.hpp"

#include <limits>
#include <utility>

namespace QuenmoorSynth {

namespace {

std::vector<EnvelopeCurve> curvesFromNumbers(const std::vector<double>& curvatures) {
    std::vector<EnvelopeCurve> curves;
    curves.reserve(curvatures.size());
    for (double curvature : curvatures)
        curves.push_back(EnvelopeCurve::custom(curvature));
    return curves;
}

// Splits the duration evenly over the gaps between levels: 4 levels over 3 seconds give three
// segments of 1 second. Fewer than two levels have no segment, and returning early keeps 0 - 1
// from wrapping and 1 - 1 from becoming a divisor.
std::vector<double> equalDurations(size_t levelCount, double duration) {
    if (levelCount < 2) return {};
    const size_t segments = levelCount - 1;
    return std::vector<double>(segments, duration / static_cast<double>(segments));
}

} // namespace

// Starts out as a linear segment, so a custom curvature that fails the test below, including one
// that is not a number, simply stays linear.
EnvelopeSegmentCurve::EnvelopeSegmentCurve(const EnvelopeCurve& curve)
    : kind(Kind::linear)
    , denom(1.0)
    , endExp(1.0)
    , _paramCurve(0.0) {
    switch (curve.kind()) {
    case EnvelopeCurve::Case::custom: {
        const double c = curve.curvature();
        const double endValue = std::exp(c);
        // Near-zero curvatures would divide by a vanishing 1 - e^c; they are linear in all but rounding.
        if (std::fabs(c) > 0.001 && std::fabs(1.0 - endValue) > 1e-10) {
            kind = Kind::parametric;
            // For a curvature of 2, endExp is about 7.389 and denom about -6.389. Both depend only
            // on the curvature, so they are worked out once here.
            denom = 1.0 - endValue;
            endExp = endValue;
            _paramCurve = c;
        }
        break;
    }
    case EnvelopeCurve::Case::lin:
        kind = Kind::linear;
        break;
    case EnvelopeCurve::Case::exponential:
        kind = Kind::trueExponential;
        break;
    case EnvelopeCurve::Case::sine:
        kind = Kind::sine;
        break;
    case EnvelopeCurve::Case::welch:
        kind = Kind::welch;
        break;
    case EnvelopeCurve::Case::step:
        kind = Kind::step;
        break;
    case EnvelopeCurve::Case::hold:
        kind = Kind::hold;
        break;
    case EnvelopeCurve::Case::squared:
        kind = Kind::squared;
        break;
    case EnvelopeCurve::Case::cubed:
        kind = Kind::cubed;
        break;
    }
}

Envelope::Envelope(std::vector<double> levels, std::vector<double> durations,
                   std::vector<EnvelopeCurve> curves, std::optional<int64_t> loopNode,
                   std::optional<int64_t> releaseNode)
    : levels_(std::move(levels))
    , durations_(std::move(durations))
    , curves_(std::move(curves)) {
    const size_t segments = levels_.empty() ? 0 : levels_.size() - 1;
    // Surplus entries are dropped and missing ones filled in: 4 levels with 2 durations get a
    // third segment of length 0. The total is summed after this, so dropped durations do not count
    // towards it.
    durations_.resize(segments, 0.0);
    curves_.resize(segments, EnvelopeCurve::lin());
    for (double duration : durations_)
        totalDuration_ += duration;

    const auto segmentCount = static_cast<int64_t>(segments);
    // A release node must be the end of some segment, hence 1 to the segment count. One out of
    // range is ignored without an error, and it must be settled before the loop node, which is
    // checked against it.
    if (releaseNode && *releaseNode >= 1 && *releaseNode <= segmentCount) releaseNode_ = releaseNode;
    if (loopNode && levels_.size() >= 2 && *loopNode >= 0 && *loopNode <= segmentCount - 1) {
        // A loop must close strictly before the segment that ends on the release node.
        if (!releaseNode_ || *loopNode < *releaseNode_ - 1) loopNode_ = loopNode;
    }
}

Envelope::Envelope(std::vector<double> levels, std::vector<double> durations,
                   const std::vector<double>& curves, std::optional<int64_t> loopNode,
                   std::optional<int64_t> releaseNode)
    : Envelope(std::move(levels), std::move(durations), curvesFromNumbers(curves), loopNode, releaseNode) {}

Envelope Envelope::withDuration(std::vector<double> levels, double duration,
                                std::vector<EnvelopeCurve> curves, std::optional<int64_t> loopNode,
                                std::optional<int64_t> releaseNode) {
    // The level count has to be read before the levels are moved into the constructor call.
    std::vector<double> durations = equalDurations(levels.size(), duration);
    return Envelope(std::move(levels), std::move(durations), std::move(curves), loopNode, releaseNode);
}

Envelope Envelope::withDuration(std::vector<double> levels, double duration,
                                const std::vector<double>& curves, std::optional<int64_t> loopNode,
                                std::optional<int64_t> releaseNode) {
    std::vector<double> durations = equalDurations(levels.size(), duration);
    return Envelope(std::move(levels), std::move(durations), curvesFromNumbers(curves), loopNode,
                    releaseNode);
}

double Envelope::valueAtTime(double seconds) const noexcept {
    if (levels_.empty()) return 0.0;
    if (levels_.size() == 1 || seconds <= 0.0) return levels_.front();
    // This also covers an envelope whose durations are all 0: any time above 0 gives the last
    // level.
    if (seconds >= totalDuration_) return levels_.back();

    // The segment ends are summed in the same order as the total, so every time below the total finds a
    // segment that ends after it; the last segment stands in for times that are not numbers.
    const size_t last = durations_.size() - 1;
    double start = 0.0;
    for (size_t i = 0; i < durations_.size(); ++i) {
        const double end = start + durations_[i];
        // The strict comparison gives a time on a boundary to the following segment and steps over
        // segments of length 0, which therefore act as jumps.
        if (seconds < end || i == last) {
            double position = 1.0;
            if (durations_[i] > 0.0) {
                const double fraction = (seconds - start) / durations_[i];
                // A fraction that is not a number fails the comparison too and becomes 1, the end
                // of the segment.
                position = fraction < 1.0 ? fraction : 1.0;
            }
            // Levels 0, 1, 0 with durations 1 and 2 at 2 seconds: the second segment starts at 1,
            // so the position is 0.5, going from level 1 by a change of -1.
            return EnvelopeSegmentCurve(curves_[i])
                .interpolate(levels_[i], levels_[i + 1] - levels_[i], position);
        }
        start = end;
    }
    return levels_.back();
}

// The index plays no part; the value depends on the timestamp alone.
double Envelope::compute(int64_t, double timestamp) const noexcept {
    return valueAtTime(timestamp);
}

// Truncates towards zero, so 2.7 gives 2 and -2.7 gives -2. Values that do not fit are handled
// first, because converting them would be undefined behaviour: not a number becomes 0, and the
// rest are held to the nearest limit.
int64_t Envelope::intCompute(int64_t index, double timestamp) const noexcept {
    const double value = compute(index, timestamp);
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it and at or above -2^63 truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

} // namespace QuenmoorSynth
