// A plain depo value.
#ifndef CORVANE_IFACE_SIMPLEDEPO_H
#define CORVANE_IFACE_SIMPLEDEPO_H

#include "Corvane/Iface/IDepo.h"

namespace Corvane {

    // A depo whose values are set once by the constructor and have no setters; a changed depo is a
    // new object, which can name the old one as its prior.
    class CORVANE_EXPORT SimpleDepo : public IDepo {
       public:
        // Only time and position are required; the defaults give a depo of unit charge with no
        // extent and no prior. Arguments are positional, so giving an id means spelling out
        // charge, prior and both extents first. The sign of the charge is kept as given.
        SimpleDepo(double time, const Point& pos, double charge = 1.0, pointer prior = nullptr,
                   double extent_long = 0.0, double extent_tran = 0.0, int id = 0, int pdg = 0, double energy = 0.0)
            : m_time(time),
              m_pos(pos),
              m_charge(charge),
              m_prior(std::move(prior)),
              m_extent_long(extent_long),
              m_extent_tran(extent_tran),
              m_id(id),
              m_pdg(pdg),
              m_energy(energy)
        {
        }
        ~SimpleDepo() override;
        // A reference into this depo, valid only while the depo lives; the numeric getters return
        // copies.
        const Point& pos() const override { return m_pos; }
        double time() const override { return m_time; }
        double charge() const override { return m_charge; }
        double energy() const override { return m_energy; }
        int id() const override { return m_id; }
        int pdg() const override { return m_pdg; }
        pointer prior() const override { return m_prior; }
        double extent_long() const override { return m_extent_long; }
        double extent_tran() const override { return m_extent_tran; }

       private:
        double m_time;
        Point m_pos;
        double m_charge;
        pointer m_prior;
        double m_extent_long, m_extent_tran;
        int m_id, m_pdg;
        double m_energy;
    };

}  // namespace Corvane

#endif
