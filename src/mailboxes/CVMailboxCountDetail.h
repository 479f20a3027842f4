#pragma once
// The count details of the count engine: one per monitored mailbox (CVMailboxCountDetail for tag
// mailboxes, CVSmartMailboxCountDetail for the user's smart mailboxes that test tags), and the
// counted message value (CVMessageCountDetail).
//
// A detail keeps no mailbox: it asks the count environment by persistent identifier whenever it
// needs one, so a mailbox that went away simply counts 0.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "src/foundation/CVIndexSet.h"

inline constexpr const char* kCVMainCountStoreIdentifier = "CVCount://CorvaneMainCountStore";
inline constexpr const char* kCVCountStorePrefix = "CVCount://";
// A change to this many messages or more only flags a detail for recount.
inline constexpr size_t kCVQuickCheckLimit = 50;

// One counted message. The resident table holds one object per library row id for the life of the
// process, so every counted set shares them.
class CVMessageCountDetail {
public:
    CVMessageCountDetail(int64_t libraryID, std::string countIdentifier)
        : libraryID_(libraryID),
          countIdentifier_(std::move(countIdentifier)),
          countIdentifierHash_(std::hash<std::string>{}(countIdentifier_)) {}

    int64_t libraryID() const { return libraryID_; }
    const std::string& countIdentifier() const { return countIdentifier_; }
    // Made once with the detail: every shown count hashes the identifiers of all its messages.
    size_t countIdentifierHash() const { return countIdentifierHash_; }
    bool operator==(const CVMessageCountDetail& other) const {
        return libraryID_ == other.libraryID_ && countIdentifier_ == other.countIdentifier_;
    }
    std::string description() const;

    // The resident detail for the id, made with this count identifier when there is none; an
    // existing one is answered unchanged whatever identifier is given.
    static std::shared_ptr<const CVMessageCountDetail> countDetailWithLibraryID(int64_t libraryID,
                                                                                const std::string& countIdentifier);
    // The resident detail or null; never makes one.
    static std::shared_ptr<const CVMessageCountDetail> residentCountDetailWithLibraryID(int64_t libraryID);
    // How many resident details there are (the table never shrinks).
    static size_t residentCount();

private:
    int64_t libraryID_;
    std::string countIdentifier_;
    size_t countIdentifierHash_;
};

using CVMessageCountDetailRef = std::shared_ptr<const CVMessageCountDetail>;
// A counted set: message details in ascending library row id, each id once. Flat, because a recount
// makes a whole set at once, in order, and the quick check only looks ids up.
class CVCountedMessages {
public:
    using value_type = std::pair<int64_t, CVMessageCountDetailRef>;
    using const_iterator = std::vector<value_type>::const_iterator;

    // Adds a resident detail whose id is above every id already held. Resident details live as long
    // as the process, so the set holds them without owning them: making, copying and dropping a set
    // of many thousand messages then touches no reference count.
    void appendResident(int64_t libraryID, const CVMessageCountDetailRef& resident) {
        entries_.emplace_back(libraryID, CVMessageCountDetailRef(CVMessageCountDetailRef(), resident.get()));
    }
    void reserve(size_t count) { entries_.reserve(count); }
    // The union of several sets; where they hold one id, the first set's detail is kept.
    static CVCountedMessages unionOf(const std::vector<std::shared_ptr<const CVCountedMessages>>& sets);

    const_iterator find(int64_t libraryID) const;
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<value_type> entries_;
};

// A changed message as the quick check sees it.
struct CVChangedMessage {
    int64_t libraryID = 0;
    std::string countIdentifier{};
    bool unread = false;
    bool deleted = false;
    bool hasTags = false;
    mail::MessageRef message{};
};

// Count identifiers by library row id, ascending, each id once. Flat, because it is made whole once
// per count step, copied whole and walked in order by the pass; a tree cost a node per message in
// each of those steps. Inserting above the highest id appends.
class CVCountIdentifierTable {
public:
    using value_type = std::pair<uint64_t, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    CVCountIdentifierTable() = default;
    CVCountIdentifierTable(std::initializer_list<value_type> entries);
    explicit CVCountIdentifierTable(const std::map<uint64_t, std::string>& identifiers);
    // Rows ascending by id, each id once, taken as they are.
    static CVCountIdentifierTable fromSortedRows(std::vector<value_type> rows);

    // The identifier of the id, made empty when there is none.
    std::string& operator[](uint64_t libraryID);
    // Adds the id with the identifier unless it is there; answers where it is and whether it was added.
    std::pair<const_iterator, bool> emplace(uint64_t libraryID, std::string countIdentifier);
    const_iterator find(uint64_t libraryID) const;
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(size_t count) { entries_.reserve(count); }
    bool operator==(const CVCountIdentifierTable& other) const = default;

private:
    std::vector<value_type>::iterator lowerBound(uint64_t libraryID);
    std::vector<value_type> entries_;
};

