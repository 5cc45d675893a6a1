// The waveguide instruments and the scanned synthesizer: the pitch aubiopitch hears (the one asked, at the
// graph rows' default settings, which sound), silence without
// excitation, repeatable renders without breath noise, the clamps of bow position and jet ratio (NaN
// included), the ring's reading modes and phase, recovery from a state that stops being finite, what
// construction refuses, and the audio thread's allocations.

#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/generators/physical/ScannedSynthesizer.hpp"
#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/AubioPitch.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

double pitchOf(const std::vector<double>& samples, const std::string& name, double sampleRate = 48000.0) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / name).string();
    writeWav(samples, sampleRate, path);
    return QuenmoorTest::aubioMedianPitch(path, QuenmoorTest::PitchFrames::voiced);
}

/// What aubiopitch hears in each of a sequence of notes, written to one file and heard in one run.
std::vector<double> pitchesOf(const QuenmoorTest::NoteSequence& notes, double sampleRate) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "notes.wav").string();
    writeWav(notes.samples, sampleRate, path);
    return QuenmoorTest::aubioMedianPitches(path, notes, sampleRate, 2048, 256);
}

double centsOff(double heard, double asked) {
    return 1200.0 * std::log2(heard / asked);
}

double meanOf(const std::vector<double>& samples, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += samples[i];
    return sum / static_cast<double>(samples.size() - from);
}

/// The mean of the last whole periods in the second half: a window that ends mid-period would read part of
/// a swing as an offset.
double meanOverWholePeriods(const std::vector<double>& samples, double period) {
    const double periods = std::floor(static_cast<double>(samples.size() / 2) / period);
    const auto length = static_cast<size_t>(std::lround(periods * period));
    return meanOf(samples, samples.size() - length);
}

double noteFrequency(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

std::shared_ptr<BowedString::Audio> defaultBowedString(double freq, double sampleRate,
                                                       double bowForce = bowedStringDefaultBowForce,
                                                       double bowPosition = bowedStringDefaultBowPosition) {
    return make<BowedString::Audio>(freq, bowedStringDefaultBowVelocity, bowForce, bowPosition, sampleRate,
                                    0.05, 1.0, 0.0);
}

} // namespace

// Each instrument at the graph rows' default settings (without breath noise, so the renders repeat) sounds
// at the frequency asked, within 10 cents, from 110 to 880 Hz: every loop gives back its filter's phase delay
// (without that the string went 42 cents flat at 880 Hz and the flute sounded 440 Hz at 314 Hz) and none
// settles on a constant.
TEST(WaveguidePeers, EachInstrumentSoundsAtTheFrequencyAsked) {
    struct Instrument {
        std::string name;
        std::function<std::shared_ptr<GeneratorBase>(double)> build;
    };
    const std::vector<Instrument> instruments = {
        {"bowed", [](double f) { return defaultBowedString(f, 48000.0); }},
        {"clarinet",
         [](double f) { return make<Clarinet::Audio>(f, 0.8, -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0); }},
        {"flute",
         [](double f) { return make<Flute::Audio>(f, 0.9, 0.0, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0); }},
    };
    for (const Instrument& instrument : instruments)
        for (const double f : {110.0, 220.0, 440.0, 659.26, 783.99, 880.0}) {
            const auto out = renderSamples(instrument.build(f), 48000);
            EXPECT_GT(QuenmoorTest::rmsAboutMean(out, 24000), 0.01) << instrument.name << " " << f;
            const double heard = pitchOf(out, instrument.name + ".wav");
            ASSERT_GT(heard, 0.0) << instrument.name << " " << f;
            EXPECT_NEAR(1200.0 * std::log2(heard / f), 0.0, 10.0) << instrument.name << " " << f;
        }
}

// A violin plays from G3 to A7: the string at the row's defaults sounds every semitone of that range, and
// down to 110 Hz, at the pitch asked, at 44.1, 48 and 96 kHz, where it used to jump an octave up (F6, F♯6,
// C7), drift 21 cents sharp (B6) or stick on a constant (G7 to A7) once a period was a few dozen samples; it
// peaks on the clarinet's scale instead of at 1.4 to 2.2, and the constant the bow's push leaves in the
// bridge wave is taken off.
TEST(WaveguidePeers, BowedStringAtItsDefaultsKeepsItsPitchFromA2ToA7) {
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (int note = 45; note <= 105; ++note) {
            const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
            const auto out = renderSamples(defaultBowedString(f, sampleRate),
                                           static_cast<int64_t>(sampleRate), 512, sampleRate);
            const std::string name =
                std::to_string(static_cast<int>(sampleRate)) + " Hz, note " + std::to_string(note);
            const double heard = pitchOf(out, "bowed.wav", sampleRate);
            ASSERT_GT(heard, 0.0) << name;
            EXPECT_NEAR(centsOff(heard, f), 0.0, 10.0) << name;
            EXPECT_LT(QuenmoorTest::peakOf(out), 0.5) << name;
            EXPECT_GT(QuenmoorTest::rmsAboutMean(out, out.size() / 2), 0.02) << name;
            EXPECT_NEAR(meanOf(out, out.size() / 2), 0.0, 2e-3) << name;
        }
}

