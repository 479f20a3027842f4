/*
 * Ranks known names by how near they are to a mistyped word, and joins a list of names for a
 * sentence. The word and the candidates are compared in lower case; an edit count gives the rank,
 * and a name too many edits away still gets in, behind the others, when it begins with the word or
 * its stem. Nothing is kept between calls.
 */
#include "platform/mailhost/NearNames.h"

#include <algorithm>
#include <cctype>

namespace mailhost {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j letters of b. The
    // first row and column are pure inserts and deletes, and a later cell needs just cells filled
    // before it.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours costs one edit: "form" to "from" is 1, where two replacements
            // would make it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> nearNames(const std::string& word, const std::vector<std::string>& names, size_t limit) {
    const std::string typed = lower(word);
    if (typed.empty()) return {};
    std::string stem = typed;
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    // The stem needs two letters, so "a1" or a word of digits alone has none.
    const bool hasStem = stem.size() < typed.size() && stem.size() >= 2;
    // Short words allow one edit: two would make "get" near every three-letter name.
    const size_t allowed = typed.size() <= 4 ? 1 : 2;
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string& name : names) {
        const std::string candidate = lower(name);
        // The exact word is left out, but a name that differs just in letter case stays, with rank
        // 0.
        if (candidate.empty() || name == word) continue;
        size_t rank = distance(typed, candidate);
        if (rank > allowed) {
            const bool cutShort = typed.size() >= 2 && candidate.rfind(typed, 0) == 0;
            const bool sameStem = hasStem && candidate.rfind(stem, 0) == 0;
            if (!cutShort && !sameStem) continue;
            // One past the allowed edits puts these behind the real near misses: "pref" is 7 edits
            // from "preferences" and gets rank 2.
            rank = allowed + 1;
        }
        if (std::none_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == name; }))
            ranked.emplace_back(rank, name);
    }
    // Stable, so names of equal rank keep the order of the list given.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [rank, name] : ranked) {
        if (out.size() == limit) break;
        out.push_back(name);
    }
    return out;
}

std::string quotedChoice(const std::vector<std::string>& names, const char* last) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? std::string(" ") + last + " " : ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

}  // namespace mailhost
