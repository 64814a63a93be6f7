// The device convolution path against the host path it must reproduce, and
// the 2-D view transforms it runs on.
#include "test_convolution_fixtures.h"
#include "test_driver_fixtures.h"

#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Pimpos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace pardrift_convolution_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Corvane::Pardrift::DeviceCharge;
using Window = ImpactTransform::Window;

namespace {

    // Plane of nwires wires at 5 mm pitch, first centre at 0, ten impact
    // bins per wire; 500 ns ticks from 0.
    Pimpos make_plane(int nwires)
    {
        return Pimpos(nwires, 0.0, (nwires - 1) * 5.0, Vector(0, 0, 1), Vector(0, 1, 0), Point(0, 0, 0), 10);
    }

    // A depo as the binned diffusion takes it: time in ticks, pitch in mm,
    // widths in ns and mm.
    struct Depo {
        double tick, pitch, charge, sigma_time, sigma_pitch;
    };

    void add_depos(BinnedDiffusion_transform& bd, const std::vector<Depo>& depos)
    {
        for (const auto& d : depos) {
            auto depo = std::make_shared<SimpleDepo>(d.tick * 500.0, Point(0, d.pitch, 0), d.charge);
            ASSERT_TRUE(bd.add(depo, d.sigma_time, d.sigma_pitch)) << d.tick << " " << d.pitch;
        }
    }

    // Largest |a - b| over the largest |b|, and the largest |b|.
    std::pair<double, double> relative_difference(const Array::array_xxf& a, const Array::array_xxf& b)
    {
        EXPECT_EQ(a.rows(), b.rows());
        EXPECT_EQ(a.cols(), b.cols());
        if (a.rows() != b.rows() || a.cols() != b.cols() || b.size() == 0) {
            return {a.size() == b.size() ? 0.0 : 1e30, 0.0};
        }
        const double scale = double(b.abs().maxCoeff());
        return {double((a - b).abs().maxCoeff()) / std::max(scale, 1e-30), scale};
    }

    // Responses of every position with its own shape, of `length` samples,
    // except the wire centre's, of `centre_length`: the window's ticks follow
    // the centre's length, so longer responses are cut to the window and
    // what they put after its end wraps to its start.
    Shape uneven_shape(int length, int centre_length)
    {
        return [=](int k) { return distinct_shape(k == 0 ? centre_length : length)(k); };
    }

    std::vector<Depo> points_of_every_group(double centre, double tick)
    {
        std::vector<Depo> depos;
        for (int k = -5; k <= 5; ++k) {
            depos.push_back({tick + k + 5, centre + 0.5 * k + 0.01, 100.0 + 10 * k, 0.0, 0.0});
        }
        return depos;
    }

    struct PathCase {
        const char* name;
        int nwires, nticks;  // plane and readout
        int resp_wires, resp_bins;
        Shape shape;
        std::vector<Depo> depos;
    };

    const std::vector<PathCase>& path_cases()
    {
        static const std::vector<PathCase> cases = {
            {"point charges in every group and on cell edges", 20, 40, 5, 16, distinct_shape(6),
             [] {
                 auto d = points_of_every_group(50.0, 4);
                 d.push_back({20, 52.5, 300.0, 0, 0});  // on the edge between wires 10 and 11
                 d.push_back({21, 47.5, -200.0, 0, 0});
                 return d;
             }()},
            {"diffused depos over several wires and ticks",
             30,
             60,
             7,
             24,
             distinct_shape(9),
             {{10.3, 40.2, -5000, 1100, 2.5}, {30.7, 61.1, 3000, 600, 0.7}, {31.2, 61.3, 2000, 0, 1.3}}},
            {"depos at the plane's and the readout's edges",
             12,
             30,
             5,
             16,
             distinct_shape(6),
             {{0, -2.4, 800, 700, 1.8}, {29.9, 57.4, 900, 900, 2.2}, {0.2, 0.0, 400, 0, 0}, {29, 55.0, 500, 0, 0}}},
            {"responses longer than the window, wrapping in ticks",
             16,
             30,
             5,
             64,
             uneven_shape(40, 3),
             {{12, 30.3, 1000, 800, 1.4}, {25, 35.1, 700, 0, 0}}},
            {"responses spanning more wires than the plane",
             6,
             20,
             9,
             16,
             distinct_shape(5),
             {{5, 0.4, 600, 300, 1.0}, {9, 24.6, 600, 300, 1.0}}},
            {"no charge", 20, 40, 5, 16, distinct_shape(6), {}},
        };
        return cases;
    }

