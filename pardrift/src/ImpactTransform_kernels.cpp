// The matrix path's convolution on Kokkos views.
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/KokkosArray_fftw.h"
#include "CorvanePardrift/detail/FrequencyMath.h"

#include "Corvane/Util/Exceptions.h"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Corvane::Pardrift {

    namespace {

        using exec_space = KokkosArray::exec_space;
        using policy1d = Kokkos::RangePolicy<exec_space>;
        using policy2d = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>;
        using array_xxf = KokkosArray::array_xxf;
        using array_xf = KokkosArray::array_xf;
        using array_xxc = KokkosArray::array_xxc;
        using array_xc = KokkosArray::array_xc;
        using array_xc_h = KokkosArray::array_xc_h;

    }  // namespace

    // Takes each wire's row of charge over ticks and convolves it with the centre group's offset-0
    // response by multiplying spectra. The first index is wire and the second is tick throughout;
    // in the transforms, axis argument 0 acts along ticks and 1 across wires. The result is nW by
    // nT. Since the product is taken on nT-point spectra, the convolution is circular: response
    // tails running past the last tick wrap round to the first ticks.
    Array::array_xxf ImpactTransform::convolve_matrix(const array_xxf& f_data,
                                                      const std::vector<response_map_t>& responses,
                                                      const Window& window, const std::string& label)
    {
        const int nW = window.nwires();
        const int nT = window.nticks();
        const int ngroups = int(responses.size());
        // One impact row per wire, G - 1 impact spacings apart, convolved with
        // the centre group's own response: for ten spacings per pitch, rows
        // 0, 10, 20, ... and group 5.
        const int row_stride = ngroups - 1;
        const int centre = row_stride / 2;

        IImpactResponse::pointer centre_resp;
        // Guards the indexing of responses: with no groups the stride is -1 and there is no
        // element to look at, and with one group the stride is 0, so every wire would read row 0.
        // In both cases the pointer stays null and the check below throws.
        if (ngroups >= 2) {
            auto it = responses[centre].find(0);
            if (it != responses[centre].end()) {
                centre_resp = it->second;
            }
        }
        if (!centre_resp) {
            std::stringstream ss;
            ss << label << " gives " << ngroups << " impact groups and no response for wire offset 0 of group "
               << centre << " (the matrix convolution needs at least two groups and the centre group's own "
               << "response): check the plane response";
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{ss.str()});
        }
        // Computed as long so that a large wire count cannot overflow int. With 11 groups and 100
        // wires the last row is 10 * 99 = 990, so the matrix needs at least 991 rows.
        const long last_row = long(row_stride) * (nW - 1);
        if (nW > 0 && (last_row >= long(f_data.extent(0)) || long(f_data.extent(1)) < nT)) {
            std::stringstream ss;
            ss << "the charge matrix of " << f_data.extent(0) << " impact rows by " << f_data.extent(1)
               << " ticks lacks row " << last_row << " or tick " << nT - 1 << " that " << nW << " wires by " << nT
               << " ticks with a row stride of " << row_stride << " need, for " << label
               << " (the matrix must span the window): size the charge matrix from the window";
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{ss.str()});
        }

        // Must start at zero because the accumulation kernel near the end adds to it with +=.
        array_xxc acc_data_f_w = KokkosArray::Zero<array_xxc>(nW, nT);
        // Every (wire, tick) cell is written by the kernel below.
        array_xxf data_t_w(Kokkos::view_alloc(std::string("WireRows"), Kokkos::WithoutInitializing), nW, nT);

        Kokkos::parallel_for(
            "PickWireRows", policy2d({0, 0}, {int(data_t_w.extent(0)), int(data_t_w.extent(1))}),
            KOKKOS_LAMBDA(const int i, const int j) { data_t_w(i, j) = f_data(row_stride * i, j); });
        // A parallel_for may return before its kernel has finished, so the fence makes sure the
        // rows are filled before the transform reads them.
        Kokkos::fence();

        array_xxc data_f_w = KokkosArray::dft_rc(data_t_w, 0);
        data_f_w = KokkosArray::dft_cc(data_f_w, 1);

        // Only row 0 holds the response; the other wire rows stay zero.
        array_xxc resp_f_w = KokkosArray::Zero<array_xxc>(nW, nT);

        // The centre response's spectrum, copied to the device once.
        Waveform::compseq_t rs1 = centre_resp->spectrum();
        // This view only wraps the memory of rs1 and does not own it, so rs1 has to stay alive and
        // unresized until the deep copy is done.
        array_xc_h rs1_k_h(reinterpret_cast<Kokkos::complex<float>*>(rs1.data()), rs1.size());
        array_xc rs1_k(Kokkos::view_alloc(std::string("CentreResponseSpectrum"), Kokkos::WithoutInitializing),
                       rs1.size());
        Kokkos::deep_copy(rs1_k, rs1_k_h);

        // Its time response from tick 0, cut or extended with zeros to nT.
        array_xf rs1_t_k = KokkosArray::idft(rs1_k);
        // A spectrum cannot be cut or padded to another length bin by bin, hence the detour
        // through time. With nT = 1000 and a 200-tick response, 200 values are copied and 800
        // zeros follow; with nT = 100 only the first 100 are kept.
        array_xf rs1_reduced_k = KokkosArray::gen_1d_view<array_xf>(nT, 0);
        const int red_size = std::min(nT, int(rs1_t_k.extent(0)));
        Kokkos::parallel_for(
            "CutResponseToWindow", policy1d(0, red_size),
            KOKKOS_LAMBDA(const int i) { rs1_reduced_k(i) = rs1_t_k(i); });
        Kokkos::fence();

        // From here rs1_k has nT bins instead of the response's own length, which the loop over nT
        // below relies on.
        rs1_k = KokkosArray::dft(rs1_reduced_k);
        Kokkos::parallel_for(
            "PlaceResponseRow", policy1d(0, nT), KOKKOS_LAMBDA(const int i) { resp_f_w(0, i) = rs1_k(i); });
        Kokkos::fence();
        // A row that is nonzero only at wire 0 transforms to the same values at every wire
        // frequency, so the product below mixes no charge between wires.
        resp_f_w = KokkosArray::dft_cc(resp_f_w, 1);

        Kokkos::parallel_for(
            "MultiplyBySpectrum", policy2d({0, 0}, {int(data_f_w.extent(0)), int(data_f_w.extent(1))}),
            KOKKOS_LAMBDA(const int i, const int j) {
                data_f_w(i, j) = detail::spectrum_product(data_f_w(i, j), resp_f_w(i, j));
            });
        Kokkos::fence();
        // The inverses run in the reverse order of the forward transforms: wires first, here, then
        // ticks after the accumulation.
        data_f_w = KokkosArray::idft_cc(data_f_w, 1);

        Kokkos::parallel_for(
            "AccumulateSpectra", policy2d({0, 0}, {int(data_f_w.extent(0)), int(data_f_w.extent(1))}),
            KOKKOS_LAMBDA(const int i, const int j) { acc_data_f_w(i, j) += data_f_w(i, j); });
        Kokkos::fence();

        array_xxf acc_data_t_w = KokkosArray::idft_cr(acc_data_f_w, 0);
        // Where the result already lies in host memory the mirror is the same view, and the deep
        // copy then has nothing to move.
        auto acc_data_t_w_h = Kokkos::create_mirror_view(acc_data_t_w);
        Kokkos::deep_copy(acc_data_t_w_h, acc_data_t_w);

        Array::array_xxf decon(nW, nT);
        // An empty array may have a null data pointer, which memcpy must not be given even for
        // zero bytes. The copy is flat, so both arrays must hold their elements contiguously and
        // in the same storage order.
        if (decon.size() > 0) {
            std::memcpy(static_cast<void*>(decon.data()), static_cast<const void*>(acc_data_t_w_h.data()),
                        sizeof(float) * decon.size());
        }
        return decon;
    }

}  // namespace Corvane::Pardrift
