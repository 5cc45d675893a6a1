// Butterworth filters: the section plan of each order, the responses at their edges, cutoffs out of range,
// the hand-over from the cached design to the set-up thread's cascade without a step, and every kind and
// order against scipy's butter + sosfilt (tools/butterworth_check.py) from the first sample.

#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double sr = 48000.0;

enum class Kind { lowPass, highPass, bandPass, bandReject };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::lowPass:
        return "lowpass";
    case Kind::highPass:
        return "highpass";
    case Kind::bandPass:
        return "bandpass";
    case Kind::bandReject:
        return "bandreject";
    }
    return "";
}

std::shared_ptr<GeneratorBase> butterworth(Kind kind, ValidGeneratorInput input, ValidGeneratorInput low,
                                           ValidGeneratorInput high, int64_t order,
                                           ValidGeneratorInput mul = 1.0, ValidGeneratorInput add = 0.0) {
    switch (kind) {
    case Kind::lowPass:
        return make<ButterworthLowPass::Audio>(input, low, order, mul, add);
    case Kind::highPass:
        return make<ButterworthHighPass::Audio>(input, low, order, mul, add);
    case Kind::bandPass:
        return make<ButterworthBandPass::Audio>(input, low, high, order, mul, add);
    case Kind::bandReject:
        return make<ButterworthBandReject::Audio>(input, low, high, order, mul, add);
    }
    return nullptr;
}

/// The section engines of a filter.
std::vector<const ButterworthSectionEngine*> enginesOf(GeneratorBase& filter) {
    if (auto* cascade = dynamic_cast<ButterworthCascadeBase*>(&filter)) return {&cascade->engine};
    if (auto* band = dynamic_cast<ButterworthBandPass::Audio*>(&filter))
        return {&band->hpEngine, &band->lpEngine};
    if (auto* band = dynamic_cast<ButterworthBandReject::Audio*>(&filter))
        return {&band->lpEngine, &band->hpEngine};
    return {};
}

/// Waits until every engine with a set-up thread has a set-up waiting for the audio thread or in use.
void waitForSetUps(GeneratorBase& filter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const ButterworthSectionEngine* engine : enginesOf(filter)) {
        if (!engine->hasSetUpThread()) continue;
        while (engine->setUpsWaiting() == 0 && engine->currentSetUp() == nullptr &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(engine->setUpsWaiting() > 0 || engine->currentSetUp() != nullptr) << engine->threadName();
    }
}

/// Whether every engine of order 2 or more now runs on a set-up.
bool runsOnSetUps(GeneratorBase& filter) {
    for (const ButterworthSectionEngine* engine : enginesOf(filter))
        if (engine->hasSetUpThread() && engine->currentSetUp() == nullptr) return false;
    return true;
}

/// `total` samples in blocks of 512: the first block from the cached design, the rest after the set-ups
/// have arrived, so the hand-over lies at sample 512.
std::vector<double> renderAcrossHandOver(GeneratorHarness& harness,
                                         const std::shared_ptr<GeneratorBase>& filter, int64_t total) {
    std::vector<double> out = harness.renderChannel(filter, {512});
    waitForSetUps(*filter);
    std::vector<int64_t> rest(static_cast<size_t>((total - 512) / 512), 512);
    if ((total - 512) % 512 != 0) rest.push_back((total - 512) % 512);
    const std::vector<double> tail = harness.renderChannel(filter, rest);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

/// The amplitude a filter settles to on a sine of `frequency` (the peak of the last 4800 of 48000 samples).
double settledGain(Kind kind, double low, double high, int64_t order, double frequency) {
    GeneratorHarness harness;
    const auto filter = butterworth(kind, sequence(sine(48000, frequency, sr)), low, high, order);
    const auto out = harness.renderChannel(filter, std::vector<int64_t>(94, 512));
    return peakFrom(out, out.size() - 4800);
}

} // namespace

