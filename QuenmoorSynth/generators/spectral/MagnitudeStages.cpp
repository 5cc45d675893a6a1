/*
 * Rewrites the magnitudes of one spectral frame per call, in place, through several independent
 * stages. Constructors that take an fftSize check it up front, so process needs only a test on the
 * frame before it loops over the bins. Interior bins run from 1 to N/2 - 1; DC and Nyquist, where
 * a stage touches them, get separate statements. Setters write relaxed atomics that process loads
 * once at its start, while a new transfer curve is handed over through a slot.
 */
#include "QuenmoorSynth/generators/spectral/MagnitudeStages.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Returns the checked size so that it can initialise _fftSize, the first member, and a bad size
// throws before later members are built.
int64_t checkedSize(const char* owner, int64_t fftSize) {
    requireSpectralFFTSize(owner, fftSize);
    return fftSize;
}

// NaN fails the comparison and becomes 0; no magnitude is below a threshold of 0, so the gate then
// does nothing.
float gateThreshold(double threshold) noexcept {
    return threshold >= 0 ? static_cast<float>(threshold) : 0.0f;
}

// NaN fails the comparison and becomes 1, a factor that leaves the bins under the threshold as
// they are.
float gateFloor(double floor) noexcept {
    return floor < 1 ? static_cast<float>(std::max(floor, 0.0)) : 1.0f;
}

