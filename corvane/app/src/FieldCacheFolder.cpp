/*
 * Lists and deletes the cached field responses in one folder, both finished files and the
 * leftovers of interrupted writes. entries() reads the folder afresh on each call and clear()
 * works from that list, so files with other names are left alone. A failure to list or remove
 * becomes an IOError naming the path.
 */
#include "Corvane/App/FieldCacheFolder.h"

#include "Corvane/Util/Exceptions.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace Corvane::App {

    namespace {
        // "field-<hash>.json", or the temporary ".field-<hash>.json.tmp-..."
        // that an interrupted write leaves beside it.
        bool is_field_response_file(const std::string& name)
        {
            const bool cached = name.rfind("field-", 0) == 0 && name.size() > 5 &&
                                name.compare(name.size() - 5, 5, ".json") == 0;
            return cached || name.rfind(".field-", 0) == 0;
        }
    }  // namespace

    FieldCacheFolder::FieldCacheFolder(fs::path folder) : m_folder(std::move(folder)) {}

    std::vector<FieldCacheFolder::Entry> FieldCacheFolder::entries() const
    {
        std::vector<Entry> out;
        std::error_code ec;
        // A folder that does not exist counts as an empty cache, not as an error.
        if (!fs::is_directory(m_folder, ec)) {
            return out;
        }
        for (const auto& e : fs::directory_iterator(m_folder, ec)) {
            // A separate code per file keeps a failed query on one entry from being taken for a
            // failure to list the folder.
            std::error_code fec;
            if (!e.is_regular_file(fec) || !is_field_response_file(e.path().filename().string())) {
                continue;
            }
            out.push_back({e.path(), e.file_size(fec), e.last_write_time(fec)});
        }
        if (ec) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot list the field-response cache \"" + m_folder.string() +
                                                      "\" (" + ec.message() + ")"});
        }
        // Oldest first; equal times fall back to the path, so the order does not depend on how the
        // directory is walked.
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
            return a.written != b.written ? a.written < b.written : a.path < b.path;
        });
        return out;
    }

    std::vector<FieldCacheFolder::Entry> FieldCacheFolder::clear() const
    {
        std::vector<Entry> removed;
        for (const auto& entry : entries()) {
            std::error_code ec;
            fs::remove(entry.path, ec);
            if (ec) {
                // Files removed before the failure stay removed.
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot remove \"" + entry.path.string() + "\" from the "
                                                          "field-response cache (" + ec.message() + ")"});
            }
            removed.push_back(entry);
        }
        return removed;
    }

}  // namespace Corvane::App
