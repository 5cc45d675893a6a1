#include "QuenmoorSynth/generators/physical/ScannedSynthesizer.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/physical/OutputDCBlocker.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace QuenmoorSynth {

namespace {

int64_t checkedMassCount(int64_t massCount, int64_t excitationIndex) {
    const bool powerOfTwo = massCount > 0 && (massCount & (massCount - 1)) == 0;
    if (!powerOfTwo || massCount < 4 || massCount > scannedSynthesizerMaxMassCount)
        throw PhysicalModelError::massCount(massCount);
    if (excitationIndex < 0 || excitationIndex >= massCount)
        throw PhysicalModelError::excitationIndex(excitationIndex, massCount);
    return massCount;
}

/// The time step blockSize / sampleRate, once both are known to give a finite step of at most a second: a
/// longer one moves the ring from rest straight past the largest double. A rate below 1 leaves no block size
/// to take, so it is the rate that is refused.
double checkedTimeStep(double sampleRate, int64_t blockSize) {
    if (!(sampleRate >= 1.0 && sampleRate <= quenmoorMaxSupportedSampleRate))
        throw PhysicalModelError::scannedSampleRate(sampleRate);
    if (blockSize < 1 || static_cast<double>(blockSize) > sampleRate)
        throw PhysicalModelError::blockSize(blockSize, sampleRate);
    return static_cast<double>(blockSize) / sampleRate;
}

/// ω² of the ring's fastest mode, max(c, 4s + c); 0 when every mode grows by its nature (NaN stays NaN).
double fastestModeSquared(double stiffness, double centeringForce) noexcept {
    double w2 = 4.0 * stiffness + centeringForce;
    if (centeringForce > w2) w2 = centeringForce;
    return w2 < 0.0 ? 0.0 : w2;
}

/// The step t > 0 at which ω²t² + 2d·t reaches `bound` (ω² ≥ 0), written so that no difference of large
/// values cancels; infinite when the damping and the forces never reach it.
double stepReaching(double bound, double w2, double damping) noexcept {
    if (damping >= 0.0) return bound / (damping + std::sqrt(damping * damping + w2 * bound));
    if (w2 > 0.0) return (-damping + std::sqrt(damping * damping + w2 * bound)) / w2;
    return std::numeric_limits<double>::infinity();
}

/// A step at the bound itself leaves the fastest mode undamped (without damping, a double eigenvalue at −1
/// that grows linearly): the kernel's own limit stays 1 % inside it.
constexpr double kernelStepBound = 0.99 * 4.0;

bool isNumber(const ValidGeneratorInput& input) {
    return input.kind() == ValidGeneratorInput::Kind::number ||
           input.kind() == ValidGeneratorInput::Kind::integer;
}

/// A constant stiffness or centering force must be finite and at least 0: below 0 it makes modes that grow
/// at every step, whatever the step. A constant damping must be finite. Generators are bounded as they play.
const ValidGeneratorInput& checkedForce(const ValidGeneratorInput& force, const char* name,
                                        bool mayBeNegative) {
    if (!isNumber(force)) return force;
    const double value = force.numberValue();
    if (!std::isfinite(value) || (!mayBeNegative && value < 0.0))
        throw PhysicalModelError::force(name, value, mayBeNegative);
    return force;
}

/// The step, unless the forces, when all three are numbers, make it unstable. Forces that are generators or
/// closures are not known yet: the kernel limits each computation's step instead.
double checkedStableStep(double dt, int64_t blockSize, double sampleRate,
                         const ValidGeneratorInput& stiffness, const ValidGeneratorInput& damping,
                         const ValidGeneratorInput& centeringForce) {
    if (!(isNumber(stiffness) && isNumber(damping) && isNumber(centeringForce))) return dt;
    const double s = stiffness.numberValue();
    const double d = damping.numberValue();
    const double c = centeringForce.numberValue();
    if (!scannedSynthesizerStepIsStable(dt, s, d, c))
        throw PhysicalModelError::unstableStep(blockSize, sampleRate, s, d, c,
                                               scannedSynthesizerLongestStableStep(s, d, c));
    return dt;
}

} // namespace

