#include "Corvane/App/Merge.h"

#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/JsonFile.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>

namespace Corvane::App {

    namespace {
        // The set identifier that ends an array name ("trace_samples_12" is
        // set 12's), or none for an array of no set.
        std::optional<int> ident_of(const std::string& name)
        {
            const auto at = name.rfind('_');
            if (at == std::string::npos || at + 1 == name.size()) {
                return std::nullopt;
            }
            const std::string digits = name.substr(at + 1);
            std::size_t used = 0;
            try {
                const long value = std::stol(digits, &used);
                if (used == digits.size() && value >= INT32_MIN && value <= INT32_MAX &&
                    std::to_string(value) == digits) {
                    return int(value);
                }
            }
            catch (const std::exception&) {
            }
            return std::nullopt;
        }

        std::string prefix_of(const std::string& name) { return name.substr(0, name.rfind('_')); }

        // Whether the archive's members are stored rather than deflated, from
        // the method of its first zip entry: the sinks write one or the other
        // for a whole archive, and the merged archive must do the same.
        bool members_stored(const std::string& path)
        {
            std::ifstream in(path, std::ios::binary);
            unsigned char header[10] = {};
            in.read(reinterpret_cast<char*>(header), sizeof header);
            return in && header[8] == 0 && header[9] == 0;
        }

        // Whether a component listed in the job's configuration is one of
        // those that write files. Archives that do not list them are taken
        // to name their outputs in their sinks alone.
        bool writes_files(const Configuration& component, const Configuration& outputs)
        {
            const std::string type = component["type"].isString() ? component["type"].asString() : "";
            const std::string name = component["name"].isString() ? component["name"].asString() : "";
            if (!outputs.isArray()) {
                return type.size() >= 4 && type.compare(type.size() - 4, 4, "Sink") == 0;
            }
            for (const auto& tn : outputs) {
                if (tn.isString() && (tn.asString() == type + ":" + name || (name.empty() && tn.asString() == type))) {
                    return true;
                }
            }
            return false;
        }

        // The job an archive's metadata describes, as text: its version,
        // units, readout and configuration, less the values the command line
        // of each piece sets for itself (the names its outputs write, the
        // number of its first frame), so pieces of one job agree and those of
        // another not; an input file's name is the job's own. The unit of
        // the samples is left out too: an archive of no frame cannot know
        // it, and the frames' own unit arrays are compared with the sets.
        std::string job_of(const Formats::NpyArray& array, const std::string& path, int& sets)
        {
            Configuration meta = parse_json(array.text(path + " metadata"), path + " metadata");
            sets = meta.isObject() && meta["sets"].isInt() ? meta["sets"].asInt() : -1;
            if (meta.isObject() && meta["units"].isObject()) {
                meta["units"].removeMember("samples");
            }
            if (meta.isObject() && meta["configuration"].isObject() && meta["configuration"]["components"].isArray()) {
                for (auto& component : meta["configuration"]["components"]) {
                    if (component.isObject() && component["data"].isObject()) {
                        if (writes_files(component, meta["outputs"])) {
                            component["data"].removeMember("filename");
                        }
                        component["data"].removeMember("first_frame_number");
                    }
                }
            }
            return meta.toStyledString();
        }

        // One piece as the first pass reads it: its sets in order and what
        // it tells of its job.
        struct Piece {
            std::string path;
            std::vector<int> idents;
            PieceIdentity identity;
            int sets = -1;           // the job's, as its metadata records; -1: not known
            bool described = false;  // it holds the job's metadata
        };

