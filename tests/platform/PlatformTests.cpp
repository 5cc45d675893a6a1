/*
 * Checks small platform helpers: interpolation and denormal cleanup, the flush-to-zero switch,
 * number and UUID text, and the allocation counter. The tests share no objects, but some touch
 * state that outlives them. Flush-to-zero is a mode of one thread, so it is switched on only
 * inside a short-lived thread; the numeric locale belongs to the whole process, so its test puts
 * it back.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <regex>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

TEST(NumericUtilities, CatmullRomWorkedValues) {
    // The curve runs between the two middle points: halfway along the straight line from 1 to 2 is
    // 1.5, t = 0 returns the second point and t = 1 the third.
    EXPECT_EQ(catmullRomCubic(0, 1, 2, 3, 0.5), 1.5);
    EXPECT_EQ(catmullRomCubic(0, 1, 0, -1, 0.0), 1.0);
    EXPECT_EQ(catmullRomCubic(0, 1, 0, -1, 1.0), 0.0);
}

TEST(NumericUtilities, DenormalsToZeroThreshold) {
    EXPECT_EQ(denormalsToZero(1e-31), 0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that a tiny negative becomes positive
    // zero.
    EXPECT_FALSE(std::signbit(denormalsToZero(-1e-31)));
    EXPECT_EQ(denormalsToZero(1e-30), 1e-30);
    EXPECT_TRUE(std::isnan(denormalsToZero(NAN)));
    EXPECT_EQ(quenmoorMaxRIFFBytes, 4294966271);
}

namespace {
double denormalProduct() {
    // The volatile operands keep the multiplication at run time, under the calling thread's mode;
    // half of DBL_MIN is denormal, so it is zero only when flushed.
    volatile double small = DBL_MIN;
    volatile double half = 0.5;
    return small * half;
}
} // namespace

TEST(FlushToZero, AffectsOnlyTheCallingThread) {
    double otherThreadBefore = 0, otherThreadAfter = 0, flushed = 1;
    std::thread([&] { otherThreadBefore = denormalProduct(); }).join();
    std::thread([&] {
        EXPECT_EQ(quenmoor_enable_flush_to_zero(), 0);
        flushed = denormalProduct();
    }).join();
    std::thread([&] { otherThreadAfter = denormalProduct(); }).join();
    EXPECT_GT(otherThreadBefore, 0.0);
    EXPECT_EQ(flushed, 0.0);
    EXPECT_GT(otherThreadAfter, 0.0);
    EXPECT_GT(denormalProduct(), 0.0);
}

TEST(TextFormatting, DoubleDescriptionTable) {
    const std::vector<std::pair<double, std::string>> cases = {
        {44100.0, "44100.0"}, {0.5, "0.5"},          {1e-05, "1e-05"},
        {0.0001, "0.0001"},   {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
        {-2.25, "-2.25"},     {0.0, "0.0"},          {-0.0, "-0.0"},
        {0.1, "0.1"},         {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
        {NAN, "nan"},         {INFINITY, "inf"},     {-INFINITY, "-inf"},
        {123.456, "123.456"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(doubleDescription(value), text) << text;
}

TEST(TextFormatting, ParseDoubleIgnoresTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the string it returned.
    std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    // Refused whole, not read as 1 up to the comma.
    EXPECT_EQ(parseDouble("1,5"), std::nullopt);
    EXPECT_EQ(doubleDescription(1.5), "1.5");
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(parseDouble("-2e3"), -2000.0);
    EXPECT_EQ(parseDouble(""), std::nullopt);
}

TEST(TextFormatting, UuidTextIsUpperCaseAndUnique) {
    const std::string first = makeUuidText();
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << first;
    EXPECT_NE(first, makeUuidText());
}

TEST(AllocationTrap, CountsOnlyMarkedThreads) {
    QuenmoorTest::AllocationTrapScope trap;
    auto unmarked = std::make_unique<int>(1);
    unmarked.reset();
    EXPECT_EQ(trap.counts().allocations, 0);
    {
        AudioThreadScope audio;
        auto marked = std::make_unique<std::vector<int>>(100);
        marked.reset();
    }
    // Two each: the vector object and its buffer of 100 ints.
    EXPECT_EQ(trap.counts().allocations, 2);
    EXPECT_EQ(trap.counts().frees, 2);
    EXPECT_FALSE(onAudioThread());
}
