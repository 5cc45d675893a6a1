/*
 * Checks the fills that write waveforms, sums of partials, shaping curves and windows into a
 * one-channel buffer. Most tests run a fill on a fresh buffer through a helper, take the samples
 * out as a vector and compare them with values worked out by hand, with a sum computed in the
 * test, or with windows that scipy computes in a child process. Expected sums are scaled to peak
 * 1, since the fills scale theirs. EXPECT_EQ demands exact values, and a tolerance is given where
 * rounding may differ. The closing tests cover refused input and what a fill must leave unchanged.
 */
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed on so that the Python child runs with
// the environment of the test.
extern char** environ;

using namespace QuenmoorSynth;

namespace {

// Copies count() samples, which is the whole table for the one-channel buffers used here. It reads
// the raw storage, so it also works on an invalidated buffer, as the refusal test needs.
std::vector<double> tableOf(const QuenmoorBuffer& buffer) {
    return std::vector<double>(buffer._rawStorage(), buffer._rawStorage() + buffer.count());
}

// Gives every fill a fresh one-channel buffer, so that no result depends on an earlier fill. The
// samples are copied out before the buffer goes out of scope.
std::vector<double> filled(int64_t size, const std::function<void(QuenmoorBuffer&)>& fill) {
    QuenmoorBuffer buffer(size, 1);
    fill(buffer);
    return tableOf(buffer);
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                const std::string& what) {
    // Ends the helper when the sizes differ, so the loop cannot read past the shorter vector; the
    // calling test itself goes on. A tolerance of 0 is allowed and asks for equality.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
}

// Passes only if `action` throws a QuenmoorBufferError of the given kind. An exception of an
// unrelated type is not caught here and fails the whole test.
void expectRefused(QuenmoorBufferError::Kind kind, const std::function<void()>& action,
                   const std::string& what) {
    try {
        action();
        ADD_FAILURE() << what << ": accepted";
    } catch (const QuenmoorBufferError& error) {
        EXPECT_EQ(error.kind(), kind) << what << ": " << error.what();
    }
}

/// Runs tools/window_reference.py and reads its cases: "name size" -> values. Empty with a reason when the
/// reference cannot be computed here.
struct ScipyWindows {
    // A key is the window name, a space and the size, such as "hann 64" or "kaiser:2.5 7".
    std::map<std::string, std::vector<double>> cases;
    std::string skipReason;
};

ScipyWindows scipyWindows() {
    ScipyWindows result;
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) {
        result.skipReason = "/usr/bin/python3 is not installed";
        return result;
    }
    const std::string script = std::string(QUENMOOR_SOURCE_DIR) + "/tools/window_reference.py";
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's output.
    const std::string output =
        (std::filesystem::temp_directory_path() / ("quenmoor-windows-" + std::to_string(getpid()) + ".txt"))
            .string();
    // posix_spawn wants pointers to non-const characters and a null pointer at the end. The vector
    // holds only pointers, so `script` and `output` have to stay alive and unchanged until the
    // child has been started.
    std::vector<char*> argv{const_cast<char*>(python), const_cast<char*>(script.c_str()),
                            const_cast<char*>(output.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn returns an error number directly and does not set errno, so anything but 0 means
    // that no child was started and there is nothing to wait for.
    if (posix_spawn(&child, python, nullptr, nullptr, argv.data(), environ) != 0) {
        result.skipReason = "could not start /usr/bin/python3";
        return result;
    }
    int status = 0;
    // The child has to finish before its output file is read, and waiting also collects its exit
    // status.
    waitpid(child, &status, 0);
    // Exit status 3 is taken as scipy being absent, which skips the comparison. Any other failure
    // is a test failure, so a broken script cannot pass as a missing package.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        result.skipReason = "scipy is not installed for /usr/bin/python3";
        return result;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "window_reference.py failed";
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, size, word;
        // A line holds the name, the size and then the samples: "hann 4 0 0.5 1 0.5" becomes the
        // key "hann 4" with four values.
        words >> name >> size;
        std::vector<double> values;
        while (words >> word) {
            const auto value = parseDouble(word);
            EXPECT_TRUE(value.has_value()) << word;
            // A word that does not parse is stored as NaN. That keeps the later samples at their
            // index, and since NaN is not near any number, the comparison fails there too.
            values.push_back(value.value_or(NAN));
        }
        result.cases[name + " " + size] = std::move(values);
    }
    std::filesystem::remove(output);
    return result;
}

} // namespace