// The wind instruments at their rows' defaults, breath noise included, on every semitone of their range
// (the flute's C4 to C7, the clarinet's D3 to C7) at 44.1, 48 and 96 kHz: each sounds the pitch asked and
// outputs no constant. The flute, with and without its noise, keeps an RMS above 0.08, within 3 dB of its
// middle range's 0.11: its loop filter used to take so much of the fundamental at the top that from A6 (at
// 44.1 kHz) it settled on a constant 0.0243, or with the noise let the bore ring 19 dB down and up to 14
// cents sharp; and the breath left an offset of up to 0.024 in the flute and 0.034 in the clarinet.
TEST(WaveguidePeers, WindInstrumentsAtTheirDefaultsKeepTheirPitchOverTheirRange) {
    struct Instrument {
        std::string name;
        int lowest, highest;
        double level;
        std::function<std::shared_ptr<GeneratorBase>(double freq, double sampleRate)> build;
    };
    const std::vector<Instrument> instruments = {
        {"flute", 60, 96, 0.08,
         [](double f, double sr) {
             return make<Flute::Audio>(f, 0.9, 0.03, 0.32, 0.7, 0.0, sr, 0.05, 1.0, 0.0);
         }},
        {"flute without noise", 60, 96, 0.08,
         [](double f, double sr) {
             return make<Flute::Audio>(f, 0.9, 0.0, 0.32, 0.7, 0.0, sr, 0.05, 1.0, 0.0);
         }},
        {"clarinet", 50, 96, 0.05,
         [](double f, double sr) { return make<Clarinet::Audio>(f, 0.8, -0.44, 0.03, sr, 0.05, 1.0, 0.0); }},
    };
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "wind.wav").string();
    constexpr int window = 2048;
    for (const Instrument& instrument : instruments)
        for (const double sampleRate : {44100.0, 48000.0, 96000.0}) {
            QuenmoorTest::NoteSequence notes;
            for (int note = instrument.lowest; note <= instrument.highest; ++note) {
                const double f = noteFrequency(note);
                const auto out = renderSamples(instrument.build(f, sampleRate),
                                               static_cast<int64_t>(0.3 * sampleRate), 512, sampleRate);
                const std::string name = instrument.name + " at " +
                                         std::to_string(static_cast<int>(sampleRate)) + " Hz, note " +
                                         std::to_string(note);
                EXPECT_GT(QuenmoorTest::rmsAboutMean(out, out.size() / 2), instrument.level) << name;
                EXPECT_NEAR(meanOverWholePeriods(out, sampleRate / f), 0.0, 1e-3) << name;
                // aubiopitch hears the second half, once the tone has settled.
                notes.add(std::vector<double>(out.begin() + static_cast<long>(out.size() / 2), out.end()),
                          window);
            }
            writeWav(notes.samples, sampleRate, path);
            const std::vector<double> heard =
                QuenmoorTest::aubioMedianPitches(path, notes, sampleRate, window, window / 4);
            for (int note = instrument.lowest; note <= instrument.highest; ++note) {
                const double f = noteFrequency(note);
                const double pitch = heard[static_cast<size_t>(note - instrument.lowest)];
                const std::string name = instrument.name + " at " +
                                         std::to_string(static_cast<int>(sampleRate)) + " Hz, note " +
                                         std::to_string(note);
                ASSERT_GT(pitch, 0.0) << name;
                EXPECT_NEAR(centsOff(pitch, f), 0.0, 10.0) << name;
            }
        }
}

// The flute's jet ratio over its whole range keeps the top notes in tune: at 0.95 the bore's share of a short
// loop fell under a sample and was read a sample back on its own, which made G6 25 cents flat and C7 63.
TEST(WaveguidePeers, FluteKeepsItsPitchAtEveryJetRatio) {
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const double ratio : {0.05, 0.5, 0.95})
            for (const int note : {72, 84, 91, 96}) {
                const double f = noteFrequency(note);
                const auto out = renderSamples(
                    make<Flute::Audio>(f, 0.9, 0.0, ratio, 0.7, 0.0, sampleRate, 0.05, 1.0, 0.0),
                    static_cast<int64_t>(0.5 * sampleRate), 512, sampleRate);
                const std::string name = std::to_string(static_cast<int>(sampleRate)) + " Hz, jet ratio " +
                                         std::to_string(ratio) + ", note " + std::to_string(note);
                const std::vector<double> settled(out.begin() + static_cast<long>(out.size() / 2), out.end());
                EXPECT_GT(QuenmoorTest::rmsAboutMean(settled, 0), 0.05) << name;
                const double heard = pitchOf(settled, "flute.wav", sampleRate);
                ASSERT_GT(heard, 0.0) << name;
                EXPECT_NEAR(centsOff(heard, f), 0.0, 10.0) << name;
            }
}

// Blown softly or hard, low or high, the breath leaves no constant at the wind instruments' output. A low
// clarinet blown hard swells by about ±0.001 (-50 dB) once a second, which a quarter second's mean reads as
// an offset: its mean is taken over a second.
TEST(Waveguides, WindInstrumentOutputHasNoConstantOffset) {
    for (const double breath : {0.6, 0.8, 1.0})
        for (const double f : {147.0, 880.0, 2093.0}) {
            const auto out =
                renderSamples(make<Clarinet::Audio>(f, breath, -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0), 96000);
            EXPECT_NEAR(meanOverWholePeriods(out, 48000.0 / f), 0.0, 1e-3)
                << "clarinet " << breath << " " << f;
        }
    for (const double breath : {0.7, 0.9, 1.2})
        for (const double f : {262.0, 880.0, 2093.0}) {
            const auto out = renderSamples(
                make<Flute::Audio>(f, breath, 0.0, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0), 24000);
            EXPECT_NEAR(meanOverWholePeriods(out, 48000.0 / f), 0.0, 1e-3) << "flute " << breath << " " << f;
        }
}

// Whatever the bow does, its steady push leaves no constant at the output: bowed lightly (the string then
// barely moves and its output was nearly all offset), at the defaults and hard, low and high.
TEST(Waveguides, BowedStringOutputHasNoConstantOffset) {
    for (const double force : {0.0, notANumber, 0.5, 2.0, bowedStringDefaultBowForce, 40.0})
        for (const double f : {196.0, 880.0, 2637.0}) {
            const auto out = renderSamples(defaultBowedString(f, 48000.0, force), 48000);
            EXPECT_NEAR(meanOf(out, 24000), 0.0, 2e-3) << force << " " << f;
        }
}

