/*
 * Checks how readTable reads a list of points at a fractional position, for three interpolation
 * cases and two edge rules. Inside the table both rules must agree; near the ends and beyond them
 * they differ, and the expected values spell out which neighbours each rule supplies. The
 * remaining tests cover empty and one-point tables, positions that are not finite, and the numeric
 * values of the cases.
 */
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

using namespace QuenmoorSynth;

namespace {
constexpr auto none = TableInterpolation::none;
constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;
const std::vector<double> wave = {0, 1, 0, -1};
const std::vector<double> line = {0, 1, 2, 3};
} // namespace

TEST(TableInterpolation, ReadingsInsideTheTable) {
    struct Case {
        const std::vector<double>* points;
        double position;
        TableInterpolation interpolation;
        double expected;
    };
    // The cubic rows sit at 1.5, where all four neighbours exist and the edge rule cannot matter.
    // For wave they are 0, 1, 0, -1, and the result is (9 * 1 + 9 * 0 - 0 + 1) / 16 = 0.625.
    // Without interpolation the position is cut down, not rounded: 0.999 still reads point 0.
    const std::vector<Case> cases = {
        {&wave, 1.5, none, 1},       {&wave, 1.5, linear, 0.5}, {&wave, 1.5, cubic, 0.625},
        {&line, 1.5, linear, 1.5},   {&line, 1.5, cubic, 1.5},  {&line, 1.25, none, 1},
        {&line, 1.25, linear, 1.25}, {&wave, 0.999, none, 0},   {&line, 2.75, linear, 2.75},
    };
    for (const TableEdge edge : {TableEdge::wrap, TableEdge::clamp})
        for (const Case& c : cases)
            EXPECT_EQ(readTable(*c.points, c.position, c.interpolation, edge), c.expected)
                << c.position << " case " << static_cast<int>(c.interpolation);
}

TEST(TableInterpolation, EveryCaseHitsThePointsExactly) {
    // Values such as 0.3 and 1e-3 have no exact binary form, so equality holds only if a fraction
    // of 0 lets no rounding in from the neighbours.
    const std::vector<double> points = {0.3, -2.5, 7.125, 1e-3, 42};
    for (const auto interpolation : {none, linear, cubic})
        for (const TableEdge edge : {TableEdge::wrap, TableEdge::clamp})
            for (size_t i = 0; i < points.size(); ++i)
                EXPECT_EQ(readTable(points, double(i), interpolation, edge), points[i]) << i;
}

TEST(TableInterpolation, ApproachesTheNextPointAsTheFractionNearsOne) {
    // The largest double below 2 still belongs to the segment from point 1 to point 2, with a
    // fraction just short of 1.
    const double justBelow = std::nextafter(2.0, 0.0);
    for (const auto interpolation : {linear, cubic})
        EXPECT_NEAR(readTable(wave, justBelow, interpolation, TableEdge::wrap), wave[2], 1e-14);
    EXPECT_EQ(interpolate(cubic, 0, 1, 0, -1, 1.0), 0.0);
    // The outer fives show that linear interpolation ignores the two outer points.
    EXPECT_EQ(interpolate(linear, 5, 1, 0, 5, 1.0), 0.0);
}

// Neighbours outside the points: a periodic table wraps them (-1 is the last point), a one-shot buffer clamps
// them to its ends.
TEST(TableInterpolation, NeighboursWrapOrClampAtTheEnds) {
    struct Case {
        double position;
        TableEdge edge;
        TableInterpolation interpolation;
        double expected;
    };
    // At 0.5 the point before the first is wave[3] = -1 when wrapping and wave[0] = 0 when
    // clamping. At 2.5 the point after the last is wave[0] = 0 or wave[3] = -1. Position 5.5 wraps
    // to 1.5, halfway between 1 and 0.
    const std::vector<Case> cases = {
        {0.5, TableEdge::wrap, cubic, catmullRomCubic(-1, 0, 1, 0, 0.5)},
        {0.5, TableEdge::clamp, cubic, catmullRomCubic(0, 0, 1, 0, 0.5)},
        {2.5, TableEdge::wrap, cubic, catmullRomCubic(1, 0, -1, 0, 0.5)},
        {2.5, TableEdge::clamp, cubic, catmullRomCubic(1, 0, -1, -1, 0.5)},
        {3.5, TableEdge::wrap, linear, -0.5},
        {3.5, TableEdge::wrap, cubic, catmullRomCubic(0, -1, 0, 1, 0.5)},
        {3.5, TableEdge::wrap, none, -1},
        {3.5, TableEdge::clamp, linear, -1},
        {3.5, TableEdge::clamp, cubic, -1},
        // Positions past the end wrap by whole lengths or hold the end point.
        {5.5, TableEdge::wrap, linear, 0.5},
        {-0.5, TableEdge::wrap, linear, -0.5},
        {-2.5, TableEdge::clamp, linear, 0},
        {1e300, TableEdge::clamp, cubic, -1},
        {std::numeric_limits<double>::infinity(), TableEdge::clamp, none, -1},
        {-std::numeric_limits<double>::infinity(), TableEdge::clamp, cubic, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readTable(wave, c.position, c.interpolation, c.edge), c.expected)
            << c.position << (c.edge == TableEdge::wrap ? " wrap " : " clamp ")
            << static_cast<int>(c.interpolation);
}

TEST(TableInterpolation, DegenerateTablesAndPositions) {
    const std::vector<double> single = {4};
    for (const auto interpolation : {none, linear, cubic})
        for (const TableEdge edge : {TableEdge::wrap, TableEdge::clamp}) {
            // With one point, each neighbour is that same point under either rule, so the fraction
            // has no effect.
            EXPECT_EQ(readTable(single, 0.7, interpolation, edge), 4);
            EXPECT_EQ(readTable(std::vector<double>{}, 0.7, interpolation, edge), 0);
            EXPECT_EQ(readTable(wave, std::nan(""), interpolation, edge), 0);
        }
    // An infinite position has no place within a period, so wrapping gives 0, whereas clamping
    // holds an end point.
    EXPECT_EQ(readTable(wave, std::numeric_limits<double>::infinity(), linear, TableEdge::wrap), 0);
    // A tiny negative position wraps to the start, never to one past the end.
    EXPECT_EQ(readTable(wave, -1e-300, none, TableEdge::wrap), 0);
    // 4e18 is a whole multiple of the length 4, so it lands on point 0.
    EXPECT_EQ(readTable(wave, 4e18, none, TableEdge::wrap), 0);
}

TEST(TableInterpolation, ThreeDistinctCasesInOrder) {
    EXPECT_EQ(static_cast<int64_t>(none), 0);
    EXPECT_EQ(static_cast<int64_t>(linear), 1);
    EXPECT_EQ(static_cast<int64_t>(cubic), 2);
    EXPECT_NE(none, linear);
    EXPECT_NE(linear, cubic);
    // Equal keys would merge into one entry, so a size of 3 shows that the cases are distinct and
    // usable as hash keys.
    std::unordered_map<TableInterpolation, int> keys = {{none, 0}, {linear, 1}, {cubic, 2}};
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys.at(cubic), 2);
}