TEST(TableFills, FourSampleSingleWaveforms) {
    // The table spans one period without repeating its first sample, so four samples sit at phases
    // 0, pi/2, pi and 3 pi/2. For the Hann shape this gives 0, 0.5, 1, 0.5; a symmetric window
    // would end on 0 instead.
    expectNear(filled(4, [](auto& b) { b.fillSine(); }), {0, 1, 0, -1}, 1e-15, "sine");
    expectNear(filled(4, [](auto& b) { b.fillHanning(); }), {0, 0.5, 1, 0.5}, 1e-15, "hanning");
    EXPECT_EQ(filled(4, [](auto& b) { b.fillTriangle(); }), (std::vector<double>{0, 0.5, 1, 0.5}));
    expectNear(filled(4, [](auto& b) { b.fillWindow(WindowKind::hann()); }), {0, 0.5, 1, 0.5}, 1e-15, "hann");
}

TEST(TableFills, ValueFormulaAndBipolarBodyFills) {
    EXPECT_EQ(filled(3, [](auto& b) { b.fill(0.25); }), std::vector<double>(3, 0.25));
    // The two-argument form receives the index and the table size: with n = 4 the samples are 0 +
    // 4, 10 + 4, 20 + 4 and 30 + 4.
    EXPECT_EQ(filled(4, [](auto& b) { b.fill([](int64_t j, int64_t n) { return double(j * 10 + n); }); }),
              (std::vector<double>{4, 14, 24, 34}));
    // The one-argument form receives x = 2 j / (n - 1) - 1, with both -1 and 1 included. One
    // sample would make the divisor 0; the next check shows that x is 0 then.
    EXPECT_EQ(filled(5, [](auto& b) { b.fill([](double x) { return x; }); }),
              (std::vector<double>{-1, -0.5, 0, 0.5, 1}));
    EXPECT_EQ(filled(1, [](auto& b) { b.fill([](double x) { return x + 2.0; }); }), std::vector<double>{2.0});
}

TEST(TableFills, PartialSumsNormaliseToPeakOne) {
    const auto oneHarmonic = filled(64, [](auto& b) { b.fillPartialCount(1); });
    EXPECT_DOUBLE_EQ(QuenmoorTest::peakOf(oneHarmonic), 1.0);
    expectNear(oneHarmonic, filled(64, [](auto& b) { b.fillSine(); }), 1e-15, "M = 1 is a sine");
    // Harmonic 3 with amplitude 0 must add nothing, so the result equals the single harmonic
    // exactly.
    EXPECT_EQ(filled(64, [](auto& b) { b.fill({1, 3}, {1.0, 0.0}); }), oneHarmonic);

    // A sawtooth of eight harmonics: the sum of sin(k phase) / k, scaled to peak 1.
    const auto saw = filled(256, [](auto& b) { b.fillPartialCount(8); });
    EXPECT_DOUBLE_EQ(QuenmoorTest::peakOf(saw), 1.0);
    std::vector<double> expected(256);
    for (int j = 0; j < 256; ++j)
        for (int k = 1; k <= 8; ++k)
            expected[j] += std::sin(2.0 * M_PI * k * j / 256.0) / k;
    const double scale = 1.0 / QuenmoorTest::peakOf(expected);
    for (double& v : expected)
        v *= scale;
    expectNear(saw, expected, 1e-12, "sawtooth of 8");
}

TEST(TableFills, AllZeroSumsStayZero) {
    // A silent sum has peak 0, and scaling it to 1 would divide 0 by 0 and fill the table with
    // NaN. The fills have to leave the zeros unscaled.
    const std::vector<double> zeros(16, 0.0);
    EXPECT_EQ(filled(16, [](auto& b) { b.fill({1, 2}, {0.0, 0.0}); }), zeros);
    // Empty harmonic lists are accepted here as silence, whereas fillPartials and
    // fillInharmonicPartials refuse an empty list, as the refusal test shows.
    EXPECT_EQ(filled(16, [](auto& b) { b.fill(std::vector<int64_t>{}, std::vector<double>{}); }), zeros);
    EXPECT_EQ(filled(16, [](auto& b) { b.fillInharmonicPartials(100.0, 0.3, {0.0, 0.0}); }), zeros);
    EXPECT_EQ(filled(16, [](auto& b) { b.fillPartials({{1.0, 0.0, 0.0}}); }), zeros);
}