// A bow lifted from the string lets go of it: a force of 0 (a control set to 0, an envelope that ends at 0),
// one that is not a number or one barely above 0 leaves the string to ring down to silence, and bowing again
// starts at the string's usual level. With a full grip at every force the stick piled the bow's push up in
// the lines without end: the output sat on 1.379 while the bow was off and burst to hundreds when it came
// back. Each program bows at the default force for 1 s, lifts (or nearly) for 6 s, and bows again for 2 s.
// The string rings down through its own loss, which is the slower the lower the note (some 10 dB a second
// at E4, 2 at G3): the notes are E4 and up, so that 4 s take them 40 dB down.
TEST(Waveguides, LiftedBowLetsTheStringRingDownAndBowingAgainStartsAtItsLevel) {
    struct Lift {
        std::string name;
        std::function<double(double t)> force; // over the 6 s of the lift, t from 0
    };
    const std::vector<Lift> lifts = {
        {"force 0", [](double) { return 0.0; }},
        {"force NaN", [](double) { return notANumber; }},
        {"a ramp to 0 over 2 s",
         [](double t) { return std::max(0.0, bowedStringDefaultBowForce * (1.0 - t / 2.0)); }},
        {"force 0.001", [](double) { return 0.001; }},
        {"force 0.01", [](double) { return 0.01; }},
        {"force 0.1", [](double) { return 0.1; }},
    };
    constexpr double sr = 48000.0;
    for (const Lift& lift : lifts)
        for (const double f : {330.0, 440.0, 1760.0}) {
            const std::string name = lift.name + " at " + std::to_string(f) + " Hz";
            std::vector<double> force(static_cast<size_t>(9 * sr), bowedStringDefaultBowForce);
            for (size_t i = static_cast<size_t>(sr); i < static_cast<size_t>(7 * sr); ++i)
                force[i] = lift.force(static_cast<double>(i) / sr - 1.0);
            const auto out =
                renderSamples(make<BowedString::Audio>(f, bowedStringDefaultBowVelocity, sequence(force),
                                                       bowedStringDefaultBowPosition, sr, 0.05, 1.0, 0.0),
                              static_cast<int64_t>(force.size()));
            const auto part = [&](double from, double to) {
                return std::vector<double>(out.begin() + static_cast<long>(from * sr),
                                           out.begin() + static_cast<long>(to * sr));
            };
            const double bowed = QuenmoorTest::rmsAboutMean(part(0.5, 1.0), 0);
            ASSERT_GT(bowed, 0.02) << name;
            // 40 dB down by the end of the lift.
            EXPECT_LT(QuenmoorTest::peakOf(part(6.5, 7.0)), 0.01 * QuenmoorTest::peakOf(part(0.5, 1.0)))
                << name;
            // Nothing piles up: no peak above the bowed string's usual range, before or after the bow
            // returns.
            EXPECT_LT(QuenmoorTest::peakOf(out), 0.5) << name;
            // Bowed again, it plays as before, around 0.
            const double again = QuenmoorTest::rmsAboutMean(part(8.0, 9.0), 0);
            EXPECT_NEAR(again / bowed, 1.0, 0.25) << name;
            EXPECT_NEAR(meanOf(part(8.0, 9.0), 0), 0.0, 2e-3) << name;
        }
}

// Bowed softly the string sings: from a force of 0.3 to 1 it sounds the pitch asked, within 10 cents, from
// G3 to A6 (E7 runs up to 12 cents sharp below the default force), at a level that rises with the force and
// stays near the default force's. With the bow's grip following the force up to 1 a force of 0.5 gave only
// a decaying onset 35 dB down and 0.9 was 7 dB down. The lighter the bow, the further the string is pulled
// before it first slips (0.25/F): the onset peaks at up to 0.7 at a force of 0.3, within full scale.
TEST(WaveguidePeers, BowedSoftlyTheStringSingsItsPitchFromAForceOfAQuarter) {
    constexpr double sr = 48000.0;
    const std::vector<double> forces = {0.3, 0.4, 0.5, 0.7, 1.0};
    QuenmoorTest::NoteSequence notes;
    std::vector<std::string> names;
    std::vector<double> asked;
    for (const double f : {196.0, 293.66, 440.0, 880.0, 1760.0, 2637.02}) {
        const double usual = QuenmoorTest::rmsAboutMean(
            renderSamples(defaultBowedString(f, sr), static_cast<int64_t>(sr)), static_cast<size_t>(sr / 2));
        double previous = 0.0;
        for (const double force : forces) {
            const std::string name = std::to_string(f) + " Hz at force " + std::to_string(force);
            const auto out = renderSamples(defaultBowedString(f, sr, force), static_cast<int64_t>(sr));
            const std::vector<double> held(out.begin() + static_cast<long>(sr / 2), out.end());
            const double level = QuenmoorTest::rmsAboutMean(held, 0);
            EXPECT_GT(level, 0.7 * usual) << name;
            EXPECT_GE(level, 0.99 * previous) << name;
            EXPECT_LT(QuenmoorTest::peakOf(held), 0.5) << name;
            EXPECT_LT(QuenmoorTest::peakOf(out), 1.0) << name;
            previous = level;
            notes.add(held, 4096);
            names.push_back(name);
            asked.push_back(f);
        }
    }
    const std::vector<double> heard = pitchesOf(notes, sr);
    for (size_t k = 0; k < heard.size(); ++k) {
        ASSERT_GT(heard[k], 0.0) << names[k];
        EXPECT_NEAR(centsOff(heard[k], asked[k]), 0.0, asked[k] < 2000.0 ? 10.0 : 15.0) << names[k];
    }
}

namespace {

/// A gesture on one parameter: from 1 s on, for `length` seconds, the parameter takes `value` (or, for a
/// slur, `times` its usual value); then it is back.
struct Gesture {
    std::string parameter;
    double length;
    double value;
    double times = 0.0;
};

/// An instrument whose every parameter comes from a sequence, so that any of them can make a gesture.
struct Played {
    std::string name;
    std::vector<std::string> parameters; // "freq" first, in the constructor's order
    std::vector<double> usual;
    std::function<std::shared_ptr<GeneratorBase>(const std::vector<std::shared_ptr<SequenceSource>>&)> build;
    std::vector<Gesture> gestures;
};

std::vector<Gesture> commonGestures() {
    return {
        {"freq", 0.125, 0.0, 3.0}, // slurred up a twelfth and back
        {"freq", 0.125, 0.0, 2.0}, // an octave
        {"freq", 0.05, 4000.0},    // a jump to a note the loop barely holds
        {"freq", 0.05, 12000.0},   {"freq", 0.1, 0.0},  {"freq", 0.1, notANumber},
        {"freq", 0.1, inf},        {"freq", 0.1, -inf},
    };
}

} // namespace

