// One ionization deposit: a point, a time, a signed charge and the widths of
// its electron cloud after diffusion.
#ifndef CORVANE_IFACE_IDEPO_H
#define CORVANE_IFACE_IDEPO_H

#include "Corvane/Iface/IData.h"
#include "Corvane/Util/Point.h"

namespace Corvane {

    class CORVANE_EXPORT IDepo : public IData<IDepo> {
       public:
        ~IDepo() override;
        virtual const Point& pos() const = 0;
        virtual double time() const = 0;
        // Number of electrons, signed (ionization electrons are negative).
        virtual double charge() const = 0;
        // Energy deposited, where known; 0 otherwise.
        virtual double energy() const { return 0.0; }
        virtual int id() const { return 0; }
        virtual int pdg() const { return 0; }
        // The depo this one was made from (for example before drifting), or null.
        virtual pointer prior() const { return nullptr; }
        // Gaussian sigma of the cloud along the drift (a length) and across it.
        virtual double extent_long() const { return 0.0; }
        virtual double extent_tran() const { return 0.0; }
    };

}  // namespace Corvane

#endif