TEST(TableFills, ChebyshevSumsWeightPolynomialsFromTheFirstOrder) {
    const std::vector<double> line{-1, -0.5, 0, 0.5, 1};
    // The first coefficient weights T1(x) = x and not the constant T0, so a single 1 gives the
    // straight line. {0, 1} selects T2 = 2x^2 - 1, whose peak is already 1.
    EXPECT_EQ(filled(5, [](auto& b) { b.fillChebyshev({1.0}); }), line);
    std::vector<double> second;
    for (double x : line)
        second.push_back(2 * x * x - 1);
    EXPECT_EQ(filled(5, [](auto& b) { b.fillChebyshev({0.0, 1.0}); }), second);
    // T1 + 0.5 T3 = x + 0.5 (4x^3 - 3x), peak at x = +-1 of 1.5
    std::vector<double> mixed;
    // At x = 0.5 the sum is 0.5 + 0.5 * (0.5 - 1.5) = 0, and at x = 1 it is 1 + 0.5 = 1.5, the
    // value that everything is divided by.
    for (double x : line)
        mixed.push_back((x + 0.5 * (4 * x * x * x - 3 * x)) / 1.5);
    expectNear(filled(5, [](auto& b) { b.fillChebyshev({1.0, 0.0, 0.5}); }), mixed, 1e-15, "T1 + T3 / 2");
}

TEST(TableFills, WindowsMatchScipy) {
    const ScipyWindows reference = scipyWindows();
    if (!reference.skipReason.empty()) GTEST_SKIP() << reference.skipReason;
    // The names form the first half of the lookup key, so they must be spelt exactly as the script
    // prints them, down to the decimals in "kaiser:0.0".
    const std::pair<std::string, WindowKind> kinds[] = {
        {"rectangular", WindowKind::rectangular()},   {"hann", WindowKind::hann()},
        {"hamming", WindowKind::hamming()},           {"blackmanHarris", WindowKind::blackmanHarris()},
        {"bartlettHann", WindowKind::bartlettHann()}, {"nuttall", WindowKind::nuttall()},
        {"flatTop", WindowKind::flatTop()},           {"kaiser:0.0", WindowKind::kaiser(0.0)},
        {"kaiser:2.5", WindowKind::kaiser(2.5)},      {"kaiser:8.6", WindowKind::kaiser(8.6)},
        {"kaiser:14.0", WindowKind::kaiser(14.0)},
    };
    int compared = 0;
    for (int64_t size : {2, 4, 7, 64, 1000}) {
        for (const auto& [name, kind] : kinds) {
            const std::string key = name + " " + std::to_string(size);
            const auto found = reference.cases.find(key);
            // Stops at the first missing key, because found->second would otherwise read through
            // the end iterator. It also ensures that the "hann" entry for this size exists before
            // it is used after the inner loop.
            ASSERT_NE(found, reference.cases.end()) << key;
            expectNear(filled(size, [&](auto& b) { b.fillWindow(kind); }), found->second, 1e-12, key);
            ++compared;
        }
        const auto hann = reference.cases.find("hann " + std::to_string(size));
        expectNear(filled(size, [](auto& b) { b.fillHanning(); }), hann->second, 1e-12, "fillHanning");
        // The array form is held to 1e-7, about the spacing of floats near 1, where the table
        // fills are held to 1e-12.
        const auto single = QuenmoorBuffer::hanningWindow(size);
        ASSERT_EQ(single.size(), static_cast<size_t>(size));
        for (int64_t n = 0; n < size; ++n)
            EXPECT_NEAR(single[n], hann->second[n], 1e-7) << "hanningWindow " << size << " at " << n;
    }
    // Five sizes times eleven kinds. If a kind or size is added or dropped, this count has to
    // change with it.
    EXPECT_EQ(compared, 55);
}

TEST(TableFills, OneSampleWindowsFollowTheirFormulas) {
    // At index 0 the periodic Hann formula is 0.5 * (1 - cos 0) = 0, so a one-sample Hann table is
    // silent, while the Kaiser and rectangular windows give 1. Kaiser with beta 0 is flat at any
    // size.
    EXPECT_EQ(filled(1, [](auto& b) { b.fillWindow(WindowKind::hann()); }), std::vector<double>{0.0});
    EXPECT_EQ(filled(1, [](auto& b) { b.fillWindow(WindowKind::kaiser(8.0)); }), std::vector<double>{1.0});
    EXPECT_EQ(filled(1, [](auto& b) { b.fillWindow(WindowKind::rectangular()); }), std::vector<double>{1.0});
    EXPECT_EQ(filled(8, [](auto& b) { b.fillWindow(WindowKind::kaiser(0.0)); }), std::vector<double>(8, 1.0));
}

