// The matrix (Kokkos) convolution path.
#include "test_convolution_fixtures.h"

#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/KokkosArray.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Pimpos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

using namespace pardrift_convolution_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Window = ImpactTransform::Window;
namespace KA = Corvane::KokkosArray;

namespace {

    // One charge entry, with row an impact row of the charge matrix, not a wire. make_f_data and
    // direct_matrix both read the same list, and both add entries that share a cell.
    struct Cell {
        int row, tick;
        float value;
    };

    // Builds the matrix in host memory and copies it to where the kernels read it. Cells are not
    // range checked, so each needs row < rows and tick < cols; an empty list gives an all-zero
    // matrix.
    KA::array_xxf make_f_data(int rows, int cols, const std::vector<Cell>& cells)
    {
        KA::array_xxf f_data = KA::Zero<KA::array_xxf>(rows, cols);
        auto h = Kokkos::create_mirror_view(f_data);
        // A mirror view does not take over the contents of its source, and the loop below adds to
        // what is there, so the zeros have to be copied in first. Where the two share memory, both
        // copies do nothing.
        Kokkos::deep_copy(h, f_data);
        for (const auto& c : cells) {
            h(c.row, c.tick) += c.value;
        }
        Kokkos::deep_copy(f_data, h);
        return f_data;
    }

    // Row i of the result is row stride * i of the charge convolved
    // circularly over nT ticks with the centre response at offset 0, cut to nT.
    Array::array_xxf direct_matrix(const std::vector<Cell>& cells, int stride, const Waveform::realseq_t& h, int nW,
                                   int nT)
    {
        // Sums are kept in double and narrowed to float once at the end, so that rounding in the
        // reference stays well below the test tolerance.
        Eigen::ArrayXXd out = Eigen::ArrayXXd::Zero(nW, nT);
        for (const auto& c : cells) {
            // With stride 10 and 6 wires, row 50 lands on output row 5, row 13 is skipped because
            // it lies between stride rows, and row 60 would be skipped as a seventh wire.
            if (c.row % stride != 0 || c.row / stride >= nW) {
                continue;
            }
            for (int k = 0; k < nT; ++k) {
                // In C++ the remainder keeps the sign of the dividend, hence the second nT. Charge
                // at tick 11 of 12 seen from k = 0 gives -11, then 1, so h[1] wraps round to tick
                // 0.
                const int tau = ((k - c.tick) % nT + nT) % nT;
                // tau stays below nT, so in a window of 4 ticks the samples h[4] and h[5] of a
                // six-sample response are never used.
                if (tau < int(h.size())) {
                    out(c.row / stride, k) += double(c.value) * h[tau];
                }
            }
        }
        return out.cast<float>();
    }

    // Largest absolute difference over the largest |b|. The scale never drops below 1, so for
    // small expected values the result is an absolute difference.
    double max_rel_diff(const Array::array_xxf& a, const Array::array_xxf& b)
    {
        EXPECT_EQ(a.rows(), b.rows());
        EXPECT_EQ(a.cols(), b.cols());
        // The expectations above record a mismatch without stopping, and Eigen cannot subtract
        // arrays of different shapes. The huge return value makes the caller's tolerance check
        // fail as well.
        if (a.rows() != b.rows() || a.cols() != b.cols()) {
            return 1e30;
        }
        const double scale = std::max(1.0, double(b.abs().maxCoeff()));
        return double((a - b).abs().maxCoeff()) / scale;
    }

    // Counts occurrences of a substring, not whole lines. Callers put the newline into the
    // pattern, so that the marker followed by further text is not counted.
    int count_lines(const std::string& text, const std::string& line)
    {
        int n = 0;
        for (std::size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) {
            ++n;
        }
        return n;
    }

}  // namespace

