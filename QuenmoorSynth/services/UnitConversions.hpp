#pragma once

// Conversions between the musical and acoustic units user code handles: note numbers and frequencies,
// amplitudes, powers and decibels, cents, semitones and ratios, tempo, periods and angles, plus a geometric
// interpolation, an equal-power crossfade pair and folding a value into a range by whole periods.
//
// All arithmetic is in doubles and nothing is clamped: outside a unit's natural domain (a zero or negative
// ratio, frequency or amplitude) the result is what the formula gives (an infinity or NaN), except that
// hzToMidi gives minus infinity for every frequency that is not above 0. The tuning reference is note
// quenmoorA4MidiNote (69) sounding at quenmoorA4TuningHz (440).
//
// Each conversion also takes a span of values (a vector, an array or a slice of one) and returns a new vector
// in the same order. Integer note numbers and intervals are converted to double first.

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

double midiToHz(double note);
double midiToHz(double note, double tuning);
double hzToMidi(double hz);
double ampToDb(double amplitude);
double dbToAmp(double db);
double powToDb(double power);
double dbToPow(double db);
double centsToRatio(double cents);
double ratioToCents(double ratio);
double midiToRatio(double semitones);
double ratioToMidi(double ratio);
double semitonesToRatio(double semitones);
double ratioToSemitones(double ratio);
double bpmToSeconds(double bpm);
double secondsToBpm(double secondsPerBeat);
double hzToPeriod(double hz);
double periodToHz(double seconds);
double degreesToRadians(double degrees);
double radiansToDegrees(double radians);

/// Integer note numbers and intervals (an `int` literal included) take the double forms.
template <std::integral Integer>
double midiToHz(Integer note) {
    return midiToHz(static_cast<double>(note));
}
template <std::integral Integer>
double midiToHz(Integer note, double tuning) {
    return midiToHz(static_cast<double>(note), tuning);
}
template <std::integral Integer>
double midiToRatio(Integer semitones) {
    return midiToRatio(static_cast<double>(semitones));
}

/// low * (high / low)^x: low at x = 0, high at x = 1. low must be above 0.
double linToExp(double x, double low, double high);

/// (fade-out gain, fade-in gain) = (cos(x * pi/2), sin(x * pi/2)); their squares sum to 1.
std::pair<double, double> equalPowerFade(double x);

/// Moves the value by a whole number of periods `modulo` into the closed range [low, high], as when a pitch
/// is moved by octaves into a register. The value comes back unchanged when modulo is not above 0, when high
/// is below low, or when the range is narrower than a period and no shifted copy lands in it.
double mapIntoRange(double value, double low, double high, double modulo);
/// The same in integer arithmetic; sums that leave the 64-bit range are outside the contract.
int64_t mapIntoRange(int64_t value, int64_t low, int64_t high, int64_t modulo);
/// Other integer types (`int` literals) take the integer form.
template <std::integral Integer>
requires(!std::same_as<Integer, int64_t>) int64_t
    mapIntoRange(Integer value, Integer low, Integer high, Integer modulo) {
    return mapIntoRange(int64_t{value}, int64_t{low}, int64_t{high}, int64_t{modulo});
}

std::vector<double> midiToHz(std::span<const double> notes);
std::vector<double> midiToHz(std::span<const int64_t> notes);
std::vector<double> hzToMidi(std::span<const double> frequencies);
std::vector<double> ampToDb(std::span<const double> amplitudes);
std::vector<double> dbToAmp(std::span<const double> levels);
std::vector<double> powToDb(std::span<const double> powers);
std::vector<double> dbToPow(std::span<const double> levels);
std::vector<double> centsToRatio(std::span<const double> cents);
std::vector<double> ratioToCents(std::span<const double> ratios);
std::vector<double> midiToRatio(std::span<const double> semitones);
std::vector<double> midiToRatio(std::span<const int64_t> semitones);
std::vector<double> ratioToMidi(std::span<const double> ratios);
std::vector<double> semitonesToRatio(std::span<const double> semitones);
std::vector<double> ratioToSemitones(std::span<const double> ratios);
std::vector<double> bpmToSeconds(std::span<const double> tempos);
std::vector<double> secondsToBpm(std::span<const double> beatDurations);
std::vector<double> hzToPeriod(std::span<const double> frequencies);
std::vector<double> periodToHz(std::span<const double> periods);
std::vector<double> degreesToRadians(std::span<const double> degrees);
std::vector<double> radiansToDegrees(std::span<const double> radians);

} // namespace QuenmoorSynth
