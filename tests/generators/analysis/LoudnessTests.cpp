#include "QuenmoorSynth/generators/analysis/Loudness.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double rate = 48000.0;
constexpr int64_t n = 4096; // bins 11.7 Hz apart

/// A frame whose bins listed hold the magnitudes given, all others 0.
std::shared_ptr<SpectralBuffer> frameWith(const std::vector<std::pair<int64_t, double>>& bins) {
    auto frame = std::make_shared<SpectralBuffer>(n);
    for (const auto& [k, m] : bins)
        frame->setMagnitude(static_cast<float>(m), k);
    return frame;
}

/// The bin nearest `frequency`.
int64_t binAt(double frequency) {
    return static_cast<int64_t>(std::round(frequency * n / rate));
}

/// One bin at `frequency` whose band reads `levelDB` at the default calibration of 90 dB.
std::shared_ptr<SpectralBuffer> toneFrame(double frequency, double levelDB) {
    return frameWith({{binAt(frequency), std::sqrt(std::pow(10.0, (levelDB - 90.0) / 10.0))}});
}

double measure(LoudnessModel model, const std::shared_ptr<SpectralBuffer>& frame) {
    GeneratorHarness harness;
    auto meter = make<Loudness::Control>(model, frame, rate, loudnessDefaultCalibrationDB, 1.0, 0.0);
    return harness.renderChannel(meter, {512}).back();
}

} // namespace

TEST(Loudness, BinsFallIntoTheNominalThirdOctaveBands) {
    const LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    const auto bandOf = [&](double frequency) {
        return core.binBand[static_cast<size_t>(std::round(frequency * n / rate))];
    };
    EXPECT_EQ(core.binBand[0], -1);
    EXPECT_EQ(bandOf(23.4), 0);     // 25 Hz band from 22.27 Hz
    EXPECT_EQ(bandOf(1000.0), 16);  // 1 kHz
    EXPECT_EQ(bandOf(11.7), -1);    // below 22.27 Hz
    EXPECT_EQ(bandOf(14050.8), -1); // above 14030.8 Hz
    EXPECT_EQ(bandOf(13996.9), 27); // the top band's last bin
    // Bin 1 placed at a chosen frequency: 112 Hz counts for the 100 Hz band, not the 125 Hz band (their
    // edges overlap; the lower band wins); the gaps 35.36 ... 35.64 Hz and 140.31 ... 142.54 Hz belong to
    // none.
    const auto bandOfFirstBinAt = [](double frequency) {
        return LoudnessBandCore(1024, 513, frequency * 1024, 90).binBand[1];
    };
    EXPECT_EQ(bandOfFirstBinAt(112.0), 6);
    EXPECT_EQ(bandOfFirstBinAt(35.5), -1);
    EXPECT_EQ(bandOfFirstBinAt(141.5), -1);
    EXPECT_EQ(bandOfFirstBinAt(35.3), 1);
    EXPECT_EQ(bandOfFirstBinAt(142.6), 8);
}

TEST(Loudness, BandLevelsFromPowerWithTheCalibrationAndTheClamp) {
    LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    // Two bins of the 1 kHz band with a summed squared magnitude of 1, one of the 2 kHz band with 10^3.
    core.accumulateBands(*frameWith({{binAt(990), std::sqrt(0.5)},
                                     {binAt(1010), std::sqrt(0.5)},
                                     {binAt(2000), std::sqrt(1000.0)},
                                     {binAt(4000), 1e4}}));
    EXPECT_NEAR(core.bandLevel[16], 90.0, 1e-5);
    EXPECT_NEAR(core.bandLevel[19], 120.0, 1e-5);
    EXPECT_EQ(core.bandLevel[22], 120.0);                              // clamped
    EXPECT_NEAR(core.bandLevel[0], 10 * std::log10(1e-30) + 90, 1e-9); // no power: far below every threshold
}

TEST(Loudness, LowBandCorrectionTakesTheRangeOfTheLevel) {
    LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    // 25 Hz at 119 dB: above the seventh threshold 100 - (-18) = 118, so the eighth row's -15 dB applies.
    core.accumulateBands(*toneFrame(25.0, 119.0));
    core.lowBandLevels(true);
    EXPECT_NEAR(10 * std::log10(core.ti[0]), 119.0 - 15.0, 1e-4);
    // At 40 dB the first range holds (40 <= 45 + 32): -32 dB.
    core.accumulateBands(*toneFrame(25.0, 40.0));
    core.lowBandLevels(true);
    EXPECT_NEAR(10 * std::log10(core.ti[0]), 40.0 - 32.0, 1e-4);
    core.lowBandLevels(false);
    EXPECT_NEAR(10 * std::log10(core.ti[0]), 40.0, 1e-4);
}

