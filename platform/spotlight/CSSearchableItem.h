#pragma once
// Core Spotlight's searchable items as far as the host builds and indexes them for messages:
// an item carries an attribute set (named attributes holding property-list values, the content
// address, the user tags and the mail message id). Indexing is recorded, not done: tests and the
// host stand-in read back what was indexed. Thread safe.
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace spotlight {

class CSSearchableItemAttributeSet {
public:
    // A null value removes the attribute.
    void setAttribute(const std::string& key, const ns::Value& value);
    ns::Value attribute(const std::string& key) const;  // null when absent
    bool hasAttribute(const std::string& key) const;
    ns::Dictionary attributes() const;

    // The file the item stands for ("" when none); a path, as the content URL's path.
    std::string contentURL() const;
    void setContentURL(std::string path);
    std::optional<std::vector<std::string>> userTags() const;
    void setUserTags(std::optional<std::vector<std::string>> tags);
    std::string mailMessageID() const;
    void setMailMessageID(std::string id);

private:
    mutable std::mutex lock_;
    ns::Dictionary attributes_;
    std::string contentURL_;
    std::optional<std::vector<std::string>> userTags_;
    std::string mailMessageID_;
};

class CSSearchableItem {
public:
    CSSearchableItem(std::string uniqueIdentifier, std::shared_ptr<CSSearchableItemAttributeSet> attributes)
        : uniqueIdentifier_(std::move(uniqueIdentifier)), attributeSet_(std::move(attributes)) {}
    const std::string& uniqueIdentifier() const { return uniqueIdentifier_; }
    const std::shared_ptr<CSSearchableItemAttributeSet>& attributeSet() const { return attributeSet_; }

private:
    std::string uniqueIdentifier_;
    std::shared_ptr<CSSearchableItemAttributeSet> attributeSet_;
};

using SearchableItemRef = std::shared_ptr<CSSearchableItem>;
using SearchableItems = std::vector<SearchableItemRef>;

// The recorded index: as Core Spotlight's, one item per unique identifier, an item indexed again
// replacing the one before. Only the items indexed last are kept: the system's index lives outside
// the host, and a record of every item would grow the host with the library (a mailbox rebuilt
// writes a file, so indexes an item, for each of its messages).
class SearchableIndex {
public:
    static constexpr size_t kKeptItems = 1000;
    static void indexSearchableItems(const SearchableItems& items);
    // Those of the identifiers go (unknown ones are passed over).
    static void deleteSearchableItems(const std::vector<std::string>& uniqueIdentifiers);
    // The items, by unique identifier.
    static SearchableItems indexedItems();
    // The item of that identifier, or null.
    static SearchableItemRef indexedItem(const std::string& uniqueIdentifier);
    static void resetForTesting();
};

}  // namespace spotlight