TEST(TableFills, WaveshaperCurves) {
    const auto stairs = filled(64, [](auto& b) { b.fillWaveshaper(WaveshapeKind::staircase(2)); });
    for (int j = 0; j < 64; ++j) {
        // With 64 samples x jumps from -1/63 at j = 31 to 1/63 at j = 32 and never hits 0, so no
        // sample lies on the edge between the two steps. Each half takes the centre of its step,
        // -0.5 or 0.5.
        const double x = j * 2.0 / 63.0 - 1.0;
        EXPECT_EQ(stairs[j], x < 0 ? -0.5 : 0.5) << j;
    }
    // A single sample has x = 0. The centre 0.625 on the 0 to 1 scale maps back to 2 * 0.625 - 1 =
    // 0.25.
    EXPECT_EQ(filled(1, [](auto& b) { b.fillWaveshaper(WaveshapeKind::staircase(4)); }),
              std::vector<double>{0.25}); // u = 0.5 falls on step 2 of 4, centred at 0.625

    // The input stays within -1 to 1, where neither clipping nor folding changes anything, so both
    // curves must return the ramp itself.
    const std::vector<double> ramp{-1, -0.5, 0, 0.5, 1};
    EXPECT_EQ(filled(5, [](auto& b) { b.fillWaveshaper(WaveshapeKind::hardClip()); }), ramp);
    EXPECT_EQ(filled(5, [](auto& b) { b.fillWaveshaper(WaveshapeKind::foldback()); }), ramp);
    expectNear(filled(5, [](auto& b) { b.fillWaveshaper(WaveshapeKind::softClip()); }),
               {std::tanh(-1.0), std::tanh(-0.5), 0, std::tanh(0.5), std::tanh(1.0)}, 0, "tanh");
    // Up to the knee at 0.5 the curve is the input; beyond it the rest is squeezed by tanh: 0.5 +
    // 0.5 * tanh(1) = 0.881, mirrored for negative input. A knee of 1 would make the divisor 1 -
    // knee zero, and the curve must then be the plain ramp.
    const double shoulder = 0.5 + 0.5 * std::tanh((1.0 - 0.5) / 0.5);
    EXPECT_EQ(filled(5, [](auto& b) { b.fillWaveshaper(WaveshapeKind::asymmetric(0.5)); }),
              (std::vector<double>{-shoulder, -0.5, 0, 0.5, shoulder}));
    EXPECT_EQ(filled(5, [](auto& b) { b.fillWaveshaper(WaveshapeKind::asymmetric(1.0)); }), ramp);
}

TEST(TableFills, BandLimitedWaveformsStopBelowNyquist) {
    // 20 kHz at 48 kHz: only the first harmonic fits, for every kind and with or without sigma factors.
    const auto sine = filled(128, [](auto& b) { b.fillPartialCount(1); });
    // For one harmonic the sigma factor would be sin(pi) / pi, practically 0, yet the result still
    // has to be a full-scale sine.
    for (auto kind : {BandLimitedWaveformKind::sawtooth, BandLimitedWaveformKind::square,
                      BandLimitedWaveformKind::triangle})
        for (bool gibbs : {false, true})
            expectNear(filled(128, [&](auto& b) { b.fillBandLimited(kind, 20000.0, 48000.0, gibbs); }), sine,
                       1e-15, "M = 1");

    // 4800 Hz at 48 kHz: M = 5. Square: harmonics 1, 3, 5; triangle: 1, -1/9 at 3, 1/25 at 5.
    auto expectedSum = [](const std::vector<std::pair<int, double>>& parts, bool gibbs) {
        std::vector<double> table(256, 0.0);
        for (auto [k, amp] : parts) {
            // With M = 5 the factor is sin(theta) / theta for theta = k pi / 5: about 0.94 for k =
            // 1, 0.50 for k = 3 and practically 0 for k = 5. Harmonic 5 lies at 24000 Hz, exactly
            // half the rate, and still counts when the factors are off.
            const double theta = k * M_PI / 5.0;
            const double sigma = gibbs ? std::sin(theta) / theta : 1.0;
            for (int j = 0; j < 256; ++j)
                table[j] += amp * sigma * std::sin(2.0 * M_PI * k * j / 256.0);
        }
        const double scale = 1.0 / QuenmoorTest::peakOf(table);
        for (double& v : table)
            v *= scale;
        return table;
    };
    for (bool gibbs : {false, true}) {
        expectNear(
            filled(256,
                   [&](auto& b) { b.fillBandLimited(BandLimitedWaveformKind::square, 4800, 48000, gibbs); }),
            expectedSum({{1, 1.0}, {3, 1.0 / 3}, {5, 1.0 / 5}}, gibbs), 1e-12, "square");
        expectNear(filled(256,
                          [&](auto& b) {
                              b.fillBandLimited(BandLimitedWaveformKind::triangle, 4800, 48000, gibbs);
                          }),
                   expectedSum({{1, 1.0}, {3, -1.0 / 9}, {5, 1.0 / 25}}, gibbs), 1e-12, "triangle");
        expectNear(filled(256,
                          [&](auto& b) {
                              b.fillBandLimited(BandLimitedWaveformKind::sawtooth, 4800, 48000, gibbs);
                          }),
                   expectedSum({{1, 1.0}, {2, 0.5}, {3, 1.0 / 3}, {4, 0.25}, {5, 0.2}}, gibbs), 1e-12,
                   "sawtooth");
    }
}

