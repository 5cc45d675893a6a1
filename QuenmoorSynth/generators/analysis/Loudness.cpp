/*
 * Turns a frame of FFT magnitudes into one loudness value per block. The constructor assigns each
 * bin to a third-octave band once; after that, accumulateBands must run first in each block,
 * because the loudness methods read the band powers and levels it leaves behind. The two Zwicker
 * paths pass from band levels to critical-band levels to core loudness, which totalLoudness
 * integrates over the Bark scale, while the Bark estimate works straight from the band powers.
 * Intermediate results live in shared member arrays that the next call overwrites; just the peak
 * hold and the ramp target carry over from block to block.
 */
#include "QuenmoorSynth/generators/analysis/Loudness.hpp"

#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

const std::array<double, 28> loudnessISOCenterFreqsHz = {
    25,  31.5, 40,   50,   63,   80,   100,  125,  160,  200,  250,  315,  400,   500,
    630, 800,  1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};

// The search compares a level with the first seven limits; a level above them all takes row 7 of
// the correction table.
const std::array<double, 8> loudnessISORAP = {45, 55, 65, 71, 80, 90, 100, 120};

const std::array<std::array<double, 11>, 8> loudnessISODLL = {{
    {-32, -24, -16, -10, -5, 0, -7, -3, 0, -2, 0},
    {-29, -22, -15, -10, -4, 0, -7, -2, 0, -2, 0},
    {-27, -19, -14, -9, -4, 0, -6, -2, 0, -2, 0},
    {-25, -17, -12, -9, -3, 0, -5, -2, 0, -2, 0},
    {-23, -16, -11, -7, -3, 0, -4, -1, 0, -1, 0},
    {-20, -14, -10, -6, -3, 0, -4, -1, 0, -1, 0},
    {-18, -12, -9, -6, -2, 0, -3, -1, 0, -1, 0},
    {-15, -10, -8, -4, -2, 0, -3, -1, 0, -1, 0},
}};