// Each instrument, held on its note (at its row's defaults, without breath noise), through a gesture a
// player makes on one parameter for a moment (a slur, a jump, a value past the end of its range, NaN or
// infinity, a sudden 0), then back: every sample stays finite and within full scale, and a second after the
// gesture the note sounds at its pitch, within 10 cents, and at its level, within 3 dB. The clarinet
// slurred up a twelfth stayed on it (+1 903 cents) and, after a jump to 4 kHz, fell silent for good
// (1.8e-17); a NaN bow velocity, breath, reed stiffness, noise gain or reflection made the output NaN while
// it lasted, and the flute's end reflection past ±1 went to infinity.
TEST(WaveguidePeers, EachInstrumentComesBackToItsNoteAfterAGesture) {
    constexpr double sr = 48000.0;
    const auto source = [](const std::vector<std::shared_ptr<SequenceSource>>& p, size_t k) {
        return ValidGeneratorInput(p[k]);
    };
    std::vector<Played> instruments = {
        {"bowed string",
         {"freq", "bowVelocity", "bowForce", "bowPosition"},
         {293.66, bowedStringDefaultBowVelocity, bowedStringDefaultBowForce, bowedStringDefaultBowPosition},
         [&](const auto& p) {
             return make<BowedString::Audio>(source(p, 0), source(p, 1), source(p, 2), source(p, 3), sr, 0.05,
                                             1.0, 0.0);
         },
         {{"bowVelocity", 0.1, notANumber},
          {"bowVelocity", 0.1, inf},
          {"bowVelocity", 0.1, 0.0},
          {"bowForce", 0.1, 0.0},
          {"bowForce", 0.1, 1e6},
          {"bowForce", 0.1, notANumber},
          {"bowPosition", 0.1, -1.0},
          {"bowPosition", 0.1, 2.0},
          {"bowPosition", 0.1, notANumber}}},
        {"clarinet",
         {"freq", "breathPressure", "reedStiffness", "noiseGain"},
         {293.66, 0.8, -0.44, 0.0},
         [&](const auto& p) {
             return make<Clarinet::Audio>(source(p, 0), source(p, 1), source(p, 2), source(p, 3), sr, 0.05,
                                          1.0, 0.0);
         },
         {{"breathPressure", 0.1, notANumber},
          {"breathPressure", 0.1, -inf},
          {"breathPressure", 0.1, 0.0},
          {"reedStiffness", 0.1, 10.0},
          {"reedStiffness", 0.1, -10.0},
          {"reedStiffness", 0.1, notANumber},
          {"reedStiffness", 0.1, inf},
          {"noiseGain", 0.1, notANumber},
          {"noiseGain", 0.1, inf}}},
        {"flute",
         {"freq", "breathPressure", "noiseGain", "jetRatio", "jetReflection", "endReflection"},
         {523.25, 0.9, 0.0, 0.32, 0.7, 0.0},
         [&](const auto& p) {
             return make<Flute::Audio>(source(p, 0), source(p, 1), source(p, 2), source(p, 3), source(p, 4),
                                       source(p, 5), sr, 0.05, 1.0, 0.0);
         },
         {{"breathPressure", 0.1, notANumber},
          {"breathPressure", 0.1, inf},
          {"breathPressure", 0.1, 0.0},
          {"noiseGain", 0.1, notANumber},
          {"noiseGain", 0.1, -inf},
          {"jetRatio", 0.1, -1.0},
          {"jetRatio", 0.1, 2.0},
          {"jetReflection", 0.1, notANumber},
          {"jetReflection", 0.1, inf},
          {"endReflection", 0.1, 2.0},
          {"endReflection", 0.1, -1.0},
          {"endReflection", 0.1, -2.0},
          {"endReflection", 0.1, notANumber}}},
    };
    const auto frames = static_cast<size_t>(3.0 * sr);
    const auto window = [&](const std::vector<double>& out, double from, double to) {
        return std::vector<double>(out.begin() + static_cast<long>(from * sr),
                                   out.begin() + static_cast<long>(to * sr));
    };
    for (Played& instrument : instruments) {
        std::vector<Gesture> gestures = commonGestures();
        gestures.insert(gestures.end(), instrument.gestures.begin(), instrument.gestures.end());
        QuenmoorTest::NoteSequence notes;
        std::vector<std::string> names;
        for (const Gesture& gesture : gestures) {
            const std::string name = instrument.name + ", " + gesture.parameter + " " +
                                     (gesture.times > 0.0 ? "times " + std::to_string(gesture.times)
                                                          : std::to_string(gesture.value)) +
                                     " for " + std::to_string(gesture.length) + " s";
            std::vector<std::shared_ptr<SequenceSource>> parameters;
            for (size_t k = 0; k < instrument.parameters.size(); ++k) {
                std::vector<double> values(frames, instrument.usual[k]);
                if (instrument.parameters[k] == gesture.parameter)
                    for (size_t i = static_cast<size_t>(sr);
                         i < static_cast<size_t>((1.0 + gesture.length) * sr); ++i)
                        values[i] = gesture.times > 0.0 ? gesture.times * instrument.usual[k] : gesture.value;
                parameters.push_back(sequence(values));
            }
            const auto out = renderSamples(instrument.build(parameters), static_cast<int64_t>(frames));
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(std::isfinite(out[i])) << name << " sample " << i;
            EXPECT_LE(QuenmoorTest::peakOf(out), 1.0) << name;
            const double before = QuenmoorTest::rmsAboutMean(window(out, 0.5, 1.0), 0);
            const double after = QuenmoorTest::rmsAboutMean(window(out, 2.125, 3.0), 0);
            ASSERT_GT(before, 0.02) << name;
            EXPECT_NEAR(20.0 * std::log10(after / before), 0.0, 3.0) << name;
            notes.add(window(out, 2.125, 3.0), 4096);
            names.push_back(name);
        }
        const std::vector<double> heard = pitchesOf(notes, sr);
        for (size_t k = 0; k < heard.size(); ++k) {
            ASSERT_GT(heard[k], 0.0) << names[k];
            EXPECT_NEAR(centsOff(heard[k], instrument.usual[0]), 0.0, 10.0) << names[k];
        }
    }
}

// The flute's end reflection closes a loop through the bore alone: held at ±1 or past it, it is taken as
// ±0.75, where that loop still loses a quarter a trip. At -1 the flute sat 24 dB above its level at 0, and
// past ±1 it went to infinity within a block.
TEST(Waveguides, FluteEndReflectionIsHeldWhereTheBoreLoses) {
    const auto flute = [](double endReflection) {
        return renderSamples(
            make<Flute::Audio>(523.25, 0.9, 0.0, 0.32, 0.7, endReflection, 48000.0, 0.05, 1.0, 0.0), 96000);
    };
    const double usual = QuenmoorTest::rmsAboutMean(flute(0.0), 48000);
    for (const double e : {-2.0, -1.0, 1.0, 1.5, 100.0}) {
        const auto out = flute(e);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << e << " sample " << i;
        EXPECT_LT(QuenmoorTest::peakOf(out), 1.0) << e;
        EXPECT_LT(20.0 * std::log10(QuenmoorTest::rmsAboutMean(out, 48000) / usual), 10.0) << e;
        EXPECT_EQ(out, flute(e > 0.0 ? fluteMaxEndReflection : -fluteMaxEndReflection)) << e;
    }
}