// A 1 kHz band at 40 dB: the core loudness of critical band 8 follows from its threshold (3 dB) and
// correction (1.5 dB) alone; every 10 dB above roughly doubles the total; silence is 0 in every model.
TEST(Loudness, CoreLoudnessDoublesPerTenDecibelsAndSilenceIsZero) {
    LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    core.accumulateBands(*toneFrame(1000, 40));
    core.iso532bCoreLoudness(LoudnessField::free);
    const double expected = 0.0635 * std::pow(10.0, 0.025 * 3) *
                            (std::pow(0.75 + 0.25 * std::pow(10.0, (40.0 - 1.5 - 3) / 10), 0.25) - 1);
    EXPECT_NEAR(core.coreLoudness[8], expected, 1e-6);
    for (size_t i = 0; i < 21; ++i)
        if (i != 8) {
            EXPECT_EQ(core.coreLoudness[i], 0.0) << i;
        }
    double previous = measure(LoudnessModel::iso532b(LoudnessField::free), toneFrame(1000, 40));
    EXPECT_GT(previous, 0.44); // at least the band's own area, 1.3 Bark wide
    for (const double level : {50.0, 60.0, 70.0}) {
        const double louder = measure(LoudnessModel::iso532b(LoudnessField::free), toneFrame(1000, level));
        EXPECT_NEAR(louder / previous, 2.0, 0.3) << level;
        previous = louder;
    }
    for (const LoudnessModel& model :
         {LoudnessModel::iso532b(LoudnessField::free), LoudnessModel::iso532b(LoudnessField::diffuse),
          LoudnessModel::realtimeZwicker(0.25, 1.0), LoudnessModel::barkEstimate()})
        EXPECT_EQ(measure(model, std::make_shared<SpectralBuffer>(n)), 0.0);
}

// A level pattern integrates to its area: equal core loudness in every band is a level step to 24 Bark.
TEST(Loudness, AFlatPatternIntegratesToItsArea) {
    LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    core.coreLoudness.fill(0.5);
    EXPECT_NEAR(core.totalLoudness(), 0.5 * 24.0, 1e-12);
    core.coreLoudness.fill(0.0);
    core.coreLoudness[20] = 2.0; // the last band rises from 23.6 to 24 Bark
    EXPECT_NEAR(core.totalLoudness(), 2.0 * 0.4, 1e-12);
    core.coreLoudness.fill(NAN); // a pattern that is not a number measures 0, it never loops
    EXPECT_EQ(core.totalLoudness(), 0.0);
}

TEST(Loudness, RealTimeModelMaskingAndHold) {
    LoudnessBandCore core(n, n / 2 + 1, rate, 90);
    core.accumulateBands(*toneFrame(1000, 60));
    // smask 0: every core loudness is 0; smask 1: the formula without its constant term.
    EXPECT_EQ(core.realtimeLoudness(0.0, 0.0, 0.01), 0.0);
    core.realtimeLoudness(1.0, 0.0, 0.01);
    EXPECT_NEAR(core.coreLoudness[8], 0.0635 * std::pow(10.0, 0.075) * (std::pow(10.0, (60.0 - 3) / 40) - 1),
                1e-6);
    // The hold rises at once and falls with the time constant tmask; tmask 0 releases at once.
    GeneratorHarness harness;
    auto frame = toneFrame(1000, 60);
    auto meter =
        make<Loudness::Control>(LoudnessModel::realtimeZwicker(0.25, 1.0), frame, rate, 90.0, 1.0, 0.0);
    const double held = harness.renderChannel(meter, {480}).back();
    EXPECT_GT(held, 1.0);
    frame->setMagnitude(0.0f, binAt(1000));
    const double after = harness.renderChannel(meter, {480}).back();
    EXPECT_NEAR(after, held * std::exp(-480.0 / rate), 1e-12);
    auto instantFrame = toneFrame(1000, 60);
    auto instant = make<Loudness::Control>(LoudnessModel::realtimeZwicker(0.25, 0.0), instantFrame, rate,
                                           90.0, 1.0, 0.0);
    EXPECT_GT(harness.renderChannel(instant, {480}).back(), 1.0);
    instantFrame->setMagnitude(0.0f, binAt(1000));
    EXPECT_EQ(harness.renderChannel(instant, {480}).back(), 0.0);
}

