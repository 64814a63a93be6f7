// The folder of computed field responses (by default $XDG_CACHE_HOME/pardrift
// or ~/.cache/pardrift) as files: its field-response files listed least
// recently used first, cleared, or cut to a size limit, under a lock that
// readers share and writers and removers hold alone. Anything else in the
// folder (the Kokkos builds that scripts/build-kokkos keeps there, say) is
// never touched.
#ifndef CORVANE_UTIL_FIELDCACHEFOLDER_H
#define CORVANE_UTIL_FIELDCACHEFOLDER_H

#include "Corvane/Util/Export.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace Corvane {

    class CORVANE_EXPORT FieldCacheFolder {
       public:
        // 1000 MB: some hundred sets of the built-in model's default size.
        static constexpr double k_default_limit_mb = 1000.0;
        // Environment variable that sets the limit in MB.
        static constexpr const char* k_limit_variable = "PARDRIFT_CACHE_LIMIT";

        struct Entry {
            std::filesystem::path path;
            std::uintmax_t bytes = 0;
            // When a job last wrote or read it.
            std::filesystem::file_time_type last_used;
        };

        // The folder's lock, held while the object lives: shared by readers,
        // held alone by a writer or remover. Where no lock file can be made
        // (a folder that cannot be written, or none yet) it holds nothing:
        // reading still works, and writing fails on its own.
        class CORVANE_EXPORT Lock {
           public:
            enum class Mode { shared, exclusive };
            Lock(const FieldCacheFolder& folder, Mode mode);
            ~Lock();
            Lock(const Lock&) = delete;
            Lock& operator=(const Lock&) = delete;

           private:
            int m_fd = -1;
        };

        explicit FieldCacheFolder(std::filesystem::path folder);

        // The limit in MB from PARDRIFT_CACHE_LIMIT, else the default;
        // ValueError naming the variable for a value that is not a positive
        // number.
        static double limit_mb_from_environment();

        const std::filesystem::path& folder() const { return m_folder; }

        // The field-response files ("field-*.npz", and "field-*.json" of
        // older versions) and the temporaries an interrupted write leaves
        // (".field-*"), least recently used first; none when the folder does
        // not exist.
        std::vector<Entry> entries() const;
        // Removes every entry under the lock; returns those removed. IOError
        // naming the file that could not be removed.
        std::vector<Entry> clear() const;
        // Removes the least recently used entries not in keep until the
        // entries take at most limit_bytes; returns those removed. The caller
        // holds the exclusive lock. IOError naming a file that could not be
        // removed.
        std::vector<Entry> evict(std::uintmax_t limit_bytes, const std::set<std::filesystem::path>& keep) const;
        // The bytes all entries take.
        std::uintmax_t total_bytes() const;
        // Marks an entry as just used.
        static void mark_used(const std::filesystem::path& path);

       private:
        std::filesystem::path m_folder;
    };

}  // namespace Corvane

#endif
