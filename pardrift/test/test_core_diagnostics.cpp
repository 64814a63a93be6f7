// The Kokkos test frame filter and the scatter-add self-check.
#include "CorvanePardrift/KokkosTestFrameFilter.h"
#include "CorvanePardrift/simple_kokkos.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/TestSupport/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using Corvane::Pardrift::matrix_type;

namespace {

    // Since getline drops each newline, text ending in one yields no extra empty entry, which the
    // exact line counts below depend on. Empty text gives an empty vector.
    std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // Values are split on whitespace, whatever the file's extension says, and reading a row stops
    // at the first token that is not a number. An empty line still adds an empty row, and a file
    // that cannot be opened gives no rows, so check the row count before relying on a loop over
    // them.
    std::vector<std::vector<double>> read_grid_csv(const std::string& path)
    {
        std::vector<std::vector<double>> rows;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::vector<double> row;
            double v;
            while (ls >> v) {
                row.push_back(v);
            }
            rows.push_back(row);
        }
        return rows;
    }

    // Runs each test in a fresh temporary working folder (quick_check writes
    // "grid.csv" into the working folder).
    class InTempDir : public ::testing::Test {
       protected:
        void SetUp() override
        {
            char buf[PATH_MAX];
            // The starting folder is recorded before anything changes it, because TearDown needs
            // it to get back. A fatal failure here skips the test body, but TearDown still runs.
            ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
            m_old = buf;
            m_dir.emplace();
            ASSERT_EQ(chdir(m_dir->str().c_str()), 0);
        }
        void TearDown() override
        {
            // Leave the scratch folder before m_dir is reset, so that the process is not standing
            // in it when its owner is destroyed.
            ASSERT_EQ(chdir(m_old.c_str()), 0);
            m_dir.reset();
        }
        std::string m_old;
        // Optional, so that the folder is made in SetUp and given up at a chosen point in TearDown
        // rather than living exactly as long as the fixture.
        std::optional<Corvane::TestSupport::ScratchDir> m_dir;
    };

    // Element (i, j) becomes start + i * n1 + j, so each value tells its own position: with 100
    // columns and start 0, element (3, 7) holds 307. The values go through a host mirror because
    // the view's memory may not be reachable from host code.
    matrix_type host_filled(int n0, int n1, float start)
    {
        matrix_type m("m", n0, n1);
        auto h = Kokkos::create_mirror_view(m);
        for (int i = 0; i < n0; ++i) {
            for (int j = 0; j < n1; ++j) {
                h(i, j) = start + i * n1 + j;
            }
        }
        Kokkos::deep_copy(m, h);
        return m;
    }

}  // namespace

TEST(KokkosTestFrameFilter, EndOfStreamPassesNullAndPrintsNothing)
{
    Corvane::Pardrift::KokkosTestFrameFilter filter;
    // Starting from a real frame makes the null check below prove that the filter cleared the
    // output itself.
    Corvane::IFrame::pointer out = std::make_shared<Corvane::SimpleFrame>(1, 0.0, Corvane::ITrace::vector{}, 500.0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(filter(nullptr, out));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out, nullptr);
}

TEST(KokkosTestFrameFilter, FramePassesThroughAndBenchmarkReportsExactResult)
{
    Corvane::Pardrift::KokkosTestFrameFilter filter;
    // Any configuration is accepted and the component has no keys.
    Corvane::Configuration cfg;
    cfg["anything"] = 3;
    filter.configure(cfg);
    EXPECT_TRUE(filter.default_configuration().isNull());

    const Corvane::IFrame::pointer in =
        std::make_shared<Corvane::SimpleFrame>(7, 0.0, Corvane::ITrace::vector{}, 500.0);
    Corvane::IFrame::pointer out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(filter(in, out));
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    // Shared pointers compare by address, so this demands the very same frame object, not an equal
    // copy.
    EXPECT_EQ(out, in);

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "========== KokkosTestFrameFilter: start ==========");
    EXPECT_EQ(lines[1], "  Computed result for 4096 x 1024 is 4194304.000000");
    // Searching backwards from position 0 can only match at the line's start, so this is a prefix
    // test. Time and bandwidth change from run to run, hence only the fixed text around them is
    // compared.
    EXPECT_EQ(lines[2].rfind("  N( 4096 ) M( 1024 ) nrepeat ( 100 ) problem( 33.5954 MB ) time( ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" s ) bandwidth( "), std::string::npos);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 7), " GB/s )");
    EXPECT_EQ(lines[3], "========== KokkosTestFrameFilter: end ==========");
}