TEST(ConvolveMatrix, ConvolvesEveryStrideRowWithTheCentreResponseOnly)
{
    // pitch / impact gives the stride, 10 or 4 here, and one group more than that. The charge
    // matrix needs at least (nW - 1) * stride + 1 rows: 51 for the first case, and exactly the 17
    // given for the last.
    struct Case {
        const char* what;
        double pitch, impact;
        int nW, nT, rows;
        std::vector<Cell> cells;
    };
    const Case cases[] = {
        // Rows 0, 10, 20, ... reach the result; rows between them do not.
        {"eleven groups",
         5.0,
         0.5,
         6,
         12,
         64,
         {{0, 0, 1.0f}, {10, 3, 2.0f}, {13, 3, 5.0f}, {50, 11, -1.5f}, {20, 9, 0.5f}, {20, 2, 1.0f}, {63, 1, 4.0f}}},
        // Fewer ticks than the response: its tail is cut.
        {"response cut to the window", 5.0, 0.5, 4, 4, 40, {{10, 1, 1.0f}, {30, 3, 2.0f}}},
        // Five groups: stride 4, centre group 2.
        {"five groups", 2.0, 0.5, 5, 10, 17, {{4, 2, 1.0f}, {16, 9, 3.0f}, {6, 2, 7.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Shape shape = distinct_shape(6);
        const TestPlaneResponse pir(c.pitch, c.impact, 5, 16, shape);
        const auto groups = ImpactTransform::impact_groups(pir);
        // direct_matrix gets only the sizes, so starting at channel 20 and tick -1 checks that the
        // result does not depend on where the window lies.
        const Window window{20, 20 + c.nW, -1, -1 + c.nT};
        const auto f_data = make_f_data(c.rows, c.nT, c.cells);

        testing::internal::CaptureStdout();
        const Array::array_xxf got = ImpactTransform::convolve_matrix(f_data, groups.vec_map_resp, window, "test");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_lines(out, "CORVANE_KOKKOSARRAY_FFTW\n"), 1);

        // Each impact position has its own shape, so using any response other than that of
        // position 0 would show up here.
        const Array::array_xxf expected = direct_matrix(c.cells, groups.num_group - 1, shape(0), c.nW, c.nT);
        EXPECT_LT(max_rel_diff(got, expected), 1e-5);
    }
}

TEST(ConvolveMatrix, RefusesAChargeMatrixTooSmallForTheWindow)
{
    const TestPlaneResponse pir(5.0, 0.5, 5, 16, distinct_shape());
    const auto groups = ImpactTransform::impact_groups(pir);
    const Window window{0, 6, 0, 12};
    struct Case {
        const char* what;
        int rows, cols;
    };
    // 6 wires need row 50; 12 ticks need 12 columns.
    const Case cases[] = {{"too few rows", 50, 12}, {"too few ticks", 64, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f_data = make_f_data(c.rows, c.cols, {});
        EXPECT_THROW(ImpactTransform::convolve_matrix(f_data, groups.vec_map_resp, window, "test"), ValueError);
    }
    // The exact fit, one row and one tick more than the refused ones, is taken.
    EXPECT_NO_THROW(ImpactTransform::convolve_matrix(make_f_data(51, 12, {}), groups.vec_map_resp, window, "test"));
    // A group without its own response is refused, not dereferenced.
    auto no_centre = groups.vec_map_resp;
    // Groups run from 0 to 10, so 5 is the centre one, and key 0 is its response at wire offset 0.
    no_centre[5].erase(0);
    EXPECT_THROW(ImpactTransform::convolve_matrix(make_f_data(64, 12, {}), no_centre, window, "test"), ValueError);
}

namespace {

    // Wires lie at pitch 0, 5, ... 95, with wire 10 at 50. Impact bins of 0.5 start half a pitch
    // below the first wire, so pitch 50.0 falls in bin (50 + 2.5) / 0.5 = 105 and 51.0 in bin 107.
    Pimpos make_plane() { return Pimpos(20, 0.0, 19 * 5.0); }

    // The pitch line's four numbers.
    std::vector<long> numbers_after(const std::string& line, const std::string& prefix)
    {
        std::vector<long> values;
        // The prefix is removed by its length without being compared, so the line must already
        // begin with it.
        std::stringstream ss(line.substr(prefix.size()));
        long v;
        while (ss >> v) {
            values.push_back(v);
        }
        return values;
    }

}  // namespace

TEST(TransformMatrix, PlacesSampledChargeOfStrideRowsAndLogsItsWindows)
{
    // Charge at impact bins 105 (tick 4) and 107 (tick 6) of wire 10. The
    // pitch window starts at bin 67, so bin 107 is row 40, the fifth stride
    // row, and bin 105 (row 38) falls between stride rows.
    const Pimpos pimpos = make_plane();
    // Bins are 500 wide, the tick that point_depo assumes: tick 4 becomes time 2250, the middle of
    // bin 4.
    const Binning tbins(40, 0.0, 40 * 500.0);
    const Shape shape = distinct_shape(6);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, shape);
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
    ASSERT_TRUE(bd.add(point_depo(4, 50.0, 1000.0), 0.0, 0.0));
    ASSERT_TRUE(bd.add(point_depo(6, 51.0, 500.0), 0.0, 0.0));

    // The capture has to exist before the transform runs, or the lines checked below would be
    // missed.
    LogCapture logs;
    ImpactTransform it(pir, bd);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(it.transform_matrix());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(out, "CORVANE_KOKKOSARRAY_FFTW\n"), 1);

    const auto pitch_lines = logs.starting("zubo: pitch   ");
    ASSERT_EQ(pitch_lines.size(), 1u);
    EXPECT_EQ(pitch_lines[0], "zubo: pitch   67 147 154 12");
    const auto channel_lines = logs.starting("zubo: channel ");
    ASSERT_EQ(channel_lines.size(), 1u);
    EXPECT_EQ(channel_lines[0], "zubo: channel 7 15 8 12");

    const Window w = it.window();
    const long start_pitch = numbers_after(pitch_lines[0], "zubo: pitch   ")[0];
    // Bins and ticks are absolute, while the matrix counts from the window's start, so both are
    // shifted: 105 - 67 = 38 and 107 - 67 = 40.
    const std::vector<Cell> cells{{int(105 - start_pitch), 4 - w.start_tick, 1000.0f},
                                  {int(107 - start_pitch), 6 - w.start_tick, 500.0f}};
    const Array::array_xxf expected = direct_matrix(cells, 10, shape(0), w.nwires(), w.nticks());
    // Two all-zero arrays would also agree, so the reference must contain charge for the
    // comparison to mean anything.
    EXPECT_GT(expected.abs().maxCoeff(), 0.0f);
    EXPECT_LT(max_rel_diff(it.decon_data(), expected), 1e-5);

    EXPECT_EQ(logs.starting("ImpactTransform::transform_matrix: FFT: ").size(), 1u);
    EXPECT_EQ(logs.starting("ImpactTransform::transform_matrix: Total: ").size(), 1u);
    const auto shape_lines = logs.starting("ImpactTransform::transform_matrix: # of channels: ");
    ASSERT_EQ(shape_lines.size(), 1u);
    EXPECT_EQ(shape_lines[0], "ImpactTransform::transform_matrix: # of channels: 8 # of ticks: 12");
    EXPECT_EQ(logs.starting("ImpactTransform::transform_matrix: m_decon_data.sum(): ").size(), 1u);
}

TEST(TransformMatrix, NoChargeGivesZerosAndStillLogsItsWindows)
{
    const Pimpos pimpos = make_plane();
    const Binning tbins(40, 0.0, 40 * 500.0);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, distinct_shape());
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);

    LogCapture logs;
    ImpactTransform it(pir, bd);
    {
        QuietStdout quiet;
        it.transform_matrix();
    }
    // The size is checked too, because a zero maximum says something only about a result that has
    // elements.
    EXPECT_GT(it.decon_data().size(), 0);
    EXPECT_EQ(it.decon_data().abs().maxCoeff(), 0.0f);
    EXPECT_EQ(logs.starting("zubo: pitch   ").size(), 1u);
    EXPECT_EQ(logs.starting("zubo: channel ").size(), 1u);
    EXPECT_EQ(logs.starting("ImpactTransform::transform_matrix: m_decon_data.sum(): 0").size(), 1u);
}