TEST(Butterworth, OrdersAreClampedAndCarryTheirSectionsQValues) {
    struct Row {
        int64_t requested;
        int64_t order;
        std::vector<double> qs;
    };
    const std::vector<Row> rows = {
        {-3, 1, {}},
        {0, 1, {}},
        {1, 1, {}},
        {2, 2, {0.707107}},
        {3, 3, {1.0}},
        {4, 4, {1.306563, 0.541196}},
        {5, 5, {1.618034, 0.618034}},
        {6, 6, {1.931852, 0.707107, 0.517638}},
        {7, 7, {2.246980, 0.801938, 0.554958}},
        {8, 8, {2.562915, 0.899976, 0.601345, 0.509796}},
        {12, 8, {2.562915, 0.899976, 0.601345, 0.509796}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested);
        const auto lowPass = make<ButterworthLowPass::Audio>(0.0, 1000.0, row.requested, 1.0, 0.0);
        const auto bandPass = make<ButterworthBandPass::Audio>(0.0, 100.0, 1000.0, row.requested, 1.0, 0.0);
        EXPECT_EQ(lowPass->order(), row.order);
        EXPECT_EQ(bandPass->order, row.order);
        ASSERT_EQ(lowPass->butterworthQs().size(), row.qs.size());
        ASSERT_EQ(bandPass->butterworthQs, lowPass->butterworthQs());
        for (size_t k = 0; k < row.qs.size(); ++k)
            EXPECT_NEAR(lowPass->butterworthQs()[k], row.qs[k], 5e-7);
        // Order 1 has no second-order section and so no set-up thread.
        EXPECT_EQ(lowPass->engine.hasSetUpThread(), row.order >= 2);
        EXPECT_EQ(bandPass->hpEngine.hasSetUpThread(), row.order >= 2);
        EXPECT_EQ(bandPass->lpEngine.hasSetUpThread(), row.order >= 2);
    }
}

TEST(Butterworth, SetUpThreadsCarryTheirNames) {
    const auto lowPass = make<ButterworthLowPass::Audio>(0.0, 1000.0, 2, 1.0, 0.0);
    const auto highPass = make<ButterworthHighPass::Audio>(0.0, 1000.0, 2, 1.0, 0.0);
    const auto bandPass = make<ButterworthBandPass::Audio>(0.0, 100.0, 1000.0, 2, 1.0, 0.0);
    const auto bandReject = make<ButterworthBandReject::Audio>(0.0, 100.0, 1000.0, 2, 1.0, 0.0);
    EXPECT_EQ(lowPass->engine.threadName(), "qm.butter.LP");
    EXPECT_EQ(highPass->engine.threadName(), "qm.butter.HP");
    EXPECT_EQ(bandPass->hpEngine.threadName(), "qm.butter.BP-HP");
    EXPECT_EQ(bandPass->lpEngine.threadName(), "qm.butter.BP-LP");
    EXPECT_EQ(bandReject->lpEngine.threadName(), "qm.butter.BR-LP");
    EXPECT_EQ(bandReject->hpEngine.threadName(), "qm.butter.BR-HP");
}

