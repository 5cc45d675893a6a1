#pragma once

// Dynamic stochastic synthesis: one period of the waveform is a closed chain of control points, each with
// an amplitude in [-1, 1] and the duration in samples of the segment that starts at it. Each time the output
// passes a control point, that point takes one step of a random walk: its amplitude by v x ampscale (v drawn
// from ampdist with parameter adparam), clipped to [-1, 1]; its duration by v x durscale x range (v from
// durdist with parameter ddparam), held to [sr / maxfreq, sr / minfreq], range being the difference of the
// two. The new values are heard the next time the walk reaches the point.
//
//   Gendy1  straight lines from one control point to the next
//   Gendy2  a Catmull-Rom curve through the previous, current, next and next-but-one points (the four read
//           from the table at every sample, so it overshoots to +-1.25 at most)
//   Gendy3  amplitudes only: every segment lasts L = max(1, sr / freq / k), so one pass through the k active
//           points lasts one period of freq
//
// The walk's steps come from gendySample, one parameter p and h = max(|p|, tiny) (tiny = 2^-1074): uniform,
// low- and high-biased, triangular, exponential-range, exponential, gamma, Laplace, asymmetric Laplace,
// hyperbolic cosine, logistic, Poisson, arcsine, beta, Cauchy and Gauss steps scaled by h (the sign draw of
// the one-sided laws is the top bit of a state step). Its per-block constants are prepared once per block;
// its floors at tiny hold on threads that flush denormals (TinyFloors.hpp).
//
// Every input is read once per block with floatValue (adparam, ddparam, minfreq, maxfreq, ampscale,
// durscale, knum; Gendy3 adparam, freq, ampscale, knum). knum rounds half away from zero to the active count
// k, held to 1 ... initCPs (a knum that is not a number counts as 1); a control point index outside a shrunk
// count becomes 0 at the next block, while the segment under way finishes. Audio computes every sample, and
// a segment lasts its length rounded up to whole samples; Control advances a whole segment at once, carrying
// fractions, and ramps from the value it reached before (0 at first). The first cycle of Gendy1 and Gendy2
// uses the initial durations of 50 to 150 samples; the first segment of Gendy3's audio class lasts 100.
//
// Degenerate values: a minfreq (Gendy3: freq) not above 0 makes the longest segment unbounded, so the walk
// settles on a segment that never ends; a step that is not a number (a parameter that is not one, infinity
// times 0) counts as no step, so the tables never hold one. The seed rule is NoiseBase's, with one constant S
// per class. The two tables hold initCPs doubles each, 2 to gendyMaxControlPoints; anything else throws
// GranularError before the tables are allocated. Cost per sample: a few multiplies (Gendy2 a cubic), plus one
// or two draws per control point passed.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// The most control points a Gendy generator takes: two tables of this many doubles (1 MiB).
inline constexpr int64_t gendyMaxControlPoints = 65536;
/// The fewest: a segment runs from one control point to another.
inline constexpr int64_t gendyMinControlPoints = 2;

/// One law of the walk with its constants for one parameter p, prepared once per block.
struct GendyDistribution {
    DistributionKind kind = DistributionKind::uniform;
    /// |p| and h = max(|p|, tiny).
    double magnitude = 0.0, h = 0.0;
    double twoH = 0.0;
    /// The exponential-range bounds max(min(h, 1/h), tiny) and max(max(h, 1/h), tiny), and the exponential
    /// law's rate max(1/h, tiny).
    double rangeLow = 0.0, rangeHigh = 0.0, exponentialRate = 0.0;
    /// h / 0.7 and h / -(1 - 0.7), the asymmetric Laplace scales; |p| / pi, max(1, h) and max(h, 1e-6).
    double lowerScale = 0.0, upperScale = 0.0, halfCosineScale = 0.0, poissonDivisor = 0.0, betaShape = 0.0;

    static GendyDistribution prepare(DistributionKind kind, double p) noexcept;
    /// One step, advancing the state by the draws the law consumes.
    double draw(uint64_t& state) const noexcept;
};

/// One step of `kind` with parameter `param` on the caller's state.
double gendySample(DistributionKind kind, double param, uint64_t& state) noexcept;

/// knum rounded half away from zero and held to 1 ... initCPs (below 2 gives 1; not a number gives 1).
int64_t gendyActiveCount(double knum, int64_t initCPs) noexcept;

/// The Catmull-Rom curve of Gendy2 through yp, y0 (t = 0), y1 (t = 1) and y2.
inline double gendyCurve(double yp, double y0, double y1, double y2, double t) noexcept {
    const double t2 = t * t;
    const double t3 = t2 * t;
    return 0.5 * (((2.0 * y0 + t * (y1 - yp)) + t2 * (((2.0 * yp - 5.0 * y0) + 4.0 * y1) - y2)) +
                  t3 * (((3.0 * y0 - yp) - 3.0 * y1) + y2));
}

/// How a walk of amplitudes and durations is heard between its control points.
namespace GendyCurves {
/// Straight lines from the current segment's start amplitude to its end amplitude.
struct Lines {
    static constexpr const char* name = "Gendy1";
    static constexpr uint64_t audioSeed = 0x13572468ABCDEF01ULL, controlSeed = 0xFEDCBA9813572468ULL;
};
/// The Catmull-Rom curve through the four points around the current segment, read from the table.
struct Spline {
    static constexpr const char* name = "Gendy2";
    static constexpr uint64_t audioSeed = 0x24681357FEDCBA98ULL, controlSeed = 0xABCDEF0124681357ULL;
};
} // namespace GendyCurves

