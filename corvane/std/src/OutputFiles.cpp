#include "Corvane/Std/OutputFiles.h"

namespace Corvane::Std {

    IOutputFiles::~IOutputFiles() = default;

    std::string ident_ranges(const std::set<int>& idents)
    {
        std::string out;
        for (auto it = idents.begin(); it != idents.end();) {
            const int first = *it;
            int last = first;
            for (++it; it != idents.end() && *it == last + 1; ++it) {
                last = *it;
            }
            out += (out.empty() ? "" : ", ") + std::to_string(first);
            if (last != first) {
                out += "-" + std::to_string(last);
            }
        }
        return out;
    }

}  // namespace Corvane::Std
