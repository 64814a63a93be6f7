// Binning, Pimpos, BoundingBox and Point conventions.
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/BoundingBox.h"
#include "Corvane/Util/Pimpos.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Corvane;

// Each test builds small objects from round numbers and compares results worked out by hand, so a
// changed rounding, clamping or axis convention fails here. The tests share no state and run in
// any order. Bin ranges are half-open pairs.
TEST(Binning, BinTruncatesTowardZeroAndSampleRangeClamps)
{
    const Binning b(10, 0.0, 5.0);
    EXPECT_DOUBLE_EQ(b.binsize(), 0.5);
    EXPECT_EQ(b.bin(0.74), 1);
    EXPECT_EQ(b.bin(-0.2), 0);  // truncation toward zero, not floor
    EXPECT_EQ(b.bin(-0.6), -1);
    EXPECT_DOUBLE_EQ(b.edge(3), 1.5);
    EXPECT_EQ(b.sample_bin_range(-3, 0.1), std::make_pair(0, 1));
    EXPECT_EQ(b.sample_bin_range(4.9, 9), std::make_pair(9, 10));
    // 1.2 / 0.5 = 2.4 starts at bin 2; 2.2 / 0.5 = 4.4 falls in bin 4, so the end is 5.
    EXPECT_EQ(b.sample_bin_range(1.2, 2.2), std::make_pair(2, 5));
}

TEST(Pimpos, BinningsAndImpactsFollowTheWireConvention)
{
    // 5 wires at pitch 3 from 0 to 12; 10 impact positions per pitch.
    const Pimpos pimpos(5, 0.0, 12.0, Vector(0, 0, 1), Vector(0, 1, 0), Point(0, 0, 0), 10);
    EXPECT_EQ(pimpos.region_binning().nbins(), 5);
    EXPECT_DOUBLE_EQ(pimpos.region_binning().min(), -1.5);
    EXPECT_DOUBLE_EQ(pimpos.region_binning().max(), 13.5);
    EXPECT_EQ(pimpos.impact_binning().nbins(), 50);
    EXPECT_DOUBLE_EQ(pimpos.impact_binning().binsize(), 0.3);
    EXPECT_EQ(pimpos.wire_impact(2), 25);
    // Wire 2's region spans 4.5 to 7.5, edges 20 to 30; both boundary positions count, so the
    // half-open end is 31.
    EXPECT_EQ(pimpos.wire_impacts(2), std::make_pair(20, 31));
    // The impact position at a wire's centre lies at the wire's pitch coordinate.
    EXPECT_NEAR(pimpos.impact_binning().edge(pimpos.wire_impact(3)), 9.0, 1e-12);
    EXPECT_DOUBLE_EQ(pimpos.distance(Point(7, 4.5, 100), 2), 4.5);
    // Axis 0 is the second vector crossed with the first, +x here; the opposite order would give
    // -7.
    EXPECT_DOUBLE_EQ(pimpos.distance(Point(7, 4.5, 100), 0), 7.0);
    EXPECT_DOUBLE_EQ(pimpos.distance(Point(7, 4.5, 100), 1), 100.0);
}

TEST(BoundingBox, ClosedAndEmptyUntilFilled)
{
    BoundingBox empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.inside(Point(0, 0, 0)));

    const BoundingBox box(Ray(Point(1, 1, 1), Point(-1, 0, 2)));
    EXPECT_FALSE(box.empty());
    // The ray's ends are not sorted, so each axis takes its own minimum and maximum.
    EXPECT_EQ(box.bounds().first, Point(-1, 0, 1));
    EXPECT_EQ(box.bounds().second, Point(1, 1, 2));
    EXPECT_TRUE(box.inside(Point(1, 1, 2)));  // a corner is inside
    EXPECT_TRUE(box.inside(Point(0, 0.5, 1.5)));
    EXPECT_FALSE(box.inside(Point(0, 1.0001, 1.5)));
}

TEST(Point, PrintsAsParenthesisedBlankSeparatedCoordinates)
{
    std::ostringstream os;
    os << Point(1.5, -2, 3e-7) / 10.0;
    EXPECT_EQ(os.str(), "(0.15 -0.2 3e-08)");
}
