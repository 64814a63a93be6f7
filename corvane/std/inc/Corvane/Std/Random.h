// A seeded, reproducible source of random numbers.
#ifndef CORVANE_STD_RANDOM_H
#define CORVANE_STD_RANDOM_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IRandom.h"

#include <cstdint>
#include <random>
#include <vector>

namespace Corvane::Std {

    // A 64-bit Mersenne twister seeded from the configured "seeds" (a list of
    // integers, default [0, 1, 2, 3, 4]) through std::seed_seq, so the same
    // seeds give the same draws on every run. Configuring again reseeds.
    // begin_input(N) reseeds from the seeds followed by N, so input N draws
    // the same numbers whichever inputs came before it; begin_branch(N, b)
    // from the seeds, N and b, so branch b of a stage draws the same numbers
    // whichever branches ran before it.
    class CORVANE_EXPORT Random : public IRandom, public IConfigurable {
       public:
        Random();
        ~Random() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        int binomial(int max, double prob) override;
        int poisson(double mean) override;
        double normal(double mean, double sigma) override;
        double uniform(double begin, double end) override;
        double exponential(double mean) override;
        int range(int first, int last) override;
        bool begin_input(int ident) override;
        bool begin_branch(int ident, int branch) override;

       private:
        void seed(const std::vector<std::uint32_t>& words);
        std::vector<std::uint32_t> m_seeds;
        std::mt19937_64 m_engine;
    };

}  // namespace Corvane::Std

#endif
