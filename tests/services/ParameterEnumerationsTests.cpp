/*
 * Checks the small value types that name parameter choices: tone stack models with their text
 * forms, waveform kinds, and curves, waveshapes and windows that may carry a number. The tests
 * cover the conversion between text and enumerator, the order of the cases, hashing and equality.
 */
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

using namespace QuenmoorSynth;

TEST(ToneStackModel, OnlyTheExactRawValueMakesAModel) {
    EXPECT_EQ(toneStackModel("mesa"), ToneStackModel::mesa);
    EXPECT_EQ(toneStackModel("soldano"), ToneStackModel::soldano);
    // There is no case folding, trimming or prefix matching; text that does not match gives an
    // empty optional.
    for (const char* text : {"MESA", "Mesa", " mesa", "mesa ", "", "mes"})
        EXPECT_FALSE(toneStackModel(text).has_value()) << '"' << text << '"';
}

TEST(ToneStackModel, AllCasesInOrderWithTheirNames) {
    std::vector<std::string> raw;
    std::vector<std::string> display;
    for (ToneStackModel model : allToneStackModels) {
        raw.emplace_back(rawValue(model));
        display.emplace_back(displayName(model));
        // Each raw name has to lead back to its own model.
        EXPECT_EQ(toneStackModel(rawValue(model)), model);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"fender", "marshall", "vox", "mesa", "soldano"}));
    EXPECT_EQ(display, (std::vector<std::string>{"Fender", "Marshall", "Vox", "Mesa", "Soldano"}));
}

TEST(ToneStackModel, HashesAsItsRawValue) {
    const std::hash<ToneStackModel> hash;
    EXPECT_EQ(hash(ToneStackModel::vox), hash(*toneStackModel("vox")));
    // The hash is taken from the text and not from the enumerator's position, so reordering the
    // models leaves it unchanged.
    EXPECT_EQ(hash(ToneStackModel::vox), std::hash<std::string_view>{}("vox"));
    std::unordered_set<ToneStackModel> models(allToneStackModels.begin(), allToneStackModels.end());
    // A model that is already in the set, so the size stays at five.
    models.insert(ToneStackModel::fender);
    EXPECT_EQ(models.size(), 5u);
}

TEST(BandLimitedWaveformKind, ASetHoldsAtMostThreeKinds) {
    std::unordered_set<BandLimitedWaveformKind> kinds;
    // The second round inserts the same kinds again and must add nothing.
    for (int round = 0; round < 2; ++round)
        for (auto kind : {BandLimitedWaveformKind::sawtooth, BandLimitedWaveformKind::square,
                          BandLimitedWaveformKind::triangle})
            kinds.insert(kind);
    EXPECT_EQ(kinds.size(), 3u);
}

TEST(RangeCurve, EqualityComparesCaseAndPayloadAsNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(RangeCurve::power(2.0), RangeCurve::power(2.0));
    EXPECT_NE(RangeCurve::power(2.0), RangeCurve::curve(2.0));
    EXPECT_NE(RangeCurve::power(2.0), RangeCurve::power(3.0));
    EXPECT_NE(RangeCurve::linear(), RangeCurve::exponential());
    EXPECT_EQ(RangeCurve::linear(), RangeCurve::linear());
    // A NaN payload makes a curve unequal even to another built the same way.
    EXPECT_NE(RangeCurve::curve(nan), RangeCurve::curve(nan));
    // The two zeros differ in their bits but are equal as numbers, so comparing the raw bytes
    // would fail here.
    EXPECT_EQ(RangeCurve::power(0.0), RangeCurve::power(-0.0));
    EXPECT_EQ(RangeCurve::curve(-4.0).curvature(), -4.0);
}

TEST(WaveshapeAndWindowKinds, CarryTheirPayloadsUnchanged) {
    EXPECT_EQ(WaveshapeKind::asymmetric(0.7).kind(), WaveshapeKind::Kind::asymmetric);
    EXPECT_EQ(WaveshapeKind::asymmetric(0.7).knee(), 0.7);
    EXPECT_EQ(WaveshapeKind::staircase(-3).steps(), -3); // checked by the fill, not here
    EXPECT_EQ(WindowKind::kaiser(8.6).kind(), WindowKind::Kind::kaiser);
    EXPECT_EQ(WindowKind::kaiser(8.6).beta(), 8.6);
    EXPECT_EQ(WindowKind::flatTop().kind(), WindowKind::Kind::flatTop);
}
