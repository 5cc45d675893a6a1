/*
 * Converts a page's paper size into tenths and hashes the layout types. The stored dimensions stay
 * in portrait form whatever the orientation; the two page functions apply the orientation by
 * choosing which side to read, then scale it. The hash of a whole layout is composed from the
 * hashes of its parts.
 */
#include "QuenmoorSynth/score/PageLayout.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"

namespace QuenmoorSynth {

PageLayout::PageSize::Dimensions PageLayout::PageSize::portraitMillimeters() const noexcept {
    return {width_, height_};
}

// In landscape the portrait width serves as the height: A4 at the default scaling gives 40 / 7 ×
// 210, about 1200 tenths.
double PageLayout::pageHeightTenths() const noexcept {
    const PageSize::Dimensions page = size.portraitMillimeters();
    const double height = orientation == Orientation::portrait ? page.height : page.width;
    return (scaling.tenths / scaling.millimeters) * height;
}

double PageLayout::pageWidthTenths() const noexcept {
    const PageSize::Dimensions page = size.portraitMillimeters();
    const double width = orientation == Orientation::portrait ? page.width : page.height;
    return (scaling.tenths / scaling.millimeters) * width;
}

} // namespace QuenmoorSynth

using QuenmoorSynth::PageLayout;
using QuenmoorSynth::detail::hashCombine;
using QuenmoorSynth::detail::hashDouble;
using QuenmoorSynth::detail::hashInteger;

size_t std::hash<PageLayout::PageSize>::operator()(const PageLayout::PageSize& value) const noexcept {
    size_t seed = 0;
    hashInteger(seed, static_cast<int64_t>(value.kind()));
    // Equality ignores the dimensions of named sizes, so only a custom size feeds them. A custom
    // 210 × 297 is therefore not equal to `a4`, and its kind feeds a different number.
    if (value.kind() == PageLayout::PageSize::Kind::custom) {
        const PageLayout::PageSize::Dimensions page = value.portraitMillimeters();
        hashDouble(seed, page.width);
        hashDouble(seed, page.height);
    }
    return seed;
}

size_t std::hash<PageLayout::Margins>::operator()(const PageLayout::Margins& value) const noexcept {
    size_t seed = 0;
    hashDouble(seed, value.leftMillimeters);
    hashDouble(seed, value.rightMillimeters);
    hashDouble(seed, value.topMillimeters);
    hashDouble(seed, value.bottomMillimeters);
    return seed;
}

size_t std::hash<PageLayout::Scaling>::operator()(const PageLayout::Scaling& value) const noexcept {
    size_t seed = 0;
    hashDouble(seed, value.millimeters);
    hashDouble(seed, value.tenths);
    return seed;
}

// Odd and even margins are fed separately and in a fixed order, since two layouts with these
// exchanged are different values.
size_t std::hash<PageLayout>::operator()(const PageLayout& value) const noexcept {
    size_t seed = 0;
    hashCombine(seed, std::hash<PageLayout::PageSize>{}(value.size));
    hashInteger(seed, static_cast<int64_t>(value.orientation));
    hashCombine(seed, std::hash<PageLayout::Margins>{}(value.oddMargins));
    hashCombine(seed, std::hash<PageLayout::Margins>{}(value.evenMargins));
    hashCombine(seed, std::hash<PageLayout::Scaling>{}(value.scaling));
    return seed;
}