    // The window and result of one transform of the case's depos.
    struct PathResult {
        Window window;
        Array::array_xxf decon;
    };

    template <class Run>
    PathResult run_path(const PathCase& c, IRandom::pointer fluctuate, Run run)
    {
        const Pimpos pimpos = make_plane(c.nwires);
        const Binning tbins(c.nticks, 0.0, c.nticks * 500.0);
        auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, c.resp_wires, c.resp_bins, c.shape);
        BinnedDiffusion_transform bd(pimpos, tbins, 3.0, fluctuate, BinnedDiffusion_transform::linear);
        add_depos(bd, c.depos);
        ImpactTransform it(pir, bd);
        {
            QuietStdout quiet;
            run(it);
        }
        for (int wire = it.window().start_ch; wire < it.window().end_ch; ++wire) {
            const auto wf = it.waveform(wire);
            EXPECT_EQ(int(wf.size()), c.nticks);
        }
        return {it.window(), it.decon_data()};
    }

}  // namespace

// Same window and, to float rounding, the same result as the host path: a
// wrong group, mirror row, weight share, offset row or wrap would move
// charge by a wire, an impact position or a tick.
TEST(TransformDevice, EqualsTheVectorPathWithAndWithoutFluctuation)
{
    const IRandom::pointer fluctuations[] = {nullptr, std::make_shared<pardrift_test::TestRandom>()};
    for (const auto& c : path_cases()) {
        for (const auto& fluctuate : fluctuations) {
            SCOPED_TRACE(std::string(c.name) + (fluctuate ? ", fluctuated" : ""));
            const PathResult host = run_path(c, fluctuate, [](ImpactTransform& it) { it.transform_vector(); });
            const PathResult device = run_path(c, fluctuate, [](ImpactTransform& it) { it.transform_device(); });
            EXPECT_EQ(device.window.start_ch, host.window.start_ch);
            EXPECT_EQ(device.window.end_ch, host.window.end_ch);
            EXPECT_EQ(device.window.start_tick, host.window.start_tick);
            EXPECT_EQ(device.window.end_tick, host.window.end_tick);
            const auto [difference, largest] = relative_difference(device.decon, host.decon);
            EXPECT_LE(difference, 1e-5) << "largest sample " << largest;
            if (!c.depos.empty()) {
                EXPECT_GT(largest, 1.0);
            }
            else {
                EXPECT_EQ(largest, 0.0);
            }
        }
    }
}

namespace {

    // One plane's depos sampled both ways, as charge lists and on the device.
    struct BothSamplings {
        Pimpos pimpos = make_plane(20);
        Binning tbins{40, 0.0, 40 * 500.0};
        std::shared_ptr<TestPlaneResponse> pir =
            std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, distinct_shape(6));
        ImpactTransform::ImpactGroups groups = ImpactTransform::impact_groups(*pir);
        BinnedDiffusion_transform bd_lists{pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear};
        BinnedDiffusion_transform bd_device{pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear};
        std::vector<ImpactTransform::charge_list_t> lists;
        DeviceCharge device;

        // Sampled for the reduced impacts `impacts`, by default the groups'.
        explicit BothSamplings(const std::vector<Depo>& depos, std::vector<int> impacts = {})
        {
            if (impacts.empty()) {
                impacts = groups.vec_impact;
            }
            add_depos(bd_lists, depos);
            add_depos(bd_device, depos);
            QuietStdout quiet;
            lists.resize(impacts.size());
            bd_lists.get_charge_vec(lists, impacts);
            device = bd_device.sample_device_charge(impacts);
        }
    };

}  // namespace

