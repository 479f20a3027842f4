#pragma once
// Sorting the host's message list by tags.
//
// The list objects (the content controller from 10.12, the message mall on 10.10 and 10.11) carry
// the tag sort: an identifier (a tag column's save name, or nothing when the list is sorted by a
// host column), a direction (1 ascending, 0 descending) and a needs-resort flag, set when tags
// change. Setting the sort order while the flag is up and the tag sort is the list's sort repairs
// the order in place once. The content provider's sort-order list and the host's comparator
// factory answer the tag comparators (CVTagSorting.h) for the tag sort.
//
// The table manager lets a tag column be the sort column, answers the host's questions about it so
// its header and stored settings stay consistent, keeps the tag sort per mailbox (the mailbox's
// settings, its viewing options, and for a smart mailbox a file named by its UUID in the support
// folder's "SmartMailboxViewingAttributes"), and puts the tag sort back after searches.
//
// Added to the list objects: corvaneSortIdentifier / setCorvaneSortIdentifier: (optional<string>),
// corvaneSortDirection / setCorvaneSortDirection: (uint64_t), corvaneColumnsNeedResort /
// setCorvaneColumnsNeedResort: (bool), _CV_filteredMessageAtIndex: (int64 → ObjectRef: the row's
// message before 10.13, its message-list item from 10.13); on the content controller also
// filteredMessages (→ vector<ObjectRef>) and cvMessageListItemsAtIndexes: (vector<int64_t> →
// MessageList). Added to the table manager: the same sort accessors (forwarded to its list object)
// and corvaneInitialSortIdentifier / setCorvaneInitialSortIdentifier:.
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"

// The tag-sort hooks: the host's sort orders, comparator factory, content controller, content
// provider and mall. Installed and taken out with the message list's other hooks.
void CVInstallListSortingHooks();
void CVUninstallListSortingHooks();
// The table managers whose lists are shown (each once its mailboxes were set), still alive.
std::vector<std::shared_ptr<objc::Object>> CVWatchedTableManagers();

// The table manager's sort-column methods, added to its provider class, with the protocols of
// the releases that have them; the replacements of every release (-CVsortColumn,
// -CVsetSortColumn:ascending:, -CVsortByStringForColumn:, -CVclearSearch) belong in the provider's
// own protocol.
objc::ClassBuilder CVAddSortColumnMethods(objc::ClassBuilder builder);

// The smart-mailbox file of a mailbox UUID: "<support folder>/SmartMailboxViewingAttributes/<uuid>".
// Nothing (logged) for a UUID that is not one path component of UUID characters.
std::optional<std::string> CVSmartMailboxViewingAttributesFile(const std::string& uuid);
// Reads the file: the dictionary, or nothing when it is missing, unreadable or not a dictionary.
std::optional<ns::Dictionary> CVReadSmartMailboxViewingAttributes(const std::string& uuid);
// The sort such a file holds: "SortOrder" (a string, else nothing) and ascending unless
// "SortedDescending" is true; nothing when the file is missing, unreadable or not a dictionary.
struct CVStoredSort {
    std::optional<std::string> sortOrder;
    bool ascending = true;
};
std::optional<CVStoredSort> CVReadStoredSortFile(const std::string& path);
// Writes {"SortOrder", "CorvaneSortOrder", "SortedDescending"} atomically; false when refused or
// not written.
bool CVWriteSmartMailboxViewingAttributes(const std::string& uuid, const std::optional<std::string>& sortOrder,
                                          bool ascending);