        // Reads the arrays it needs (the job's metadata, the arrays of no
        // set, the frames' ticks) and the types of the others from their
        // headers alone, one member at a time.
        Piece read_piece(const std::string& path)
        {
            const Formats::NpzMemberReader archive(path);
            Piece piece{path, {}, {}};
            std::set<std::string> layout, seen;
            std::set<std::string> ticks;
            std::string extras;
            for (std::size_t i = 0; i < archive.names().size(); ++i) {
                const std::string& name = archive.names()[i];
                const auto ident = ident_of(name);
                if (name == "metadata") {
                    extras += "metadata " + job_of(archive.array(i), path, piece.sets) + "\n";
                    piece.described = true;
                    continue;
                }
                if (!ident) {
                    const Formats::NpyArray array = archive.array(i);
                    extras +=
                        name + " " + array.descr + " " + std::to_string(array.data.size()) + ":" + array.data + "\n";
                    continue;
                }
                if (seen.insert(std::to_string(*ident)).second) {
                    piece.idents.push_back(*ident);
                }
                layout.insert(prefix_of(name) + " " + archive.descr(i));
                if (prefix_of(name) == "frame_tick") {
                    for (double tick : archive.array(i).as_doubles(path + " " + name)) {
                        ticks.insert(std::to_string(tick));
                    }
                }
            }
            // A piece of no sets (a rank that had none) still describes its job.
            if (piece.idents.empty() && !extras.empty() && !piece.described) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"\"" + path +
                                                             "\" holds no arrays of sets (NAME_N): it is not an "
                                                             "archive of frames or depo sets"});
            }
            for (const auto& entry : layout) {
                piece.identity.layout += (piece.identity.layout.empty() ? "" : ", ") + entry;
            }
            for (const auto& tick : ticks) {
                piece.identity.ticks += (piece.identity.ticks.empty() ? "" : " ") + tick;
            }
            piece.identity.shared =
                std::string("members ") + (members_stored(path) ? "stored" : "deflated") + "\n" + extras;
            return piece;
        }

        // The first line on which two texts differ, for the message.
        std::string first_difference(const std::string& a, const std::string& b)
        {
            std::size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) {
                ++at;
            }
            const auto line_start = [](const std::string& s, std::size_t i) {
                const auto nl = s.rfind('\n', i == 0 ? 0 : i - 1);
                return nl == std::string::npos || i == 0 ? std::size_t(0) : nl + 1;
            };
            const auto line_of = [&](const std::string& s) {
                const std::size_t from = line_start(s, at);
                std::string line = s.substr(from, s.find('\n', from) - from);
                return line.size() > 80 ? line.substr(0, 80) + "..." : line;
            };
            return "\"" + line_of(a) + "\" against \"" + line_of(b) + "\"";
        }
        // ValueError unless the sets held are the whole job's: as many as
        // the job's source gives when its metadata says, else a run of
        // consecutive identifiers.
        void require_every_set(int sets, const std::map<int, std::string>& holder)
        {
            if (holder.empty()) {
                return;
            }
            std::set<int> held;
            for (const auto& entry : holder) {
                held.insert(entry.first);
            }
            const long span = long(*held.rbegin()) - *held.begin() + 1;
            const bool whole = sets >= 0 ? long(held.size()) >= sets : long(held.size()) == span;
            if (whole) {
                return;
            }
            const std::string of_job = sets >= 0 ? " of the job's " + std::to_string(sets) : "";
            BOOST_THROW_EXCEPTION(
                ValueError() << errmsg{"the pieces hold " + Formats::named_idents("set", "sets", held) + of_job + ": " +
                                       std::to_string((sets >= 0 ? long(sets) : span) - long(held.size())) +
                                       " missing; add the missing pieces, or pass --allow-gaps to join them anyway"});
        }
    }  // namespace

    void require_one_job(const std::string& a_path, const PieceIdentity& a, const std::string& b_path,
                         const PieceIdentity& b)
    {
        const auto refuse = [&](const std::string& what) {
            BOOST_THROW_EXCEPTION(
                ValueError() << errmsg{"\"" + a_path + "\" and \"" + b_path + "\" are not pieces of one job: " + what});
        };
        // A piece with no set says nothing of the sets' arrays.
        if (!a.layout.empty() && !b.layout.empty() && a.layout != b.layout) {
            refuse("their sets hold different arrays (" + a.layout + " against " + b.layout + ")");
        }
        if (!a.ticks.empty() && !b.ticks.empty() && a.ticks != b.ticks) {
            refuse("their frames have different ticks (" + a.ticks + " against " + b.ticks + ")");
        }
        if (a.shared != b.shared) {
            refuse("they differ in " + first_difference(a.shared, b.shared));
        }
    }

    MergeSummary merge_archives(const std::vector<std::string>& paths, const std::string& out, bool allow_gaps)
    {
        if (paths.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no piece to merge"});
        }
        std::vector<Piece> pieces;
        std::map<int, std::string> holder;  // set -> the piece that has it
        for (const auto& path : paths) {
            Piece piece = read_piece(path);
            if (!pieces.empty()) {
                require_one_job(pieces.front().path, pieces.front().identity, piece.path, piece.identity);
            }
            for (int ident : piece.idents) {
                const auto [it, fresh] = holder.emplace(ident, path);
                if (!fresh) {
                    BOOST_THROW_EXCEPTION(ValueError()
                                          << errmsg{"set " + std::to_string(ident) + " is in both \"" + it->second +
                                                    "\" and \"" + path + "\": pieces of one job hold each set once"});
                }
            }
            pieces.push_back(std::move(piece));
        }
        if (!allow_gaps) {
            require_every_set(pieces.front().sets, holder);
        }
        // Pieces without sets go last: they add nothing but their arrays of no set.
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
            if (a.idents.empty() || b.idents.empty()) {
                return !a.idents.empty() && b.idents.empty();
            }
            return a.idents.front() < b.idents.front();
        });

        const bool stored = members_stored(pieces.front().path);
        Formats::NpzWriter writer(out, stored ? 0 : 6);
        MergeSummary summary;
        summary.pieces = pieces.size();
        // Arrays of no set are the job's, the same in every piece: written
        // once, where the first piece has them (before or after its sets).
        bool extras_written = false;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            // Members are copied as stored: a set is deflated once, by the
            // sink that wrote it, however many pieces it passes through.
            // One member at a time, each checked against its checksum.
            const Formats::NpzMemberReader archive(pieces[p].path);
            std::map<std::string, std::size_t> index;
            std::map<int, std::vector<std::string>> members;  // set -> its arrays in archive order
            std::vector<std::string> head, tail;
            for (std::size_t i = 0; i < archive.names().size(); ++i) {
                const std::string& name = archive.names()[i];
                index[name] = i;
                if (const auto ident = ident_of(name)) {
                    members[*ident].push_back(name);
                }
                else {
                    (members.empty() ? head : tail).push_back(name);
                }
            }
            const auto write_extras = [&](const std::vector<std::string>& names) {
                for (const auto& name : names) {
                    writer.add_packed(name, archive.packed(index.at(name)));
                }
                if (!names.empty()) {
                    writer.checkpoint();
                }
            };
            if (!extras_written) {
                write_extras(head);
            }
            // Sets are read and checked against their checksums on the host
            // threads, as many sets at a time as there are threads, and
            // written in order: memory holds a set a thread, whatever the
            // size of the pieces.
            const std::vector<int>& idents = pieces[p].idents;
            const std::size_t batch = std::size_t(std::max(1, HostThreads::count()));
            for (std::size_t first = 0; first < idents.size(); first += batch) {
                const std::size_t count = std::min(batch, idents.size() - first);
                std::vector<std::future<std::vector<Formats::NpzPackedMember>>> sets;
                for (std::size_t k = 0; k < count; ++k) {
                    const std::vector<std::string>& names = members[idents[first + k]];
                    sets.push_back(std::async(std::launch::async, [&archive, &index, &names] {
                        std::vector<Formats::NpzPackedMember> packed;
                        for (const auto& name : names) {
                            packed.push_back(archive.packed(index.at(name)));
                        }
                        return packed;
                    }));
                }
                for (std::size_t k = 0; k < count; ++k) {
                    const int ident = idents[first + k];
                    const std::vector<Formats::NpzPackedMember> packed = sets[k].get();
                    for (std::size_t m = 0; m < packed.size(); ++m) {
                        writer.add_packed(members[ident][m], packed[m]);
                    }
                    writer.checkpoint();
                    summary.idents.insert(ident);
                }
            }
            if (!extras_written) {
                write_extras(tail);
                extras_written = true;
            }
        }
        writer.close();
        return summary;
    }

    MergeSummary merge_hdf5_frames(const std::vector<std::string>& pieces, const std::string& out)
    {
        if (pieces.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no piece to merge"});
        }
        // Frames are stored deflated by the sinks; copying does not deflate them again.
        Formats::Hdf5Writer writer(out, 0);
        MergeSummary summary;
        summary.pieces = pieces.size();
        for (const auto& piece : pieces) {
            for (const auto& name : writer.copy_root_of(piece, {"channel_map"})) {
                if (name.compare(0, 6, "frame_") == 0) {
                    if (const auto ident = ident_of(name)) {
                        summary.idents.insert(*ident);
                    }
                }
            }
        }
        writer.close();
        return summary;
    }

}  // namespace Corvane::App
