// The computed field responses in their cache folder (FieldCacheFolder): one
// compressed .npz file per set of model parameters, named by a hash of them,
// the folder kept within a size limit by removing the least recently used.
#ifndef CORVANE_STD_FIELDRESPONSECACHE_H
#define CORVANE_STD_FIELDRESPONSECACHE_H

#include "Corvane/Std/FieldResponse.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"
#include "Corvane/Util/FieldCacheFolder.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Corvane::Std {

    class CORVANE_EXPORT FieldResponseCache {
       public:
        // limit_bytes: the most the folder's field-response files may take
        // together (FieldCacheFolder: 1000 MB unless PARDRIFT_CACHE_LIMIT says).
        FieldResponseCache(std::filesystem::path folder, std::uintmax_t limit_bytes);

        const std::filesystem::path& folder() const { return m_folder.folder(); }
        std::uintmax_t limit_bytes() const { return m_limit; }

        // The set stored for these model parameters, marked as just used;
        // nothing when none is stored. A file that is damaged, unreadable,
        // of other parameters or written with 8 digits by an older version
        // is logged and gives nothing, so that the set is computed again and
        // replaces it. A set stored as .json by an older version is read and
        // stored again compressed.
        std::optional<FieldResponseSet> load(const Configuration& key) const;
        // Stores the set for these parameters (written beside its name and
        // renamed, so no reader sees half a file, under the folder's lock).
        // When the process ends, the least recently used files are removed
        // until the folder's files fit the limit (the smallest any store
        // gave), again under the lock, so no file another job is reading or
        // writing goes; files this process read or wrote stay, even beyond
        // the limit (with a warning). Not at each store: a job configures its
        // planes one after another, and a file the next one is about to read
        // must not make room for the one just computed. IOError when the
        // folder or the file cannot be written.
        void store(const Configuration& key, const FieldResponseSet& set) const;
        // The file that holds the set of these parameters.
        std::filesystem::path file_for(const Configuration& key) const;

       private:
        std::filesystem::path path_of(const Configuration& key, const std::string& extension) const;

        FieldCacheFolder m_folder;
        std::uintmax_t m_limit;
    };

}  // namespace Corvane::Std

#endif