TEST(Butterworth, GainsAtTheEdgesOfTheBand) {
    // Order 2 at 1000 Hz is the cookbook low-pass with Q 1/√2: −3 dB at its cutoff.
    EXPECT_NEAR(settledGain(Kind::lowPass, 1000.0, 0.0, 2, 1000.0), std::sqrt(0.5), 1e-3);
    EXPECT_NEAR(settledGain(Kind::highPass, 1000.0, 0.0, 5, 1000.0), std::sqrt(0.5), 1e-3);
    // Odd orders: the low-pass passes 0 Hz and blocks the Nyquist frequency, the high-pass the reverse.
    for (int64_t order : {1, 3, 7}) {
        SCOPED_TRACE(order);
        std::vector<double> nyquist(4096);
        for (size_t i = 0; i < nyquist.size(); ++i)
            nyquist[i] = i % 2 == 0 ? 1.0 : -1.0;
        GeneratorHarness harness;
        const auto lowDC = harness.renderChannel(
            make<ButterworthLowPass::Audio>(1.0, 2000.0, order, 1.0, 0.0), {512, 512, 512, 512});
        const auto highDC = harness.renderChannel(
            make<ButterworthHighPass::Audio>(1.0, 2000.0, order, 1.0, 0.0), {512, 512, 512, 512});
        const auto lowNyquist =
            harness.renderChannel(make<ButterworthLowPass::Audio>(sequence(nyquist), 2000.0, order, 1.0, 0.0),
                                  {512, 512, 512, 512});
        const auto highNyquist = harness.renderChannel(
            make<ButterworthHighPass::Audio>(sequence(nyquist), 2000.0, order, 1.0, 0.0),
            {512, 512, 512, 512});
        EXPECT_NEAR(lowDC.back(), 1.0, 1e-9);
        EXPECT_NEAR(highDC.back(), 0.0, 1e-9);
        EXPECT_NEAR(std::fabs(lowNyquist.back()), 0.0, 1e-9);
        EXPECT_NEAR(std::fabs(highNyquist.back()), 1.0, 1e-9);
    }
}

TEST(Butterworth, CutoffsOutOfRange) {
    const auto noise = whiteNoise(2048, 1.0, 5);
    const std::vector<int64_t> blocks = {512, 512, 512, 512};
    // Order 4 has no first-order section: its second-order sections go silent.
    for (double cutoff : {0.0, -50.0, 30000.0, notANumber}) {
        SCOPED_TRACE(cutoff);
        for (Kind kind : {Kind::lowPass, Kind::highPass}) {
            GeneratorHarness harness;
            const auto out =
                harness.renderChannel(butterworth(kind, sequence(noise), cutoff, 0.0, 4), blocks);
            EXPECT_EQ(peakFrom(out, 0), 0.0);
        }
    }
    // Order 1 never goes silent: its cutoff is held within 1 Hz … 0.4995·sr.
    struct Clamp {
        double cutoff;
        double clamped;
    };
    for (const Clamp& c : {Clamp{0.0, 1.0}, Clamp{-50.0, 1.0}, Clamp{30000.0, 23976.0}}) {
        SCOPED_TRACE(c.cutoff);
        GeneratorHarness a, b;
        const auto out =
            a.renderChannel(make<ButterworthLowPass::Audio>(sequence(noise), c.cutoff, 1, 1.0, 0.0), blocks);
        const auto expected =
            b.renderChannel(make<ButterworthLowPass::Audio>(sequence(noise), c.clamped, 1, 1.0, 0.0), blocks);
        EXPECT_EQ(out, expected);
        EXPECT_GT(peakFrom(out, 0), 0.0);
    }
}

// A filter with a constant cutoff switches from its cached design to the set-up thread's cascade about one
// block after it starts. Both run on one memory, so the output goes on without a step: it equals, sample for
// sample, the output of the same filter whose cutoff is a generator holding the same value (which never
// switches).
TEST(Butterworth, HandOverToTheFirstSetUpContinuesTheOutput) {
    const auto noise = whiteNoise(4096, 1.0, 17);
    for (Kind kind : {Kind::lowPass, Kind::highPass, Kind::bandPass, Kind::bandReject}) {
        for (int64_t order : {1, 2, 3, 4, 7, 8}) {
            SCOPED_TRACE(std::string(kindName(kind)) + " order " + std::to_string(order));
            GeneratorHarness constantHarness, modulatedHarness;
            const auto constant = butterworth(kind, sequence(noise), 300.0, 2500.0, order);
            const auto modulated = butterworth(kind, sequence(noise), make<ConstantGeneratorInput>(300.0),
                                               make<ConstantGeneratorInput>(2500.0), order);
            const auto a = renderAcrossHandOver(constantHarness, constant, 4096);
            EXPECT_TRUE(runsOnSetUps(*constant));
            const auto b = modulatedHarness.renderChannel(modulated, std::vector<int64_t>(8, 512));
            // A cutoff generator always runs the direct loops.
            for (const ButterworthSectionEngine* engine : enginesOf(*modulated))
                EXPECT_EQ(engine->currentSetUp(), nullptr);
            ASSERT_EQ(a.size(), b.size());
            for (size_t n = 0; n < a.size(); ++n)
                ASSERT_TRUE(sameDouble(a[n], b[n])) << "sample " << n;
        }
    }
}

