#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"

#include <cmath>

namespace QuenmoorSynth {

double readTable(std::span<const double> points, double position, TableInterpolation interpolation,
                 TableEdge edge) noexcept {
    if (points.empty() || std::isnan(position)) return 0.0;
    const auto count = static_cast<int64_t>(points.size());
    const auto length = static_cast<double>(count);

    // Bring the position into [0, length) (wrap) or [0, length - 1] (clamp) before it becomes an index, so
    // that the conversion below is always in range.
    double p = position;
    if (edge == TableEdge::wrap) {
        if (!std::isfinite(p)) return 0.0;
        p = std::fmod(p, length);
        if (p < 0) p += length;
        if (!(p < length)) p = 0.0; // a tiny negative remainder plus the length rounds up to the length
    } else {
        if (!(p > 0)) p = 0.0;
        if (p > length - 1.0) p = length - 1.0;
    }
    const double whole = std::floor(p);
    const auto i = static_cast<int64_t>(whole);
    const double f = p - whole;

    const auto at = [&](int64_t index) {
        if (edge == TableEdge::wrap)
            index = ((index % count) + count) % count;
        else
            index = index < 0 ? 0 : (index >= count ? count - 1 : index);
        return points[static_cast<size_t>(index)];
    };
    if (interpolation == TableInterpolation::none) return points[static_cast<size_t>(i)];
    if (interpolation == TableInterpolation::linear)
        return interpolate(interpolation, 0.0, at(i), at(i + 1), 0.0, f);
    return interpolate(interpolation, at(i - 1), at(i), at(i + 1), at(i + 2), f);
}

} // namespace QuenmoorSynth