// The read and unread messages of the active mailboxes (library row id → count identifier), built
// once per count step and shared by every detail.
struct CVCountContext {
    CVCountIdentifierTable unreadIdentifiers{};
    CVCountIdentifierTable readIdentifiers{};
};

class CVCountEnvironment;

// One count pass's view of a context: per count store, which of the store's ids are read or unread
// and under which count identifier. Made once per count step or full recount and shared by every
// detail it recounts. It points into the context, which must outlive it; used on the count queue
// only.
class CVCountPass {
public:
    struct Row {
        uint64_t id;
        const std::string* countIdentifier;
        bool unread;
    };

    explicit CVCountPass(const CVCountContext& context) : context_(context) {}
    CVCountPass(const CVCountPass&) = delete;
    CVCountPass& operator=(const CVCountPass&) = delete;

    // Appends to `found`, ascending, the rows of the `matched` ids that the store holds and that are
    // unread, or read too when `countsRead`. While the ids asked about in this pass are too few to
    // pay for laying the store out (a count step that recounts one small mailbox), each id is looked
    // up; after that the store is laid out once for every later detail. `array` answers the store's
    // ids as an ascending array.
    void collect(const std::shared_ptr<const CVIndexSet>& storeIds, const CVIndexSet& matched, bool countsRead,
                 const std::function<std::shared_ptr<const std::vector<uint64_t>>()>& array, std::vector<Row>& found);
    // The host's show-duplicates setting, read from the environment once per pass: it is read from a
    // file, and a pass may count tens of thousands of mailboxes.
    bool showDuplicates(CVCountEnvironment& environment);

private:
    // A store laid out: for ids that run densely, a slot per id from `first` (the count identifier,
    // null when the id is not counted, and whether it is unread); else the counted rows, ascending.
    struct Layout {
        uint64_t first = 0;
        std::vector<const std::string*> identifiers{};
        std::vector<uint8_t> unread{};
        std::vector<Row> rows{};
        bool dense = false;
    };
    struct Store {
        // Held, so its address is never reused for another set while the pass lives.
        std::shared_ptr<const CVIndexSet> ids;
        size_t asked = 0;
        std::optional<Layout> layout{};
    };
    Layout layOut(const std::vector<uint64_t>& ids) const;
    std::optional<Row> lookUp(const CVIndexSet& storeIds, uint64_t id) const;

    const CVCountContext& context_;
    std::optional<bool> showDuplicates_{};
    std::deque<Store> stores_;  // a store's layout stays where it is while others are added
};

// The count log's settings: the mailboxes whose counting is logged ("mailboxesForCountLog", their
// persistent identifiers) and whether count times are logged ("logMailBoxCountTimes"). Read once per
// pass of the count loop, so a count with the log off reads no setting per detail or message.
struct CVCountLogSettings {
    bool countTimes = false;
    std::set<std::string> mailboxes{};

    bool logs(const std::string& identifier) const { return !mailboxes.empty() && mailboxes.count(identifier) != 0; }
    static std::shared_ptr<const CVCountLogSettings> read();
};

// What the details and the engine ask of the host and of the rules. Production answers from the
// host stand-in and the criterion evaluation; tests answer from tables.
class CVCountEnvironment {
public:
    virtual ~CVCountEnvironment() = default;
    // Whether a mailbox with this persistent identifier can be found now.
    virtual bool mailboxExists(const std::string& identifier) = 0;
    virtual bool isTagMailbox(const std::string& identifier) = 0;
    virtual std::string displayName(const std::string& identifier) = 0;
    // The library row ids the mailbox's criterion matches (nullopt: cannot tell).
    virtual std::optional<CVIndexSet> evaluateMailbox(const std::string& identifier, ns::Dictionary* context) = 0;
    // Whether the mailbox's criterion accepts the message in memory (no body criteria).
    virtual bool mailboxAcceptsMessage(const std::string& identifier, const CVChangedMessage& message) = 0;
    // The Spotlight query of a smart mailbox's criterion without its tag criteria, and whether
    // that criterion holds a part only Spotlight can answer.
    virtual std::string spotlightQuery(const std::string& identifier) = 0;
    virtual bool containsSpotlightOnlyCriterion(const std::string& identifier) = 0;
    // Hands a shown count to the mailbox (the production environment does it on the main queue).
    virtual void setDisplayCount(const std::string& identifier, int64_t count) = 0;
    // The host's show-duplicates setting.
    virtual bool showDuplicates() = 0;
    // For the count log: the host's message id of a changed message and its one-line description.
    virtual std::string messageID(const CVChangedMessage& message) { return std::to_string(message.libraryID); }
    virtual std::string messageDescription(const CVChangedMessage& message) {
        return std::to_string(message.libraryID) + " " + message.countIdentifier;
    }