const std::array<double, 20> loudnessISOLTQ = {30, 18, 12, 8, 7, 6, 5, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

const std::array<double, 20> loudnessISOA0 = {0,    0,    0,    0,    0,    0,    0,    0,   0,   0,
                                              -0.5, -1.6, -3.2, -5.4, -5.6, -4.0, -1.5, 2.0, 5.0, 12.0};

const std::array<double, 20> loudnessISODDF = {0,   0,    0.5,  0.9,  1.2,  1.6, 2.3, 2.8, 3.0, 2.0,
                                               0.0, -1.4, -2.0, -1.9, -1.0, 0.5, 3.0, 4.0, 4.3, 4.0};

const std::array<double, 20> loudnessISODCB = {-0.25, -0.6, -0.8, -0.8, -0.5, 0.0, 0.5, 1.1, 1.5, 1.7,
                                               1.8,   1.8,  1.7,  1.6,  1.4,  1.2, 0.8, 0.5, 0.0, -0.5};

// One entry more than there are critical-band levels: the last stretch, 23.6 to 24 Bark, has zero
// core loudness and holds just the falling slope of the bands below it.
const std::array<double, 21> loudnessISOZUP = {0.9,  1.8,  2.8,  3.5,  4.4,  5.4,  6.6,
                                               7.9,  9.2,  10.6, 12.3, 13.8, 15.2, 16.7,
                                               18.1, 19.3, 20.6, 21.8, 22.7, 23.6, 24.0};

// Must stay in descending order, since totalLoudness takes the first entry below the current
// value. The closing 0 guarantees a match for any positive value.
const std::array<double, 18> loudnessISORNS = {21.5, 18.0, 15.1, 11.5, 9.0,  6.1,  4.4,  3.1,   2.13,
                                               1.36, 0.82, 0.42, 0.30, 0.22, 0.15, 0.10, 0.035, 0.0};

// Rows pair with the entries of loudnessISORNS, so both tables must change together. Columns
// follow the critical band, with the last column shared by all the higher ones.
const std::array<std::array<double, 8>, 18> loudnessISOUSL = {{
    {13.00, 8.20, 6.30, 5.50, 5.50, 5.50, 5.50, 5.50},
    {9.00, 7.50, 6.00, 5.10, 4.50, 4.50, 4.50, 4.50},
    {7.80, 6.70, 5.60, 4.90, 4.40, 3.90, 3.90, 3.90},
    {6.20, 5.40, 4.60, 4.00, 3.50, 3.20, 3.20, 3.20},
    {4.50, 3.80, 3.60, 3.20, 2.90, 2.70, 2.70, 2.70},
    {3.70, 3.00, 2.80, 2.35, 2.20, 2.20, 2.20, 2.20},
    {2.90, 2.30, 2.10, 1.90, 1.80, 1.70, 1.70, 1.70},
    {2.40, 1.70, 1.50, 1.35, 1.30, 1.30, 1.30, 1.30},
    {1.95, 1.45, 1.30, 1.15, 1.10, 1.10, 1.10, 1.10},
    {1.50, 1.20, 0.94, 0.86, 0.82, 0.82, 0.82, 0.82},
    {0.72, 0.67, 0.64, 0.63, 0.62, 0.62, 0.62, 0.62},
    {0.59, 0.53, 0.51, 0.50, 0.42, 0.42, 0.42, 0.42},
    {0.40, 0.33, 0.26, 0.24, 0.24, 0.22, 0.22, 0.22},
    {0.27, 0.21, 0.20, 0.18, 0.17, 0.17, 0.17, 0.17},
    {0.16, 0.15, 0.14, 0.12, 0.11, 0.11, 0.11, 0.11},
    {0.12, 0.11, 0.10, 0.08, 0.08, 0.08, 0.08, 0.08},
    {0.09, 0.08, 0.07, 0.06, 0.06, 0.06, 0.06, 0.05},
    {0.06, 0.05, 0.03, 0.02, 0.02, 0.02, 0.02, 0.02},
}};

namespace {

constexpr const char* meterName = "Loudness.Control";
constexpr double sixthRootOfTwo = 1.122462048309373;
/// Falling steps of the integration within one band; each moves to the next range of specific loudness,
/// so 18 always suffice; the bound only keeps a non-finite pattern from looping.
constexpr int maxStepsPerBand = 64;

double sanitizedLoudness(double n) noexcept {
    return std::isfinite(n) && n >= 0 ? n : 0.0;
}

// Runs inside the member initialisers, so a bad value throws before any bin is placed. A NaN rate
// has to be caught here, as std::max(NaN, 1.0) would return the NaN.
double checkedFinite(const char* name, double value) {
    if (!std::isfinite(value)) throw SpectralError::parameter(meterName, name, value, "that is finite");
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// LoudnessBandCore

LoudnessBandCore::LoudnessBandCore(int64_t fftSize, int64_t frameBinCount, double sampleRate,
                                   double calibration)
    : calibrationDB(calibration)
    , binBand(static_cast<size_t>(std::max<int64_t>(frameBinCount, 0)), -1)
    , binCount(std::max<int64_t>(frameBinCount, 0)) {
    const double rate = std::max(sampleRate, 1.0);
    const double size = static_cast<double>(std::max<int64_t>(fftSize, 1));
    for (int64_t k = 0; k < binCount; ++k) {
        const double f = static_cast<double>(k) * rate / size;
        for (int64_t j = 0; j < loudnessISOThirdOctaveCount; ++j) {
            const double centre = loudnessISOCenterFreqsHz[static_cast<size_t>(j)];
            // The lower edge belongs to the band, the upper does not. Nominal centres make some
            // bands overlap: 800 Hz reaches up to 898.0 Hz and 1000 Hz starts at 890.9 Hz, so a
            // bin at 895 Hz matches both and the break leaves it in the lower one.
            if (centre / sixthRootOfTwo <= f && f < centre * sixthRootOfTwo) {
                binBand[static_cast<size_t>(k)] = j;
                break;
            }
        }
    }
}

void LoudnessBandCore::accumulateBands(const SpectralBuffer& frame) noexcept {
    bandPower.fill(0.0);
    // The frame may hold fewer bins than the map was built for; the smaller count keeps both reads
    // in range.
    const int64_t bins = std::min(binCount, frame.binCount());
    for (int64_t k = 0; k < bins; ++k) {
        const int64_t band = binBand[static_cast<size_t>(k)];
        if (band < 0) continue;
        const auto m = static_cast<double>(frameBinMagnitude(frame, k));
        bandPower[static_cast<size_t>(band)] += m * m;
    }
    for (size_t j = 0; j < bandPower.size(); ++j) {
        // The tiny power keeps log10 away from zero: at a calibration of 90, an empty band reads
        // -300 + 90 = -210 dB, and a power of 1 reads 90 dB.
        const double level =
            loudnessDBDecadeFactor * std::log10(bandPower[j] + loudnessTinyPower) + calibrationDB;
        // A frame holding NaN measures as silence in that band rather than poisoning every model.
        bandLevel[j] = std::isnan(level)
                           ? loudnessDBDecadeFactor * std::log10(loudnessTinyPower) + calibrationDB
                           : std::min(level, loudnessMaxBandLevelDB);
    }
}

// Corrects the 11 lowest bands, converts them to intensities in ti and sums those in groups of 6,
// 3 and 2 bands, since decibels cannot be added directly.
std::array<double, 3> LoudnessBandCore::lowBandLevels(bool applyCorrection) noexcept {
    for (size_t i = 0; i < 11; ++i) {
        const double level = bandLevel[i];
        double corrected = level;
        if (applyCorrection) {
            size_t range = 7;
            // Picks the first range whose limit the corrected level does not exceed. For 80 dB at
            // 25 Hz, range 0 ends at 45 + 32 = 77, so range 1 applies (55 + 29 = 84) and the
            // corrected level is 80 - 29 = 51 dB.
            for (size_t k = 0; k < 7; ++k)
                if (level <= loudnessISORAP[k] - loudnessISODLL[k][i]) {
                    range = k;
                    break;
                }
            corrected = level + loudnessISODLL[range][i];
        }
        ti[i] = std::pow(10.0, corrected / 10.0);
    }
    // A sum that underflowed to zero gives 0 dB instead of minus infinity, which is still below
    // the threshold in quiet of the three merged bands.
    const auto levelOf = [](double sum) { return sum > 0 ? 10.0 * std::log10(sum) : 0.0; };
    return {levelOf(ti[0] + ti[1] + ti[2] + ti[3] + ti[4] + ti[5]), levelOf(ti[6] + ti[7] + ti[8]),
            levelOf(ti[9] + ti[10])};
}

void LoudnessBandCore::criticalBandLevels(bool applyCorrection, bool diffuse) noexcept {
    const std::array<double, 3> low = lowBandLevels(applyCorrection);
    for (size_t i = 0; i < 20; ++i) {
        // Bands 0 to 2 come from the merged low bands. From there the offset of 8 skips the 11
        // bands already used: i = 3 reads band 11 (315 Hz) and i = 19 reads band 27 (12.5 kHz).
        double level = i < 3 ? low[i] : bandLevel[i + 8];
        // Subtracted, so a negative entry raises the level: -5.6 at i = 14 (4 kHz) adds 5.6 dB.
        level -= loudnessISOA0[i];
        if (diffuse) level += loudnessISODDF[i];
        critLevel[i] = level;
    }
}

// Fills critLevel and then coreLoudness; call totalLoudness afterwards to get the loudness in
// sone.
void LoudnessBandCore::iso532bCoreLoudness(LoudnessField field) noexcept {
    criticalBandLevels(true, field == LoudnessField::diffuse);
    for (size_t i = 0; i < 20; ++i) {
        double level = critLevel[i];
        const double threshold = loudnessISOLTQ[i];
        // The correction can push a level back under the threshold, hence the second test. At i =
        // 10, a level of 4 dB against a threshold of 3 becomes 4 - 1.8 = 2.2 and yields no core
        // loudness.
        if (level > threshold) level -= loudnessISODCB[i];
        if (level > threshold) {
            const double ratio = std::pow(10.0, (level - threshold) / 10.0);
            // At the threshold the ratio is 1 and the bracket is 0, so loudness grows from zero
            // without a jump. A level of 63 dB over a threshold of 3 gives a ratio of 10^6 and a
            // core loudness of about 1.61.
            const double core =
                loudnessZwickerConst * std::pow(10.0, loudnessZwickerThresholdCoeff * threshold) *
                (std::pow(1.0 - loudnessISOCoreS + loudnessISOCoreS * ratio, loudnessZwickerExponent) - 1.0);
            coreLoudness[i] = std::max(0.0, core);
        } else {
            coreLoudness[i] = 0.0;
        }
    }
    coreLoudness[20] = 0.0;
    // Reduces the lowest band when it is quiet: a core loudness of 1 is scaled by 0.72. The factor
    // reaches 1 at about 23.2, and above that the value is left alone.
    const double k =
        loudnessKorryBase + loudnessKorryScale * std::pow(coreLoudness[0], loudnessKorryExponent);
    if (k <= 1.0) coreLoudness[0] *= k;
}

// Walks up the Bark scale with z1 and n1 as the current position and specific loudness. A band at
// or above n1 adds a rectangle; a weaker band lets n1 fall along the table's slopes, adding
// trapezoids, so a loud band covers quieter ones above it.
double LoudnessBandCore::totalLoudness() const noexcept {
    double total = 0.0;
    double z1 = 0.0;
    double n1 = 0.0;
    for (size_t i = 0; i < 21; ++i) {
        const double zup = loudnessISOZUP[i];
        const double nm = std::isfinite(coreLoudness[i]) ? coreLoudness[i] : 0.0;
        // Bands 0 and 1 share column 0, then the column is i - 1, up to 7 from band 8 on.
        const size_t column = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(int64_t(i) - 1, 0), 7));
        for (int step = 0; step < maxStepsPerBand; ++step) {
            if (nm >= n1) { // a rising or level step
                total += nm * (zup - z1);
                z1 = zup;
                n1 = nm;
                break;
            }
            // The comparison is strict, so a value sitting exactly on a limit moves to the next
            // range down and the walk makes progress.
            size_t j = 17;
            for (size_t r = 0; r < 18; ++r)
                if (loudnessISORNS[r] < n1) {
                    j = r;
                    break;
                }
            double n2 = std::max(loudnessISORNS[j], nm);
            const double slope = loudnessISOUSL[j][column];
            // Where the slope reaches n2. From n1 = 2 at 0.9 Bark in band 1 with nm = 0, the slope
            // is 1.5 and n2 = 1.36, so z2 = 0.9 + 0.64 / 1.5 = 1.327, still inside the band that
            // ends at 1.8.
            const double z2 = slope > 0 ? z1 + (n1 - n2) / slope : zup;
            if (z2 >= zup) {
                // The slope runs past the band's edge, so it is cut there and the remaining value
                // carries into the next band. Continuing the example, 1.36 falls at 0.72 per Bark
                // and arrives at 1.8 Bark as about 1.02.
                n2 = n1 - slope * (zup - z1);
                total += (n1 + n2) * loudnessTrapezoidalFactor * (zup - z1);
                z1 = zup;
                n1 = n2;
                break;
            }
            total += (n1 + n2) * loudnessTrapezoidalFactor * (z2 - z1);
            z1 = z2;
            n1 = n2;
        }
    }
    return sanitizedLoudness(total);
}

// Each call advances the peak hold by dt seconds, so calling it twice for one block would release
// the hold twice as fast.
double LoudnessBandCore::realtimeLoudness(double smask, double tmask, double dt) noexcept {
    const double s = std::isnan(smask) ? 0.0 : std::clamp(smask, 0.0, 1.0);
    criticalBandLevels(false, false);
    for (size_t i = 0; i < 20; ++i) {
        const double level = critLevel[i];
        const double threshold = loudnessISOLTQ[i];
        if (level > threshold) {
            const double ratio = std::pow(10.0, (level - threshold) * loudnessLevelToPowerCoeff);
            // With s at 0 the bracket is 1 - 1 and every band's core loudness vanishes; with s at
            // 1 the full ratio counts.
            const double core = loudnessZwickerConst *
                                std::pow(10.0, loudnessZwickerThresholdCoeff * threshold) *
                                (std::pow(s * ratio + (1.0 - s), loudnessZwickerExponent) - 1.0);
            coreLoudness[i] = std::max(0.0, core);
        } else {
            coreLoudness[i] = 0.0;
        }
    }
    coreLoudness[20] = 0.0;
    const double n = totalLoudness();
    // A release time that is not a number releases at once.
    const double release = std::isnan(tmask) ? 0.0 : tmask;
    // The floor avoids dividing by zero: a release of 0 drops the held value at once when dt is
    // positive. With 512 samples at 48 kHz and a release of 1 s, the factor is about 0.989.
    const double decay = std::exp(-std::max(dt, 0.0) / std::max(release, 1e-30));
    double value = std::max(n, decay * tmaskState);
    // Ends the exponential tail at an exact zero instead of letting it shrink into subnormal
    // numbers.
    if (std::fabs(value) < 1e-30) value = 0.0;
    tmaskState = value;
    return sanitizedLoudness(value);
}

// Uses bandPower, so the 120 dB cap on band levels does not apply. A single band of power 1 at a
// calibration of 90 gives 0.0631 × (10^9)^0.3, about 31.6. A NaN power fails the comparison and is
// skipped.
double LoudnessBandCore::barkEstimateLoudness() const noexcept {
    const double scale = std::pow(10.0, calibrationDB / 10.0);
    double sum = 0.0;
    for (const double power : bandPower)
        if (power > 0) sum += std::pow(power * scale, loudnessStevensExponent);
    return sanitizedLoudness(loudnessBarkEstimateScale * sum);
}

// ---------------------------------------------------------------------------------------------------------
// Loudness::Control

Loudness::Control::Control(LoudnessModel model, std::shared_ptr<SpectralChain::Audio> analysis,
                           double sampleRate, double calibrationDB, ValidGeneratorInput mul,
                           ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _mulAdd(std::move(mul), std::move(add))
    , _analysis(analysis != nullptr
                    ? std::move(analysis)
                    : throw SpectralError::mismatch(meterName, "an analysing chain is needed"))
    , _spectral(_analysis->spectralBufferPointer())
    , _model(model)
    , _core(_spectral->fftSize(), _spectral->binCount(), checkedFinite("sampleRate", sampleRate),
            checkedFinite("calibrationDB", calibrationDB))
    , _sampleRate(std::max(sampleRate, 1.0)) {}

// Leaves _analysis null, so computing a block measures the frame as it stands and pulls nothing.
Loudness::Control::Control(LoudnessModel model, std::shared_ptr<SpectralBuffer> spectral, double sampleRate,
                           double calibrationDB, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _mulAdd(std::move(mul), std::move(add))
    , _spectral(spectral != nullptr ? std::move(spectral)
                                    : throw SpectralError::mismatch(meterName, "a spectral frame is needed"))
    , _model(model)
    , _core(_spectral->fftSize(), _spectral->binCount(), checkedFinite("sampleRate", sampleRate),
            checkedFinite("calibrationDB", calibrationDB))
    , _sampleRate(std::max(sampleRate, 1.0)) {}

BlockView Loudness::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Has to come before the measurement, so that the chain has been run for this block when the
    // frame is read.
    if (_analysis != nullptr) _analysis->calculatedSamples(graph, count);
    _core.accumulateBands(*_spectral);
    double loudness = 0.0;
    switch (_model.kind) {
    case LoudnessModel::Kind::realtimeZwicker:
        loudness =
            _core.realtimeLoudness(_model.smask, _model.tmask, static_cast<double>(count) / _sampleRate);
        break;
    case LoudnessModel::Kind::iso532b:
        _core.iso532bCoreLoudness(_model.field);
        loudness = _core.totalLoudness();
        break;
    case LoudnessModel::Kind::barkEstimate:
        loudness = _core.barkEstimateLoudness();
        break;
    }
    // The target is kept before the multiply-add, so the ramp runs in sone. It is also updated for
    // an empty block, and the next ramp then starts from that measurement.
    const double previous = _rampTarget;
    _rampTarget = loudness;
    if (count < 1) return _result.view(0);
    previousOutputValue = fillRampedResult(_result, previous, loudness, _mulAdd, graph, count);
    return _result.view(count);
}

} // namespace QuenmoorSynth
