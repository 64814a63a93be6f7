/*
 * Reads a whole depo file while being configured, then hands out its sets one per call in file
 * order. After the last set comes one null output that marks the end of the stream, and later
 * calls return false. A single index into the loaded sets drives both reading and skipping.
 */
#include "Corvane/Std/DepoFileSource.h"

#include "Corvane/Std/DepoFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

CORVANE_FACTORY(DepoFileSource, Corvane::Std::DepoFileSource, Corvane::IDepoSetSource, Corvane::IConfigurable)

namespace Corvane::Std {

    DepoFileSource::DepoFileSource() = default;
    DepoFileSource::~DepoFileSource() = default;

    const ConfigKeys& DepoFileSource::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("DepoFileSource", {
            {"filename", "", "", "the depo file read (.json, .npz, .h5 or .hdf5, as DepoFileSink writes)", "path"},
        });
        // clang-format on
        return table;
    }

    Configuration DepoFileSource::default_configuration() const
    {
        // Reports the configured file name in place of the table's empty default.
        Configuration cfg = keys().defaults();
        cfg["filename"] = m_filename;
        return cfg;
    }

    void DepoFileSource::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        if (m_filename.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"DepoFileSource: \"filename\" is empty: name a depo file"});
        }
        m_sets = read_depo_file(m_filename);
        // Configuring again rewinds: the new file starts at its first set and its end of stream is
        // sent afresh.
        m_next = 0;
        m_eos_sent = false;
        std::size_t ndepos = 0;
        for (const auto& set : m_sets) {
            ndepos += set->depos()->size();
        }
        Log::logger("io")->debug("read {} depo sets, {} depos, from {}", m_sets.size(), ndepos, m_filename);
    }

    bool DepoFileSource::operator()(output_pointer& out)
    {
        out = nullptr;
        if (m_next < m_sets.size()) {
            out = m_sets[m_next++];
            return true;
        }
        if (m_eos_sent) {
            return false;
        }
        // A file of two sets gives set, set, null with true, then null with false.
        m_eos_sent = true;
        return true;
    }

    void DepoFileSource::skip(int n)
    {
        // Skipping stops at the end of the sets, so the end of stream is still sent; zero or a
        // negative n does nothing.
        if (n > 0) {
            m_next = std::min(m_sets.size(), m_next + std::size_t(n));
        }
    }

}  // namespace Corvane::Std