TEST(TableFills, BandLimitedHarmonicsStopAtWhatTheTableHolds) {
    // A 16-sample table holds harmonics up to 8. A low fundamental asks for far more (1000 at 24 Hz, 2.4e10
    // at 1 uHz): the fill stops at 8 instead of adding aliases or running for ever.
    auto sawtoothOfEight = [](bool gibbs) {
        std::vector<double> table(16, 0.0);
        for (int k = 1; k <= 8; ++k) {
            // The sigma factors are spread over the 8 harmonics really used, not over the number
            // that the fundamental asks for, so all three fundamentals must give the same table.
            const double theta = k * M_PI / 8.0;
            const double sigma = gibbs ? std::sin(theta) / theta : 1.0;
            for (int j = 0; j < 16; ++j)
                table[j] += sigma / k * std::sin(2.0 * M_PI * k * j / 16.0);
        }
        const double scale = 1.0 / QuenmoorTest::peakOf(table);
        for (double& v : table)
            v *= scale;
        return table;
    };
    // 3000 Hz reaches 24000 / 3000 = 8 by itself; the other two get there only through the limit
    // of the table.
    for (double fundamental : {3000.0, 24.0, 1e-6})
        for (bool gibbs : {false, true})
            expectNear(filled(16,
                              [&](auto& b) {
                                  b.fillBandLimited(BandLimitedWaveformKind::sawtooth, fundamental, 48000.0,
                                                    gibbs);
                              }),
                       sawtoothOfEight(gibbs), 1e-12, "fundamental " + std::to_string(fundamental));
}

TEST(TableFills, InharmonicPartialsStretchTheSeries) {
    EXPECT_EQ(filled(128,
                     [](auto& b) {
                         // With stretch 0 the partials sit at the whole ratios 1 and 2. The
                         // fundamental of 55 has no counterpart in the fillPartials call, which
                         // takes ratio, amplitude and phase.
                         b.fillInharmonicPartials(55.0, 0.0, {1.0, 0.5});
                     }),
              filled(128, [](auto& b) {
                  b.fillPartials({{1.0, 1.0, 0.0}, {2.0, 0.5, 0.0}});
              }));
    // Partial k moves to k * sqrt(1 + beta * k^2): about 1.005 for the first and 3.132 for the
    // third. The second has amplitude 0 and is left out of the expected list. The tables are
    // compared exactly, so the expected ratios depend on the way this expression is rounded.
    const double beta = 0.01;
    EXPECT_EQ(filled(128,
                     [&](auto& b) {
                         b.fillInharmonicPartials(55.0, beta, {1.0, 0.0, 0.25});
                     }),
              filled(128, [&](auto& b) {
                  b.fillPartials(
                      {{std::sqrt(beta + 1.0), 1.0, 0.0}, {3.0 * std::sqrt(beta * 3 * 3 + 1.0), 0.25, 0.0}});
              }));
    // A phase of a quarter period turns a sine into a cosine.
    expectNear(filled(4,
                      [](auto& b) {
                          // The amplitude 2 disappears in the scaling to peak 1.
                          b.fillPartials({{1.0, 2.0, M_PI / 2}});
                      }),
               {1, 0, -1, 0}, 1e-15, "cosine");
}