TEST(Butterworth, ModulatedCutoffRampsTheCoefficientsAcrossTheBlock) {
    // Order 3 (a first-order section, then one second-order section) under a cutoff that sweeps within each
    // block: every coefficient moves in a straight line from the design at the block's first cutoff sample
    // to the design at its last, the samples in between are not read.
    const auto noise = whiteNoise(1024, 1.0, 3);
    std::vector<double> sweep(1024);
    for (size_t i = 0; i < sweep.size(); ++i)
        sweep[i] = 500.0 + 4.0 * static_cast<double>(i % 512) + (i % 512 == 100 ? 1e6 : 0.0);
    GeneratorHarness harness;
    const auto out = harness.renderChannel(
        make<ButterworthLowPass::Audio>(sequence(noise), sequence(sweep), 3, 1.0, 0.0), {512, 512});

    const double q = ButterworthSectionEngine::butterworthQs(3)[0];
    double fx1 = 0.0, fy1 = 0.0, x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t block = 0; block < 2; ++block) {
        const FirstOrderCoeffs f0 = ButterworthDesign::lowPassFirstOrder(500.0, sr);
        const FirstOrderCoeffs f1 = ButterworthDesign::lowPassFirstOrder(500.0 + 4.0 * 511.0, sr);
        const BiquadCoeffs s0 = BiquadDesign::lowPass(500.0, q, sr);
        const BiquadCoeffs s1 = BiquadDesign::lowPass(500.0 + 4.0 * 511.0, q, sr);
        for (size_t i = 0; i < 512; ++i) {
            const double t = static_cast<double>(i) / 511.0;
            const auto along = [t](double a, double b) { return a + t * (b - a); };
            const double x = noise[block * 512 + i];
            const double first =
                along(f0.b0, f1.b0) * x + along(f0.b1, f1.b1) * fx1 - along(f0.na1, f1.na1) * fy1;
            fx1 = x;
            fy1 = first;
            const double y = along(s0.nb0, s1.nb0) * first + along(s0.nb1, s1.nb1) * x1 +
                             along(s0.nb2, s1.nb2) * x2 - along(s0.na1, s1.na1) * y1 -
                             along(s0.na2, s1.na2) * y2;
            x2 = x1;
            x1 = first;
            y2 = y1;
            y1 = y;
            ASSERT_NEAR(out[block * 512 + i], y, 1e-12) << "block " << block << " sample " << i;
        }
    }
}

TEST(Butterworth, MultiplyAddScalesTheOutputButNotTheMemory) {
    const auto noise = whiteNoise(1536, 1.0, 8);
    for (Kind kind : {Kind::lowPass, Kind::bandPass, Kind::bandReject}) {
        SCOPED_TRACE(kindName(kind));
        GeneratorHarness a, b;
        const auto plain =
            a.renderChannel(butterworth(kind, sequence(noise), 400.0, 3000.0, 3), {512, 512, 512});
        const auto scaled =
            b.renderChannel(butterworth(kind, sequence(noise), 400.0, 3000.0, 3, 2.0, 0.5), {512, 512, 512});
        for (size_t n = 0; n < plain.size(); ++n)
            ASSERT_EQ(scaled[n], plain[n] * 2.0 + 0.5) << n;
    }
}

