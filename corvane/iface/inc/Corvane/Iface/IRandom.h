// A source of random numbers.
#ifndef CORVANE_IFACE_IRANDOM_H
#define CORVANE_IFACE_IRANDOM_H

#include "Corvane/Util/Interface.h"

namespace Corvane {

    class CORVANE_EXPORT IRandom : public IComponent<IRandom> {
       public:
        ~IRandom() override;
        // Number of successes in max trials of probability prob.
        virtual int binomial(int max, double prob) = 0;
        virtual int poisson(double mean) = 0;
        virtual double normal(double mean, double sigma) = 0;
        // Uniform in [begin, end).
        virtual double uniform(double begin, double end) = 0;
        virtual double exponential(double mean) = 0;
        // Uniform integer in [first, last].
        virtual int range(int first, int last) = 0;
    };

}  // namespace Corvane

#endif
