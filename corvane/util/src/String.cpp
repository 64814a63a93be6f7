#include "Corvane/Util/String.h"

namespace Corvane::String {

    std::vector<std::string> split(const std::string& text, const std::string& delim)
    {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (true) {
            const std::size_t at = delim.empty() ? std::string::npos : text.find(delim, start);
            if (at == std::string::npos) {
                pieces.push_back(text.substr(start));
                return pieces;
            }
            pieces.push_back(text.substr(start, at - start));
            start = at + delim.size();
        }
    }

    std::pair<std::string, std::string> parse_pair(const std::string& tn, const std::string& delim)
    {
        const std::size_t at = tn.find(delim);
        if (at == std::string::npos) {
            return {tn, ""};
        }
        return {tn.substr(0, at), tn.substr(at + delim.size())};
    }

}  // namespace Corvane::String