/// Gendy1 and Gendy2: `Audio(ampdist, durdist, adparam, ddparam, minfreq, maxfreq, ampscale, durscale,
/// initCPs, knum, mul, add, seed)` and the same for Control.
template <class Curve>
struct GendyWalk {
    /// The inputs read at the start of a block and what follows from them.
    struct Block {
        GendyDistribution amplitude, duration;
        double ampscale = 0.0, durscale = 0.0;
        int64_t k = 1;
        /// sr / maxf, sr / minf and their difference.
        double minLen = 0.0, maxLen = 0.0, range = 0.0;
    };

    class Base : public NoiseBase {
    public:
        const ValidGeneratorInput adparamInput, ddparamInput, minfreqInput, maxfreqInput, ampscaleInput,
            durscaleInput, knumInput;
        const DistributionKind ampdist, durdist;
        const int64_t initCPs;
        std::vector<double> _amps, _durs;
        int64_t _cpIndex = 0;
        double _segPos = 0.0;
        /// Gendy1's segment end points (Gendy2 reads its points from the table).
        double _curAmp = 0.0, _nextAmp = 0.0;
        double _segLen = 1.0;
        /// The active count k of the current block.
        int64_t _activeCount = 1;

        /// Reads every input once, in order, and brings the control point index inside the active count.
        Block readBlock(const SynthGraph& graph);
        /// The walk step at the control point the ending segment started at, and the next segment.
        void passControlPoint(const Block& block);
        /// The output at the current position, before the multiply-add.
        double value() const noexcept;

    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, DistributionKind ampdist,
             DistributionKind durdist, ValidGeneratorInput adparam, ValidGeneratorInput ddparam,
             ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq, ValidGeneratorInput ampscale,
             ValidGeneratorInput durscale, int64_t initCPs, ValidGeneratorInput knum, ValidGeneratorInput mul,
             ValidGeneratorInput add, std::optional<uint64_t> seed);
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = Curve::audioSeed;

        /// Throws GranularError for initCPs outside 2 ... gendyMaxControlPoints.
        Audio(DistributionKind ampdist, DistributionKind durdist, ValidGeneratorInput adparam,
              ValidGeneratorInput ddparam, ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq,
              ValidGeneratorInput ampscale, ValidGeneratorInput durscale, int64_t initCPs,
              ValidGeneratorInput knum, ValidGeneratorInput mul, ValidGeneratorInput add,
              std::optional<uint64_t> seed);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = Curve::controlSeed;

        /// Throws GranularError for initCPs outside 2 ... gendyMaxControlPoints.
        Control(DistributionKind ampdist, DistributionKind durdist, ValidGeneratorInput adparam,
                ValidGeneratorInput ddparam, ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq,
                ValidGeneratorInput ampscale, ValidGeneratorInput durscale, int64_t initCPs,
                ValidGeneratorInput knum, ValidGeneratorInput mul, ValidGeneratorInput add,
                std::optional<uint64_t> seed);

        /// The value the last block ended on, before the multiply-add; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct Gendy1 : GendyWalk<GendyCurves::Lines> {};
struct Gendy2 : GendyWalk<GendyCurves::Spline> {};

extern template struct GendyWalk<GendyCurves::Lines>;
extern template struct GendyWalk<GendyCurves::Spline>;

/// `Gendy3::Audio(ampdist, adparam, freq, ampscale, initCPs, knum, mul, add, seed)` and the same for Control.
struct Gendy3 {
    struct Block {
        GendyDistribution amplitude;
        double ampscale = 0.0;
        int64_t k = 1;
        /// The segment length L of this block.
        double segLen = 1.0;
    };

    class Base : public NoiseBase {
    public:
        const ValidGeneratorInput adparamInput, freqInput, ampscaleInput, knumInput;
        const DistributionKind ampdist;
        const int64_t initCPs;
        std::vector<double> _amps;
        int64_t _cpIndex = 0;
        double _segPos = 0.0;
        double _curAmp = 0.0, _nextAmp = 0.0;
        double _segLen = 100.0;

        Block readBlock(const SynthGraph& graph);
        void passControlPoint(const Block& block);
        double value() const noexcept { return (_nextAmp - _curAmp) * (_segPos / _segLen) + _curAmp; }

    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, DistributionKind ampdist,
             ValidGeneratorInput adparam, ValidGeneratorInput freq, ValidGeneratorInput ampscale,
             int64_t initCPs, ValidGeneratorInput knum, ValidGeneratorInput mul, ValidGeneratorInput add,
             std::optional<uint64_t> seed);
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = 0x76543210BA98FEDCULL;

        Audio(DistributionKind ampdist, ValidGeneratorInput adparam, ValidGeneratorInput freq,
              ValidGeneratorInput ampscale, int64_t initCPs, ValidGeneratorInput knum,
              ValidGeneratorInput mul, ValidGeneratorInput add, std::optional<uint64_t> seed);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = 0x01234567FEDCBA98ULL;

        Control(DistributionKind ampdist, ValidGeneratorInput adparam, ValidGeneratorInput freq,
                ValidGeneratorInput ampscale, int64_t initCPs, ValidGeneratorInput knum,
                ValidGeneratorInput mul, ValidGeneratorInput add, std::optional<uint64_t> seed);

        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