// A parameter that is not finite for the whole render (a control written as Log(-1)) never reaches the
// output: it stands for the last finite value, here none, so the instrument rests on its other inputs and
// every sample is finite. A NaN bow velocity gave 91 368 non-finite samples of 96 256.
TEST(Waveguides, ParametersThatAreNeverFiniteGiveFiniteOutput) {
    for (const double bad : {notANumber, inf, -inf}) {
        const std::vector<std::pair<std::string, std::shared_ptr<GeneratorBase>>> instruments = {
            {"bowVelocity", make<BowedString::Audio>(220.0, bad, 10.0, 0.127, 48000.0, 0.05, 1.0, 0.0)},
            {"breathPressure", make<Clarinet::Audio>(220.0, bad, -0.44, 0.03, 48000.0, 0.05, 1.0, 0.0)},
            {"reedStiffness", make<Clarinet::Audio>(220.0, 0.8, bad, 0.03, 48000.0, 0.05, 1.0, 0.0)},
            {"clarinet noiseGain", make<Clarinet::Audio>(220.0, 0.8, -0.44, bad, 48000.0, 0.05, 1.0, 0.0)},
            {"flute breathPressure",
             make<Flute::Audio>(440.0, bad, 0.03, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0)},
            {"flute noiseGain", make<Flute::Audio>(440.0, 0.9, bad, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0)},
            {"jetReflection", make<Flute::Audio>(440.0, 0.9, 0.03, 0.32, bad, 0.0, 48000.0, 0.05, 1.0, 0.0)},
            {"endReflection", make<Flute::Audio>(440.0, 0.9, 0.03, 0.32, 0.7, bad, 48000.0, 0.05, 1.0, 0.0)},
        };
        for (const auto& [name, instrument] : instruments) {
            const auto out = renderSamples(instrument, 96256);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(std::isfinite(out[i])) << name << " " << bad << " sample " << i;
        }
    }
}

// A square wave lifts the bow for 5 s and sets it down for 5 s, six times over a minute: every return starts
// at the usual level (with the bow's push piled up while it was off, this peaked at 989).
TEST(Waveguides, BowLiftedAndSetDownOverAMinuteStaysAtItsLevel) {
    const auto force = make<LFSquare::Audio>(0.1, 0.0, 5.0, 5.0);
    const auto out =
        renderSamples(make<BowedString::Audio>(440.0, bowedStringDefaultBowVelocity, force,
                                               bowedStringDefaultBowPosition, 48000.0, 0.05, 1.0, 0.0),
                      60 * 48000);
    EXPECT_LT(QuenmoorTest::peakOf(out), 0.5);
    // It sounds while bowed: the last second of the last bowed half-period.
    EXPECT_GT(QuenmoorTest::rmsAboutMean(
                  std::vector<double>(out.begin() + 54 * 48000, out.begin() + 55 * 48000), 0),
              0.02);
}

// Bowed near the bridge at a high note the bow's stretch of string is shorter than a sample: it is read a
// sample back and the neck gives up the difference, so the loop keeps its length and the pitch holds (with
// the neck read on its own the loop ran long, 90 cents flat).
TEST(WaveguidePeers, BowedNearTheBridgeAShortLoopKeepsItsPitch) {
    const auto out =
        renderSamples(defaultBowedString(3520.0, 48000.0, bowedStringDefaultBowForce, 0.02), 48000);
    EXPECT_NEAR(centsOff(pitchOf(out, "short.wav"), 3520.0), 0.0, 10.0);
}

// A frequency that moves (a generator, read per sample) retunes the loop: a clarinet that glides from 220 to
// 880 Hz and then holds sounds at 880 Hz, as one built at 880 Hz does.
TEST(WaveguidePeers, MovingFrequencyRetunesTheLoop) {
    std::vector<double> freq(24000);
    for (size_t i = 0; i < freq.size(); ++i)
        freq[i] = 220.0 * std::pow(4.0, static_cast<double>(i) / 24000.0);
    freq.resize(72000, 880.0);
    const auto out =
        renderSamples(make<Clarinet::Audio>(sequence(freq), 0.8, -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0), 72000);
    const std::vector<double> held(out.begin() + 36000, out.end());
    EXPECT_NEAR(1200.0 * std::log2(pitchOf(held, "glide.wav") / 880.0), 0.0, 10.0);
}

TEST(WaveguidePeers, ScannedSynthesisPitch) {
    const auto scanned =
        make<ScannedSynthesizer::Audio>(0.0, 440.0, 64, 200.0, 0.05, 1.0, 0, TableInterpolation::linear,
                                        ScannedSynthesizerShape::gaussian, 48000.0, 512, 1.0, 0.0);
    const auto out = renderSamples(scanned, 96000);
    EXPECT_GT(QuenmoorTest::peakOf(out), 0.1);
    EXPECT_NEAR(pitchOf(out, "scanned.wav"), 440.0, 1.0);
}

// No excitation, no sound: bow velocity 0, breath 0; and a fresh instrument starts at exactly 0.
TEST(Waveguides, SilentWithoutExcitation) {
    const std::vector<std::shared_ptr<GeneratorBase>> silent = {
        make<BowedString::Audio>(440.0, 0.0, 3.0, 0.127, 48000.0, 0.05, 1.0, 0.0),
        make<Clarinet::Audio>(220.0, 0.0, -0.44, 0.03, 48000.0, 0.05, 1.0, 0.0),
        make<Flute::Audio>(440.0, 0.0, 0.03, 0.32, 0.5, 0.5, 48000.0, 0.05, 1.0, 0.0),
    };
    for (const auto& instrument : silent)
        for (double value : renderSamples(instrument, 48000))
            ASSERT_EQ(value, 0.0);
    const std::vector<std::shared_ptr<GeneratorBase>> sounding = {
        make<BowedString::Audio>(440.0, 0.5, 3.0, 0.127, 48000.0, 0.05, 1.0, 0.0),
        make<Clarinet::Audio>(220.0, 0.8, -0.44, 0.03, 48000.0, 0.05, 1.0, 0.0),
        make<Flute::Audio>(440.0, 0.9, 0.03, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0),
    };
    for (const auto& instrument : sounding) {
        const auto out = renderSamples(instrument, 48000);
        EXPECT_EQ(out[0], 0.0);
        EXPECT_GT(QuenmoorTest::rmsAboutMean(out, 24000), 0.01);
    }
}

