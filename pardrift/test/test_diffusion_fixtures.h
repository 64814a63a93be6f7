// Small builders shared by the diffusion tests: a plane geometry, depos, a
// deterministic random source and a guard that silences standard output.
#ifndef PARDRIFT_TEST_DIFFUSION_FIXTURES_H
#define PARDRIFT_TEST_DIFFUSION_FIXTURES_H

#include "test_support.h"

#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Pimpos.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

namespace pardrift_diffusion_test {

    using namespace Corvane;
    using pardrift_test::QuietStdout;

    // nwires wires at 5 mm pitch, the first centred at pitch 0, 10 impact
    // bins per wire: the impact binning is nwires * 10 bins of 0.5 mm from -2.5 mm.
    inline Pimpos make_pimpos(int nwires = 10) { return Pimpos(nwires, 0.0, (nwires - 1) * 5.0); }

    // nticks ticks of 500 ns from time 0.
    inline Binning make_tbins(int nticks = 100) { return Binning(nticks, 0.0, nticks * 500.0); }

    // A depo at time t and pitch coordinate p (the plane's pitch axis is y).
    inline IDepo::pointer make_depo(double t, double p, double charge)
    {
        return std::make_shared<SimpleDepo>(t, Point(0, p, 0), charge);
    }

    // A random source whose binomial draw is the nearest whole number to its
    // mean, or always 0; it records the largest probability it was given.
    class ExpectedRandom : public IRandom {
       public:
        explicit ExpectedRandom(bool always_zero = false) : m_always_zero(always_zero) {}
        int binomial(int max, double prob) override
        {
            m_max_prob = std::max(m_max_prob, prob);
            ++m_draws;
            return m_always_zero ? 0 : int(std::lround(max * prob));
        }
        int poisson(double mean) override { return int(std::lround(mean)); }
        double normal(double mean, double) override { return mean; }
        double uniform(double begin, double) override { return begin; }
        double exponential(double mean) override { return mean; }
        int range(int first, int) override { return first; }

        double max_prob() const { return m_max_prob; }
        int draws() const { return m_draws; }

       private:
        bool m_always_zero;
        double m_max_prob = 0;
        int m_draws = 0;
    };

}  // namespace pardrift_diffusion_test

#endif
