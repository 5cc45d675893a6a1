#pragma once

// The paper a score is laid out on: page size and orientation, the margins of odd and even pages in
// millimetres, and the scaling between millimetres and the tenths of a staff space in which notation formats
// measure. Nothing here checks its values: a scaling of 0 millimetres gives non-finite page dimensions.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace QuenmoorSynth {

struct PageLayout {
    class PageSize {
    public:
        enum class Kind : uint8_t { letter, legal, tabloid, a4, a3, custom };

        static const PageSize letter, legal, tabloid, a4, a3;
        static constexpr PageSize custom(double widthMillimeters, double heightMillimeters) noexcept {
            return PageSize(Kind::custom, widthMillimeters, heightMillimeters);
        }

        constexpr Kind kind() const noexcept { return kind_; }

        struct Dimensions {
            double width;
            double height;
            friend bool operator==(const Dimensions&, const Dimensions&) = default;
        };
        /// Width and height in portrait orientation, in millimetres: letter 215.9 × 279.4, legal 215.9 ×
        /// 355.6, tabloid 279.4 × 431.8, A4 210 × 297, A3 297 × 420, or the custom size as given.
        Dimensions portraitMillimeters() const noexcept;

        /// By case and, for custom sizes, by width and height as numbers.
        friend constexpr bool operator==(const PageSize& a, const PageSize& b) noexcept {
            if (a.kind_ != b.kind_) return false;
            return a.kind_ != Kind::custom || (a.width_ == b.width_ && a.height_ == b.height_);
        }

    private:
        constexpr PageSize(Kind kind, double width, double height) noexcept
            : kind_(kind)
            , width_(width)
            , height_(height) {}

        Kind kind_;
        double width_;
        double height_;
    };

    enum class Orientation : uint8_t { portrait, landscape };

    struct Margins {
        double leftMillimeters = 15.0;
        double rightMillimeters = 15.0;
        double topMillimeters = 15.0;
        double bottomMillimeters = 15.0;

        /// 15 millimetres on every side.
        static const Margins default_;
        static constexpr Margins uniform(double millimeters) noexcept {
            return Margins{millimeters, millimeters, millimeters, millimeters};
        }

        friend bool operator==(const Margins&, const Margins&) = default;
    };

    /// `millimeters` millimetres make `tenths` tenths.
    struct Scaling {
        double millimeters = 7.0;
        double tenths = 40.0;

        /// 7 millimetres to 40 tenths.
        static const Scaling default_;

        friend bool operator==(const Scaling&, const Scaling&) = default;
    };

    PageSize size = PageSize::a4;
    Orientation orientation = Orientation::portrait;
    Margins oddMargins;
    Margins evenMargins;
    Scaling scaling;

    /// Odd and even pages both get `margins`.
    PageLayout(PageSize size, Orientation orientation, Margins margins = Margins::default_,
               Scaling scaling = Scaling::default_) noexcept
        : size(size)
        , orientation(orientation)
        , oddMargins(margins)
        , evenMargins(margins)
        , scaling(scaling) {}
    PageLayout(PageSize size, Orientation orientation, Margins oddMargins, Margins evenMargins,
               Scaling scaling) noexcept
        : size(size)
        , orientation(orientation)
        , oddMargins(oddMargins)
        , evenMargins(evenMargins)
        , scaling(scaling) {}

    /// The page height after orientation (landscape exchanges the two dimensions) times
    /// tenths ÷ millimetres, the ratio taken first: A4 portrait at the default scaling is 1697.142857142857.
    double pageHeightTenths() const noexcept;
    /// The page width after orientation, scaled the same way.
    double pageWidthTenths() const noexcept;

    friend bool operator==(const PageLayout&, const PageLayout&) = default;
};

inline constexpr PageLayout::PageSize PageLayout::PageSize::letter{Kind::letter, 215.9, 279.4};
inline constexpr PageLayout::PageSize PageLayout::PageSize::legal{Kind::legal, 215.9, 355.6};
inline constexpr PageLayout::PageSize PageLayout::PageSize::tabloid{Kind::tabloid, 279.4, 431.8};
inline constexpr PageLayout::PageSize PageLayout::PageSize::a4{Kind::a4, 210.0, 297.0};
inline constexpr PageLayout::PageSize PageLayout::PageSize::a3{Kind::a3, 297.0, 420.0};
inline constexpr PageLayout::Margins PageLayout::Margins::default_{};
inline constexpr PageLayout::Scaling PageLayout::Scaling::default_{};

} // namespace QuenmoorSynth

/// A named size feeds its position (letter 0 ... A3 4); a custom size feeds 5, its width and its height.
template <>
struct std::hash<QuenmoorSynth::PageLayout::PageSize> {
    size_t operator()(const QuenmoorSynth::PageLayout::PageSize& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::PageLayout::Margins> {
    size_t operator()(const QuenmoorSynth::PageLayout::Margins& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::PageLayout::Scaling> {
    size_t operator()(const QuenmoorSynth::PageLayout::Scaling& value) const noexcept;
};

/// Every field in order.
template <>
struct std::hash<QuenmoorSynth::PageLayout> {
    size_t operator()(const QuenmoorSynth::PageLayout& value) const noexcept;
};
