// Depo sets read from a depo file (.json, .npz, .h5 or .hdf5), one after the other.
#ifndef CORVANE_STD_DEPOFILESOURCE_H
#define CORVANE_STD_DEPOFILESOURCE_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetSource.h"

#include <string>

namespace Corvane::Std {

    // Configuration:
    //   filename   the depo file (.json, .npz, .h5 or .hdf5; see DepoFile.h for the keys).
    // The whole file is read and checked at configure time, so a bad file
    // stops the job before any work. Each set is given once, in set-number
    // order, then the end of the stream.
    class CORVANE_EXPORT DepoFileSource : public IDepoSetSource, public IConfigurable {
       public:
        DepoFileSource();
        ~DepoFileSource() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        bool operator()(output_pointer& out) override;
        int expected_count() const override { return int(m_sets.size()); }
        void skip(int n) override;

       private:
        std::string m_filename;
        IDepoSet::vector m_sets;
        std::size_t m_next = 0;
        bool m_eos_sent = false;
    };

}  // namespace Corvane::Std

#endif