// Windows just wide enough for the responses, so that the wire convolution
// wraps around, and short in ticks, so that the time convolution does.
TEST(ConvolveDevice, EqualsConvolveVectorOnWindowsWhereTheConvolutionWraps)
{
    const std::vector<Depo> depos = {{3, 40.1, 900, 600, 1.2}, {8, 44.8, 500, 0, 0}, {9, 35.3, -700, 300, 0.4}};
    struct Case {
        const char* name;
        Window window;
    };
    const Case cases[] = {
        {"wires: exactly the responses' span", {6, 11, 0, 16}},
        {"wires: one more than the span", {5, 11, 0, 16}},
        {"ticks: shorter than the responses", {4, 14, 0, 14}},
        {"both", {5, 10, 0, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BothSamplings s(depos);
        const Array::array_xxf host =
            ImpactTransform::convolve_vector(s.lists, s.groups.vec_map_resp, s.groups.num_pad_wire, c.window, "test");
        const Array::array_xxf device =
            ImpactTransform::convolve_device(s.device, s.groups.vec_map_resp, s.groups.num_pad_wire, c.window, "test");
        const auto [difference, largest] = relative_difference(device, host);
        EXPECT_LE(difference, 1e-5);
        EXPECT_GT(largest, 1.0);
    }
}

// With only reduced impact 0 listed, every impact bin sends both of its
// shares to group 0, as the charge lists do: the whole charge, once.
TEST(ConvolveDevice, ImpactsNotListedGoToTheFirstGroupAsInTheChargeLists)
{
    BothSamplings s({{3, 40.1, 900, 600, 1.2}, {9, 35.3, -700, 300, 0.4}}, {0});
    const std::vector<ImpactTransform::response_map_t> centre_only = {s.groups.vec_map_resp[5]};
    const Window window{4, 14, 0, 16};
    const Array::array_xxf host =
        ImpactTransform::convolve_vector(s.lists, centre_only, s.groups.num_pad_wire, window, "test");
    const Array::array_xxf device =
        ImpactTransform::convolve_device(s.device, centre_only, s.groups.num_pad_wire, window, "test");
    const auto [difference, largest] = relative_difference(device, host);
    EXPECT_LE(difference, 1e-5);
    EXPECT_GT(largest, 1.0);
}

TEST(ConvolveDevice, RefusesBadInputWithAMessageNamingTheResponse)
{
    BothSamplings s({{5, 40.1, 900, 600, 1.2}});
    const Window fits{4, 14, 0, 20};
    auto ten_groups = s.groups.vec_map_resp;
    ten_groups.pop_back();
    auto missing_offset = s.groups.vec_map_resp;
    missing_offset[2].erase(-1);
    // The charge was sampled with 11 groups: bins route to groups 9 and 10.
    const std::vector<ImpactTransform::response_map_t> nine_groups(s.groups.vec_map_resp.begin() + 1,
                                                                   s.groups.vec_map_resp.end() - 1);
    struct Case {
        const char* name;
        std::vector<ImpactTransform::response_map_t> responses;
        Window window;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {"an even number of groups", ten_groups, fits, {"gives 10 impact groups", "odd number G of groups"}},
        {"a missing offset", missing_offset, fits, {"no response for wire offset -1 in impact group 2"}},
        {"a window narrower than the responses", s.groups.vec_map_resp, {6, 10, 0, 20}, {"narrower than the 5 wires"}},
        {"charge beyond the window's wires",
         s.groups.vec_map_resp,
         {0, 8, 0, 20},
         {"lies outside the convolution window of wires [0, 8)"}},
        {"charge before the window's ticks", s.groups.vec_map_resp, {4, 14, 4, 24}, {"ticks [4, 24)"}},
        {"charge routed to groups the responses lack",
         nine_groups,
         fits,
         {"routes to groups", "gives 9 impact groups"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg;
        try {
            ImpactTransform::convolve_device(s.device, c.responses, s.groups.num_pad_wire, c.window,
                                             "the test response");
        }
        catch (const ValueError& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find("the test response"), std::string::npos) << msg;
        for (const auto& part : c.in_message) {
            EXPECT_NE(msg.find(part), std::string::npos) << msg;
        }
    }
}

// A transposed axis, a missing scale, a transform of only one axis, a plan
// run on data aligned otherwise than it was made for, or a plan of another
// shape reused would each break one of these. Every shape is transformed
// twice, the second time through the plan of the first, on other values.
TEST(ViewFFT, ForwardIsTheDirectTwoDimensionalSumAndInverseUndoesIt)
{
    struct Case {
        int rows, cols;  // the transformed view
        int first_col;   // its first column in an allocation of cols + first_col + 1 columns
    };
    // An odd first column of an odd row count puts the data 8 bytes off a
    // 16-byte boundary; 24 x 1 and 1 x 30 transform one axis only.
    const Case cases[] = {{3, 4, 0}, {3, 4, 1}, {12, 10, 0}, {7, 15, 3}, {24, 1, 0}, {1, 30, 2}, {16, 16, 1}};
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> value(-1, 1);
    const double two_pi = 2 * std::acos(-1.0);
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + " from column " +
                         std::to_string(c.first_col) + ", round " + std::to_string(round));
            const int rows = c.rows, cols = c.cols;
            KokkosArray::array_xxc whole("whole", rows, cols + c.first_col + 1);
            auto data = Kokkos::subview(whole, Kokkos::ALL, std::make_pair(c.first_col, c.first_col + cols));
            auto data_h = Kokkos::create_mirror_view(data);
            std::vector<std::complex<double>> input(rows * cols);
            for (int j = 0; j < cols; ++j) {
                for (int i = 0; i < rows; ++i) {
                    const Kokkos::complex<float> x(value(gen), value(gen));
                    data_h(i, j) = x;
                    input[i + rows * j] = {x.real(), x.imag()};
                }
            }
            Kokkos::deep_copy(data, data_h);

            Corvane::Pardrift::detail::dft2d_inplace(data);
            Kokkos::deep_copy(data_h, data);
            for (int q = 0; q < cols; ++q) {
                for (int p = 0; p < rows; ++p) {
                    std::complex<double> sum = 0;
                    for (int j = 0; j < cols; ++j) {
                        for (int i = 0; i < rows; ++i) {
                            sum += input[i + rows * j] *
                                   std::polar(1.0, -two_pi * (double(p * i) / rows + double(q * j) / cols));
                        }
                    }
                    EXPECT_NEAR(data_h(p, q).real(), sum.real(), 2e-5) << p << " " << q;
                    EXPECT_NEAR(data_h(p, q).imag(), sum.imag(), 2e-5) << p << " " << q;
                }
            }

            Corvane::Pardrift::detail::idft2d_inplace(data);
            Kokkos::deep_copy(data_h, data);
            for (int j = 0; j < cols; ++j) {
                for (int i = 0; i < rows; ++i) {
                    EXPECT_NEAR(data_h(i, j).real(), input[i + rows * j].real(), 1e-6);
                    EXPECT_NEAR(data_h(i, j).imag(), input[i + rows * j].imag(), 1e-6);
                }
            }
            // The columns beside the range are left alone.
            auto whole_h = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), whole);
            for (int j = 0; j < cols + c.first_col + 1; ++j) {
                if (j >= c.first_col && j < c.first_col + cols) {
                    continue;
                }
                for (int i = 0; i < rows; ++i) {
                    EXPECT_EQ(whole_h(i, j), Kokkos::complex<float>(0, 0)) << i << " " << j;
                }
            }
        }
    }
}