// A step from 0 to a constant loudness over a block of 512 outputs L/512, 2L/512, ..., L, then holds.
TEST(Loudness, TheOutputRampsToEachMeasurement) {
    GeneratorHarness harness;
    auto meter =
        make<Loudness::Control>(LoudnessModel::barkEstimate(), toneFrame(1000, 60), rate, 90.0, 1.0, 0.0);
    const auto first = harness.renderChannel(meter, {512});
    const double loudness = 0.0631 * std::pow(std::pow(10.0, 6.0), 0.3);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_NEAR(first[i], loudness * static_cast<double>(i + 1) / 512.0, 1e-6 * loudness) << i;
    EXPECT_EQ(first.back(), meter->previousOutputValue);
    for (const double x : harness.renderChannel(meter, {100}))
        ASSERT_NEAR(x, loudness, 1e-6 * loudness); // the magnitude is single precision
    EXPECT_THROW(
        make<Loudness::Control>(LoudnessModel::barkEstimate(), toneFrame(1000, 60), NAN, 90.0, 1.0, 0.0),
        SpectralError);
}

namespace {

/// Upper edges of the 24 critical bands, Hz: the critical-band scale of hearing research, independent of the
/// loudness tables, against which their band limits and bandwidth corrections are checked.
constexpr std::array<double, 25> criticalBandEdgesHz = {0,    100,  200,  300,  400,  510,   630,  770,  920,
                                                        1080, 1270, 1480, 1720, 2000, 2320,  2700, 3150, 3700,
                                                        4400, 5300, 6400, 7700, 9500, 12000, 15500};

/// The critical-band rate of `frequency`, Bark, interpolated linearly within its band.
double barkOf(double frequency) {
    for (size_t k = 0; k + 1 < criticalBandEdgesHz.size(); ++k)
        if (frequency < criticalBandEdgesHz[k + 1])
            return static_cast<double>(k) + (frequency - criticalBandEdgesHz[k]) /
                                                (criticalBandEdgesHz[k + 1] - criticalBandEdgesHz[k]);
    return 24.0;
}

/// The width of the critical band that holds `frequency`, Hz.
double criticalBandwidthAt(double frequency) {
    const auto k = static_cast<size_t>(barkOf(frequency));
    return criticalBandEdgesHz[k + 1] - criticalBandEdgesHz[k];
}

} // namespace

// Each critical band of the loudness pattern ends where its third octaves end: the first three where the 80,
// 160 and 250 Hz bands end, the others at the upper edge of their own third octave, the last at 24 Bark. A
// mistyped or shifted limit moves loudness between bands and changes every total.
TEST(Loudness, CriticalBandLimitsLieOnTheCriticalBandScale) {
    const double sixthRootOfTwo = std::pow(2.0, 1.0 / 6.0);
    for (size_t i = 0; i < 20; ++i) {
        const size_t thirdOctave = i < 3 ? std::array<size_t, 3>{5, 8, 10}[i] : i + 8;
        const double upperEdge = loudnessISOCenterFreqsHz[thirdOctave] * sixthRootOfTwo;
        EXPECT_NEAR(loudnessISOZUP[i], barkOf(upperEdge), 0.1) << "band " << i << " ends at " << upperEdge;
    }
    EXPECT_EQ(loudnessISOZUP[20], 24.0);
}

// Above 250 Hz a critical band is one third octave, whose level exceeds that of the critical band it stands
// for by the ratio of their widths where the third octave is wider: the correction follows
// 10 log10(third-octave width / critical bandwidth), smoothed over neighbouring bands (within 0.75 dB).
TEST(Loudness, CriticalBandCorrectionsFollowTheBandwidthRatio) {
    const double sixthRootOfTwo = std::pow(2.0, 1.0 / 6.0);
    for (size_t i = 3; i < 20; ++i) {
        const double centre = loudnessISOCenterFreqsHz[i + 8];
        const double width = centre * (sixthRootOfTwo - 1.0 / sixthRootOfTwo);
        EXPECT_NEAR(loudnessISODCB[i], 10 * std::log10(width / criticalBandwidthAt(centre)), 0.75)
            << "band " << i << " at " << centre << " Hz";
    }
}

