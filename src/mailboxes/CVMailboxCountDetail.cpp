#include "src/mailboxes/CVMailboxCountDetail.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <unordered_set>
#include <unordered_map>

#include "src/foundation/headers/CVStringUtilities.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"

namespace {

std::mutex& residentLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_map<int64_t, CVMessageCountDetailRef>& residentTable() {
    static std::unordered_map<int64_t, CVMessageCountDetailRef> table;
    return table;
}

}  // namespace

std::string CVMessageCountDetail::description() const {
    return "<CVMessageCountDetail> LibraryID: " + std::to_string(libraryID_) + " CountIdentifier: " + countIdentifier_;
}

CVMessageCountDetailRef CVMessageCountDetail::countDetailWithLibraryID(int64_t libraryID,
                                                                       const std::string& countIdentifier) {
    std::lock_guard lock(residentLock());
    auto& slot = residentTable()[libraryID];
    if (!slot) {
        slot = std::make_shared<const CVMessageCountDetail>(libraryID, countIdentifier);
    }
    return slot;
}

CVMessageCountDetailRef CVMessageCountDetail::residentCountDetailWithLibraryID(int64_t libraryID) {
    std::lock_guard lock(residentLock());
    auto found = residentTable().find(libraryID);
    return found == residentTable().end() ? nullptr : found->second;
}

size_t CVMessageCountDetail::residentCount() {
    std::lock_guard lock(residentLock());
    return residentTable().size();
}

CVMailboxCountDetail::CVMailboxCountDetail(std::string persistentIdentifier, CVCountEnvironment& environment,
                                           CorvaneMailboxCountManager* manager)
    : persistentIdentifier_(std::move(persistentIdentifier)), environment_(environment), manager_(manager) {}

std::shared_ptr<CVMailboxCountDetail> CVMailboxCountDetail::countDetailForMailbox(
    const std::string& persistentIdentifier, CVCountEnvironment& environment, CorvaneMailboxCountManager* manager) {
    if (environment.isTagMailbox(persistentIdentifier)) {
        return std::make_shared<CVMailboxCountDetail>(persistentIdentifier, environment, manager);
    }
    return std::make_shared<CVSmartMailboxCountDetail>(persistentIdentifier, environment, manager);
}

std::optional<CVCountedMessages> CVMailboxCountDetail::messageCountDetails() const {
    const auto snapshot = messageCountSnapshot();
    return snapshot ? std::optional<CVCountedMessages>(*snapshot) : std::nullopt;
}

std::shared_ptr<const CVCountedMessages> CVMailboxCountDetail::messageCountSnapshot() const {
    std::lock_guard lock(mutex_);
    return messageCountDetails_;
}

void CVMailboxCountDetail::setMessageCountDetails(std::optional<CVCountedMessages> details) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        messageCountDetails_ = details ? std::make_shared<const CVCountedMessages>(std::move(*details)) : nullptr;
        if (messageCountDetails_) {
            if (environment_.showDuplicates()) {
                count = static_cast<int64_t>(messageCountDetails_->size());
            } else {
                // The identifiers live in the resident details this set holds.
                std::unordered_set<std::string_view> distinct;
                distinct.reserve(messageCountDetails_->size());
                for (const auto& [id, detail] : *messageCountDetails_) {
                    distinct.insert(detail->countIdentifier());
                }
                count = static_cast<int64_t>(distinct.size());
            }
        }
    }
    shownCount_.store(count);
    environment_.setDisplayCount(persistentIdentifier_, count);
}

std::optional<CVIndexSet> CVMailboxCountDetail::validIndexes() const {
    return manager_ ? manager_->validIndexesForCountStoreIdentifier(countStoreIdentifier()) : std::nullopt;
}