TEST(Butterworth, SignalWithoutChannelsOrEmptyRequestChangesNothing) {
    const auto noise = whiteNoise(1024, 1.0, 4);
    for (Kind kind : {Kind::lowPass, Kind::bandPass, Kind::bandReject}) {
        SCOPED_TRACE(kindName(kind));
        GeneratorHarness harness;
        const auto filter = butterworth(kind, sequence(noise), 400.0, 3000.0, 4);
        const auto first = harness.renderChannel(filter, {512});
        // A request for no samples leaves the memories untouched; a filter whose signal never had a channel
        // is silent.
        harness.renderChannel(filter, {0});
        GeneratorHarness other;
        const auto silentSource = make<SequenceSource>(std::vector<double>{1.0}, true);
        const auto muted = butterworth(kind, silentSource, 400.0, 3000.0, 4);
        const auto untouched = other.pull(muted, 512);
        EXPECT_EQ(peakFrom(untouched[0], 0), 0.0);
        // The filter itself carries on from its memory: equal to an uninterrupted render.
        const auto second = harness.renderChannel(filter, {512});
        GeneratorHarness reference;
        const auto whole =
            reference.renderChannel(butterworth(kind, sequence(noise), 400.0, 3000.0, 4), {512, 512});
        EXPECT_EQ(std::vector<double>(whole.begin() + 512, whole.end()), second);
        EXPECT_EQ(std::vector<double>(whole.begin(), whole.begin() + 512), first);
    }
}

// A signal that stops delivering channels is silence: the filter rings out from its memory, exactly as if it
// were fed zeros, and never replays the block it made last.
TEST(Butterworth, SignalThatLosesItsChannelsRingsOut) {
    const auto noise = whiteNoise(512, 1.0, 21);
    std::vector<double> noiseThenZeros = noise;
    noiseThenZeros.resize(1024, 0.0);
    for (Kind kind : {Kind::lowPass, Kind::bandPass, Kind::bandReject}) {
        for (int64_t order : {1, 4}) {
            SCOPED_TRACE(std::string(kindName(kind)) + " order " + std::to_string(order));
            GeneratorHarness harness, reference;
            const auto source = make<SequenceSource>(noise);
            const auto filter = butterworth(kind, source, 400.0, 3000.0, order);
            auto out = harness.renderChannel(filter, {512});
            source->setWithoutChannels(true);
            const auto second = harness.renderChannel(filter, {512});
            out.insert(out.end(), second.begin(), second.end());
            const auto expected = reference.renderChannel(
                butterworth(kind, sequence(noiseThenZeros), 400.0, 3000.0, order), {512, 512});
            EXPECT_EQ(out, expected);
            EXPECT_GT(peakFrom(second, 0), 0.0);
        }
    }
}

// One NaN in the signal, or a cutoff that is not a number for a block, spoils at most the block it arrives
// in: the memories start again from rest and the filter plays on.
TEST(Butterworth, NotANumberSpoilsOnlyItsOwnBlock) {
    const auto noise = whiteNoise(2048, 1.0, 23);
    std::vector<double> spoiled = noise;
    spoiled[100] = notANumber;
    std::vector<double> cutoff(2048, 900.0);
    std::fill(cutoff.begin(), cutoff.begin() + 512, notANumber);
    for (Kind kind : {Kind::lowPass, Kind::highPass, Kind::bandPass, Kind::bandReject}) {
        for (int64_t order : {1, 3, 4}) {
            SCOPED_TRACE(std::string(kindName(kind)) + " order " + std::to_string(order));
            GeneratorHarness a, b;
            const auto fromSignal = a.renderChannel(
                butterworth(kind, sequence(spoiled), 400.0, 3000.0, order), {512, 512, 512, 512});
            const auto fromCutoff =
                b.renderChannel(butterworth(kind, sequence(noise), sequence(cutoff), sequence(cutoff), order),
                                {512, 512, 512, 512});
            for (size_t n = 512; n < 2048; ++n) {
                ASSERT_TRUE(std::isfinite(fromSignal[n])) << "signal, sample " << n;
                ASSERT_TRUE(std::isfinite(fromCutoff[n])) << "cutoff, sample " << n;
            }
            EXPECT_GT(peakFrom(fromSignal, 1024), 0.0);
            EXPECT_GT(peakFrom(fromCutoff, 1024), 0.0);
        }
    }
}

