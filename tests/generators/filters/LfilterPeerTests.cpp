// Recursive filters with constant parameters against scipy's lfilter of the same coefficients
// (tools/lfilter_check.py): 3 s of white noise each, rendered in blocks of 512, within 1e-12 of the output's
// peak level (at least 1e-12 absolute).

#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/filters/Resonators.hpp"
#include "QuenmoorSynth/generators/filters/Sections.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Compares recursive filters sample by sample with an independent implementation. Each case builds
// its filter over one shared noise signal, and runCases renders it, stores the samples as doubles
// and only then asks the case for its numerator and denominator. The results become one text line
// per case, and a single script run after the loop checks them all. The order matters for the
// resonators, whose coefficients are read back from the rendered filter.
constexpr double sr = 48000.0;
constexpr int64_t length = 144000;

// Without a precision, to_chars writes the shortest text that parses back to the same double, so
// printing adds no error to a 1e-12 comparison. It appends no terminating zero, which is why the
// string is built from the end pointer.
std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Commas without spaces keep a list in one field, since spaces separate the fields of a case line:
// {1.0, -0.9} becomes 1,-0.9.
std::string joined(const std::vector<double>& values) {
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ",") + exact(value);
    return text;
}

/// One case: a filter over a signal and the lfilter coefficients it must equal.
struct Case {
    std::string name;
    std::function<std::shared_ptr<GeneratorBase>(ValidGeneratorInput)> make;
    // Called after rendering; returns b, then a with a leading 1, in the sign convention of
    // lfilter, where feedback terms stand on the output's side.
    std::function<std::pair<std::vector<double>, std::vector<double>>(GeneratorBase&)> coefficients;
};

/// D − 1 zeros between the ends of a delay's polynomial.
std::vector<double> delayPolynomial(double first, int64_t delay, double last) {
    // The index is the delay in samples, so a delay of 37 needs 38 entries. The delay must be at
    // least 1, or both ends would be the same element.
    std::vector<double> p(static_cast<size_t>(delay + 1), 0.0);
    p.front() = first;
    p.back() = last;
    return p;
}

void runCases(const std::vector<Case>& cases) {
    QuenmoorTest::TemporaryFolder folder;
    const std::vector<double> noise = whiteNoise(static_cast<size_t>(length), 1.0, 31);
    writeDoubles(folder / "noise.f64", noise);
    std::string lines;
    std::vector<int64_t> segments(static_cast<size_t>(length / 512), 512);
    // 144000 frames make 281 full blocks and a last one of 128, so a shorter block is rendered
    // too.
    segments.push_back(length % 512);
    for (const Case& c : cases) {
        GeneratorHarness harness;
        const auto filter = c.make(sequence(noise));
        const auto out = harness.renderChannel(filter, segments);
        const double peak = peakFrom(out, 0);
        // The allowed error grows with the peak, so a filter that blew up would be granted a huge
        // tolerance; this stops it first.
        ASSERT_LT(peak, 1e6) << c.name;
        writeDoubles(folder / (c.name + ".f64"), out);
        const auto [b, a] = c.coefficients(*filter);
        lines += c.name + " " + (folder / "noise.f64").string() + " " +
                 (folder / (c.name + ".f64")).string() + " 1e-12 " + joined(b) + " " + joined(a) + "\n";
    }
    runReferenceScript(folder, "lfilter_check.py", lines);
}

} // namespace

