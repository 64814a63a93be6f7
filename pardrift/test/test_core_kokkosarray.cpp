// View creation and text dumps of the Kokkos view toolkit.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/KokkosArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

using namespace Corvane::KokkosArray;

namespace {

    // Values go through a host mirror and are then copied over, since the view's own memory need
    // not be reachable from the host. An empty vector gives a view of extent 0, and the copy loop
    // does not run.
    template <class ViewType>
    ViewType make_1d(const std::vector<typename ViewType::non_const_value_type>& values)
    {
        ViewType view("values", values.size());
        auto h_view = Kokkos::create_mirror_view(view);
        for (std::size_t i = 0; i < values.size(); ++i) {
            h_view(i) = values[i];
        }
        Kokkos::deep_copy(view, h_view);
        return view;
    }

    // Row-major table of values into a column-major view.
    array_xxf make_2d(int n0, int n1, const std::vector<float>& row_major)
    {
        array_xxf view("values", n0, n1);
        auto h_view = Kokkos::create_mirror_view(view);
        for (int i = 0; i < n0; ++i) {
            for (int j = 0; j < n1; ++j) {
                // The table holds n0 * n1 values. With n1 = 3, element (1, 0) is read from
                // position 3 of the table, whatever place the view's own layout gives it. When
                // either extent is 0 nothing is read, so an empty table will do.
                h_view(i, j) = row_major[i * n1 + j];
            }
        }
        Kokkos::deep_copy(view, h_view);
        return view;
    }

    // The header carries the RTTI name of ViewType, so the template argument has to be the exact
    // type of the view being dumped, not merely one with the same elements.
    template <class ViewType>
    std::string header_1d(int n)
    {
        return std::string(typeid(ViewType).name()) + ", shape: {" + std::to_string(n) + "} :\n";
    }

    std::vector<float> iota(int n)
    {
        std::vector<float> v(n);
        for (int i = 0; i < n; ++i) {
            v[i] = float(i);
        }
        return v;
    }

}  // namespace

TEST(KokkosArrayGen, FillsEveryElementAndLabelsTheView)
{
    // The fill value is given as a double and stored as float. 2.5 and -1.25 are exact in both,
    // which is why plain equality can be used below.
    const auto v1 = gen_1d_view<array_xf>(5, 2.5);
    auto h1 = Kokkos::create_mirror_view(v1);
    Kokkos::deep_copy(h1, v1);
    ASSERT_EQ(v1.extent(0), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(h1(i), 2.5f);
    }
    EXPECT_EQ(v1.label(), "ret");

    const auto v2 = gen_2d_view<array_xxf>(3, 4, -1.25);
    auto h2 = Kokkos::create_mirror_view(v2);
    Kokkos::deep_copy(h2, v2);
    EXPECT_EQ(v2.label(), "ret");
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(h2(i, j), -1.25f);
        }
    }
}

TEST(KokkosArrayGen, ComplexFillHasZeroImaginaryPart)
{
    // The integer 4 fills a complex view: it becomes the real part, and the imaginary part has to
    // be zero rather than a second copy of the value.
    const auto v = gen_2d_view<array_xxc>(2, 3, 4);
    auto h = Kokkos::create_mirror_view(v);
    Kokkos::deep_copy(h, v);
    ASSERT_EQ(v.size(), 6u);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(h(i, j).real(), 4.0f);
            EXPECT_EQ(h(i, j).imag(), 0.0f);
        }
    }
}

TEST(KokkosArrayGen, EmptyExtentAndZero)
{
    // An empty first extent must not collapse the second: the shape stays 0 by 7, while the size
    // is the product, 0.
    const auto empty = gen_2d_view<array_xxf>(0, 7, 1.5);
    EXPECT_EQ(empty.extent(0), 0u);
    EXPECT_EQ(empty.extent(1), 7u);
    EXPECT_EQ(empty.size(), 0u);

    const auto z = Zero<array_xxc>(3, 2);
    auto h = Kokkos::create_mirror_view(z);
    Kokkos::deep_copy(h, z);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(h(i, j), Kokkos::complex<float>(0, 0));
        }
    }
}

TEST(KokkosArrayGen, ViewsAreColumnMajor)
{
    // One tick across all rows is contiguous: element (i, j) at i + j * rows.
    auto v = gen_2d_view<array_xxf>(3, 4, 0);
    // The addresses come from the view itself, not from a mirror, because the layout of the
    // original is what is tested. This needs a view whose elements the host can reach.
    EXPECT_EQ(&v(1, 0) - &v(0, 0), 1);
    EXPECT_EQ(&v(0, 1) - &v(0, 0), 3);
}