void CVMailboxCountDetail::recountWithContext(const CVCountContext* context) {
    if (!needsRecount_.exchange(false)) {
        return;
    }
    if (!environment_.mailboxExists(persistentIdentifier_)) {
        setMessageCountDetails(CVCountedMessages{});
        return;
    }
    static const CVCountContext empty;
    const CVCountContext& ctx = context ? *context : empty;
    ns::Dictionary evaluationContext;
    static const CVIndexSet none;
    const auto snapshot = manager_ ? manager_->validIndexSnapshot(countStoreIdentifier()) : nullptr;
    const CVIndexSet& valid = snapshot ? *snapshot : none;
    const CVIndexSet matched =
        environment_.evaluateMailbox(persistentIdentifier_, &evaluationContext).value_or(CVIndexSet{});
    std::vector<std::pair<int64_t, const std::string*>> found;
    found.reserve(matched.count());
    for (uint64_t id : matched) {
        if (!valid.containsIndex(id)) {
            continue;
        }
        const std::string* countIdentifier = nullptr;
        if (auto unread = ctx.unreadIdentifiers.find(id); unread != ctx.unreadIdentifiers.end()) {
            countIdentifier = &unread->second;
        } else if (isTagMailboxDetail()) {
            if (auto read = ctx.readIdentifiers.find(id); read != ctx.readIdentifiers.end()) {
                countIdentifier = &read->second;
            }
        }
        if (countIdentifier) {
            found.emplace_back(static_cast<int64_t>(id), countIdentifier);
        }
    }
    // One turn of the resident table's lock for the whole set; the ids come in ascending order.
    CVCountedMessages counted;
    {
        std::lock_guard lock(residentLock());
        auto& table = residentTable();
        for (const auto& [libraryID, countIdentifier] : found) {
            auto& slot = table[libraryID];
            if (!slot) {
                slot = std::make_shared<const CVMessageCountDetail>(libraryID, *countIdentifier);
            }
            counted.emplace_hint(counted.end(), libraryID, slot);
        }
    }
    setMessageCountDetails(std::move(counted));
}

bool CVMailboxCountDetail::belongs(const CVChangedMessage& message) {
    return message.hasTags && !message.deleted && environment_.mailboxAcceptsMessage(persistentIdentifier_, message);
}

bool CVSmartMailboxCountDetail::belongs(const CVChangedMessage& message) {
    return message.unread && !message.deleted && environment_.mailboxAcceptsMessage(persistentIdentifier_, message);
}

void CVMailboxCountDetail::updateCountsForMessages(const std::vector<CVChangedMessage>& messages) {
    if (needsRecount()) {
        return;
    }
    if (messages.size() >= kCVQuickCheckLimit) {
        setNeedsRecount(true);
        return;
    }
    if (!environment_.mailboxExists(persistentIdentifier_)) {
        return;
    }
    static const CVCountedMessages none;
    const auto held = messageCountSnapshot();
    const CVCountedMessages& snapshot = held ? *held : none;
    for (const CVChangedMessage& message : messages) {
        // A tag mailbox only knows messages it counted before; a smart mailbox enters every one it
        // is asked about, as its membership turns on the unread flag too.
        CVMessageCountDetailRef detail =
            isTagMailboxDetail()
                ? CVMessageCountDetail::residentCountDetailWithLibraryID(message.libraryID)
                : CVMessageCountDetail::countDetailWithLibraryID(message.libraryID, message.countIdentifier);
        bool counted = false;
        if (detail) {
            auto found = snapshot.find(detail->libraryID());
            counted = found != snapshot.end() && *found->second == *detail;
        }
        if (belongs(message) != counted) {
            setNeedsRecount(true);
            return;
        }
    }
}

std::string CVSmartMailboxCountDetail::countStoreIdentifier() const {
    if (!environment_.containsSpotlightOnlyCriterion(persistentIdentifier_)) {
        return kCVMainCountStoreIdentifier;
    }
    std::string query = environment_.spotlightQuery(persistentIdentifier_);
    std::transform(query.begin(), query.end(), query.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::string(kCVCountStorePrefix) + CVmd5(query);
}