bool scannedSynthesizerStepIsStable(double dt, double stiffness, double damping,
                                    double centeringForce) noexcept {
    const double w2 = fastestModeSquared(stiffness, centeringForce);
    return w2 * dt * dt + 2.0 * damping * dt < 4.0;
}

double scannedSynthesizerLongestStableStep(double stiffness, double damping, double centeringForce) noexcept {
    return stepReaching(4.0, fastestModeSquared(stiffness, centeringForce), damping);
}

ScannedSynthesizer::Audio::Audio(ValidGeneratorInput excitation, ValidGeneratorInput freq, int64_t massCount,
                                 ValidGeneratorInput stiffness, ValidGeneratorInput damping,
                                 ValidGeneratorInput centeringForce, int64_t excitationIndex,
                                 TableInterpolation interpolation,
                                 ScannedSynthesizerShape initialDisplacement, double sampleRate,
                                 int64_t blockSize, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, (checkedMassCount(massCount, excitationIndex), 1))
    , _excitationSource(excitation._resolvedInput())
    , _excitationIsGenerator(_excitationSource.isGenerator())
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _stiffnessSource(checkedForce(stiffness._resolvedInput(), "stiffness", false))
    , _stiffnessIsGenerator(_stiffnessSource.isGenerator())
    , _dampingSource(checkedForce(damping._resolvedInput(), "damping", true))
    , _dampingIsGenerator(_dampingSource.isGenerator())
    , _centeringForceSource(checkedForce(centeringForce._resolvedInput(), "centering force", false))
    , _centeringForceIsGenerator(_centeringForceSource.isGenerator())
    , _massCount(massCount)
    , _massCountFloat(static_cast<double>(massCount))
    , _excitationIndex(excitationIndex)
    , _interpolation(interpolation)
    , _dtPerBlock(checkedStableStep(checkedTimeStep(sampleRate, blockSize), blockSize, sampleRate,
                                    _stiffnessSource, _dampingSource, _centeringForceSource))
    , _positions(static_cast<size_t>(massCount), 0.0)
    , _velocities(static_cast<size_t>(massCount), 0.0)
    , _accelerations(static_cast<size_t>(massCount), 0.0)
    , _mulAdd(std::move(mul), std::move(add)) {
    const double N = _massCountFloat;
    for (int64_t i = 0; i < massCount; ++i) {
        const double position = static_cast<double>(i);
        double& x = _positions[static_cast<size_t>(i)];
        switch (initialDisplacement) {
        case ScannedSynthesizerShape::gaussian:
            x = std::exp(-((position - N / 2.0) * (position - N / 2.0)) / (0.15 * N * (0.3 * N)));
            break;
        case ScannedSynthesizerShape::sine:
            x = std::sin(2.0 * M_PI * position / N);
            break;
        case ScannedSynthesizerShape::impulse:
            x = i == excitationIndex ? 1.0 : 0.0;
            break;
        case ScannedSynthesizerShape::zeros:
            x = 0.0;
            break;
        }
    }
}

void ScannedSynthesizer::Audio::comeToRest() noexcept {
    std::fill(_positions.begin(), _positions.end(), 0.0);
    std::fill(_velocities.begin(), _velocities.end(), 0.0);
    std::fill(_accelerations.begin(), _accelerations.end(), 0.0);
}

double ScannedSynthesizer::Audio::readRing(double phase) const noexcept {
    const int64_t N = _massCount;
    const int64_t mask = N - 1;
    const int64_t n = static_cast<int64_t>(phase);
    const double t = phase - static_cast<double>(n);
    const double* x = _positions.data();
    switch (_interpolation) {
    case TableInterpolation::none:
        return x[n & mask];
    case TableInterpolation::linear: {
        const double y0 = x[n & mask];
        const double y1 = x[(n + 1) & mask];
        return y0 + (y1 - y0) * t;
    }
    case TableInterpolation::cubic: {
        const double ym1 = x[(n - 1 + N) & mask];
        const double y0 = x[n & mask];
        const double y1 = x[(n + 1) & mask];
        const double y2 = x[(n + 2) & mask];
        return 0.5 * (2.0 * y0 + (y1 - ym1) * t + (2.0 * ym1 - 5.0 * y0 + 4.0 * y1 - y2) * t * t +
                      (3.0 * y0 - ym1 - 3.0 * y1 + y2) * t * t * t);
    }
    }
    return 0.0;
}