// Without breath noise the clarinet and the flute are deterministic: two instruments built apart render the
// same samples; with noise they differ (each seeds from the host clock).
TEST(Waveguides, ClarinetAndFluteWithoutNoiseRepeat) {
    const auto clarinet = [](double noise) {
        return renderSamples(make<Clarinet::Audio>(220.0, 0.8, -0.44, noise, 48000.0, 0.05, 1.0, 0.0), 24000,
                             300);
    };
    const auto flute = [](double noise) {
        return renderSamples(make<Flute::Audio>(440.0, 0.9, noise, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0),
                             24000, 300);
    };
    EXPECT_EQ(clarinet(0.0), clarinet(0.0));
    EXPECT_EQ(flute(0.0), flute(0.0));
    EXPECT_NE(clarinet(0.03), clarinet(0.03));
    EXPECT_NE(flute(0.03), flute(0.03));
}

// Bow position 0 behaves as 0.02 and 1 as 0.5, a NaN one as 0.02; jet ratio 0 as 0.05, 1 as 0.95, NaN as
// 0.05; a NaN frequency as one below 1 Hz. Each pair renders identically.
TEST(Waveguides, ClampsOfPositionRatioAndFrequency) {
    const auto bowed = [](double freq, double position) {
        return renderSamples(make<BowedString::Audio>(freq, 0.5, 3.0, position, 48000.0, 0.05, 1.0, 0.0),
                             9600);
    };
    EXPECT_EQ(bowed(440.0, 0.0), bowed(440.0, 0.02));
    EXPECT_EQ(bowed(440.0, 1.0), bowed(440.0, 0.5));
    EXPECT_EQ(bowed(440.0, notANumber), bowed(440.0, 0.02));
    EXPECT_EQ(bowed(notANumber, 0.127), bowed(0.5, 0.127));
    const auto flute = [](double freq, double ratio) {
        return renderSamples(make<Flute::Audio>(freq, 0.9, 0.0, ratio, 0.7, 0.3, 48000.0, 0.05, 1.0, 0.0),
                             9600);
    };
    EXPECT_EQ(flute(440.0, 0.0), flute(440.0, 0.05));
    EXPECT_EQ(flute(440.0, 1.0), flute(440.0, 0.95));
    EXPECT_EQ(flute(440.0, notANumber), flute(440.0, 0.05));
    EXPECT_EQ(flute(notANumber, 0.32), flute(0.0, 0.32));
    const auto clarinet = [](double freq) {
        return renderSamples(make<Clarinet::Audio>(freq, 0.8, -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0), 9600);
    };
    EXPECT_EQ(clarinet(notANumber), clarinet(-3.0));
}

// A long period near the bridge: the neck length stays inside the line, so a string whose period the line
// cannot hold still sounds (a bounded, finite signal) instead of reading a wrapped-around length.
TEST(Waveguides, LongPeriodsStayInsideTheLines) {
    const auto string = make<BowedString::Audio>(10.0, 0.5, 3.0, 0.02, 48000.0, 0.01, 1.0, 0.0);
    const auto out = renderSamples(string, 48000);
    for (double value : out)
        ASSERT_TRUE(std::isfinite(value));
}

// A state that stops being finite starts again from rest after the block: an infinite breath for one block,
// then a normal one.
TEST(Waveguides, NonFiniteStateStartsAgainFromRest) {
    std::vector<double> breath(512, inf);
    breath.resize(48000, 0.8);
    const auto clarinet = make<Clarinet::Audio>(220.0, sequence(breath), -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0);
    const auto out = renderSamples(clarinet, 48000);
    for (size_t i = 512; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    EXPECT_GT(QuenmoorTest::rmsAboutMean(out, 24000), 0.01);
}

TEST(Waveguides, UnusableLinesAreRefused) {
    struct Case {
        double sampleRate, maxDelayTime;
        PhysicalModelError::Kind kind;
    };
    const auto rate = PhysicalModelError::Kind::sampleRate;
    const auto length = PhysicalModelError::Kind::delayLength;
    const std::vector<Case> cases = {{48000.0, 1.0 / 48000.0, length},
                                     {48000.0, 0.0, length},
                                     {48000.0, -1.0, length},
                                     {48000.0, 1e9, length},
                                     {48000.0, notANumber, length},
                                     {192000.0, 60.01, length},
                                     {0.0, 0.05, rate},
                                     {-48000.0, -0.05, rate},
                                     {inf, 0.05, rate},
                                     {192001.0, 0.05, rate}};
    for (const Case& c : cases) {
        const std::vector<std::function<void()>> builds = {
            [&] { make<BowedString::Audio>(440.0, 0.5, 3.0, 0.1, c.sampleRate, c.maxDelayTime, 1.0, 0.0); },
            [&] { make<Clarinet::Audio>(440.0, 0.5, -0.4, 0.0, c.sampleRate, c.maxDelayTime, 1.0, 0.0); },
            [&] {
                make<Flute::Audio>(440.0, 0.5, 0.0, 0.3, 0.5, 0.5, c.sampleRate, c.maxDelayTime, 1.0, 0.0);
            },
        };
        for (const auto& build : builds) {
            try {
                build();
                ADD_FAILURE() << c.sampleRate << " " << c.maxDelayTime;
            } catch (const PhysicalModelError& error) {
                EXPECT_EQ(error.kind(), c.kind) << c.sampleRate << " " << c.maxDelayTime;
            }
        }
    }
    EXPECT_EQ(make<Flute::Audio>(440.0, 0.5, 0.0, 0.3, 0.5, 0.5, 48000.0, 2.0 / 48000.0, 1.0, 0.0)
                  ->_boreDelay.size(),
              2u);
    EXPECT_EQ(waveguideLengthSamples(48000.0, 0.05), 2400);
}

// An impulse at mass 3 with every force 0 keeps the ring still: read without interpolation, the ring read is
// 1 exactly while the phase lies in [3, 4), and the output that read through the 20 Hz high-pass.
TEST(ScannedSynthesizer, StillImpulseIsReadWhereThePhaseCoversIt) {
    const auto scanned =
        make<ScannedSynthesizer::Audio>(0.0, 3000.0, 8, 0.0, 0.0, 0.0, 3, TableInterpolation::none,
                                        ScannedSynthesizerShape::impulse, 48000.0, 64, 1.0, 0.0);
    const auto out = renderSamples(scanned, 1024, 300);
    const double inc = 3000.0 * 8.0 / 48000.0; // 0.5 masses per sample
    const double pole = std::exp(-2.0 * std::numbers::pi * 20.0 / 48000.0);
    double phase = 0.0, x1 = 0.0, y1 = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double read = (phase >= 3.0 && phase < 4.0) ? 1.0 : 0.0;
        y1 = pole * y1 + (read - x1);
        x1 = read;
        ASSERT_NEAR(out[i], y1, 1e-12) << i;
        phase = std::fmod(phase + inc, 8.0);
    }
    const auto silent =
        make<ScannedSynthesizer::Audio>(0.0, 440.0, 64, 200.0, 0.05, 1.0, 0, TableInterpolation::cubic,
                                        ScannedSynthesizerShape::zeros, 48000.0, 64, 1.0, 0.0);
    for (double value : renderSamples(silent, 4800))
        ASSERT_EQ(value, 0.0);
}

