/*
 * Holds the attributes of searchable items and a process-wide record of the items indexed last.
 * Each attribute set guards its fields with its own mutex and hands out copies. The record is two
 * maps under one lock, one by identifier and one by indexing turn, which indexing, deleting and
 * resetting change together so that the oldest entry can be found and dropped.
 */
#include "platform/spotlight/CSSearchableItem.h"

#include <map>

namespace spotlight {

void CSSearchableItemAttributeSet::setAttribute(const std::string& key, const ns::Value& value) {
    std::lock_guard guard(lock_);
    // Nulls are never stored, so a null from attribute() means the key is absent, in step with
    // hasAttribute().
    if (value.isNull())
        attributes_.erase(key);
    else
        attributes_[key] = value;
}

ns::Value CSSearchableItemAttributeSet::attribute(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = attributes_.find(key);
    return it == attributes_.end() ? ns::Value() : it->second;
}

bool CSSearchableItemAttributeSet::hasAttribute(const std::string& key) const {
    std::lock_guard guard(lock_);
    return attributes_.count(key) != 0;
}

ns::Dictionary CSSearchableItemAttributeSet::attributes() const {
    std::lock_guard guard(lock_);
    return attributes_;
}

std::string CSSearchableItemAttributeSet::contentURL() const {
    std::lock_guard guard(lock_);
    return contentURL_;
}

void CSSearchableItemAttributeSet::setContentURL(std::string path) {
    std::lock_guard guard(lock_);
    contentURL_ = std::move(path);
}

std::optional<std::vector<std::string>> CSSearchableItemAttributeSet::userTags() const {
    std::lock_guard guard(lock_);
    return userTags_;
}

void CSSearchableItemAttributeSet::setUserTags(std::optional<std::vector<std::string>> tags) {
    std::lock_guard guard(lock_);
    userTags_ = std::move(tags);
}

std::string CSSearchableItemAttributeSet::mailMessageID() const {
    std::lock_guard guard(lock_);
    return mailMessageID_;
}

void CSSearchableItemAttributeSet::setMailMessageID(std::string id) {
    std::lock_guard guard(lock_);
    mailMessageID_ = std::move(id);
}

namespace {
// Guards both maps and the counter below.
std::mutex gIndexLock;
struct Indexed {
    SearchableItemRef item;
    uint64_t turn = 0;  // when it was last indexed
};
std::map<std::string, Indexed> gItems;
// Mirrors gItems: each entry there has one here under its turn, and trimming relies on this.
std::map<uint64_t, std::string> gByTurn;  // the identifiers, oldest indexing first
uint64_t gTurn = 0;
}  // namespace

void SearchableIndex::indexSearchableItems(const SearchableItems& items) {
    std::lock_guard guard(gIndexLock);
    for (const auto& item : items) {
        if (!item) continue;
        // A new identifier gets an empty entry, whose null item tells it from one indexed before.
        Indexed& entry = gItems[item->uniqueIdentifier()];
        // The old turn must go, or trimming would later reach it and drop the freshly indexed
        // item.
        if (entry.item) gByTurn.erase(entry.turn);
        entry = {item, ++gTurn};
        gByTurn.emplace(entry.turn, item->uniqueIdentifier());
    }
    // Trimmed after the whole batch: with 1000 kept and 3 new identifiers the map reaches 1003,
    // then the three oldest turns go.
    while (gItems.size() > kKeptItems) {
        // The identifier is read from gByTurn, so its entry there is erased second.
        gItems.erase(gByTurn.begin()->second);
        gByTurn.erase(gByTurn.begin());
    }
}

void SearchableIndex::deleteSearchableItems(const std::vector<std::string>& uniqueIdentifiers) {
    std::lock_guard guard(gIndexLock);
    for (const auto& identifier : uniqueIdentifiers) {
        auto it = gItems.find(identifier);
        if (it == gItems.end()) continue;
        // The turn is read through the iterator, so this comes before the erase that invalidates
        // it.
        gByTurn.erase(it->second.turn);
        gItems.erase(it);
    }
}

SearchableItems SearchableIndex::indexedItems() {
    std::lock_guard guard(gIndexLock);
    SearchableItems items;
    items.reserve(gItems.size());
    // The list is a snapshot, but the items are shared: later changes to their attribute sets show
    // through it.
    for (const auto& [identifier, entry] : gItems) items.push_back(entry.item);
    return items;
}

SearchableItemRef SearchableIndex::indexedItem(const std::string& uniqueIdentifier) {
    std::lock_guard guard(gIndexLock);
    auto it = gItems.find(uniqueIdentifier);
    return it == gItems.end() ? nullptr : it->second.item;
}

void SearchableIndex::resetForTesting() {
    std::lock_guard guard(gIndexLock);
    // gTurn keeps counting, since turns need only be unique and rising.
    gItems.clear();
    gByTurn.clear();
}

}  // namespace spotlight