TEST(ScatterAdd, GenViewScatterAddAndOverlap)
{
    const auto grid = gen_2D_view(4, 5, 0.5);
    EXPECT_EQ(grid.label(), "ret");
    const auto patch = host_filled(2, 2, 1.0f);  // 1 2 / 3 4
    EXPECT_EQ(scatter_add(grid, patch, 1, 2), 0);
    EXPECT_EQ(scatter_add(grid, patch, 2, 3), 0);  // overlaps the first at (2, 3)
    // The grid must be finished before it is read. Cell (2, 3) takes the first patch's 4 and the
    // second's 1 on top of 0.5, giving 5.5.
    Kokkos::fence();
    EXPECT_EQ(dump(grid, 100),
              "0.5 0.5 0.5 0.5 0.5 \n"
              "0.5 0.5 1.5 2.5 0.5 \n"
              "0.5 0.5 3.5 5.5 2.5 \n"
              "0.5 0.5 0.5 3.5 4.5 \n");
}

TEST(ScatterAdd, DumpElidesLongRowsAndColumns)
{
    const auto big = host_filled(100, 100, 0.0f);
    const auto lines = lines_of(dump(big, 20));
    ASSERT_EQ(lines.size(), 21u + 1u + 20u);
    EXPECT_EQ(lines[21], "... ");
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k == 21) {
            continue;
        }
        const int row = k < 21 ? int(k) : int(k) + 58;  // rows 0..20 then 80..99
        std::ostringstream expect;
        for (int j = 0; j <= 20; ++j) {
            expect << row * 100 + j << " ";
        }
        expect << "... ";
        for (int j = 80; j < 100; ++j) {
            expect << row * 100 + j << " ";
        }
        EXPECT_EQ(lines[k], expect.str()) << "row " << row;
    }

    // 41 = 2 * 20 + 1 rows and columns: nothing elided.
    const auto lines41 = lines_of(dump(host_filled(41, 41, 0.0f), 20));
    ASSERT_EQ(lines41.size(), 41u);
    for (const auto& line : lines41) {
        EXPECT_EQ(line.find("..."), std::string::npos);
    }
    EXPECT_EQ(lines41[40].substr(0, 5), "1640 ");
}

