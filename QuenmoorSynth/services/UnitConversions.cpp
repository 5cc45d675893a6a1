/*
 * Converts single values between pitch, level, interval, tempo and angle units with closed
 * formulas, and lifts the same formulas over spans. The scalar functions hold all the arithmetic,
 * while the span overloads near the end pass a scalar function to one shared loop, so both forms
 * agree value for value. No state is kept between calls. Only the geometric interpolation checks a
 * precondition; the range folding hands back its input when it can't place it.
 */
#include "QuenmoorSynth/services/UnitConversions.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <limits>
#include <math.h>

namespace QuenmoorSynth {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double halfPi = 1.5707963267948966;

// The result is sized from the span up front, so filling it never reallocates, and an empty span
// gives an empty vector. Integers beyond 2^53 may round in the cast to double.
template <class Value>
std::vector<double> convertEach(std::span<const Value> values, double (*convert)(double)) {
    std::vector<double> result;
    result.reserve(values.size());
    for (const Value value : values)
        result.push_back(convert(static_cast<double>(value)));
    return result;
}

} // namespace

double midiToHz(double note) {
    return midiToHz(note, quenmoorA4TuningHz);
}

// The tuning is the frequency of the reference note itself: note 81 at 440 gives 440 * 2^(12/12) =
// 880.
double midiToHz(double note, double tuning) {
    return tuning * std::exp2((note - quenmoorA4MidiNote) / 12.0);
}

double hzToMidi(double hz) {
    // Written as a negated comparison so that NaN also ends here and gives minus infinity.
    if (!(hz > 0)) return -std::numeric_limits<double>::infinity();
    // Uses the default tuning, so it undoes only the one-argument midiToHz; notes converted with
    // another tuning come back shifted.
    return 12.0 * std::log2(hz / quenmoorA4TuningHz) + quenmoorA4MidiNote;
}

