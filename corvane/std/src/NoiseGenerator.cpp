#include "Corvane/Std/NoiseGenerator.h"

#include "Corvane/Util/Array.h"
#include "Corvane/Util/HostThreads.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace Corvane::Std {

    namespace {
        // Uniform in (0, 1) from 32 random bits (never 0, so the log is finite).
        inline float open_unit(std::uint32_t bits)
        {
            return (float(std::int32_t(bits >> 8)) + 0.5f) * (1.0f / 16777216.0f);
        }
    }  // namespace

    void NoiseGenerator::draw(const NoiseAmplitudes& spectrum, std::uint64_t seed,
                              const std::vector<std::uint64_t>& streams, const std::vector<float*>& rows)
    {
        const long n = spectrum.nticks();
        const long npairs = long(rows.size() + 1) / 2;
        assert(streams.size() >= std::size_t(npairs) && "one stream a pair of rows");
        if (n == 0 || npairs == 0) {
            return;
        }
        m_work.resize(std::size_t(n * npairs));
        const int nthreads = HostThreads::count();
        // Two words a bin: 4 a Philox block of two bins.
        const long nwords = 2 * (n + 1);
        m_words.resize(std::size_t(nwords * nthreads));
        const std::array<std::uint32_t, 2> key{std::uint32_t(seed), std::uint32_t(seed >> 32)};
        std::complex<float>* work = m_work.data();
        std::uint32_t* words_of_threads = m_words.data();
        const float* amplitude = spectrum.amplitude.data();
#pragma omp parallel num_threads(nthreads) if (nthreads > 1 && npairs > 1)
        {
            std::uint32_t* words = words_of_threads + nwords * omp_get_thread_num();
#pragma omp for schedule(static)
            for (long j = 0; j < npairs; ++j) {
                const std::uint64_t s = streams[std::size_t(j)];
                for (long block = 0; 2 * block < n; ++block) {
                    const auto r =
                        philox4x32({std::uint32_t(block), std::uint32_t(s), std::uint32_t(s >> 32), 0u}, key);
                    std::copy(r.begin(), r.end(), words + 4 * block);
                }
                // Box-Muller: a radius and a phase make one complex normal a
                // bin. The loop vectorizes (series log, cos and sin, and sqrt
                // without errno, see CMakeLists.txt); it gives the same values
                // on any thread.
                float* bins = reinterpret_cast<float*>(work + j * n);  // re, im of each bin
#pragma omp simd
                for (long k = 0; k < n; ++k) {
                    const float a = amplitude[k] * std::sqrt(-2.0f * log_by_series(open_unit(words[2 * k])));
                    float c, s;
                    cos_sin_of_turn(open_unit(words[2 * k + 1]), c, s);
                    bins[2 * k] = a * c;
                    bins[2 * k + 1] = a * s;
                }
            }
        }
        // Each pair's n bins lie together: one column of an n x npairs array.
        Array::idft_cc(work, work, n, npairs, 1);
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1 && npairs > 1)
        for (long j = 0; j < npairs; ++j) {
            const std::complex<float>* wave = work + j * n;
            float* re = rows[std::size_t(2 * j)];
            float* im = std::size_t(2 * j + 1) < rows.size() ? rows[std::size_t(2 * j + 1)] : nullptr;
            for (long t = 0; t < n; ++t) {
                re[t] = wave[t].real();
            }
            if (im) {
                for (long t = 0; t < n; ++t) {
                    im[t] = wave[t].imag();
                }
            }
        }
    }

}  // namespace Corvane::Std