// The sixth argument turns off both the printing and the grid file. The fresh working folder
// ensures that a grid.csv found here could only come from this call.
TEST_F(InTempDir, QuickCheckQuietModePrintsAndWritesNothing)
{
    testing::internal::CaptureStdout();
    const double seconds = Corvane::Pardrift::quick_check(50, 40, 5, 4, 100, false, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(seconds, 0.0);
    EXPECT_FALSE(std::ifstream("grid.csv").good());
}

// A 3 x 2 grid with a 1 x 1 patch and a patch count of zero: the patch is still printed, while the
// grid stays at zero and both sums are 0.
TEST_F(InTempDir, QuickCheckWithoutPatchesReportsZeroAndOk)
{
    testing::internal::CaptureStdout();
    Corvane::Pardrift::quick_check(3, 2, 1, 1, 0, true, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "input grid: \n0 0 \n0 0 \n0 0 \n\n"
              "A: \n1 \n\n"
              "output grid: \n0 0 \n0 0 \n0 0 \n\n"
              "Test:0, expect: 0\nSum check OK:\n");
    const auto grid = read_grid_csv("grid.csv");
    ASSERT_EQ(grid.size(), 3u);
    for (const auto& row : grid) {
        EXPECT_EQ(row, (std::vector<double>{0, 0}));
    }
}

TEST_F(InTempDir, QuickCheckOriginsAreReproducibleAndInRange)
{
    // Patches of 3 x 2 in a 20 x 30 grid: the total is conserved, nothing
    // lands outside rows/columns reachable from origins in [0, N-M], and a
    // second call (the generator is reseeded) gives the same grid.
    testing::internal::CaptureStdout();
    Corvane::Pardrift::quick_check(20, 30, 3, 2, 500, true, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Test:3000, expect: 3000\nSum check OK:\n"), std::string::npos);
    const auto first = read_grid_csv("grid.csv");
    ASSERT_EQ(first.size(), 20u);
    double total = 0;
    for (const auto& row : first) {
        ASSERT_EQ(row.size(), 30u);
        for (double v : row) {
            total += v;
        }
    }
    EXPECT_EQ(total, 3000.0);

    testing::internal::CaptureStdout();
    Corvane::Pardrift::quick_check(20, 30, 3, 2, 500, true, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_grid_csv("grid.csv"), first);

    // The origins are the standard generator's draws after srand(0), the row
    // of each patch before its column: origins drawn the other way round (or
    // from another seed) give another grid.
    std::vector<std::vector<double>> expect(20, std::vector<double>(30, 0.0));
    // Reseeding restarts the sequence that earlier draws have advanced. The cast truncates, so x
    // lies in [0, 17] and x + 2 never passes row 19; likewise y is at most 28 and y + 1 at most
    // 29. Separate statements fix the order of the two draws.
    std::srand(0);
    for (int p = 0; p < 500; ++p) {
        const int x = int(std::rand() / 2147483647.0 * (20 - 3));
        const int y = int(std::rand() / 2147483647.0 * (30 - 2));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 2; ++j) {
                expect[x + i][y + j] += 1.0;
            }
        }
    }
    EXPECT_EQ(first, expect);
}

// With the patch as large as the grid, N - M is 0 and every scaled draw becomes origin 0. Seven
// patches of 12 ones leave 7 in each cell and 84 in total.
TEST_F(InTempDir, QuickCheckFullSizePatchesStackAtTheOrigin)
{
    testing::internal::CaptureStdout();
    Corvane::Pardrift::quick_check(4, 3, 4, 3, 7, true, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Test:84, expect: 84\nSum check OK:\n"), std::string::npos);
    for (const auto& row : read_grid_csv("grid.csv")) {
        EXPECT_EQ(row, (std::vector<double>{7, 7, 7}));
    }
}

// A correct grid whose total passes 2^24 must still pass the sum check: a
// running total kept in float loses added counts past 16777216.
TEST_F(InTempDir, QuickCheckCountsExactlyPastTwoToTheTwentyFour)
{
    // A single element stays far below 2^24 and is exact in float; only the total, 64 * 64 * 4101,
    // passes that limit.
    const int n = 64, npatch = 4101;  // every element ends at 4101, total 16797696
    testing::internal::CaptureStdout();
    Corvane::Pardrift::quick_check(n, n, n, n, npatch, true, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Test:16797696, expect: 16797696\nSum check OK:\n"), std::string::npos);
    EXPECT_EQ(out.find("Sum check fail."), std::string::npos);

    // The fixture does reach the fault: summing this grid through float loses counts.
    int float_total = 0;
    for (const auto& row : read_grid_csv("grid.csv")) {
        for (double v : row) {
            ASSERT_EQ(v, double(npatch));
            // Above 2^24 neighbouring floats are 2 apart, so adding the odd 4101 to an even total
            // must round. Each of the last four additions loses one count, ending at 16797692
            // instead of 16797696.
            float_total = int(float(float_total) + float(v));
        }
    }
    EXPECT_NE(float_total, n * n * npatch);
}