double ampToDb(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

double dbToAmp(double db) {
    // exp10 is a C library extension outside namespace std, hence the global qualifier and math.h.
    // For -20 dB it gives 10^-1 = 0.1.
    return ::exp10(db / 20.0);
}

double powToDb(double power) {
    // The factor is 10 where amplitudes take 20, because power goes as amplitude squared: 0.5 is
    // about -3 dB here but -6 dB as an amplitude.
    return 10.0 * std::log10(power);
}

double dbToPow(double db) {
    return ::exp10(db / 10.0);
}

double centsToRatio(double cents) {
    return std::exp2(cents / 1200.0);
}

double ratioToCents(double ratio) {
    return 1200.0 * std::log2(ratio);
}

double midiToRatio(double semitones) {
    return std::exp2(semitones / 12.0);
}

double ratioToMidi(double ratio) {
    return 12.0 * std::log2(ratio);
}

double semitonesToRatio(double semitones) {
    return midiToRatio(semitones);
}

double ratioToSemitones(double ratio) {
    return ratioToMidi(ratio);
}

double bpmToSeconds(double bpm) {
    return 60.0 / bpm;
}

double secondsToBpm(double secondsPerBeat) {
    return 60.0 / secondsPerBeat;
}

double hzToPeriod(double hz) {
    return 1.0 / hz;
}

double periodToHz(double seconds) {
    return 1.0 / seconds;
}

double degreesToRadians(double degrees) {
    return (degrees * pi) / 180.0;
}

double radiansToDegrees(double radians) {
    return (radians * 180.0) / pi;
}

double linToExp(double x, double low, double high) {
    QM_PRECONDITION(low > 0, "linToExp needs a low end above 0");
    // From 100 to 400, x = 0.5 gives 100 * 4^0.5 = 200. An x outside 0 to 1 extrapolates.
    return low * std::pow(high / low, x);
}

std::pair<double, double> equalPowerFade(double x) {
    // Halfway, both gains are about 0.707. Past x = 1 the first gain turns negative.
    return {std::cos(x * halfPi), std::sin(x * halfPi)};
}

// Shifts by the fewest periods that reach the bound that was crossed. With range 60 to 72 and
// period 12, 50 moves up one period to 62, and 85 moves down two to 61.
double mapIntoRange(double value, double low, double high, double modulo) {
    if (!(modulo > 0) || high < low) return value;
    double candidate = value;
    if (value < low)
        candidate = value + std::ceil((low - value) / modulo) * modulo;
    else if (value > high)
        candidate = value - std::ceil((value - high) / modulo) * modulo;
    // In a range of 60 to 64 with period 12, 58 would become 70, so 58 is returned. NaN fails the
    // comparisons and passes through.
    return low <= candidate && candidate <= high ? candidate : value;
}

// Adding modulo - 1 before the truncating division rounds the positive distance up: 50 to 60 by 12
// is (10 + 11) / 12 = 1 period, and an exact distance of 12 also stays at 1.
int64_t mapIntoRange(int64_t value, int64_t low, int64_t high, int64_t modulo) {
    if (modulo <= 0 || high < low) return value;
    int64_t candidate = value;
    if (value < low)
        candidate = value + (low - value + modulo - 1) / modulo * modulo;
    else if (value > high)
        candidate = value - (value - high + modulo - 1) / modulo * modulo;
    return low <= candidate && candidate <= high ? candidate : value;
}

std::vector<double> midiToHz(std::span<const double> notes) {
    // The cast picks the one-argument scalar overload, so spans always use the default tuning.
    return convertEach(notes, static_cast<double (*)(double)>(midiToHz));
}
std::vector<double> midiToHz(std::span<const int64_t> notes) {
    return convertEach(notes, static_cast<double (*)(double)>(midiToHz));
}
std::vector<double> hzToMidi(std::span<const double> frequencies) {
    return convertEach(frequencies, static_cast<double (*)(double)>(hzToMidi));
}
std::vector<double> ampToDb(std::span<const double> amplitudes) {
    return convertEach(amplitudes, static_cast<double (*)(double)>(ampToDb));
}
std::vector<double> dbToAmp(std::span<const double> levels) {
    return convertEach(levels, static_cast<double (*)(double)>(dbToAmp));
}
std::vector<double> powToDb(std::span<const double> powers) {
    return convertEach(powers, static_cast<double (*)(double)>(powToDb));
}
std::vector<double> dbToPow(std::span<const double> levels) {
    return convertEach(levels, static_cast<double (*)(double)>(dbToPow));
}
std::vector<double> centsToRatio(std::span<const double> cents) {
    return convertEach(cents, static_cast<double (*)(double)>(centsToRatio));
}
std::vector<double> ratioToCents(std::span<const double> ratios) {
    return convertEach(ratios, static_cast<double (*)(double)>(ratioToCents));
}
std::vector<double> midiToRatio(std::span<const double> semitones) {
    return convertEach(semitones, static_cast<double (*)(double)>(midiToRatio));
}
std::vector<double> midiToRatio(std::span<const int64_t> semitones) {
    return convertEach(semitones, static_cast<double (*)(double)>(midiToRatio));
}
std::vector<double> ratioToMidi(std::span<const double> ratios) {
    return convertEach(ratios, static_cast<double (*)(double)>(ratioToMidi));
}
std::vector<double> semitonesToRatio(std::span<const double> semitones) {
    return convertEach(semitones, static_cast<double (*)(double)>(semitonesToRatio));
}
std::vector<double> ratioToSemitones(std::span<const double> ratios) {
    return convertEach(ratios, static_cast<double (*)(double)>(ratioToSemitones));
}
std::vector<double> bpmToSeconds(std::span<const double> tempos) {
    return convertEach(tempos, static_cast<double (*)(double)>(bpmToSeconds));
}
std::vector<double> secondsToBpm(std::span<const double> beatDurations) {
    return convertEach(beatDurations, static_cast<double (*)(double)>(secondsToBpm));
}
std::vector<double> hzToPeriod(std::span<const double> frequencies) {
    return convertEach(frequencies, static_cast<double (*)(double)>(hzToPeriod));
}
std::vector<double> periodToHz(std::span<const double> periods) {
    return convertEach(periods, static_cast<double (*)(double)>(periodToHz));
}
std::vector<double> degreesToRadians(std::span<const double> degrees) {
    return convertEach(degrees, static_cast<double (*)(double)>(degreesToRadians));
}
std::vector<double> radiansToDegrees(std::span<const double> radians) {
    return convertEach(radians, static_cast<double (*)(double)>(radiansToDegrees));
}

} // namespace QuenmoorSynth
