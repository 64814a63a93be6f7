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

        // Restart the stream for the input (a depo set, a frame) with
        // identifier ident: the draws that follow depend on the source's own
        // seeds and ident only, whatever inputs ran before, so a job split
        // into pieces or over processes draws the same numbers for each
        // input. The runner calls it before each input. False when the
        // source cannot restart (the default); its draws then depend on the
        // inputs drawn for before.
        virtual bool begin_input(int ident);
        // Restart the stream for branch `branch` of a stage of branches,
        // within input ident: the branch draws what it would draw wherever
        // the branches before it ran (on another process, say). False when
        // the source cannot (the default).
        virtual bool begin_branch(int ident, int branch);
    };

}  // namespace Corvane

#endif
