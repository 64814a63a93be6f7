// The folder of computed field responses (by default $XDG_CACHE_HOME/pardrift
// or ~/.cache/pardrift): its field-response files listed oldest first, and
// cleared. Anything else in the folder (the Kokkos that scripts/build-kokkos
// builds there, say) is never touched.
#ifndef CORVANE_APP_FIELDCACHEFOLDER_H
#define CORVANE_APP_FIELDCACHEFOLDER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Corvane::App {

    class FieldCacheFolder {
       public:
        struct Entry {
            std::filesystem::path path;
            std::uintmax_t bytes = 0;
            std::filesystem::file_time_type written;
        };

        explicit FieldCacheFolder(std::filesystem::path folder);

        const std::filesystem::path& folder() const { return m_folder; }
        // The field-response files ("field-*.json") and their leftover
        // temporaries, oldest first; none when the folder does not exist.
        std::vector<Entry> entries() const;
        // Removes every entry; returns those removed. IOError naming the file
        // that could not be removed.
        std::vector<Entry> clear() const;

       private:
        std::filesystem::path m_folder;
    };

}  // namespace Corvane::App

#endif
