#pragma once
// Array conveniences: a selector applied to every element, chunks of n, titles sorted without
// case, and the debugging text of a list of host messages.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/Send.h"

// The results of sending the selector (no argument / one argument) to each element, in order. An
// element that is null gives a value-initialised R.
template <class R, class Element>
std::vector<R> CVarrayByApplyingSelector(const std::vector<Element>& array, std::string_view selector) {
    std::vector<R> results;
    results.reserve(array.size());
    for (const auto& element : array) results.push_back(objc::send<R>(element, selector));
    return results;
}

template <class R, class Element, class A>
std::vector<R> CVarrayByApplyingSelector(const std::vector<Element>& array, std::string_view selector,
                                         const A& object) {
    std::vector<R> results;
    results.reserve(array.size());
    for (const auto& element : array) results.push_back(objc::send<R, const A&>(element, selector, object));
    return results;
}

// Chunks of n elements in order; every chunk but the last holds exactly n; an empty array gives
// no chunk; n = 0 gives chunks of one.
template <class T>
std::vector<std::vector<T>> CVArrayByChunkingWithSize(const std::vector<T>& array, size_t n) {
    std::vector<std::vector<T>> chunks(1);
    for (const auto& element : array) {
        chunks.back().push_back(element);
        if (chunks.back().size() >= n) chunks.emplace_back();
    }
    while (!chunks.empty() && chunks.back().empty()) chunks.pop_back();
    return chunks;
}

// The titles in the order of their lower-case forms, equal ones as given. Each form is made once,
// not at every comparison: menus of many thousand keywords are sorted this way.
void CVSortTitlesIgnoringCase(std::vector<std::string>& titles);

// What messageDescription lists of one host message.
struct CVMessageDescriptionItem {
    std::string description;
    std::string subject;
    std::string mailboxName;
    bool deleted = false;
};

// "(\n", one line "\t\t%5ld: %@ \"%@\" | %@ %@,\n" per message not marked deleted (running
// number from 0, the message, its subject, its mailbox's name, an empty text), then ")".
std::string messageDescription(const std::vector<CVMessageDescriptionItem>& messages);