// One explicit Euler step per computation: worked by hand on a ring of 4 with a sine shape.
// The ring's centring mode swings it as a whole at a fraction of a hertz (±0.31 at 0.16 Hz at the row's
// defaults, larger than its tone): the output keeps no such swing, and the tone stays.
TEST(ScannedSynthesizer, OutputKeepsNoSubAudioSwing) {
    for (const double excitation : {0.0, 0.5}) {
        const auto scanned = make<ScannedSynthesizer::Audio>(
            excitation, 220.0, 64, 200.0, 0.05, 1.0, 0, TableInterpolation::linear,
            ScannedSynthesizerShape::gaussian, 48000.0, 512, 1.0, 0.0);
        const auto out = renderSamples(scanned, 48000 * 20);
        double largestMean = 0.0;
        for (size_t from = 24000; from + 24000 <= out.size(); from += 4800) {
            double sum = 0.0;
            for (size_t i = from; i < from + 24000; ++i)
                sum += out[i];
            largestMean = std::max(largestMean, std::abs(sum / 24000.0));
        }
        EXPECT_LT(largestMean, 0.01) << excitation;
        EXPECT_GT(QuenmoorTest::rmsAboutMean(out, out.size() - 48000), 0.01) << excitation;
    }
}

TEST(ScannedSynthesizer, OneStepOfTheMassNetwork) {
    const auto scanned =
        make<ScannedSynthesizer::Audio>(2.0, 0.0, 4, 10.0, 1.0, 0.5, 1, TableInterpolation::linear,
                                        ScannedSynthesizerShape::sine, 1000.0, 100, 1.0, 0.0);
    EXPECT_DOUBLE_EQ(scanned->_dtPerBlock, 0.1);
    const std::vector<double> x0 = scanned->_positions;
    renderSamples(scanned, 10, 10, 1000.0);
    for (size_t k = 0; k < 4; ++k) {
        const double left = x0[(k + 3) % 4], right = x0[(k + 1) % 4];
        const double a = (k == 1 ? 2.0 : 0.0) + ((10.0 * (left - 2.0 * x0[k] + right) - 0.0) - 0.5 * x0[k]);
        const double v = denormalsToZero(a * 0.1);
        EXPECT_DOUBLE_EQ(scanned->_velocities[k], v) << k;
        EXPECT_DOUBLE_EQ(scanned->_positions[k], denormalsToZero(x0[k] + v * 0.1)) << k;
    }
}

// Frequencies that one wrap cannot handle keep every read inside the ring: beyond the sample rate either way,
// infinite and NaN ones.
TEST(ScannedSynthesizer, PhaseStaysInsideTheRing) {
    for (const double freq : {-100000.0, 250000.0, inf, -inf, notANumber, -440.0}) {
        const auto scanned = make<ScannedSynthesizer::Audio>(
            0.0, looping({freq}), 16, 100.0, 0.1, 1.0, 0, TableInterpolation::cubic,
            ScannedSynthesizerShape::sine, 48000.0, 64, 1.0, 0.0);
        const auto out = renderSamples(scanned, 2048, 300);
        for (double value : out)
            ASSERT_TRUE(std::isfinite(value)) << freq;
        EXPECT_GE(scanned->_phase, 0.0) << freq;
        EXPECT_LT(scanned->_phase, 16.0) << freq;
    }
}

// A ring that grows without bound (negative damping) starts again from rest once it passes its bound.
TEST(ScannedSynthesizer, DivergingRingStartsAgainFromRest) {
    const auto scanned =
        make<ScannedSynthesizer::Audio>(0.0, 440.0, 16, 1e4, -50.0, 0.0, 0, TableInterpolation::linear,
                                        ScannedSynthesizerShape::gaussian, 48000.0, 512, 1.0, 0.0);
    renderSamples(scanned, 512 * 2000);
    for (double x : scanned->_positions)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(ScannedSynthesizer, UnusableRingsAreRefused) {
    for (const int64_t count : {int64_t{2}, int64_t{48}, int64_t{2048}, int64_t{0}, int64_t{-64}})
        EXPECT_THROW(make<ScannedSynthesizer::Audio>(
                         0.0, 440.0, count, 200.0, 0.05, 1.0, 0, TableInterpolation::linear,
                         ScannedSynthesizerShape::gaussian, 48000.0, 64, 1.0, 0.0),
                     PhysicalModelError)
            << count;
    for (const int64_t index : {int64_t{-1}, int64_t{64}})
        EXPECT_THROW(make<ScannedSynthesizer::Audio>(
                         0.0, 440.0, 64, 200.0, 0.05, 1.0, index, TableInterpolation::linear,
                         ScannedSynthesizerShape::gaussian, 48000.0, 64, 1.0, 0.0),
                     PhysicalModelError)
            << index;
    EXPECT_NO_THROW(make<ScannedSynthesizer::Audio>(0.0, 440.0, 4, 200.0, 0.05, 1.0, 3,
                                                    TableInterpolation::none, ScannedSynthesizerShape::sine,
                                                    48000.0, 64, 1.0, 0.0));
    EXPECT_NO_THROW(make<ScannedSynthesizer::Audio>(0.0, 440.0, 1024, 200.0, 0.05, 1.0, 0,
                                                    TableInterpolation::none, ScannedSynthesizerShape::sine,
                                                    48000.0, 64, 1.0, 0.0));
}

// A rate or block size that makes the time step infinite, NaN or huge would turn the ring into NaN from its
// first block on: such values are refused, and the largest accepted step renders finite samples.
TEST(ScannedSynthesizer, RatesAndBlockSizesGivingNoUsableTimeStepAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto makeScanned = [](double sampleRate, int64_t blockSize) {
        return make<ScannedSynthesizer::Audio>(looping({0.0, 0.5, 1.0, 0.5}), 440.0, 64, 200.0, 0.05, 1.0, 0,
                                               TableInterpolation::linear, ScannedSynthesizerShape::gaussian,
                                               sampleRate, blockSize, 1.0, 0.0);
    };
    struct Case {
        double sampleRate;
        int64_t blockSize;
        PhysicalModelError::Kind kind;
    };
    const auto rate = PhysicalModelError::Kind::sampleRate;
    const auto block = PhysicalModelError::Kind::blockSize;
    // Below a rate of 1 no block size is left, so the rate is named.
    const std::vector<Case> cases = {
        {0.0, 512, rate},    {nan, 512, rate},     {-48000.0, 512, rate},
        {1e300, 512, rate},  {1e-300, 512, rate},  {0.5, 1, rate},
        {48000.0, 0, block}, {48000.0, -1, block}, {48000.0, int64_t{4'000'000'000'000'000'000}, block},
        {100.0, 101, block}};
    for (const Case& c : cases) {
        try {
            makeScanned(c.sampleRate, c.blockSize);
            ADD_FAILURE() << c.sampleRate << " / " << c.blockSize << " was accepted";
        } catch (const PhysicalModelError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.sampleRate << " / " << c.blockSize;
        }
    }
    // A step of a whole second, under forces weak enough for it to be stable.
    const auto slowest = make<ScannedSynthesizer::Audio>(
        looping({0.0, 0.5, 1.0, 0.5}), 440.0, 64, 0.5, 0.05, 0.1, 0, TableInterpolation::linear,
        ScannedSynthesizerShape::gaussian, 100.0, 100, 1.0, 0.0);
    const auto out = renderSamples(slowest, 512 * 8);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return std::isfinite(x); }));
}

