#include "Corvane/App/DistributedRun.h"

#include <gtest/gtest.h>

using namespace Corvane::App;

// The ranks' shares are consecutive, cover the job's sets once, in rank
// order, and differ by at most one set.
TEST(DistributedRun, SharesCoverTheSetsOnceInOrder)
{
    struct Case {
        int first, total, size;
    };
    for (const Case c : {Case{0, 5, 3}, Case{7, 5, 3}, Case{0, 2, 3}, Case{0, 0, 4}, Case{3, 1000, 7},
                         Case{0, 1, 1}, Case{0, 2000000000, 9}}) {
        SCOPED_TRACE(::testing::Message() << "first " << c.first << ", " << c.total << " sets, " << c.size
                                          << " ranks");
        int next = c.first, smallest = c.total, largest = 0;
        for (int r = 0; r < c.size; ++r) {
            const SetShare share = share_of(c.first, c.total, r, c.size);
            EXPECT_EQ(share.first, next);
            EXPECT_GE(share.count, 0);
            next += share.count;
            smallest = std::min(smallest, share.count);
            largest = std::max(largest, share.count);
        }
        EXPECT_EQ(next - c.first, c.total);
        EXPECT_LE(largest - smallest, 1);
    }
}

TEST(DistributedRun, ThreadsDivideTheCpusAmongTheRanksSharingThem)
{
    struct Case {
        int allowed, sharing, threads;
    };
    for (const Case c : {Case{15, 3, 5}, Case{15, 4, 3}, Case{15, 16, 1}, Case{1, 1, 1}, Case{6, 1, 6},
                         Case{8, 0, 8}}) {
        EXPECT_EQ(threads_per_rank(c.allowed, c.sharing), c.threads)
            << c.allowed << " CPUs allowed, shared by " << c.sharing << " ranks";
    }
}

TEST(DistributedRun, PiecesAreHiddenBesideTheOutput)
{
    EXPECT_EQ(piece_name("out/frames.npz", 1, 3), "out/.frames.rank-1-of-3.npz");
    EXPECT_EQ(piece_name("frames.npz", 0, 2), ".frames.rank-0-of-2.npz");
}