TEST(ButterworthAgainstScipy, EveryKindAndOrderFromTheFirstSample) {
    constexpr int64_t length = 48000;
    QuenmoorTest::TemporaryFolder folder;
    const std::vector<double> noise = whiteNoise(static_cast<size_t>(length), 1.0, 77);
    writeDoubles(folder / "noise.f64", noise);
    // Cutoffs across the audible range, a different one for each order.
    const std::vector<double> lowCutoffs = {100.0, 250.0, 700.0, 1000.0, 2500.0, 5000.0, 8000.0, 10000.0};
    const std::vector<double> highCutoffs = {10000.0, 5000.0, 2500.0, 1000.0, 700.0, 400.0, 250.0, 12000.0};
    std::string lines;
    for (Kind kind : {Kind::lowPass, Kind::highPass, Kind::bandPass, Kind::bandReject}) {
        for (int64_t order = 1; order <= 8; ++order) {
            const auto k = static_cast<size_t>(order - 1);
            double first = kind == Kind::highPass ? highCutoffs[k] : lowCutoffs[k];
            double second = 0.0;
            if (kind == Kind::bandPass || kind == Kind::bandReject) {
                first = lowCutoffs[k] < 5000.0 ? lowCutoffs[k] : 300.0;
                second = first * 4.0;
            }
            const std::string name = std::string(kindName(kind)) + "-" + std::to_string(order);
            GeneratorHarness harness;
            const auto filter = butterworth(kind, sequence(noise), first, second, order);
            const auto out = renderAcrossHandOver(harness, filter, length);
            EXPECT_TRUE(runsOnSetUps(*filter)) << name;
            writeDoubles(folder / (name + ".f64"), out);
            lines += name + " " + (folder / "noise.f64").string() + " " +
                     (folder / (name + ".f64")).string() + " 1e-9 " + exact(sr) + " " + kindName(kind) + " " +
                     std::to_string(order) + " " + exact(first) +
                     (second > 0.0 ? " " + exact(second) : std::string()) + "\n";
        }
    }
    runReferenceScript(folder, "butterworth_check.py", lines);
}

TEST(Butterworth, BeyondTheThreadBoundFiltersPlayTheSameWithoutSetUpThreads) {
    // A program may build thousands of filters; past the bound the engines run from their cached designs.
    const auto noise = whiteNoise(2048, 1.0, 12);
    std::vector<std::shared_ptr<ButterworthBandPass::Audio>> filters;
    const int64_t count = ButterworthSectionEngine::maxSetUpThreads / 2 + 2;
    for (int64_t n = 0; n < count; ++n)
        filters.push_back(make<ButterworthBandPass::Audio>(sequence(noise), 300.0, 2500.0, 4, 1.0, 0.0));
    int64_t threads = 0;
    for (const auto& filter : filters)
        threads += (filter->hpEngine.hasSetUpThread() ? 1 : 0) + (filter->lpEngine.hasSetUpThread() ? 1 : 0);
    EXPECT_EQ(threads, ButterworthSectionEngine::maxSetUpThreads);
    const auto& last = filters.back();
    EXPECT_FALSE(last->hpEngine.hasSetUpThread());
    EXPECT_FALSE(last->lpEngine.hasSetUpThread());

    GeneratorHarness a, b;
    const auto withThreads = renderAcrossHandOver(a, filters.front(), 2048);
    const auto without = b.renderChannel(last, {512, 512, 512, 512});
    EXPECT_EQ(last->hpEngine.currentSetUp(), nullptr);
    EXPECT_EQ(withThreads, without);

    // Freed filters give their threads back.
    filters.erase(filters.begin(), filters.begin() + 4);
    const auto again = make<ButterworthBandPass::Audio>(0.0, 300.0, 2500.0, 4, 1.0, 0.0);
    EXPECT_TRUE(again->hpEngine.hasSetUpThread());
    EXPECT_TRUE(again->lpEngine.hasSetUpThread());
}
