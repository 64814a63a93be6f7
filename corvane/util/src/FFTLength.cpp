#include "Corvane/Util/FFTLength.h"

#include <initializer_list>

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

    std::size_t fft_best_length(std::size_t n, bool /*spatial*/)
    {
        if (n <= 1) {
            return n;
        }
        while (!only_small_factors(n)) {
            ++n;
        }
        return n;
    }

}  // namespace Corvane