// The tables keep the order hearing gives them, so a slipped digit or sign shows: the level ranges rise; the
// low-frequency corrections lessen (or stay) from one range to the next louder one, as the equal-loudness
// contours flatten with level; the specific-loudness ranges fall to 0; the upper slopes are no steeper for
// a higher band, nor for less specific loudness below the loudest range (above 21.5 sone/Bark, from about
// 105 dB on, where the middle bands' slopes are allowed to be shallower than those of the next range).
TEST(Loudness, TablesKeepTheOrderOfHearing) {
    for (size_t k = 1; k < loudnessISORAP.size(); ++k)
        EXPECT_LT(loudnessISORAP[k - 1], loudnessISORAP[k]) << k;
    for (size_t i = 0; i < 11; ++i)
        for (size_t k = 0; k < 8; ++k) {
            EXPECT_LE(loudnessISODLL[k][i], 0.0) << k << ", " << i;
            if (k > 0) {
                EXPECT_GE(loudnessISODLL[k][i], loudnessISODLL[k - 1][i]) << k << ", " << i;
            }
        }
    for (size_t j = 1; j < loudnessISORNS.size(); ++j)
        EXPECT_LT(loudnessISORNS[j], loudnessISORNS[j - 1]) << j;
    EXPECT_EQ(loudnessISORNS.back(), 0.0);
    for (size_t j = 0; j < 18; ++j)
        for (size_t c = 0; c < 8; ++c) {
            EXPECT_GT(loudnessISOUSL[j][c], 0.0) << j << ", " << c;
            if (j > 1) {
                EXPECT_LE(loudnessISOUSL[j][c], loudnessISOUSL[j - 1][c]) << j << ", " << c;
            }
            if (c > 0) {
                EXPECT_LE(loudnessISOUSL[j][c], loudnessISOUSL[j][c - 1]) << j << ", " << c;
            }
        }
}

namespace {

/// The published tables, as tests/third_party/loudness holds them: each section whose heading starts with
/// the table's name, read as the numbers of its lines (a row label before the first column of a "| k |"
/// row is dropped, as is the header of a markdown table).
class PublishedTables {
public:
    PublishedTables() {
        std::ifstream file(std::string(QUENMOOR_SOURCE_DIR) +
                           "/tests/third_party/loudness/stationary-loudness-tables.md");
        std::stringstream all;
        all << file.rdbuf();
        text = all.str();
    }

    /// The rows of the section headed `## NAME...`: one per line of numbers.
    std::vector<std::vector<double>> section(const std::string& name) const {
        const size_t start = text.find("\n## " + name);
        if (start == std::string::npos) return {};
        const size_t end = text.find("\n## ", start + 1);
        return numberRows(text.substr(start + 1, end - start - 1), true);
    }

    /// The values of the row `| label | ... |` of the per-band table.
    std::vector<double> bandRow(const std::string& label) const {
        const size_t start = text.find("| " + label);
        if (start == std::string::npos) return {};
        const std::string line = text.substr(start, text.find('\n', start) - start);
        return numbers(line.substr(line.find('|', 2) + 1));
    }

    std::string text;

private:
    static std::vector<double> numbers(const std::string& line) {
        std::vector<double> out;
        std::string cleaned = line;
        for (char& c : cleaned)
            if (c == '|' || c == ',') c = ' ';
        std::istringstream in(cleaned);
        std::string word;
        while (in >> word) {
            char* endOfNumber = nullptr;
            const double value = std::strtod(word.c_str(), &endOfNumber);
            if (endOfNumber != word.c_str() && *endOfNumber == '\0') out.push_back(value);
        }
        return out;
    }

    static std::vector<std::vector<double>> numberRows(const std::string& body, bool dropRowLabel) {
        std::vector<std::vector<double>> rows;
        std::istringstream lines(body);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            if (line.empty() || line.find("---") != std::string::npos ||
                line.find("range") != std::string::npos)
                continue;
            std::vector<double> row = numbers(line);
            if (row.empty()) continue;
            if (dropRowLabel && line.rfind("| ", 0) == 0) row.erase(row.begin());
            rows.push_back(row);
        }
        return rows;
    }
};

template <size_t N>
void expectTableRow(const std::vector<double>& published, const std::array<double, N>& code,
                    const std::string& name) {
    ASSERT_EQ(published.size(), N) << name;
    for (size_t i = 0; i < N; ++i)
        EXPECT_EQ(code[i], published[i]) << name << "[" << i << "]";
}

template <size_t Rows, size_t Columns>
void expectTable(const std::vector<std::vector<double>>& published,
                 const std::array<std::array<double, Columns>, Rows>& code, const std::string& name) {
    ASSERT_EQ(published.size(), Rows) << name;
    for (size_t r = 0; r < Rows; ++r)
        expectTableRow(published[r], code[r], name + "[" + std::to_string(r) + "]");
}

/// The standard's own test spectrum: free-field third-octave levels, 25 Hz ... 12.5 kHz.
constexpr std::array<double, 28> standardTestSpectrumDB = {-60, -60, 78, 79, 89, 72, 80, 89, 75, 87,
                                                           85,  79,  86, 80, 71, 70, 72, 71, 72, 74,
                                                           69,  65,  67, 77, 68, 58, 45, 30};