// A second transform on one object would append a second set of impact
// groups; it is refused, whichever paths the two calls take, and leaves the
// first result as it was.
TEST(ImpactTransform, RefusesASecondTransformAndKeepsTheFirstResult)
{
    using transform_fn = bool (ImpactTransform::*)();
    struct Case {
        const char* what;
        transform_fn first, second;
    };
    const Case cases[] = {
        {"vector then vector", &ImpactTransform::transform_vector, &ImpactTransform::transform_vector},
        {"matrix then vector", &ImpactTransform::transform_matrix, &ImpactTransform::transform_vector},
        {"device then matrix", &ImpactTransform::transform_device, &ImpactTransform::transform_matrix},
    };
    const Pimpos pimpos = make_plane();
    const Binning tbins(40, 0.0, 40 * 500.0);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, distinct_shape(6));
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
    // The charge of PlacesSampledChargeOfStrideRowsAndLogsItsWindows: one
    // depo lands on a stride row, so the matrix path sees it too.
    ASSERT_TRUE(bd.add(point_depo(4, 50.0, 1000.0), 0.0, 0.0));
    ASSERT_TRUE(bd.add(point_depo(6, 51.0, 500.0), 0.0, 0.0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh object, since one that has already transformed would refuse the
        // first call too. The charge in bd is shared by all cases.
        ImpactTransform it(pir, bd);
        QuietStdout quiet;
        EXPECT_TRUE((it.*c.first)());
        // This must be a copy: a reference would follow any change made by the second call and
        // compare equal to itself.
        const Array::array_xxf first = it.decon_data();
        const std::size_t ngroups = it.vec_impact().size();
        ASSERT_GT(first.abs().maxCoeff(), 0.0f);
        std::string message;
        try {
            (it.*c.second)();
        }
        catch (const Corvane::RuntimeError& e) {
            // Without an exception the message stays empty, and the search below then fails the
            // test.
            message = e.what();
        }
        EXPECT_NE(message.find("an ImpactTransform does one transform"), std::string::npos) << message;
        EXPECT_EQ(it.vec_impact().size(), ngroups);
        // Equality is exact, with no tolerance, because the refused call must not write to the
        // result at all.
        EXPECT_TRUE((it.decon_data() == first).all());
    }
}
