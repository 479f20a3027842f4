#include "platform/spotlight/CSSearchableItem.h"

#include <map>

namespace spotlight {

void CSSearchableItemAttributeSet::setAttribute(const std::string& key, const ns::Value& value) {
    std::lock_guard guard(lock_);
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
std::mutex gIndexLock;
std::map<std::string, SearchableItemRef> gItems;
}  // namespace

void SearchableIndex::indexSearchableItems(const SearchableItems& items) {
    std::lock_guard guard(gIndexLock);
    for (const auto& item : items)
        if (item) gItems[item->uniqueIdentifier()] = item;
}

void SearchableIndex::deleteSearchableItems(const std::vector<std::string>& uniqueIdentifiers) {
    std::lock_guard guard(gIndexLock);
    for (const auto& identifier : uniqueIdentifiers) gItems.erase(identifier);
}

SearchableItems SearchableIndex::indexedItems() {
    std::lock_guard guard(gIndexLock);
    SearchableItems items;
    items.reserve(gItems.size());
    for (const auto& [identifier, item] : gItems) items.push_back(item);
    return items;
}

SearchableItemRef SearchableIndex::indexedItem(const std::string& uniqueIdentifier) {
    std::lock_guard guard(gIndexLock);
    auto it = gItems.find(uniqueIdentifier);
    return it == gItems.end() ? nullptr : it->second;
}

void SearchableIndex::resetForTesting() {
    std::lock_guard guard(gIndexLock);
    gItems.clear();
}

}  // namespace spotlight
