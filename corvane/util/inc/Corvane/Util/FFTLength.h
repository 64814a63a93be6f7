// Transform lengths that FFTW handles fast.
#ifndef CORVANE_UTIL_FFTLENGTH_H
#define CORVANE_UTIL_FFTLENGTH_H

#include "Corvane/Util/Export.h"

#include <cstddef>

namespace Corvane {

    // The smallest length >= n whose only prime factors are 2, 3, 5 and 7.
    // spatial is true for wire and pitch counts and false for tick counts; both
    // kinds currently follow the same rule, the flag lets callers say which
    // axis they size.
    CORVANE_EXPORT std::size_t fft_best_length(std::size_t n, bool spatial = false);

}  // namespace Corvane

#endif
