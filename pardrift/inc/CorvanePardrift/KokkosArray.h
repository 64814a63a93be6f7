// Kokkos view types shared by the plug-in's device code, views filled with a
// constant, and text renderings of views for diagnostics.
#ifndef CORVANEPARDRIFT_KOKKOSARRAY_H
#define CORVANEPARDRIFT_KOKKOSARRAY_H

#include <Kokkos_Complex.hpp>
#include <Kokkos_Core.hpp>

#include <sstream>
#include <string>
#include <typeinfo>

namespace Corvane::KokkosArray {

    // Every view, policy and pool of the plug-in runs here; no back end is named.
    using exec_space = Kokkos::DefaultExecutionSpace;

    using Index = int;     // extents and lengths given to the helpers
    using Scalar = float;  // fill values given to the helpers

    // Column-major (first index fastest): element (i, j) of a 2-D view lies at
    // i + j * stride, so one tick across all wires is contiguous.
    using array_xxf = Kokkos::View<float**, Kokkos::LayoutLeft, exec_space>;
    using array_xf = Kokkos::View<float*, Kokkos::LayoutLeft, exec_space>;
    using array_xxc = Kokkos::View<Kokkos::complex<float>**, Kokkos::LayoutLeft, exec_space>;
    using array_xc = Kokkos::View<Kokkos::complex<float>*, Kokkos::LayoutLeft, exec_space>;
    // Host memory; can wrap existing host memory without a copy
    // (array_xc_h(pointer, n) makes an unmanaged view).
    using array_xc_h = Kokkos::View<Kokkos::complex<float>*, Kokkos::LayoutLeft, Kokkos::HostSpace>;

    // A new 1-D view labelled "ret" of extent N0, every element val
    // (for a complex element type, (val, 0)).
    template <class ViewType>
    ViewType gen_1d_view(const Index N0, const Scalar val)
    {
        ViewType ret(Kokkos::view_alloc(std::string("ret"), Kokkos::WithoutInitializing), N0);
        Kokkos::deep_copy(ret, typename ViewType::non_const_value_type(val));
        return ret;
    }

    // A new 2-D view labelled "ret" of extents (N0, N1), every element val.
    template <class ViewType>
    ViewType gen_2d_view(const Index N0, const Index N1, const Scalar val)
    {
        ViewType ret(Kokkos::view_alloc(std::string("ret"), Kokkos::WithoutInitializing), N0, N1);
        Kokkos::deep_copy(ret, typename ViewType::non_const_value_type(val));
        return ret;
    }

    // A new 2-D view of zeros.
    template <class ViewType>
    ViewType Zero(const Index N0, const Index N1)
    {
        return gen_2d_view<ViewType>(N0, N1, 0);
    }

    // Text of a 1-D view: its RTTI type name and shape, then elements 0..L and
    // N-L..N-1 (one "... " for the elided middle), a newline, and "All Zero!"
    // when the view is empty or every element equals zero (NaN is non-zero).
    template <class ViewType>
    std::string dump_1d_view(const ViewType& A, const Index length_limit)
    {
        using value_type = typename ViewType::non_const_value_type;
        const Index N = Index(A.extent(0));
        std::stringstream ss;
        ss << typeid(ViewType).name() << ", shape: {" << N << "} :\n";

        auto h_A = Kokkos::create_mirror_view(A);
        Kokkos::deep_copy(h_A, A);

        bool all_zero = true;
        bool first_skip = true;
        for (Index i = 0; i < N; ++i) {
            if (!(h_A(i) == value_type(0))) {
                all_zero = false;
            }
            if (i > length_limit && i < N - length_limit) {
                if (first_skip) {
                    ss << "... ";
                    first_skip = false;
                }
                continue;
            }
            ss << h_A(i) << " ";
        }
        ss << std::endl;
        if (N <= 0 || all_zero) {
            ss << "All Zero!\n";
        }
        return ss.str();
    }

    // Text of a 2-D view: type name and shape, then rows 0..L and N0-L..N0-1
    // (one "... " line for the elided rows), within each row the columns
    // likewise, one line per row, and "All Zero!" as for dump_1d_view.
    template <class ViewType>
    std::string dump_2d_view(const ViewType& A, const Index length_limit)
    {
        using value_type = typename ViewType::non_const_value_type;
        const Index N0 = Index(A.extent(0));
        const Index N1 = Index(A.extent(1));
        std::stringstream ss;
        ss << typeid(ViewType).name() << ", shape: {" << N0 << ", " << N1 << "} :\n";

        auto h_A = Kokkos::create_mirror_view(A);
        Kokkos::deep_copy(h_A, A);

        // Zeros are judged over every element, shown or not.
        bool all_zero = true;
        for (Index j = 0; j < N1 && all_zero; ++j) {
            for (Index i = 0; i < N0; ++i) {
                if (!(h_A(i, j) == value_type(0))) {
                    all_zero = false;
                    break;
                }
            }
        }

        bool first_row_skip = true;
        for (Index i = 0; i < N0; ++i) {
            if (i > length_limit && i < N0 - length_limit) {
                if (first_row_skip) {
                    ss << "... \n";
                    first_row_skip = false;
                }
                continue;
            }
            bool first_col_skip = true;
            for (Index j = 0; j < N1; ++j) {
                if (j > length_limit && j < N1 - length_limit) {
                    if (first_col_skip) {
                        ss << "... ";
                        first_col_skip = false;
                    }
                    continue;
                }
                ss << h_A(i, j) << " ";
            }
            ss << std::endl;
        }
        if (N0 <= 0 || all_zero) {
            ss << "All Zero!\n";
        }
        return ss.str();
    }

}  // namespace Corvane::KokkosArray

#endif
