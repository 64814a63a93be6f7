// Depo files: arrays x, y, z, t, q and optionally extent_long, extent_tran
// (mm, ns, electrons; one entry a depo) in a .json object, an .npz archive
// or an HDF5 file (.h5, .hdf5: datasets of those names in the root group).
// A file holding several depo sets carries the suffix _<n> on every key of
// set n; a file without suffixes holds one set, numbered 0. Files written by
// DepoFileSink describe themselves as frame files do: "metadata" (a JSON
// text member of an .npz, an object in a .json, attributes of an HDF5 root)
// with the format version, the program version, each array's unit and the
// job as run; readers skip it.
#ifndef CORVANE_STD_DEPOFILE_H
#define CORVANE_STD_DEPOFILE_H

#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <map>
#include <string>
#include <vector>

namespace Corvane::Std {

    enum class DepoFileFormat { json, npz, hdf5 };

    // The format named by the file's extension; ValueError for any other.
    CORVANE_EXPORT DepoFileFormat depo_file_format(const std::string& path);

    // The depo sets of a file in set-number order; each set's ident is its n.
    // IOError for a missing or unreadable file; ValueError naming the file and
    // key for a missing or non-numeric array, arrays of unequal length,
    // non-finite values, or a key given both with and without a suffix.
    CORVANE_EXPORT IDepoSet::vector read_depo_file(const std::string& path);

    // The self-description of a depo file: format_version, version, units
    // (x, y, z, extent_long, extent_tran in mm; t in ns; q in electrons) and
    // configuration (the job as run, null when not known).
    CORVANE_EXPORT Configuration depo_file_metadata(const Configuration& job_configuration);

    // The named arrays of one depo set, keys with the suffix "_<suffix>".
    CORVANE_EXPORT std::map<std::string, std::vector<double>> depo_set_arrays(const IDepoSet& set,
                                                                              const std::string& suffix);

}  // namespace Corvane::Std

#endif