TEST(KokkosArrayDump, OneDimensionalCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> values;
        int limit;
        std::string body;
    };
    // With limit L, the dump shows the first L + 1 and the last L elements once there are more
    // than 2L + 1. Six values with L = 2 exceed 5, so 0 1 2 and 4 5 appear and 3 is elided. The
    // "All Zero!" line depends on the elided values too: {0, 0, 7, 0, 0} with L = 0 prints just
    // the first 0, yet does not get the line. An empty view does get it, after an empty line of
    // values.
    const Case cases[] = {
        {"ten values, limit 2", iota(10), 2, "0 1 2 ... 8 9 \n"},
        {"limit 0 shows only element 0", iota(5), 0, "0 ... \n"},
        {"N == 2L+1 shows all", iota(5), 2, "0 1 2 3 4 \n"},
        {"N < 2L+1 shows all", iota(3), 5, "0 1 2 \n"},
        {"N == 2L+2 elides one", iota(6), 2, "0 1 2 ... 4 5 \n"},
        {"empty view", {}, 3, "\nAll Zero!\n"},
        {"all zeros", {0, 0, 0}, 10, "0 0 0 \nAll Zero!\n"},
        {"zeros shown, non-zero elided", {0, 0, 7, 0, 0}, 0, "0 ... \n"},
        {"NaN is not zero", {0, nan}, 10, "0 nan \n"},
        {"six significant digits", {0.5f, 1.0f / 3.0f, 1234567.0f}, 10, "0.5 0.333333 1.23457e+06 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = make_1d<array_xf>(c.values);
        EXPECT_EQ(dump_1d_view(view, c.limit), header_1d<array_xf>(int(c.values.size())) + c.body);
    }
}

TEST(KokkosArrayDump, OneDimensionalIntegerViewsOfDefaultType)
{
    using uint_view = Kokkos::View<unsigned int*>;
    using ulong_view = Kokkos::View<unsigned long*>;
    const auto ui = make_1d<uint_view>({3, 1, 4});
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so a dump that went through int
    // would print something else.
    const auto ul = make_1d<ulong_view>({4000000000ul, 0});
    EXPECT_EQ(dump_1d_view(ui, 10000), header_1d<uint_view>(3) + "3 1 4 \n");
    EXPECT_EQ(dump_1d_view(ul, 10000), header_1d<ulong_view>(2) + "4000000000 0 \n");
    // The type name is the compiler's RTTI text of the view type; the
    // sampler's own views are of these default types, so their dumps name
    // no execution space ("N6Kokkos4ViewIPjJEEE", not "...NS_6SerialE...").
    EXPECT_STREQ(typeid(uint_view).name(), "N6Kokkos4ViewIPjJEEE");
    // Both literals follow the Itanium C++ ABI's mangling, as used by GCC and Clang, so these two
    // checks hold just for compilers that share it.
    EXPECT_STREQ(typeid(ulong_view).name(), "N6Kokkos4ViewIPmJEEE");
    EXPECT_EQ(typeid(Corvane::Pardrift::BinnedDiffusion_transform::size_vt), typeid(uint_view));
    EXPECT_EQ(typeid(Corvane::Pardrift::BinnedDiffusion_transform::idx_vt), typeid(ulong_view));
}

TEST(KokkosArrayDump, TwoDimensionalCases)
{
    struct Case {
        const char* what;
        int n0, n1;
        std::vector<float> row_major;
        int limit;
        std::string body;
    };
    // Rows and columns follow the same rule independently. For 5 x 5 with limit 1, rows 0, 1 and 4
    // are printed, each with columns 0, 1 and 4, and the skipped rows become one line of dots. Two
    // rows without columns still print two line ends, whereas a view without rows prints nothing
    // between the header and "All Zero!".
    const Case cases[] = {
        {"small, all shown", 2, 3, {1, 2, 3, 4, 5, 6}, 10, "1 2 3 \n4 5 6 \n"},
        {"rows and columns elided", 5, 5, iota(25), 1, "0 1 ... 4 \n5 6 ... 9 \n... \n20 21 ... 24 \n"},
        {"rows but no columns", 2, 0, {}, 3, "\n\nAll Zero!\n"},
        {"no rows", 0, 4, {}, 3, "All Zero!\n"},
        {"all zeros", 2, 2, {0, 0, 0, 0}, 3, "0 0 \n0 0 \nAll Zero!\n"},
        {"non-zero only in elided rows", 4, 1, {0, 0, 5, 0}, 0, "0 \n... \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = make_2d(c.n0, c.n1, c.row_major);
        const std::string header = std::string(typeid(array_xxf).name()) + ", shape: {" + std::to_string(c.n0) + ", " +
                                   std::to_string(c.n1) + "} :\n";
        EXPECT_EQ(dump_2d_view(view, c.limit), header + c.body);
    }
}
