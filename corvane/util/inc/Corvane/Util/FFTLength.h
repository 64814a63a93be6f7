// Transform lengths that FFTW handles fast.
#ifndef CORVANE_UTIL_FFTLENGTH_H
#define CORVANE_UTIL_FFTLENGTH_H

#include "Corvane/Util/Export.h"

#include <cstddef>

namespace Corvane {

    // The longest length fft_best_length takes: the largest int whose only
    // prime factors are 2, 3, 5 and 7 (3^6 5^2 7^6 = 2,144,153,025).
    constexpr std::size_t k_max_fft_length = 2144153025u;

    // The smallest length >= n whose only prime factors are 2, 3, 5 and 7.
    // spatial is true for wire and pitch counts and false for tick counts; both
    // kinds currently follow the same rule, the flag lets callers say which
    // axis they size (and the error names). A length above k_max_fft_length
    // is refused with a ValueError instead of searched for.
    CORVANE_EXPORT std::size_t fft_best_length(std::size_t n, bool spatial = false);

}  // namespace Corvane

#endif
