#include "Corvane/Std/NoiseGenerator.h"

#include "Corvane/Util/Array.h"
#include "Corvane/Util/HostThreads.h"

#include <cassert>
#include <cmath>

namespace Corvane::Std {

    std::array<std::uint32_t, 4> philox4x32(std::array<std::uint32_t, 4> x, std::array<std::uint32_t, 2> key)
    {
        constexpr std::uint64_t m0 = 0xD2511F53, m1 = 0xCD9E8D57;
        constexpr std::uint32_t w0 = 0x9E3779B9, w1 = 0xBB67AE85;
        for (int round = 0; round < 10; ++round) {
            if (round > 0) {
                key[0] += w0;
                key[1] += w1;
            }
            const std::uint64_t p0 = m0 * x[0], p1 = m1 * x[2];
            x = {std::uint32_t(p1 >> 32) ^ x[1] ^ key[0], std::uint32_t(p1), std::uint32_t(p0 >> 32) ^ x[3] ^ key[1],
                 std::uint32_t(p0)};
        }
        return x;
    }

    namespace {
        // Uniform in (0, 1) from 32 random bits (never 0, so the log is finite).
        inline float open_unit(std::uint32_t bits) { return (float(bits >> 8) + 0.5f) * (1.0f / 16777216.0f); }
    }  // namespace

    void NoiseGenerator::draw(const NoiseSpectrum& spectrum, std::uint64_t seed,
                              const std::vector<std::uint64_t>& streams, const std::vector<float*>& rows)
    {
        const long n = spectrum.nticks();
        const long npairs = long(rows.size() + 1) / 2;
        assert(streams.size() >= std::size_t(npairs) && "one stream a pair of rows");
        if (n == 0 || npairs == 0) {
            return;
        }
        m_work.resize(std::size_t(n * npairs));
        const std::array<std::uint32_t, 2> key{std::uint32_t(seed), std::uint32_t(seed >> 32)};
        const float two_pi = 6.28318530718f;
        std::complex<float>* work = m_work.data();
        const float* amplitude = spectrum.amplitude.data();
        const int nthreads = HostThreads::count();
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1 && npairs > 1)
        for (long j = 0; j < npairs; ++j) {
            const std::uint64_t s = streams[std::size_t(j)];
            std::complex<float>* bins = work + j * n;
            for (long k = 0; k < n; k += 2) {
                const auto r = philox4x32({std::uint32_t(k / 2), std::uint32_t(s), std::uint32_t(s >> 32), 0u}, key);
                // Box-Muller: two uniforms give one complex normal, two per block.
                for (long b = 0; b < 2 && k + b < n; ++b) {
                    const float radius = std::sqrt(-2.0f * std::log(open_unit(r[2 * b])));
                    const float angle = two_pi * open_unit(r[2 * b + 1]);
                    const float a = amplitude[k + b] * radius;
                    bins[k + b] = {a * std::cos(angle), a * std::sin(angle)};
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