// Null passes through because setBuffer may empty the slot; the constructor refuses null before
// calling this. Two frames are the least that give process a segment to interpolate along.
std::shared_ptr<QuenmoorBuffer> checkedCurve(std::shared_ptr<QuenmoorBuffer> buffer) {
    if (buffer != nullptr && (buffer->count() < 2 || buffer->channelCount() != 1))
        throw SpectralError::buffer("SpectralMagnitudeMap",
                                    "a transfer curve must be one channel of at least 2 "
                                    "frames, not " +
                                        std::to_string(buffer->channelCount()) + " channels of " +
                                        std::to_string(buffer->count()));
    return buffer;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralBlur

SpectralBlur::SpectralBlur(int64_t fftSize, int64_t radius)
    : _fftSize(checkedSize("SpectralBlur", fftSize))
    , _halfSize(fftSize / 2)
    , _binCount(fftSize / 2 - 1)
    , _radius(std::clamp<int64_t>(radius, 0, fftSize / 4))
    , _blurOut(static_cast<size_t>(std::max<int64_t>(1, fftSize / 2 - 1)), 0.0f) {}

void SpectralBlur::setRadius(int64_t radius) noexcept {
    _radius.store(std::clamp<int64_t>(radius, 0, _halfSize / 2), std::memory_order_relaxed);
}

void SpectralBlur::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    const int64_t r = radius();
    const int64_t n = _binCount;
    if (r == 0 || n == 0) return;
    float* mag = spectral.magnitudeData() + 1; // mag[i] is interior bin i + 1
    // The window of i is lo ... hi; the running sum holds exactly those bins.
    float sum = 0.0f;
    int64_t lo = 0;
    int64_t hi = -1;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t wantHi = std::min(n - 1, i + r);
        const int64_t wantLo = std::max<int64_t>(0, i - r);
        while (hi < wantHi)
            sum += mag[++hi];
        while (lo < wantLo)
            sum -= mag[lo++];
        // The average goes to a separate array because mag[lo] must still be subtracted later with
        // its original value. With n = 7 and r = 2, i = 0 divides by 3, i = 3 by 5 and i = 6 by 3.
        _blurOut[static_cast<size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    std::copy_n(_blurOut.begin(), n, mag);
}

// ---------------------------------------------------------------------------------------------------------
// SpectralBrickwall

SpectralBrickwall::SpectralBrickwall(int64_t fftSize, double sampleRate, BrickwallMode mode, double lowHz,
                                     std::optional<double> highHz)
    : _fftSize(checkedSize("SpectralBrickwall", fftSize))
    , _halfSize(fftSize / 2)
    , _binCount(fftSize / 2 - 1)
    , _sampleRate((requirePositiveSampleRate("SpectralBrickwall", sampleRate), sampleRate))
    , _mode(mode)
    , _lowHz(static_cast<float>(lowHz))
    , _highHz(static_cast<float>(highHz.value_or(sampleRate * 0.5))) {}

// At N = 1024 and 48000 Hz, 1000 Hz gives 21.33 and so bin 21. An infinite frequency is caught by
// the first test and lands on bin 0, not on Nyquist.
int64_t SpectralBrickwall::binOf(float hz) const noexcept {
    if (!std::isfinite(hz) || hz <= 0) return 0;
    const double x = static_cast<double>(_fftSize) * static_cast<double>(hz) / _sampleRate;
    return roundedIndex(x, 0, _halfSize, 0);
}

// binOf yields at least 0, so DC always lies inside the kept range and is not touched here;
// Nyquist survives only when hi is N/2 itself.
void SpectralBrickwall::keepUpTo(SpectralBuffer& frame, int64_t hi) const noexcept {
    float* mag = frame.magnitudeData();
    for (int64_t k = std::max<int64_t>(hi + 1, 1); k < _halfSize; ++k)
        mag[k] = 0.0f;
    if (hi < _halfSize) frame.nyquistValue() = 0.0f;
}

// binOf yields at most N/2, so Nyquist is always kept; with lo = 3, DC and bins 1 and 2 are
// cleared.
void SpectralBrickwall::keepFrom(SpectralBuffer& frame, int64_t lo) const noexcept {
    if (lo <= 0) return;
    frame.dcValue() = 0.0f;
    float* mag = frame.magnitudeData();
    for (int64_t k = 1; k <= std::min(lo - 1, _halfSize - 1); ++k)
        mag[k] = 0.0f;
}

void SpectralBrickwall::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    const int64_t lo = binOf(_lowHz.load(std::memory_order_relaxed));
    const int64_t hi = binOf(_highHz.load(std::memory_order_relaxed));
    switch (_mode) {
    case BrickwallMode::lp:
        keepUpTo(spectral, hi);
        break;
    case BrickwallMode::hp:
        keepFrom(spectral, lo);
        break;
    case BrickwallMode::bp:
        if (hi < lo) {
            spectral.dcValue() = 0.0f;
            spectral.nyquistValue() = 0.0f;
            std::fill_n(spectral.magnitudeData() + 1, _binCount, 0.0f);
        } else {
            // Each call clears one side of the band, so equal edges leave a single bin.
            keepFrom(spectral, lo);
            keepUpTo(spectral, hi);
        }
        break;
    case BrickwallMode::br:
        if (hi < lo) break;
        if (lo == 0) spectral.dcValue() = 0.0f;
        if (hi == _halfSize) spectral.nyquistValue() = 0.0f;
        for (int64_t k = std::max<int64_t>(lo, 1); k <= std::min(hi, _halfSize - 1); ++k)
            spectral.magnitudeData()[k] = 0.0f;
        break;
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralGate

SpectralGate::SpectralGate(int64_t fftSize, double threshold, double floor)
    : _fftSize(checkedSize("SpectralGate", fftSize))
    , _halfSize(fftSize / 2)
    , _binCount(fftSize / 2 - 1)
    , _threshold(gateThreshold(threshold))
    , _floor(gateFloor(floor)) {}

// A level of -40 dB gives 10^-2 = 0.01. The result passes through the constructor's own limits, so
// a NaN level becomes threshold 0.
std::shared_ptr<SpectralGate> SpectralGate::withThresholdDB(int64_t fftSize, double thresholdDB,
                                                            double floor) {
    return std::make_shared<SpectralGate>(fftSize, std::pow(10.0, thresholdDB / 20.0), floor);
}

void SpectralGate::setThreshold(double threshold) noexcept {
    _threshold.store(gateThreshold(threshold), std::memory_order_relaxed);
}

void SpectralGate::setFloor(double floor) noexcept {
    _floor.store(gateFloor(floor), std::memory_order_relaxed);
}

// With t = 0.1 and g = 0.25, a magnitude of 0.08 becomes 0.02. DC and Nyquist keep their signs
// because g is never negative.
void SpectralGate::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    const float t = _threshold.load(std::memory_order_relaxed);
    const float g = _floor.load(std::memory_order_relaxed);
    float* mag = spectral.magnitudeData();
    for (int64_t k = 1; k < _halfSize; ++k)
        if (t > mag[k]) mag[k] *= g;
    if (t > std::fabs(spectral.dcValue())) spectral.dcValue() *= g;
    if (t > std::fabs(spectral.nyquistValue())) spectral.nyquistValue() *= g;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralMagnitudeMap

SpectralMagnitudeMap::SpectralMagnitudeMap(std::shared_ptr<QuenmoorBuffer> buffer, double magnitudeFloor)
    : _slot(checkedCurve(buffer != nullptr ? std::move(buffer)
                                           : throw SpectralError::buffer("SpectralMagnitudeMap",
                                                                         "a transfer curve is needed")))
    , _magnitudeFloor(static_cast<float>(magnitudeFloor)) {}

// The check runs before the swap, so a curve of the wrong shape throws and the current one stays
// in use.
void SpectralMagnitudeMap::setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    _slot.swap(checkedCurve(std::move(buffer)), engine);
}

void SpectralMagnitudeMap::process(SpectralBuffer& spectral, SynthesisEngine& engine) {
    const QuenmoorBuffer* curve = _slot.current(engine);
    if (curve == nullptr || !curve->isValid() || !spectral.isValid()) return;
    const int64_t half = spectral.halfSize();
    float* mag = spectral.magnitudeData();
    float m = 0.0f;
    // The peak covers the interior bins only, and a NaN magnitude does not affect it, since
    // std::max keeps m when the comparison is false.
    for (int64_t k = 1; k < half; ++k)
        m = std::max(m, mag[k]);
    // Also refuses an all-zero frame when the floor is negative: there is no peak to be relative to.
    if (!(m > _magnitudeFloor) || !(m > 0.0f)) return;
    const int64_t c = curve->count();
    // Positions are scaled by c - 1 but read only up to last: with c = 5 and a loopLength of 3,
    // last is 2, so magnitudes from half the peak upwards all take table[2].
    const int64_t last = std::clamp<int64_t>(curve->loopLength(), 1, c) - 1;
    const double* table = curve->_rawStorage();
    const double reciprocal = 1.0 / static_cast<double>(m);
    const auto top = static_cast<double>(c - 1);
    for (int64_t k = 1; k < half; ++k) {
        // With c = 5, m = 2 and a magnitude of 0.75, x is 1.5; table values of 0.2 and 0.4 at
        // positions 1 and 2 give 0.3, written back as 0.6.
        const double x = static_cast<double>(mag[k]) * reciprocal * top;
        double v;
        // NaN must be sorted out before the integer cast below, which is undefined for it.
        if (std::isnan(x) || x < 0.0) {
            v = table[0];
        } else if (x >= static_cast<double>(last)) {
            v = table[last];
        } else {
            const double i0 = std::floor(x);
            const auto a = static_cast<int64_t>(i0);
            const int64_t b = std::min(a + 1, last);
            v = table[a] + (table[b] - table[a]) * (x - i0);
        }
        mag[k] = static_cast<float>(v * static_cast<double>(m));
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralMagnitudeScale

void SpectralMagnitudeScale::process(SpectralBuffer& spectral, SynthesisEngine&) {
    // The bin range comes from the frame itself, so this stage needs no fftSize and takes frames
    // of any size.
    if (!spectral.isValid()) return;
    float* mag = spectral.magnitudeData();
    for (int64_t k = 1; k < spectral.halfSize(); ++k)
        mag[k] *= scale;
    spectral.dcValue() *= scale;
    spectral.nyquistValue() *= scale;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralTilt

SpectralTilt::SpectralTilt(int64_t fftSize, double sampleRate, double slopeDBPerOctave, double pivotHz)
    : _fftSize(checkedSize("SpectralTilt", fftSize))
    , _halfSize(fftSize / 2)
    , _binCount(fftSize / 2 - 1) {
    requirePositiveSampleRate("SpectralTilt", sampleRate);
    // Written as a negated test so that a NaN pivot is refused as well.
    if (!(pivotHz > 0 && pivotHz < 0.5 * sampleRate))
        throw SpectralError::parameter("SpectralTilt", "pivotHz", pivotHz,
                                       "above 0 and below half the sample rate");
    if (!std::isfinite(slopeDBPerOctave))
        throw SpectralError::parameter("SpectralTilt", "slopeDBPerOctave", slopeDBPerOctave,
                                       "that is finite");
    // Filling with 1 first gives DC its gain; the formula at k = 0 would raise 0 to a power, which
    // is infinite for a negative slope.
    _gainTable.assign(static_cast<size_t>(_halfSize + 1), 1.0f);
    const double binHz = sampleRate / static_cast<double>(fftSize);
    // A slope of -6 with the pivot at 1000 Hz gives 0.5 at 2000 Hz, 1 at the pivot and 2 at 500
    // Hz.
    for (int64_t k = 1; k <= _halfSize; ++k)
        _gainTable[static_cast<size_t>(k)] =
            static_cast<float>(std::pow(static_cast<double>(k) * binHz / pivotHz, slopeDBPerOctave / 6.0));
}

void SpectralTilt::process(SpectralBuffer& spectral, SynthesisEngine&) {
    // The size test also keeps k inside the gain table, which has N/2 + 1 entries.
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    float* mag = spectral.magnitudeData();
    for (int64_t k = 1; k < _halfSize; ++k)
        mag[k] *= _gainTable[static_cast<size_t>(k)];
    spectral.dcValue() *= _gainTable[0];
    spectral.nyquistValue() *= _gainTable[static_cast<size_t>(_halfSize)];
}

} // namespace QuenmoorSynth
