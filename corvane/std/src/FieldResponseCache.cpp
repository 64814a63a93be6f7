/*
 * Keeps computed field-response sets on disk, in files named by a hash of the parameters they were
 * computed from. A load takes the folder's shared lock, reads the file and accepts it only if the
 * set's origin equals the key; a store takes the exclusive lock and writes a compressed archive.
 * Storing also registers the folder, which is cut to its size limit by an exit handler that spares
 * the files this process has used. The lists behind that handler are shared by all cache objects
 * of the process and guarded by one mutex.
 */
#include "Corvane/Std/FieldResponseCache.h"

#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace Corvane::Std {

    using namespace Corvane::Formats;

    namespace {
        // Marks a compressed cache file; the .json files of older versions
        // carry "field-cache-17-digits" (read) or nothing (8 digits: computed
        // again).
        const char* const k_npz_format = "field-cache-npz-1";
        const char* const k_json_format = "field-cache-17-digits";

        // The result becomes part of file names, so it must stay the same from run to run: with
        // other constants or another order of steps, existing cache files would no longer be
        // found. The multiplication is meant to wrap at 64 bits.
        std::uint64_t fnv1a(const std::string& text)
        {
            std::uint64_t h = 1469598103934665603ull;
            // Taken as unsigned so that a byte above 127 enters as, say, 195 and not as a
            // sign-extended negative number, whatever the platform's char is.
            for (unsigned char c : text) {
                h ^= c;
                h *= 1099511628211ull;
            }
            return h;
        }

        std::string megabytes(std::uintmax_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1e6); }

        // The files this process has read or written: a running job's
        // responses are never removed to make room for others it computes.
        std::mutex g_used_mutex;
        // Guarded by g_used_mutex. Entries are added and not taken out again, in the form
        // absolute_path gives them.
        std::set<fs::path> g_used;

        // Absolute, as the folder's entries are listed when it is cut.
        fs::path absolute_path(const fs::path& path)
        {
            std::error_code ec;
            const fs::path absolute = fs::absolute(path, ec);
            // When the absolute path cannot be made, the path is used as given instead of failing
            // the load or store that asked.
            return ec ? path : absolute;
        }

        void note_used(const fs::path& path)
        {
            std::lock_guard<std::mutex> lock(g_used_mutex);
            g_used.insert(absolute_path(path));
        }

        // The folders this process stored responses in, each with the
        // smallest limit a store gave it. They are cut to their limits when
        // the process ends, not at each store: a job configures its planes
        // one after another, and a file the next plane is about to read must
        // not make room for the one just computed.
        std::map<fs::path, std::uintmax_t> g_pending;  // under g_used_mutex

        // Runs as an exit handler, where an escaping exception would terminate the process; each
        // folder therefore has its own try block, and a failure in one does not stop the others. A
        // process that ends without running its exit handlers leaves its folders uncut.
        void evict_pending()
        {
            std::map<fs::path, std::uintmax_t> pending;
            std::set<fs::path> keep;
            {
                // The mutex is held only while the lists are taken over. load and store call
                // note_used while they hold a folder's lock, so waiting for a folder's lock here
                // with the mutex still held would take the two in the opposite order and could
                // deadlock.
                std::lock_guard<std::mutex> lock(g_used_mutex);
                pending.swap(g_pending);
                keep = g_used;
            }
            for (const auto& [path, limit] : pending) {
                try {
                    auto log = Log::logger("field");
                    const FieldCacheFolder folder(path);
                    const FieldCacheFolder::Lock lock(folder, FieldCacheFolder::Lock::Mode::exclusive);
                    for (const auto& e : folder.evict(limit, keep)) {
                        log->info(
                            "removed {} ({}), the least recently used, from the field-response cache to keep "
                            "it within {}",
                            e.path.filename().string(), megabytes(e.bytes), megabytes(limit));
                    }
                    // Measured again after the eviction, because the files in keep can exceed the
                    // limit on their own: with a limit of 100 MB and 130 MB in use by this job,
                    // the warning is given.
                    const std::uintmax_t total = folder.total_bytes();
                    if (total > limit) {
                        log->warn(
                            "the field-response cache {} takes {}, more than its limit of {} "
                            "(PlaneImpactResponse \"cache_limit\" or {}), in responses this job used: kept all "
                            "the same",
                            path.string(), megabytes(total), megabytes(limit), FieldCacheFolder::k_limit_variable);
                    }
                }
                catch (const std::exception& err) {
                    // Goes to stderr directly, so it also works when getting or using the logger
                    // is what failed.
                    std::fprintf(stderr, "could not keep the field-response cache %s within its limit: %s\n",
                                 path.c_str(), err.what());
                }
            }
        }

        void evict_when_done(const fs::path& folder, std::uintmax_t limit)
        {
            // A static local is initialised once even with several threads, so the handler is
            // registered once however many stores follow. Exit handlers and static destructors run
            // in reverse order, so one registered after g_used and g_pending were built runs
            // before they are destroyed.
            static const bool registered = std::atexit(evict_pending) == 0;
            (void)registered;
            const fs::path absolute = absolute_path(folder);
            std::lock_guard<std::mutex> lock(g_used_mutex);
            auto [it, fresh] = g_pending.emplace(absolute, limit);
            if (!fresh) {
                // Stores with limits of 500, 200 and 300 MB leave 200 MB for the folder.
                it->second = std::min(it->second, limit);
            }
        }

        // The text in what continues the sentence after the file's name, so it starts with a verb.
        // load catches the error and has the responses computed again.
        [[noreturn]] void damaged(const fs::path& path, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"field-response cache file " + path.string() + " " + what});
        }

        // The set of a compressed cache file: "header" (JSON text: the set's
        // numbers and origin, each plane's index and pitch), "pitchpos" and
        // "lengths" (a number per path, planes in order) and "currents" (all
        // paths' currents one after the other). ValueError for a damaged file.
        FieldResponseSet read_npz(const fs::path& path)
        {
            const NpzReader npz(path.string());
            const Configuration header = parse_json(npz.get("header").text(path.string()), path.string());
            if (!header.isObject() || header["cache_format"] != k_npz_format) {
                damaged(path, "is no compressed field-response cache file");
            }
            const auto pitchpos = npz.get("pitchpos").values<double>(path.string());
            const auto lengths = npz.get("lengths").values<std::int64_t>(path.string());
            const auto currents = npz.get("currents").values<double>(path.string());
            // Both arrays are read with the same path_index below, where only the size of lengths
            // is tested; equal sizes make that test hold for pitchpos too.
            if (pitchpos.size() != lengths.size()) {
                damaged(path, "has " + std::to_string(pitchpos.size()) + " path positions for " +
                                  std::to_string(lengths.size()) + " paths");
            }
            FieldResponseSet set;
            set.period = get<double>(header, "period");
            set.tstart = get<double>(header, "tstart");
            set.response_plane = get<double>(header, "response_plane");
            set.drift_speed = get<double>(header, "drift_speed");
            set.origin = header["origin"];
            // Both counters run on across planes and are not reset. With two planes of two paths
            // and three samples a path, the second plane starts at path 2 and sample 6.
            std::size_t path_index = 0, sample = 0;
            for (const auto& jp : header["planes"]) {
                FieldResponsePlane plane;
                plane.plane = get<int>(jp, "plane");
                plane.pitch = get<double>(jp, "pitch");
                const int npaths = get<int>(jp, "paths");
                for (int i = 0; i < npaths; ++i, ++path_index) {
                    // The room left is found by subtraction, which cannot wrap because sample
                    // never passes currents.size(), whereas adding a huge length to sample could.
                    // With 10 currents and 6 taken, a length of 5 is more than the 4 left and is
                    // refused.
                    if (path_index >= lengths.size() || lengths[path_index] < 0 ||
                        std::uint64_t(lengths[path_index]) > currents.size() - sample) {
                        damaged(path, "holds fewer current samples or paths than its header lists");
                    }
                    FieldResponsePath frp;
                    frp.pitchpos = pitchpos[path_index];
                    frp.current.assign(currents.begin() + sample, currents.begin() + sample + lengths[path_index]);
                    sample += lengths[path_index];
                    plane.paths.push_back(std::move(frp));
                }
                set.planes.push_back(std::move(plane));
            }
            // Both counters must end exactly at the end of their arrays; anything left over means
            // that the header and the arrays disagree.
            if (path_index != lengths.size() || sample != currents.size()) {
                damaged(path, "holds more current samples or paths than its header lists");
            }
            // Holds the archive to the same rules as a set read from JSON, such as even spacing
            // and equal sample counts.
            validate(set, path.string());
            return set;
        }

        // The set of a .json cache file of an older version, or nothing
        // (logged) when it was written with 8 digits.
        std::optional<FieldResponseSet> read_json(const fs::path& path)
        {
            const Configuration stored = load_json_file(path.string());
            // A file without the member compares as null and so counts as one with 8 digits.
            if (!stored.isObject() || stored["cache_format"] != k_json_format) {
                Log::logger("field")->info("cache file {} was written by an older version (8 digits); computing again",
                                           path.string());
                return std::nullopt;
            }
            return field_response_from_json(stored, path.string());
        }

        // The set as a compressed cache file (read_npz reads it back).
        void write_npz(const fs::path& path, const FieldResponseSet& set)
        {
            Configuration header;
            header["cache_format"] = k_npz_format;
            header["period"] = set.period;
            header["tstart"] = set.tstart;
            header["response_plane"] = set.response_plane;
            header["drift_speed"] = set.drift_speed;
            // load compares this with the key it was asked for, so it has to be stored along with
            // the numbers.
            header["origin"] = set.origin;
            header["planes"] = Json::arrayValue;
            std::vector<double> pitchpos, currents;
            std::vector<std::int64_t> lengths;
            for (const auto& plane : set.planes) {
                Configuration jp;
                jp["plane"] = plane.plane;
                jp["pitch"] = plane.pitch;
                // Here "paths" is only a count, which read_npz uses to cut the flat arrays; in the
                // JSON form the same name holds the paths themselves.
                jp["paths"] = Json::UInt64(plane.paths.size());
                header["planes"].append(jp);
                for (const auto& p : plane.paths) {
                    pitchpos.push_back(p.pitchpos);
                    lengths.push_back(std::int64_t(p.current.size()));
                    currents.insert(currents.end(), p.current.begin(), p.current.end());
                }
            }
            // 17 significant digits, so every double of the header reads back
            // bit for bit; the arrays keep theirs as they are.
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            // load tests the origin for equality, so lost digits would make a good file look like
            // one of other parameters: 0.30000000000000004 written with 8 digits comes back as
            // 0.3.
            builder["precision"] = 17;
            builder["precisionType"] = "significant";
            NpzWriter out(path.string());
            out.add("header", NpyArray::from_text(Json::writeString(builder, header)));
            out.add("pitchpos", NpyArray::from(pitchpos));
            out.add("lengths", NpyArray::from(lengths));
            out.add("currents", NpyArray::from(currents));
            out.close();
        }
    }  // namespace

    FieldResponseCache::FieldResponseCache(fs::path folder, std::uintmax_t limit_bytes)
        : m_folder(std::move(folder)), m_limit(limit_bytes)
    {
    }

    // The hash is padded to 16 hexadecimal digits, so a hash of 0xab gives
    // "field-00000000000000ab" and the extension. Different keys can share a hash, which is why
    // load checks the origin as well.
    fs::path FieldResponseCache::path_of(const Configuration& key, const std::string& extension) const
    {
        return folder() / fmt::format("field-{:016x}{}", fnv1a(dump_json(key, false)), extension);
    }

    // A missing, damaged or mismatched file gives an empty result and not an exception, which
    // tells the caller to compute the set and store it.
    std::optional<FieldResponseSet> FieldResponseCache::load(const Configuration& key) const
    {
        auto log = Log::logger("field");
        std::error_code ec;
        if (!fs::is_directory(folder(), ec)) {
            return std::nullopt;
        }
        const fs::path npz = path_of(key, ".npz"), json = path_of(key, ".json");
        if (!fs::exists(npz, ec) && !fs::exists(json, ec)) {
            return std::nullopt;  // and no lock file made in a folder that holds nothing to read
        }
        // Kept outside the locked block because store takes the exclusive lock of the same folder;
        // the shared lock has to be released before it is called.
        std::optional<FieldResponseSet> legacy;
        {
            const FieldCacheFolder::Lock lock(m_folder, FieldCacheFolder::Lock::Mode::shared);
            // The compressed file comes first; the .json file is tried only if that one is absent,
            // unreadable or of other parameters.
            for (const fs::path& path : {npz, json}) {
                // Asked again under the lock, since another process may have removed or replaced
                // the file after the check above.
                if (!fs::exists(path, ec)) {
                    continue;
                }
                try {
                    std::optional<FieldResponseSet> set =
                        path == npz ? std::optional<FieldResponseSet>(read_npz(path)) : read_json(path);
                    if (!set) {
                        continue;
                    }
                    // Full precision: the parameters read back exactly.
                    if (set->origin != key) {
                        // Reached when two keys share a hash, or when a set was stored with an
                        // origin that was not its key.
                        log->warn("cache file {} was computed from other parameters; computing again", path.string());
                        continue;
                    }
                    log->debug("field responses read from cache {}", path.string());
                    if (path == npz) {
                        FieldCacheFolder::mark_used(path);
                        // Keeps evict_pending of this process from removing the file. A .json file
                        // is not noted, as it is about to be replaced.
                        note_used(path);
                        return set;
                    }
                    legacy = std::move(set);
                    break;
                }
                catch (const std::exception& err) {
                    // The loop goes on after this, so a damaged .npz file still leaves the .json
                    // file to be tried.
                    log->warn("cache file {} is damaged or unreadable ({}); computing again", path.string(),
                              err.what());
                }
            }
        }
        if (legacy) {
            // Stored again compressed; the .json file goes.
            try {
                store(key, *legacy);
            }
            catch (const std::exception& err) {
                // Only a warning: the set itself was read correctly and is returned whether or not
                // it could be stored again.
                log->warn("could not store {} compressed in the field-response cache: {}", json.string(), err.what());
            }
        }
        return legacy;
    }

    // The set's origin must equal the key, which is not checked here: with another origin the file
    // is written, but load turns it down each time. Errors in making the folder or writing the
    // file reach the caller.
    void FieldResponseCache::store(const Configuration& key, const FieldResponseSet& set) const
    {
        // Comes before the lock, whose file lies in this folder.
        fs::create_directories(folder());
        const FieldCacheFolder::Lock lock(m_folder, FieldCacheFolder::Lock::Mode::exclusive);
        const fs::path npz = path_of(key, ".npz");
        write_npz(npz, set);
        note_used(npz);
        std::error_code ec;
        // Removed only once the compressed file is written, so a failed write leaves the older
        // file readable. An error here is ignored, as load prefers the .npz file anyway.
        fs::remove(path_of(key, ".json"), ec);
        evict_when_done(folder(), m_limit);
    }

    // Gives the name a store would use, whether or not the file exists.
    fs::path FieldResponseCache::file_for(const Configuration& key) const { return path_of(key, ".npz"); }

}  // namespace Corvane::Std