// The step is semi-implicit Euler: bounded while ω²dt² + 2·damping·dt < 4, ω² = max(c, 4s + c). Forces given
// as numbers that make the block's step unstable refuse the block size (at stiffness 200, damping 0.05 and
// centering 1, 3388 frames at 48 kHz are the most: 4096 once reached peaks of 1e99). Forces from generators
// are limited per computation instead: the same ring driven by them stays bounded at any block size, and at
// a stable one moves exactly as with the numbers.
TEST(ScannedSynthesizer, OnlyStepsThatStayBoundedAreTaken) {
    const auto withForces = [](ValidGeneratorInput stiffness, ValidGeneratorInput damping,
                               ValidGeneratorInput centering, int64_t blockSize) {
        return make<ScannedSynthesizer::Audio>(
            looping({0.0, 1.0, 0.0, -1.0}), 440.0, 64, std::move(stiffness), std::move(damping),
            std::move(centering), 0, TableInterpolation::linear, ScannedSynthesizerShape::gaussian, 48000.0,
            blockSize, 1.0, 0.0);
    };
    EXPECT_DOUBLE_EQ(scannedSynthesizerLongestStableStep(200.0, 0.05, 1.0),
                     4.0 / (0.05 + std::sqrt(0.05 * 0.05 + 801.0 * 4.0)));
    EXPECT_TRUE(scannedSynthesizerStepIsStable(3388.0 / 48000.0, 200.0, 0.05, 1.0));
    EXPECT_FALSE(scannedSynthesizerStepIsStable(3389.0 / 48000.0, 200.0, 0.05, 1.0));
    EXPECT_FALSE(scannedSynthesizerStepIsStable(0.01, notANumber, 0.05, 1.0));
    // Forces whose every mode grows (negative damping, springs that push) are the ring's nature, not the
    // step's: they are left to the caller.
    EXPECT_TRUE(scannedSynthesizerStepIsStable(0.5, -3.0, 0.0, -1.0));
    EXPECT_NO_THROW(withForces(200.0, 0.05, 1.0, 3388));
    for (const int64_t blockSize : {int64_t{3389}, int64_t{4096}, int64_t{48000}}) {
        try {
            withForces(200.0, 0.05, 1.0, blockSize);
            ADD_FAILURE() << blockSize << " was accepted";
        } catch (const PhysicalModelError& error) {
            EXPECT_EQ(error.kind(), PhysicalModelError::Kind::blockSize) << blockSize;
            EXPECT_NE(std::string(error.what()).find("shorter than 0.0706"), std::string::npos)
                << error.what();
        }
    }
    for (const int64_t blockSize : {int64_t{4096}, int64_t{48000}}) {
        const auto driven = withForces(looping({200.0}), looping({0.05}), looping({1.0}), blockSize);
        const auto out = renderSamples(driven, 512 * 400);
        EXPECT_LT(QuenmoorTest::peakOf(out), 2.0) << blockSize;
        for (double x : driven->_positions)
            EXPECT_LT(std::abs(x), 2.0) << blockSize;
    }
    const auto fromNumbers = renderSamples(withForces(200.0, 0.05, 1.0, 3388), 512 * 40);
    const auto fromGenerators =
        renderSamples(withForces(looping({200.0}), looping({0.05}), looping({1.0}), 3388), 512 * 40);
    EXPECT_EQ(fromNumbers, fromGenerators);
}

TEST(PhysicalModels, RenderingAllocatesNothing) {
    QuenmoorTest::GeneratorHarness harness;
    const auto vibrato = looping({440.0, 441.0, 442.0, 441.0});
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<BowedString::Audio>(vibrato, 0.5, 3.0, looping({0.1, 0.2}), 48000.0, 0.05, 0.5, 0.0),
        make<Clarinet::Audio>(vibrato, 0.6, -0.44, 0.03, 48000.0, 0.05, 1.0, 0.0),
        make<Flute::Audio>(vibrato, 0.5, 0.03, 0.32, 0.5, 0.5, 48000.0, 0.05, 1.0, 0.0),
        make<ScannedSynthesizer::Audio>(looping({0.0, 1.0}), vibrato, 64, 200.0, 0.05, 1.0, 5,
                                        TableInterpolation::cubic, ScannedSynthesizerShape::gaussian, 48000.0,
                                        512, 1.0, 0.0),
    };
    const auto counts = harness.allocationsWhilePulling(generators, {512, 300, 7, 1, 512, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
