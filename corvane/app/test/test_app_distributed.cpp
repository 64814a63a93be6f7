/*
 * Checks the arithmetic and byte format that let several ranks work on one job: dividing sets and
 * branches among ranks, dividing CPUs into threads, naming each rank's piece of the output, and
 * packing a frame to bytes and back. The division tests walk tables of small cases and check
 * properties of the result, with share_of as the common rule that branch_owner must also agree
 * with. The tests call these functions directly in one process, with rank and size as plain
 * arguments, and share no state.
 */
#include "Corvane/App/DistributedRun.h"
#include "Corvane/App/FramePacking.h"
#include "Corvane/App/RankBranchShare.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace Corvane;
using namespace Corvane::App;

// The ranks' shares are consecutive, cover the job's sets once, in rank
// order, and differ by at most one set.
TEST(DistributedRun, SharesCoverTheSetsOnceInOrder)
{
    struct Case {
        int first, total, size;
    };
    // The cases include a nonzero first set, fewer sets than ranks (2 over 3 leaves a rank with
    // none) and no sets at all. With 2000000000 sets over 9 ranks, a product such as total * rank
    // would overflow a 32-bit int.
    for (const Case c : {Case{0, 5, 3}, Case{7, 5, 3}, Case{0, 2, 3}, Case{0, 0, 4}, Case{3, 1000, 7}, Case{0, 1, 1},
                         Case{0, 2000000000, 9}}) {
        SCOPED_TRACE(::testing::Message() << "first " << c.first << ", " << c.total << " sets, " << c.size << " ranks");
        // The extremes start at opposite bounds, since no share can exceed the total or fall below
        // 0, so the first rank's count replaces both.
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
    // The quotient rounds down, so 15 CPUs over 4 ranks give 3 threads, but it never drops below
    // 1, as with 15 over 16. A sharing count of 0 acts like 1 and gives all 8.
    for (const Case c :
         {Case{15, 3, 5}, Case{15, 4, 3}, Case{15, 16, 1}, Case{1, 1, 1}, Case{6, 1, 6}, Case{8, 0, 8}}) {
        EXPECT_EQ(threads_per_rank(c.allowed, c.sharing), c.threads)
            << c.allowed << " CPUs allowed, shared by " << c.sharing << " ranks";
    }
}

TEST(DistributedRun, PiecesAreHiddenBesideTheOutput)
{
    // The directory and extension stay in place; the leading dot and the zero-based rank go into
    // the file name only.
    EXPECT_EQ(piece_name("out/frames.npz", 1, 3), "out/.frames.rank-1-of-3.npz");
    EXPECT_EQ(piece_name("frames.npz", 0, 2), ".frames.rank-0-of-2.npz");
}

// Sets go over the ranks whenever every rank can have one; the branches of
// each set only when there are fewer sets than ranks and branches to share.
TEST(DistributedRun, SplitsSetsUnlessTooFewAndBranchesToShare)
{
    struct Case {
        int sets, ranks, branches;
        Split split;
    };
    // Three sets on 4 ranks with 2 branches split by branches, while 4 sets on 4 ranks already
    // split by sets. A single branch, or none, cannot be shared, so those cases fall back to sets.
    for (const Case c : {Case{1, 4, 24, Split::branches}, Case{3, 4, 2, Split::branches}, Case{4, 4, 24, Split::sets},
                         Case{10, 4, 24, Split::sets}, Case{1, 4, 1, Split::sets}, Case{1, 4, 0, Split::sets},
                         Case{0, 4, 24, Split::branches}}) {
        EXPECT_EQ(split_for(c.sets, c.ranks, c.branches), c.split)
            << c.sets << " sets, " << c.ranks << " ranks, " << c.branches << " branches";
    }
}

// Every branch has one owner; owners are consecutive shares in rank order.
TEST(DistributedRun, BranchesHaveOneOwnerEach)
{
    for (const auto& [n, size] : {std::pair{24, 4}, std::pair{2, 3}, std::pair{7, 3}, std::pair{1, 1}}) {
        std::vector<int> owners;
        for (int b = 0; b < n; ++b) {
            owners.push_back(branch_owner(b, n, size));
        }
        EXPECT_TRUE(std::is_sorted(owners.begin(), owners.end())) << n << " branches, " << size << " ranks";
        for (int r = 0; r < size; ++r) {
            // Sorted owners with these counts can only be the same consecutive ranges that
            // share_of gives, including a count of 0 when 2 branches go to 3 ranks.
            EXPECT_EQ(std::count(owners.begin(), owners.end(), r), share_of(0, n, r, size).count);
        }
    }
    // With 24 branches on 4 ranks each owns 6, so 5 and 6 lie on either side of the first
    // boundary.
    EXPECT_EQ(branch_owner(23, 24, 4), 3);
    EXPECT_EQ(branch_owner(5, 24, 4), 0);
    EXPECT_EQ(branch_owner(6, 24, 4), 1);
}

// A frame sent to another rank arrives bit for bit, whatever its samples
// (a NaN's payload, a negative zero), and bytes cut short are refused.
TEST(DistributedRun, PackedFramesArriveBitForBit)
{
    const float odd[] = {-0.0f, std::numeric_limits<float>::denorm_min(), std::nanf("0x1234"), 3.5f};
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(7, 12, ITrace::ChargeSequence(odd, odd + 4)),
                                   std::make_shared<SimpleTrace>(-3, 0, ITrace::ChargeSequence{})};
    const auto frame = std::make_shared<SimpleFrame>(5, 250.5, traces, 500.0, SampleUnit::adc_count, 1234);
    const std::string bytes = pack_frame(frame);
    const auto back = unpack_frame(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ident(), 5);
    EXPECT_EQ(back->time(), 250.5);
    EXPECT_EQ(back->tick(), 500.0);
    EXPECT_EQ(back->sample_unit(), SampleUnit::adc_count);
    EXPECT_EQ(back->nticks(), 1234);
    ASSERT_EQ(back->traces()->size(), 2u);
    const auto& first = *back->traces()->at(0);
    EXPECT_EQ(first.channel(), 7);
    EXPECT_EQ(first.tbin(), 12);
    ASSERT_EQ(first.charge().size(), 4u);
    // Bytes are compared because a NaN never equals itself and -0.0f equals 0.0f, so comparing
    // values would fail on the one and miss a lost sign on the other.
    EXPECT_EQ(std::memcmp(first.charge().data(), odd, sizeof odd), 0);
    EXPECT_EQ(back->traces()->at(1)->channel(), -3);
    EXPECT_TRUE(back->traces()->at(1)->charge().empty());

    EXPECT_FALSE(unpack_frame(pack_frame(nullptr)));  // the end of the stream
    // Even the empty string is refused, so a null frame must pack to at least one byte to be told
    // apart from lost data.
    for (const std::size_t cut : {std::size_t(0), std::size_t(1), bytes.size() / 2, bytes.size() - 1}) {
        EXPECT_THROW(unpack_frame(bytes.substr(0, cut)), Corvane::ValueError) << "cut to " << cut;
    }
    EXPECT_THROW(unpack_frame(bytes + "x"), Corvane::ValueError);
}
