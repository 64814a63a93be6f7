// A seeded, reproducible source of random numbers.
#ifndef CORVANE_STD_RANDOM_H
#define CORVANE_STD_RANDOM_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IRandom.h"

#include <random>
#include <vector>

namespace Corvane::Std {

    // A 64-bit Mersenne twister seeded from the configured "seeds" (a list of
    // integers, default [0, 1, 2, 3, 4]) through std::seed_seq, so the same
    // seeds give the same draws on every run. Configuring again reseeds.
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

       private:
        void seed(const std::vector<int>& seeds);
        std::mt19937_64 m_engine;
    };

}  // namespace Corvane::Std

#endif
