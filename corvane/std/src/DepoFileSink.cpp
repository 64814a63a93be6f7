/*
 * Gathers a stream of depo sets into one .npz, JSON or HDF5 file, the format following from the
 * file name. Configuring clears what an earlier run left, the first input opens the file's writer,
 * and each set then adds arrays whose names end in its number. A null input or finalize() adds the
 * metadata and completes the file. The .npz and HDF5 writers take arrays as the sets arrive, while
 * JSON is built up in memory and written at the end. The state goes from configured to open to
 * closed, and a set arriving after that is refused.
 */
#include "Corvane/Std/DepoFileSink.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

CORVANE_FACTORY(DepoFileSink, Corvane::Std::DepoFileSink, Corvane::IDepoSetSink, Corvane::IConfigurable,
                Corvane::ITerminal)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    DepoFileSink::DepoFileSink() = default;
    DepoFileSink::~DepoFileSink() = default;

    const ConfigKeys& DepoFileSink::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("DepoFileSink", {
            {"filename", "", "", "the file the depo sets are written to (.npz, .json, .h5 or .hdf5), atomically", "path"},
            {"compress", true, "", "deflate the arrays (.npz and HDF5)"},
        });
        // clang-format on
        return table;
    }

    // Lays the current members over the table's defaults, so after configure() it reports the
    // values in use.
    Configuration DepoFileSink::default_configuration() const
    {
        Configuration cfg = keys().defaults();
        cfg["filename"] = m_filename;
        cfg["compress"] = m_compress;
        return cfg;
    }

    void DepoFileSink::configure(const Configuration& cfg)
    {
        // A key missing from cfg keeps the member's present value, so a partial configuration
        // changes only the keys it names.
        m_filename = get<std::string>(cfg, "filename", m_filename);
        m_compress = get<bool>(cfg, "compress", m_compress);
        check_outputs_of(cfg);
        m_written.clear();
        m_npz.reset();
        m_h5.reset();
        m_json = Configuration(Json::objectValue);
        m_written_to.clear();
        m_state = State::configured;
    }

    void DepoFileSink::check_outputs_of(const Configuration& cfg) const
    {
        // Falls back on the current name just as configure() does, and changes no member.
        const auto filename = get<std::string>(cfg, "filename", m_filename);
        require_output_name(filename, "DepoFileSink \"filename\"");
        try {
            depo_file_format(filename);
        }
        catch (const ValueError& e) {
            // Rethrown so that the message names the key at fault.
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("DepoFileSink: \"filename\": ") + e.what()});
        }
    }

    void DepoFileSink::open()
    {
        const DepoFileFormat format = depo_file_format(m_filename);
        if (format == DepoFileFormat::npz) {
            m_npz = std::make_unique<NpzWriter>(m_filename, m_compress ? 6 : 0);
        }
        else if (format == DepoFileFormat::hdf5) {
            m_h5 = std::make_unique<Hdf5Writer>(m_filename, m_compress ? 4 : 0);
        }
        // JSON has no writer to create: both pointers stay null, which is how the later steps
        // recognise it.
        m_state = State::open;
    }

    bool DepoFileSink::operator()(const input_pointer& in)
    {
        if (m_state == State::configured) {
            open();
        }
        // Since open() has already run, a stream without sets still produces a file holding just
        // the metadata. With no input at all the state stays configured, and finalize() writes
        // nothing.
        if (!in) {
            close();
            return true;
        }
        if (m_state != State::open) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"DepoFileSink: depo set " + std::to_string(in->ident()) +
                                                           " arrived after \"" + m_filename + "\" was closed"});
        }
        // insert() tests and records the number in one step. The catch blocks below take it out
        // again, so a set whose write failed can be offered once more.
        if (!m_written.insert(in->ident()).second) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"DepoFileSink: depo set " + std::to_string(in->ident()) +
                                            " given twice for \"" + m_filename + "\" (set numbers name the arrays)"});
        }
        const auto arrays = depo_set_arrays(*in, "_" + std::to_string(in->ident()));
        if (m_npz) {
            // With 6 members present before this set, a failure at its third array calls
            // rollback(6), which is meant to drop the two already added.
            const std::size_t mark = m_npz->member_count();
            try {
                for (const auto& kv : arrays) {
                    m_npz->add(kv.first, NpyArray::from(kv.second));
                }
                m_npz->checkpoint();
            }
            catch (...) {
                m_npz->rollback(mark);
                m_written.erase(in->ident());
                throw;
            }
        }
        else if (m_h5) {
            try {
                for (const auto& kv : arrays) {
                    m_h5->write(kv.first, kv.second);
                }
                m_h5->flush();
            }
            catch (...) {
                for (const auto& kv : arrays) {
                    // Some of these arrays may not have been written, so a failing removal is
                    // ignored: the others are still tried, and the first error is the one
                    // rethrown.
                    try {
                        m_h5->remove(kv.first);
                    }
                    catch (...) {
                    }
                }
                m_written.erase(in->ident());
                throw;
            }
        }
        else {
            for (const auto& kv : arrays) {
                Configuration& column = m_json[kv.first] = Configuration(Json::arrayValue);
                for (double v : kv.second) {
                    column.append(v);
                }
            }
        }
        return true;
    }

    void DepoFileSink::close()
    {
        if (m_state != State::open) {
            return;
        }
        // Set before anything is written, so finalize() after an end of stream returns at once and
        // does not add the metadata twice.
        m_state = State::closed;
        // record_job() must have run by now for the job's configuration to be in the metadata.
        const Configuration metadata = depo_file_metadata(m_job);
        if (m_npz) {
            m_npz->add("metadata", NpyArray::from_text(dump_json(metadata, false)));
        }
        else if (m_h5) {
            m_h5->attribute("/", "format_version", std::int32_t(metadata["format_version"].asInt()));
            m_h5->attribute("/", "version", metadata["version"].asString());
            m_h5->attribute("/", "metadata", dump_json(metadata, false));
        }
        else {
            m_json["metadata"] = metadata;
        }
        if (m_npz || m_h5) {
            close_writer(m_npz, m_written_to);
            close_writer(m_h5, m_written_to);
        }
        else {
            AtomicFile file(m_filename);
            file.write(dump_json(m_json, false) + "\n");
            try {
                file.commit();
            }
            catch (...) {
                // Keeps the temporary file's path for output_summary(), as the file did not reach
                // its final name.
                m_written_to = file.temporary_path();
                throw;
            }
        }
        m_written_to = m_filename;
        Log::logger("io")->debug("wrote {} depo sets to {}", m_written.size(), m_filename);
    }

    void DepoFileSink::record_job(const JobRecord& job) { m_job = job.configuration; }

    void DepoFileSink::finalize() { close(); }

    std::string DepoFileSink::output_summary() const
    {
        return archive_summary(m_written_to, m_filename, "depo set", "depo sets", m_written, "an empty file");
    }

}  // namespace Corvane::Std
