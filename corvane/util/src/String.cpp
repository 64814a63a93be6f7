/*
 * Small text helpers: cutting text at a delimiter, suggesting the known name closest to a misspelt
 * one, and formatting numbers. The suggestion measures the edits from the word to each candidate
 * and accepts only a distance that is small for the word's length.
 */
#include "Corvane/Util/String.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Corvane::String {

    // Empty pieces are kept: "a::b" cut at ":" gives "a", "" and "b", and empty text gives one
    // empty piece.
    std::vector<std::string> split(const std::string& text, const std::string& delim)
    {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (true) {
            // An empty delimiter would match at start without moving on, and the loop would not
            // end; the text is returned whole instead.
            const std::size_t at = delim.empty() ? std::string::npos : text.find(delim, start);
            if (at == std::string::npos) {
                pieces.push_back(text.substr(start));
                return pieces;
            }
            pieces.push_back(text.substr(start, at - start));
            start = at + delim.size();
        }
    }

    // Cuts at the first delimiter only: "A:b:c" at ":" gives "A" and "b:c".
    std::pair<std::string, std::string> parse_pair(const std::string& tn, const std::string& delim)
    {
        const std::size_t at = tn.find(delim);
        if (at == std::string::npos) {
            return {tn, ""};
        }
        return {tn.substr(0, at), tn.substr(at + delim.size())};
    }

    namespace {
        // Edits between a and b (case ignored), a swap of neighbours counting one.
        std::size_t edit_distance(const std::string& a, const std::string& b)
        {
            const auto same = [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
            };
            const std::size_t n = a.size(), m = b.size();
            // d[i][j] is the distance between the first i letters of a and the first j of b, so
            // row and column 0 count pure insertions or deletions.
            std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
            for (std::size_t i = 0; i <= n; ++i) {
                d[i][0] = i;
            }
            for (std::size_t j = 0; j <= m; ++j) {
                d[0][j] = j;
            }
            for (std::size_t i = 1; i <= n; ++i) {
                for (std::size_t j = 1; j <= m; ++j) {
                    const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
                    d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                    // For "alhpa" and "alpha" this applies at i = j = 4: d[2][2] is 0, so the swap
                    // costs 1 where two replacements would cost 2.
                    if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                    }
                }
            }
            return d[n][m];
        }
    }  // namespace

    std::string nearest(const std::string& word, const std::vector<std::string>& candidates)
    {
        // One edit, plus one for every five full letters: "Q" may differ by 1, "alhpa" by 2.
        const std::size_t allowed = 1 + word.size() / 5;
        std::string best;
        std::size_t best_distance = allowed + 1;
        for (const auto& candidate : candidates) {
            const std::size_t distance = edit_distance(word, candidate);
            // Starting at allowed + 1, the strict comparison shuts out anything too far, leaving
            // the result empty, and lets the first of equally close candidates win.
            if (distance < best_distance) {
                best = candidate;
                best_distance = distance;
            }
        }
        return best;
    }

    std::string number_text(double value, int significant_digits)
    {
        // Measured first, so that no digit count can overrun the text.
        const int length = std::snprintf(nullptr, 0, "%.*g", significant_digits, value);
        std::string text(std::size_t(length), '\0');
        // The size passed includes the closing null, which lands on the string's own terminator.
        std::snprintf(text.data(), text.size() + 1, "%.*g", significant_digits, value);
        return text;
    }

}  // namespace Corvane::String
