// The model's text services: line breaks of loaded files, and number text that stays the same under any C
// locale.

#include "QuenmoorLiveCompileUI/ScratchText.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

using namespace QuenmoorLiveCompileUI;

TEST(ScratchText, LineBreaksOfEveryKindBecomeLineFeeds) {
    EXPECT_EQ(normalizedLineBreaks(QString::fromUtf8("a\r\nb\rc\nd\u2028e\u2029f\r")), "a\nb\nc\nd\ne\nf\n");
    EXPECT_EQ(normalizedLineBreaks(""), "");
}

TEST(ScratchText, NumbersKeepTheirFullStopUnderACommaLocale) {
    const std::string old = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all is needed";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", 5.0);
    EXPECT_STREQ(printed, "5,00"); // what the locale would have made of it
    EXPECT_EQ(fixedTwoDecimals(5.0), "5.00");
    EXPECT_EQ(fixedTwoDecimals(2.345), "2.35");
    EXPECT_EQ(fixedTwoDecimals(-0.5), "-0.50");
    EXPECT_EQ(fixedTwoDecimals(1e6), "1000000.00");
    EXPECT_EQ(fixedTwoDecimals(std::nan("")), "nan");
    std::setlocale(LC_ALL, old.c_str());
}