    // The engine's part.
    virtual bool rulesHaveBeenRead() = 0;
    // Returns once the tag saves requested before the call are in the tag database. A change's
    // notice may come before its save commits; a recount that read the database first would clear
    // its flag on a view without the change, so every recount waits for the saves first.
    virtual void waitForTagSaves() {}
    virtual CVCountContext countContext() = 0;
    // Around a full recount: the follow-up groups are read once from the tag database, and the
    // follow-up mailboxes' criteria take them instead of a query each; then they are dropped.
    virtual void loadDueDateGroups() {}
    virtual void clearDueDateGroups() {}
    // "countInterval" in seconds (absent: 0).
    virtual int64_t countInterval() = 0;
    // Seconds since the reference date.
    virtual double now() = 0;
    // The persistent identifiers of the tag mailboxes on show.
    virtual std::vector<std::string> tagMailboxIdentifiers() = 0;
    // Whether the keyword list, the project list and the accounts have finished loading.
    virtual bool readyForCountStores() = 0;
    // A count store for the identifier (opaque to the engine), its collection restart and its end.
    virtual std::shared_ptr<void> newCountStore(const std::string& storeIdentifier,
                                                const std::string& mailboxIdentifier) = 0;
    virtual void restartCollection(const std::shared_ptr<void>& store) = 0;
    virtual void invalidateStore(const std::shared_ptr<void>& store) = 0;
};

class CorvaneMailboxCountManager;

class CVMailboxCountDetail {
public:
    CVMailboxCountDetail(std::string persistentIdentifier, CVCountEnvironment& environment,
                         CorvaneMailboxCountManager* manager);
    virtual ~CVMailboxCountDetail() = default;

    // A tag mailbox detail or a smart mailbox detail, after what the mailbox is.
    static std::shared_ptr<CVMailboxCountDetail> countDetailForMailbox(const std::string& persistentIdentifier,
                                                                       CVCountEnvironment& environment,
                                                                       CorvaneMailboxCountManager* manager);

    const std::string& persistentIdentifier() const { return persistentIdentifier_; }
    virtual std::string countStoreIdentifier() const { return kCVMainCountStoreIdentifier; }
    virtual bool isTagMailboxDetail() const { return true; }

    bool needsRecount() const { return needsRecount_.load(); }
    void setNeedsRecount(bool value) { needsRecount_.store(value); }

    // The messages of the last recount; nullopt before the first.
    std::optional<CVCountedMessages> messageCountDetails() const;
    // The same set as stored, shared and never changed afterwards (null before the first recount):
    // the quick check and the parents' unions read it without copying it.
    std::shared_ptr<const CVCountedMessages> messageCountSnapshot() const;
    // Stores the set (nullopt clears it) and publishes the shown count; within a pass, the pass's
    // reading of the show-duplicates setting is taken.
    void setMessageCountDetails(std::optional<CVCountedMessages> details, CVCountPass* pass = nullptr);
    // The count last handed to the mailbox.
    int64_t shownCount() const { return shownCount_.load(); }

    // The count store's ids (nullopt: no store yet).
    std::optional<CVIndexSet> validIndexes() const;
    void recountWithContext(const CVCountContext* context);
    // The same within a pass that other details share.
    void recountInPass(CVCountPass& pass);
    void updateCountsForMessages(const std::vector<CVChangedMessage>& messages);

protected:
    // The count log's settings of the current pass.
    std::shared_ptr<const CVCountLogSettings> logSettings() const;
    // Evaluates the mailbox and stores what counts of it.
    void countInto(CVCountPass& pass, ns::Dictionary& evaluationContext);
    // Whether the message belongs to the mailbox as counted by this kind of detail.
    virtual bool belongs(const CVChangedMessage& message);
    std::string persistentIdentifier_;
    CVCountEnvironment& environment_;
    CorvaneMailboxCountManager* manager_;

private:
    std::atomic<bool> needsRecount_{false};
    std::atomic<int64_t> shownCount_{0};
    mutable std::mutex mutex_;  // guards messageCountDetails_
    std::shared_ptr<const CVCountedMessages> messageCountDetails_{};
};

// A user smart mailbox: unread messages only; its own count store when only Spotlight can answer a
// part of its criterion.
class CVSmartMailboxCountDetail : public CVMailboxCountDetail {
public:
    using CVMailboxCountDetail::CVMailboxCountDetail;
    std::string countStoreIdentifier() const override;
    bool isTagMailboxDetail() const override { return false; }

protected:
    bool belongs(const CVChangedMessage& message) override;
};