// The stage-timing hook only observes: a timed transform gives the untimed
// one's window and result, and reports the charge it sampled (the vector
// path's list entries, counted here from a sampling of its own; the matrix
// path's charge rows, enough for the impact rows its convolution reads).
TEST(TransformStageTiming, TimedTransformsGiveTheUntimedResultAndReportTheirCharge)
{
    using Path = ImpactTransform::ConvolutionPath;
    const Path paths[] = {Path::vector, Path::device, Path::matrix};
    for (const auto& c : path_cases()) {
        for (const Path path : paths) {
            SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(int(path)));
            ImpactTransform::StageTiming timing;
            const PathResult untimed = run_path(c, nullptr, [&](ImpactTransform& it) { it.transform(path); });
            const PathResult timed = run_path(c, nullptr, [&](ImpactTransform& it) {
                it.set_stage_timing(&timing);
                it.transform(path);
            });
            EXPECT_EQ(timed.window.start_ch, untimed.window.start_ch);
            EXPECT_EQ(timed.window.end_tick, untimed.window.end_tick);
            // The scatters of the device and matrix paths add atomically, in
            // a scheduling order: their sums may round differently.
            const auto [difference, largest] = relative_difference(timed.decon, untimed.decon);
            EXPECT_LE(difference, path == Path::vector ? 0.0 : 1e-6) << "largest sample " << largest;

            std::size_t entries = 0;
            {
                const Pimpos pimpos = make_plane(c.nwires);
                const Binning tbins(c.nticks, 0.0, c.nticks * 500.0);
                TestPlaneResponse pir(5.0, 0.5, c.resp_wires, c.resp_bins, c.shape);
                auto groups = ImpactTransform::impact_groups(pir);
                BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
                add_depos(bd, c.depos);
                std::vector<ImpactTransform::charge_list_t> lists(groups.vec_impact.size());
                QuietStdout quiet;
                bd.get_charge_vec(lists, groups.vec_impact);
                for (const auto& list : lists) {
                    entries += list.size();
                }
            }
            EXPECT_EQ(timing.list_entries, path == Path::vector ? entries : 0u);
            if (path == Path::matrix) {
                const int num_group = int(std::round(5.0 / 0.5)) + 1;
                EXPECT_GT(timing.charge_rows, (num_group - 1) * (timed.window.nwires() - 1));
            }
            else {
                EXPECT_EQ(timing.charge_rows, 0);
            }
        }
    }
}