TEST(TableFills, SingleAndRectangularWindowArrays) {
    EXPECT_EQ(QuenmoorBuffer::rectangularWindow(3), std::vector<float>(3, 1.0f));
    const auto sine = QuenmoorBuffer::sineWindow(8);
    ASSERT_EQ(sine.size(), 8u);
    // Half a sine period over the window, so sample 4 of 8 is the peak and sample 7 is still about
    // 0.38. The step is computed in float, with the same rounded pi, because the values must match
    // exactly.
    const float step = 3.1415925f / 8.0f;
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(sine[n], std::sin(static_cast<float>(n) * step)) << n;
    EXPECT_EQ(sine[0], 0.0f);
    EXPECT_EQ(QuenmoorBuffer::sineWindow(1), std::vector<float>{0.0f});
}

TEST(TableFills, BadParametersAndBuffersAreRefusedAndLeaveTheTableAlone) {
    using Kind = QuenmoorBufferError::Kind;
    QuenmoorBuffer table(8, 1);
    // A marker value: a fill that wrote anything before checking its parameters would disturb it.
    table.fill(0.75);
    // Several entries sit next to accepted input. A knee of 1 and a beta of 0 are valid, but a
    // knee of 0 and a beta of -1 are not. A fundamental of 1e-300 asks for 2.4e304 harmonics,
    // beyond any integer type, and is refused, while 1e-6 is accepted and limited by the table.
    const std::pair<std::string, std::function<void()>> bad[] = {
        {"0 partials", [&] { table.fillPartialCount(0); }},
        {"mismatched harmonics",
         [&] {
             table.fill({1, 2}, {1.0});
         }},
        {"harmonic 0", [&] { table.fill({0}, {1.0}); }},
        {"no coefficients", [&] { table.fillChebyshev({}); }},
        {"knee 0", [&] { table.fillWaveshaper(WaveshapeKind::asymmetric(0.0)); }},
        {"knee 1.5", [&] { table.fillWaveshaper(WaveshapeKind::asymmetric(1.5)); }},
        {"knee NaN", [&] { table.fillWaveshaper(WaveshapeKind::asymmetric(NAN)); }},
        {"1 step", [&] { table.fillWaveshaper(WaveshapeKind::staircase(1)); }},
        {"negative beta", [&] { table.fillWindow(WindowKind::kaiser(-1.0)); }},
        {"NaN beta", [&] { table.fillWindow(WindowKind::kaiser(NAN)); }},
        {"rate 0", [&] { table.fillBandLimited(BandLimitedWaveformKind::square, 100, 0, false); }},
        {"fundamental -1", [&] { table.fillBandLimited(BandLimitedWaveformKind::square, -1, 48000, false); }},
        {"harmonic count too large",
         [&] { table.fillBandLimited(BandLimitedWaveformKind::square, 1e-300, 48000, false); }},
        {"no partials", [&] { table.fillPartials({}); }},
        {"stretch -0.1", [&] { table.fillInharmonicPartials(100, -0.1, {1.0}); }},
        {"fundamental 0", [&] { table.fillInharmonicPartials(0, 0.1, {1.0}); }},
        {"no amplitudes", [&] { table.fillInharmonicPartials(100, 0.1, {}); }},
        {"window size 0", [] { QuenmoorBuffer::hanningWindow(0); }},
        {"window size -4", [] { QuenmoorBuffer::rectangularWindow(-4); }},
        {"sine window too large", [] { QuenmoorBuffer::sineWindow(int64_t{1} << 31); }},
    };
    for (const auto& [what, action] : bad)
        expectRefused(Kind::invalidParameter, action, what);
    // Checked once after all the refusals, so a write by any of them would show here.
    EXPECT_EQ(tableOf(table), std::vector<double>(8, 0.75));

    QuenmoorBuffer stereo(8, 2);
    expectRefused(
        Kind::notOneChannel, [&] { stereo.fillSine(); }, "stereo");
    table.invalidate();
    // After invalidate() the fill is refused with a kind of its own, and the samples are still
    // there to be compared.
    expectRefused(
        Kind::invalidated, [&] { table.fillSine(); }, "invalidated");
    EXPECT_EQ(tableOf(table), std::vector<double>(8, 0.75));
}

TEST(TableFills, FillsKeepRateAndLoopLength) {
    QuenmoorBuffer table(16, 1);
    table.setSampleRate(48000.0);
    // A loop shorter than the 16 samples of the table, so that a fill which reset it to the full
    // length would be noticed.
    table.setLoopLength(5);
    table.fillBandLimited(BandLimitedWaveformKind::sawtooth, 3000, 48000, true);
    EXPECT_EQ(table.sampleRate(), 48000.0);
    EXPECT_EQ(table.loopLength(), 5);
}
