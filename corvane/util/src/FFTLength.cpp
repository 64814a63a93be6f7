#include "Corvane/Util/FFTLength.h"

#include "Corvane/Util/Exceptions.h"

#include <initializer_list>
#include <string>

namespace Corvane {

    namespace {
        bool only_small_factors(std::size_t n)
        {
            for (std::size_t f : {2u, 3u, 5u, 7u}) {
                while (n % f == 0) {
                    n /= f;
                }
            }
            return n == 1;
        }
    }  // namespace

    std::size_t fft_best_length(std::size_t n, bool spatial)
    {
        if (n <= 1) {
            return n;
        }
        // Transform lengths are int for FFTW and the arrays; a larger request
        // is a negative length wrapped around or a window no memory holds.
        if (n > k_max_fft_length) {
            BOOST_THROW_EXCEPTION(
                ValueError() << errmsg{
                    "a transform of " + std::to_string(n) + (spatial ? " wires" : " ticks") +
                    " was asked for (at most " + std::to_string(k_max_fft_length) +
                    " can be transformed): the readout window or the depos' spread is far too large"});
        }
        while (!only_small_factors(n)) {
            ++n;
        }
        return n;
    }

}  // namespace Corvane