namespace {

    // A host view's values as doubles, column-major.
    std::vector<std::complex<double>> values_of(const KokkosArray::array_xxc& v)
    {
        auto h = Kokkos::create_mirror_view(v);
        Kokkos::deep_copy(h, v);
        std::vector<std::complex<double>> out(v.size());
        for (std::size_t j = 0; j < v.extent(1); ++j) {
            for (std::size_t i = 0; i < v.extent(0); ++i) {
                out[i + v.extent(0) * j] = {h(i, j).real(), h(i, j).imag()};
            }
        }
        return out;
    }

    KokkosArray::array_xxc view_of(const std::vector<std::complex<double>>& values, int rows, int cols)
    {
        KokkosArray::array_xxc v("values", rows, cols);
        auto h = Kokkos::create_mirror_view(v);
        for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < rows; ++i) {
                h(i, j) =
                    Kokkos::complex<float>(float(values[i + rows * j].real()), float(values[i + rows * j].imag()));
            }
        }
        Kokkos::deep_copy(v, h);
        return v;
    }

}  // namespace

// The convolution sum against circular convolutions summed directly in
// double: a product with the wrong spectrum or column, a missing scale or
// axis of the inverse or a first input counted twice (out written over it)
// would each break one of these. Spectra are the
// direct DFTs of distinct kernels, so nothing here uses the transforms
// under test to make its expectation.
TEST(ViewFFT, ConvolutionSumIsTheSumOfDirectCircularConvolutions)
{
    struct Case {
        int rows, cols, ninputs;
        bool out_is_first;  // out written over inputs[0]
    };
    const Case cases[] = {{6, 5, 3, true}, {7, 9, 2, false}, {9, 4, 1, true}, {12, 14, 4, false}, {1, 8, 2, true}};
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-1, 1);
    const double two_pi = 2 * std::acos(-1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", " + std::to_string(c.ninputs) +
                     " inputs, " + (c.out_is_first ? "out over input 0" : "out apart"));
        const int rows = c.rows, cols = c.cols, n = rows * cols;
        std::vector<KokkosArray::array_xxc> inputs, spectra;
        std::vector<std::complex<double>> expected(n);
        for (int k = 0; k < c.ninputs; ++k) {
            std::vector<std::complex<double>> x(n), kernel(n), spectrum(n);
            for (auto& v : x) {
                v = {value(gen), value(gen)};
            }
            for (auto& v : kernel) {
                v = {value(gen), value(gen)};
            }
            for (int q = 0; q < cols; ++q) {
                for (int p = 0; p < rows; ++p) {
                    std::complex<double> sum = 0;
                    for (int j = 0; j < cols; ++j) {
                        for (int i = 0; i < rows; ++i) {
                            sum += kernel[i + rows * j] *
                                   std::polar(1.0, -two_pi * (double(p * i) / rows + double(q * j) / cols));
                        }
                    }
                    spectrum[p + rows * q] = sum;
                }
            }
            for (int j = 0; j < cols; ++j) {
                for (int i = 0; i < rows; ++i) {
                    for (int jj = 0; jj < cols; ++jj) {
                        for (int ii = 0; ii < rows; ++ii) {
                            expected[i + rows * j] +=
                                x[ii + rows * jj] * kernel[(i - ii + rows) % rows + rows * ((j - jj + cols) % cols)];
                        }
                    }
                }
            }
            inputs.push_back(view_of(x, rows, cols));
            spectra.push_back(view_of(spectrum, rows, cols));
        }
        KokkosArray::array_xxc out = c.out_is_first ? inputs[0] : KokkosArray::array_xxc("out", rows, cols);
        Corvane::Pardrift::detail::convolve_sum_inplace(inputs, spectra, out);
        const auto got = values_of(out);
        for (int i = 0; i < n; ++i) {
            // Sums of up to 4 x 12 x 14 products of order 1, in float.
            EXPECT_NEAR(got[i].real(), expected[i].real(), 2e-4) << i;
            EXPECT_NEAR(got[i].imag(), expected[i].imag(), 2e-4) << i;
        }
    }
}

