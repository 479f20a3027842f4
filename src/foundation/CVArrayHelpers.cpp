/*
 * Builds the debugging text of a message list, and sorts titles by lower-case keys made
 * beforehand.
 */
#include "src/foundation/CVArrayHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

std::string messageDescription(const std::vector<CVMessageDescriptionItem>& messages) {
    std::string text = "(\n";
    long number = 0;
    for (const auto& m : messages) {
        // Skipped before the counter moves, so the numbers have no gaps: with the second of three
        // messages deleted, the others get 0 and 1.
        if (m.deleted) continue;
        char counter[32];
        std::snprintf(counter, sizeof counter, "\t\t%5ld: ", number++);
        text += counter + m.description + " \"" + m.subject + "\" | " + m.mailboxName + " ,\n";
    }
    return text + ")";
}

void CVSortTitlesIgnoringCase(std::vector<std::string>& titles) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(titles.size());
    // The titles are moved out here; the last loop refills every place.
    for (auto& title : titles) {
        std::string lower = title;
        // Taken as unsigned char because tolower is undefined for negative values other than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        keyed.emplace_back(std::move(lower), std::move(title));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) titles[i] = std::move(keyed[i].second);
}
