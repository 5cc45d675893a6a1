/*
 * Checks how a page size in millimetres, an orientation and a scaling combine into page dimensions
 * in tenths, the MusicXML layout unit, and how layouts compare and hash. Sizes are stored in
 * portrait form, landscape swaps the two sides, and the scaling then converts them. Expected
 * values are compared exactly, so the order of the floating-point operations matters.
 */
#include "QuenmoorSynth/score/PageLayout.hpp"

#include <gtest/gtest.h>

#include <cmath>

using QuenmoorSynth::PageLayout;
using Size = PageLayout::PageSize;
using Orientation = PageLayout::Orientation;

namespace {

TEST(PageLayout, PageDimensionsInTenths) {
    struct Case {
        const char* label;
        PageLayout layout;
        double height, width;
    };
    // The default scaling maps 7 mm to 40 tenths, so A4's 210 mm width becomes 210 times 40/7, or
    // 1200.
    const double ratio = 40.0 / 7.0;
    const Case cases[] = {
        {"A4 portrait", PageLayout(Size::a4, Orientation::portrait), 1697.142857142857, 1200.0},
        {"A4 landscape", PageLayout(Size::a4, Orientation::landscape), 1200.0, 1697.142857142857},
        {"letter landscape", PageLayout(Size::letter, Orientation::landscape), ratio * 215.9, ratio * 279.4},
        {"custom landscape", PageLayout(Size::custom(100, 200), Orientation::landscape), ratio * 100,
         ratio * 200},
        {"A3 at 1 mm to 10 tenths",
         PageLayout(Size::a3, Orientation::portrait, PageLayout::Margins::default_, {1.0, 10.0}), 4200.0,
         2970.0},
        {"tabloid", PageLayout(Size::tabloid, Orientation::portrait), ratio * 431.8, ratio * 279.4},
        {"legal", PageLayout(Size::legal, Orientation::portrait), ratio * 355.6, ratio * 215.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.layout.pageHeightTenths(), c.height);
        EXPECT_EQ(c.layout.pageWidthTenths(), c.width);
    }
    EXPECT_EQ(Size::custom(100, 200).portraitMillimeters(), (Size::Dimensions{100, 200}));
    EXPECT_EQ(Size::letter.portraitMillimeters(), (Size::Dimensions{215.9, 279.4}));
    // A scaling of 0 mm is accepted by the constructor; the division by zero then shows up as a
    // non-finite height.
    const PageLayout unscaled(Size::a4, Orientation::portrait, PageLayout::Margins::default_, {0.0, 40.0});
    EXPECT_FALSE(std::isfinite(unscaled.pageHeightTenths()));
}

TEST(PageLayout, EqualityAndHashing) {
    const PageLayout::Margins margins = PageLayout::Margins::uniform(12.5);
    const PageLayout once(Size::a4, Orientation::portrait, margins);
    // Passing the margins once must equal passing them for both kinds of page with the default
    // scaling. A width of 12.5 differs from the default 15, so ignored margins would show.
    const PageLayout twice(Size::a4, Orientation::portrait, margins, margins, PageLayout::Scaling::default_);
    EXPECT_EQ(once, twice);
    EXPECT_EQ(std::hash<PageLayout>{}(once), std::hash<PageLayout>{}(twice));
    EXPECT_NE(once, PageLayout(Size::a4, Orientation::landscape, margins));
    // A custom size with A4's dimensions is still not A4, because the kind of size counts in
    // equality.
    EXPECT_NE(Size::custom(210, 297), Size::a4);
    EXPECT_EQ(Size::custom(210, 297), Size::custom(210, 297));
    // Zero and negative zero are equal, so they must also hash alike.
    EXPECT_EQ(Size::custom(0.0, 1.0), Size::custom(-0.0, 1.0));
    EXPECT_EQ(std::hash<Size>{}(Size::custom(0.0, 1.0)), std::hash<Size>{}(Size::custom(-0.0, 1.0)));
    EXPECT_EQ(PageLayout::Margins::default_, PageLayout::Margins::uniform(15));
    EXPECT_EQ(PageLayout::Scaling::default_, (PageLayout::Scaling{7.0, 40.0}));
    PageLayout changed = once;
    changed.evenMargins.leftMillimeters = 20;
    EXPECT_NE(changed, once);
}

} // namespace