// Views the sum cannot take are refused, not read or written out of bounds.
TEST(ViewFFT, ConvolutionSumRefusesMismatchedViews)
{
    using Corvane::Pardrift::detail::convolve_sum_inplace;
    const KokkosArray::array_xxc a("a", 4, 6), b("b", 4, 6), wide("wide", 4, 7);
    const KokkosArray::array_xxc whole("whole", 5, 6);
    const KokkosArray::array_xxc strided = Kokkos::subview(whole, std::make_pair(0, 4), Kokkos::ALL);
    struct Case {
        const char* name;
        std::vector<KokkosArray::array_xxc> inputs, spectra;
        KokkosArray::array_xxc out;
        const char* in_message;
    };
    const Case cases[] = {
        {"a spectrum too few", {a, b}, {a}, a, "one spectrum per input"},
        {"no inputs", {}, {}, a, "one spectrum per input"},
        {"a spectrum of another shape", {a}, {wide}, a, "one shape"},
        {"an output of another shape", {a}, {b}, wide, "one shape"},
        {"a strided input", {strided}, {b}, a, "contiguous"},
        {"the output over a later input", {a, b}, {a, a}, b, "input 1 is the output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg;
        try {
            convolve_sum_inplace(c.inputs, c.spectra, c.out);
        }
        catch (const ValueError& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.in_message), std::string::npos) << msg;
    }
}