TEST(FiltersAgainstLfilter, CombAndAllpassDelays) {
    const auto gain = [](double delay, double decay) { return combLoopGain(delay, decay); };
    runCases({
        {"comb-37",
         [](auto in) {
             return make<CombFilter>(in, 0.01, 37.0 / sr, 0.2, sr, DelayInterpolation::none, 1.0, 0.0);
         },
         [gain](GeneratorBase&) {
             // The loop y[n] = x[n] + g * y[n - 37] puts -g at index 37 once the feedback moves to
             // the output's side.
             return std::pair{std::vector<double>{1.0}, delayPolynomial(1.0, 37, -gain(37.0 / sr, 0.2))};
         }},
        {"comb-inverted-480",
         [](auto in) {
             return make<CombFilter>(in, 0.01, 0.01, -0.5, sr, DelayInterpolation::linear, 1.0, 0.0);
         },
         [gain](GeneratorBase&) {
             // 0.01 s is exactly 480 samples at 48 kHz, so linear interpolation has no fraction to
             // blend and the plain polynomial still applies. The negative decay time is passed to
             // the gain as well.
             return std::pair{std::vector<double>{1.0}, delayPolynomial(1.0, 480, -gain(0.01, -0.5))};
         }},
        {"allpass-113",
         [](auto in) {
             return make<AllpassFilter>(in, 0.01, 113.0 / sr, 0.1, sr, DelayInterpolation::cubic, 1.0, 0.0);
         },
         [gain](GeneratorBase&) {
             // Written out, y[n] = -g * x[n] + x[n - 113] + g * y[n - 113]: the numerator is the
             // denominator reversed, which makes the magnitude response flat.
             const double g = gain(113.0 / sr, 0.1);
             return std::pair{delayPolynomial(-g, 113, 1.0), delayPolynomial(1.0, 113, -g)};
         }},
        {"allpass-1",
         [](auto in) {
             return make<AllpassFilter>(in, 0.01, 1.0 / sr, 0.001, sr, DelayInterpolation::none, 1.0, 0.0);
         },
         [gain](GeneratorBase&) {
             const double g = gain(1.0 / sr, 0.001);
             return std::pair{delayPolynomial(-g, 1, 1.0), delayPolynomial(1.0, 1, -g)};
         }},
    });
}

TEST(FiltersAgainstLfilter, DirectFormSectionsAndResonators) {
    using Coefficients = std::pair<std::vector<double>, std::vector<double>>;
    const auto resonator = [](GeneratorBase& filter) {
        // The reference cast throws if a case pairs this with a filter of another type. na1 and
        // na2 go in unchanged, as they already carry the denominator's signs.
        const ResonatorCoeffs& c = dynamic_cast<TwoPoleResonator&>(filter).cached;
        return Coefficients{{c.b0}, {1.0, c.na1, c.na2}};
    };
    runCases({
        {"first-order-lowpass",
         [](auto in) { return make<FirstOrderSection>(in, 0.05, 0.05, 0.9, 1.0, 0.0); },
         [](GeneratorBase&) {
             // FirstOrderSection takes its feedback as added to the output, so the argument 0.9
             // turns into -0.9 here.
             return Coefficients{{0.05, 0.05}, {1.0, -0.9}};
         }},
        {"first-order-highpass",
         [](auto in) { return make<FirstOrderSection>(in, 0.7, -0.7, -0.3, 1.0, 0.0); },
         [](GeneratorBase&) {
             return Coefficients{{0.7, -0.7}, {1.0, 0.3}};
         }},
        {"second-order",
         [](auto in) { return make<SecondOrderSection>(in, 0.02, 0.04, 0.02, -1.6, 0.68, 1.0, 0.0); },
         [](GeneratorBase&) {
             // SecondOrderSection, unlike the first-order one, takes its feedback terms already in
             // denominator form, so -1.6 and 0.68 keep their signs.
             return Coefficients{{0.02, 0.04, 0.02}, {1.0, -1.6, 0.68}};
         }},
        {"second-order-narrow",
         [](auto in) { return make<SecondOrderSection>(in, 0.001, 0.0, -0.001, -1.9, 0.998, 1.0, 0.0); },
         [](GeneratorBase&) {
             // The pole radius is sqrt(0.998), about 0.999, so the section rings long and rounding
             // differences have time to build up.
             return Coefficients{{0.001, 0.0, -0.001}, {1.0, -1.9, 0.998}};
         }},
        {"resonating", [](auto in) { return make<ResonatingFilter>(in, 1000.0, 0.3, 1.0, 0.0); }, resonator},
        {"resonating-low", [](auto in) { return make<ResonatingFilter>(in, 200.0, 0.02, 1.0, 0.0); },
         resonator},
        {"ringing", [](auto in) { return make<RingingFilter>(in, 2500.0, 80.0, 1.0, 0.0); }, resonator},
    });
}
