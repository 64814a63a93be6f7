// What the Kokkos FFT needs to transform one length: its radices, pass by
// pass, and the twiddle factors of every pass, held in a view.
#ifndef CORVANEPARDRIFT_DETAIL_KOKKOSFFTPLAN_H
#define CORVANEPARDRIFT_DETAIL_KOKKOSFFTPLAN_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

#include <string>
#include <vector>

namespace Corvane::Pardrift::detail {

    // A length N = R_0 R_1 ... R_{P-1} is transformed in P Stockham passes,
    // pass p of radix R_p combining sub-transforms of length
    // L_p = R_0 ... R_{p-1} (L_0 = 1). Before its butterfly, input r of the
    // work item at position k of a sub-transform is multiplied by
    // exp(-2 pi i r k / (L_p R_p)); those factors, for r = 1 ... R_p - 1 and
    // k = 0 ... L_p - 1, are stored from twiddle_offset(p) on at
    // (r - 1) L_p + k. They are computed in double precision and stored as
    // complex floats (N - R_0 of them in all; pass 0 needs none).
    class PARDRIFT_EXPORT KokkosFFTPlan {
       public:
        using twiddle_view = Kokkos::View<const Kokkos::complex<float>*, KokkosArray::exec_space>;

        // The radices (8, 4, 2, 3, 5, 7) of a length whose only prime
        // factors are 2, 3, 5 and 7, in pass order; empty for any other
        // length, and for 1, which needs no pass.
        static std::vector<int> radices_of(int length);

        // Whether the plan can be made: length >= 1 and no prime factor above 7.
        static bool accepts(int length);

        // The length as a product of prime powers, "944 = 2^4 x 59", for
        // messages; a prime, 0 or 1 alone.
        static std::string factorization(int length);

        // Throws ValueError for a length accepts() refuses.
        explicit KokkosFFTPlan(int length);

        int length() const { return m_length; }
        const std::vector<int>& radices() const { return m_radices; }
        // Product of the radices before pass p (L_p above).
        int sub_length(int pass) const { return m_sub_lengths[pass]; }
        int twiddle_offset(int pass) const { return m_twiddle_offsets[pass]; }
        const twiddle_view& twiddles() const { return m_twiddles; }

       private:
        int m_length;
        std::vector<int> m_radices;
        std::vector<int> m_sub_lengths;
        std::vector<int> m_twiddle_offsets;
        twiddle_view m_twiddles;
    };

}  // namespace Corvane::Pardrift::detail

#endif