BlockView ScannedSynthesizer::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double excitation =
        lastGeneratorSampleOrFloat(_excitationSource, _excitationIsGenerator, graph, count);
    const double stiffness =
        lastGeneratorSampleOrFloat(_stiffnessSource, _stiffnessIsGenerator, graph, count);
    const double damping = lastGeneratorSampleOrFloat(_dampingSource, _dampingIsGenerator, graph, count);
    const double centering =
        lastGeneratorSampleOrFloat(_centeringForceSource, _centeringForceIsGenerator, graph, count);

    // One step of the mass network: every acceleration from the state before the step, then the update. A
    // force that is not finite has no step to give: the ring rests for this block instead.
    const int64_t N = _massCount;
    if (std::isfinite(excitation) && std::isfinite(stiffness) && std::isfinite(damping) &&
        std::isfinite(centering)) {
        double* x = _positions.data();
        double* v = _velocities.data();
        double* a = _accelerations.data();
        for (int64_t k = 0; k < N; ++k) {
            const double left = x[(k - 1 + N) % N];
            const double right = x[(k + 1) % N];
            const double e = k == _excitationIndex ? excitation : 0.0;
            a[k] = e + ((stiffness * (left - 2.0 * x[k] + right) - damping * v[k]) - centering * x[k]);
        }
        // Forces that make the block's step unstable (only generators can: numbers were checked when the
        // ring was built) move the ring by a step just inside the stable ones instead (the sum at 3.96):
        // slower than the block, but bounded.
        double dt = _dtPerBlock;
        const double w2 = fastestModeSquared(stiffness, centering);
        if (w2 * dt * dt + 2.0 * damping * dt >= 4.0) dt = stepReaching(kernelStepBound, w2, damping);
        bool bounded = true;
        for (int64_t k = 0; k < N; ++k) {
            v[k] = denormalsToZero(v[k] + a[k] * dt);
            x[k] = denormalsToZero(x[k] + v[k] * dt);
            bounded &= std::abs(x[k]) <= scannedSynthesizerMaxDisplacement; // false for NaN
        }
        // Forces that pump the ring (a stiffness swept around its value, springs that push, a negative
        // damping) grow it without end: past the bound it starts again from rest, before it is read.
        if (!bounded) comeToRest();
    } else {
        comeToRest();
    }

    const double sr = graph.engine->sampleRate();
    const GeneratorOrScalar freq = resolveGeneratorOrScalar(_freqSource, _freqIsGenerator, graph, count);
    const bool perSample = _freqIsGenerator;
    const double constantIncrement = perSample ? 0.0 : freq.scalar * _massCountFloat / sr;
    const double ringLength = _massCountFloat;
    // The ring's centring mode swings the whole ring at a fraction of a hertz, often wider than its tone.
    if (sr != _dcRate) {
        _dcRate = sr;
        _dcPole = physicalModelDCPole(sr);
    }
    OutputDCBlocker dcBlocker{_dcPole, _dc};
    double p = _phase;
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = dcBlocker(readRing(p));
        double inc = constantIncrement;
        if (perSample)
            inc = freq.samples
                      ? sampleOrZero(freq.samples.data, i, freq.samples.length) * _massCountFloat / sr
                      : 0.0;
        p += inc;
        if (p >= ringLength) p -= ringLength;
        if (p < 0.0) p += ringLength;
        // One wrap is not enough for an increment beyond the ring, and nothing is for one that is not a
        // number.
        if (!(p >= 0.0 && p < ringLength)) {
            p = std::fmod(p, ringLength);
            if (p < 0.0) p += ringLength;
            if (!(p >= 0.0 && p < ringLength)) p = 0.0;
        }
    }
    _phase = p;

    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
