// Factorisation and twiddle factors of one Kokkos FFT length.
#include "CorvanePardrift/detail/KokkosFFTPlan.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>

#include <cmath>
#include <complex>

namespace Corvane::Pardrift::detail {

    namespace {
        // Prime powers of n as (prime, exponent), smallest prime first.
        std::vector<std::pair<int, int>> prime_powers(int n)
        {
            std::vector<std::pair<int, int>> powers;
            // Testing p against n / p instead of p * p avoids overflow, and the bound tightens as
            // n shrinks. A composite p never divides, because its prime factors have already been
            // removed. For 360 the loop takes out 2^3 and 3^2, then stops at p = 4 with n = 5.
            for (int p = 2; n > 1 && p <= n / p; ++p) {
                int exponent = 0;
                while (n % p == 0) {
                    n /= p;
                    ++exponent;
                }
                if (exponent > 0) {
                    powers.emplace_back(p, exponent);
                }
            }
            // Whatever is left above 1 has no divisor up to its square root, so it is itself a
            // prime, with exponent 1.
            if (n > 1) {
                powers.emplace_back(n, 1);
            }
            return powers;
        }
    }  // namespace

    // Returns the radices in the order the passes run; their product is length. For 480 this gives
    // 8, 4, 3, 5. A refused length and length 1 both give an empty list, so callers need accepts
    // to tell them apart.
    std::vector<int> KokkosFFTPlan::radices_of(int length)
    {
        if (!accepts(length)) {
            return {};
        }
        std::vector<int> radices;
        int rest = length;
        // Radix 8 while it divides, then the 4 or 2 left over: fewest passes
        // over the data for the powers of two.
        while (rest % 8 == 0) {
            radices.push_back(8);
            rest /= 8;
        }
        // The loop above leaves at most two factors of 2, so a single 4 or a single 2 finishes
        // them.
        if (rest % 4 == 0) {
            radices.push_back(4);
            rest /= 4;
        }
        else if (rest % 2 == 0) {
            radices.push_back(2);
            rest /= 2;
        }
        for (int p : {3, 5, 7}) {
            while (rest % p == 0) {
                radices.push_back(p);
                rest /= p;
            }
        }
        return radices;
    }

    bool KokkosFFTPlan::accepts(int length)
    {
        // Zero has to be turned away here: 0 % p is always 0, so the division loop below would
        // never end.
        if (length < 1) {
            return false;
        }
        for (int p : {2, 3, 5, 7}) {
            while (length % p == 0) {
                length /= p;
            }
        }
        return length == 1;
    }

    // Text for error messages: 44 gives "44 = 2^2 x 11", while 13 gives just "13". It must also
    // take lengths that accepts refuses, including zero and negative ones.
    std::string KokkosFFTPlan::factorization(int length)
    {
        const auto powers = length < 2 ? std::vector<std::pair<int, int>>{} : prime_powers(length);
        if (powers.empty() || (powers.size() == 1 && powers[0].second == 1)) {
            return std::to_string(length);  // 0, 1 or a prime
        }
        std::string text = std::to_string(length) + " =";
        const char* separator = " ";
        for (const auto& [prime, exponent] : powers) {
            text += separator + std::to_string(prime);
            if (exponent > 1) {
                text += "^" + std::to_string(exponent);
            }
            separator = " x ";
        }
        return text;
    }

    KokkosFFTPlan::KokkosFFTPlan(int length) : m_length(length), m_radices(radices_of(length))
    {
        // The initialiser list has already called radices_of, which returns an empty list for a
        // refused length, so the throw comes before any view is allocated.
        if (!accepts(length)) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "a Kokkos FFT of length {} was asked for (it takes lengths of at least 1 "
                                      "whose only prime factors are 2, 3, 5 and 7): size the axis with fft_best_length",
                                      factorization(length))});
        }
        // Each pass's sub-length is the product of the radices before it. The first pass needs no
        // twiddles and takes no room in the table. For 480 the sub-lengths are 1, 8, 32, 96, the
        // offsets 0, 0, 24, 88, and the table holds 472 entries.
        int sub_length = 1, offset = 0;
        for (const int radix : m_radices) {
            m_sub_lengths.push_back(sub_length);
            m_twiddle_offsets.push_back(offset);
            if (sub_length > 1) {
                offset += (radix - 1) * sub_length;
            }
            sub_length *= radix;
        }

        Kokkos::View<Kokkos::complex<float>*, KokkosArray::exec_space> twiddles(
            Kokkos::view_alloc(std::string("FFTTwiddles"), Kokkos::WithoutInitializing), std::size_t(offset));
        auto twiddles_h = Kokkos::create_mirror_view(twiddles);
        const double two_pi = 2 * std::acos(-1.0);
        for (std::size_t pass = 0; pass < m_radices.size(); ++pass) {
            const int radix = m_radices[pass], sub = m_sub_lengths[pass];
            if (sub == 1) {
                continue;
            }
            // r k < sub radix, so the angle's integer part is exact.
            for (int r = 1; r < radix; ++r) {
                for (int k = 0; k < sub; ++k) {
                    // Computed in double and rounded to float only when stored. The negative sign
                    // is the forward transform's; the inverse conjugates its input and output
                    // instead, so one table serves both directions.
                    const std::complex<double> w = std::polar(1.0, -two_pi * double(r * k) / double(sub * radix));
                    twiddles_h(m_twiddle_offsets[pass] + (r - 1) * sub + k) =
                        Kokkos::complex<float>(float(w.real()), float(w.imag()));
                }
            }
        }
        Kokkos::deep_copy(twiddles, twiddles_h);
        m_twiddles = twiddles;
    }

}  // namespace Corvane::Pardrift::detail