/// The stationary method on band levels set directly.
double stationaryLoudness(const std::array<double, 28>& levelsDB, LoudnessField field) {
    LoudnessBandCore core(n, n / 2 + 1, rate, loudnessDefaultCalibrationDB);
    core.bandLevel = levelsDB;
    core.iso532bCoreLoudness(field);
    return core.totalLoudness();
}

} // namespace

// Every table the meter reads is the published one, entry by entry.
TEST(Loudness, TablesAreThePublishedOnes) {
    const PublishedTables published;
    ASSERT_FALSE(published.text.empty());
    ASSERT_EQ(published.section("RAP").size(), 1u);
    expectTableRow(published.section("RAP")[0], loudnessISORAP, "RAP");
    expectTable(published.section("DLL"), loudnessISODLL, "DLL");
    expectTableRow(published.bandRow("LTQ"), loudnessISOLTQ, "LTQ");
    expectTableRow(published.bandRow("A0"), loudnessISOA0, "A0");
    expectTableRow(published.bandRow("DDF"), loudnessISODDF, "DDF");
    expectTableRow(published.bandRow("DCB"), loudnessISODCB, "DCB");
    ASSERT_EQ(published.section("ZUP").size(), 1u);
    expectTableRow(published.section("ZUP")[0], loudnessISOZUP, "ZUP");
    ASSERT_EQ(published.section("RNS").size(), 1u);
    expectTableRow(published.section("RNS")[0], loudnessISORNS, "RNS");
    expectTable(published.section("USL"), loudnessISOUSL, "USL");
}

// The standard's check: its free-field test spectrum has the loudness 83.296 sone. The tolerance is far
// tighter than the standard's 5 %, which an upper-slope table wrong in most of its entries still met.
TEST(Loudness, TheStandardsTestSpectrumReadsItsPublishedLoudness) {
    EXPECT_NEAR(stationaryLoudness(standardTestSpectrumDB, LoudnessField::free), 83.295, 0.01);
}

// The same spectrum measured by the generator from a spectral frame: one bin per band at its centre, each
// with the magnitude whose band level at the default calibration is the spectrum's.
TEST(Loudness, TheGeneratorMeasuresTheTestSpectrumFromAFrame) {
    constexpr int64_t fftSize = 16384; // bins 2.9 Hz apart: every band down to 25 Hz has its own
    auto frame = std::make_shared<SpectralBuffer>(fftSize);
    for (size_t j = 0; j < 28; ++j) {
        const auto bin = static_cast<int64_t>(std::round(loudnessISOCenterFreqsHz[j] * fftSize / rate));
        frame->setMagnitude(
            static_cast<float>(std::sqrt(std::pow(10.0, (standardTestSpectrumDB[j] - 90) / 10))), bin);
    }
    GeneratorHarness harness;
    auto meter = make<Loudness::Control>(LoudnessModel::iso532b(LoudnessField::free), frame, rate,
                                         loudnessDefaultCalibrationDB, 1.0, 0.0);
    for (size_t j = 0; j < 28; ++j)
        ASSERT_GE(std::count(meter->core().binBand.begin(), meter->core().binBand.end(), int64_t(j)), 1) << j;
    const double expected = stationaryLoudness(standardTestSpectrumDB, LoudnessField::free);
    EXPECT_NEAR(harness.renderChannel(meter, {512}).back(), expected, 0.001 * expected);
}

// One third-octave band at 1 kHz alone: about 0.93 sone at 40 dB, doubling roughly every 10 dB (the "1 sone
// at 40 dB" of a 1 kHz tone holds for the tone's spread over its neighbouring bands, not for one band alone).
// Silence reads 0 in every model.
TEST(Loudness, OneKilohertzBandAloneAtFortyFiftyAndSixtyDecibels) {
    struct Case {
        double levelDB;
        double sone;
    };
    for (const Case c : {Case{40, 0.927}, Case{50, 1.791}, Case{60, 3.490}})
        EXPECT_NEAR(measure(LoudnessModel::iso532b(LoudnessField::free), toneFrame(1000, c.levelDB)), c.sone,
                    0.005)
            << c.levelDB << " dB";
    for (const LoudnessModel model :
         {LoudnessModel::iso532b(LoudnessField::free),
          LoudnessModel::realtimeZwicker(loudnessDefaultSMask, loudnessDefaultTMask),
          LoudnessModel::barkEstimate()})
        EXPECT_EQ(measure(model, frameWith({})), 0.0);
}
