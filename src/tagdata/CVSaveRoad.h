#pragma once
// The save road of a tag record: from its save request to the tag database, through the calling
// thread's save queue (CVThreadQueue), and the "CorvaneDidChangeForMessages" notice.
//
// CVInstallSaveRoad() connects the pieces: into the tag data services table it puts the record's
// save queue and the keyword vocabulary the record reads; into the foundation services table what
// each thread queue's action hands its batch to, and the project colours. The actions reach the tag
// cache, the calendar model and the host through the tag data services table; what the save road
// needs of them beyond the record's own interfaces is declared below, and each has its own member
// there (tagStoreSaveRoad, hostMessagesSaveRoad, calendarSaveRoad), filled by the same owner.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Color.h"
#include "src/tagdata/CVTagDataServices.h"

class CorvaneData;
using CorvaneDataRef = std::shared_ptr<CorvaneData>;

inline constexpr const char* kCorvaneDidChangeForMessages = "CorvaneDidChangeForMessages";
inline constexpr const char* kCorvaneMessagesKey = "messages";

// Of the tag cache and database (CVTagDataServices::tagStoreSaveRoad).
class CVTagStoreSaveRoadInterface {
public:
    virtual ~CVTagStoreSaveRoadInterface() = default;
    // saveTags:andNotify: — for each record whose database destination is due: clears flag 1 and
    // queuedForSave, snapshots it, writes the batch; YES at once.
    virtual bool saveTags(const std::vector<CorvaneDataRef>& records, bool notify) = 0;
    // The change notice for the messages whose record still needs one (default below).
    virtual void notifyTagsDidChangeForMessages(const std::vector<CVHostMessageRef>& messages);
    // The cached records of these library ids, without database or file access.
    virtual std::vector<CorvaneDataRef> residentTagDataForLibraryIDStrings(const std::vector<std::string>& ids) = 0;
    // Reads the tags of these messages from their message files, at the given operation priority.
    virtual void scanTagsDataForLibraryIdStrings(const std::vector<std::string>& ids, int64_t priority) = 0;
    // Distinct keyword titles / Gmail labels stored on messages, case-insensitively ordered.
    virtual std::vector<std::string> allKeywords() = 0;
    virtual std::vector<std::string> allGmailLabels() = 0;
};

// Of the host messages and their stores (CVTagDataServices::hostMessagesSaveRoad).
class CVHostMessageSaveRoadInterface {
public:
    virtual ~CVHostMessageSaveRoadInterface() = default;
    // The message's tag record (corvaneData), or null.
    virtual CorvaneDataRef corvaneData(const CVHostMessageRef& message) = 0;
    virtual void finalizeRuleActions(const CVHostMessageRef& message) = 0;
    // dictionaryWithMessagesSortedByStore: (store, its messages) in the order the stores were met.
    virtual std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> messagesSortedByStore(
        const std::vector<CVHostMessageRef>& messages) = 0;
    // The message's colour as the host shows it, or none.
    virtual std::optional<ns::Color> hostColor(const CVHostMessageRef& message) = 0;
    // setColor:highlightTextOnly:forMessages: of the store.
    virtual void setColor(const CVHostMessageRef& store, const ns::Color& color, bool highlightTextOnly,
                          const std::vector<CVHostMessageRef>& messages) = 0;
};

// Of the calendar model (CVTagDataServices::calendarSaveRoad).
class CVCalendarSaveRoadInterface {
public:
    virtual ~CVCalendarSaveRoadInterface() = default;
    // The identifier of the item's calendar store; none when it has no store or the store none.
    virtual std::optional<std::string> storeIdentifier(const CVCalendarItemRef& item) = 0;
    // storeForIdentifier: then pushUpdates: (nothing when no store is registered under it).
    virtual void pushUpdates(const std::string& storeIdentifier, const CVCalendarItemList& items) = 0;
};

// Fills the save road's members of both tables (again, replacing what tests put there); start-up
// and tests call it. CVUninstallSaveRoad() puts back the tables as they were before.
void CVInstallSaveRoad();
void CVUninstallSaveRoad();

// Queueing for the other thread queues with the value types their actions read back.
void CVQueueCalendarItemForUpdate(const CVCalendarItemRef& item);
void CVQueueMessageForColorChange(const CVHostMessageRef& message);
void CVQueueMessageForFinalizingRuleAction(const CVHostMessageRef& message);
void CVQueueMessageIDForEmlxScan(uint64_t libraryID);

// backgroundSaveTagData: the records plus their Gmail duplicates, handed to saveTags:andNotify:.
void CVBackgroundSaveTagData(const std::vector<CorvaneDataRef>& records);

// The change notice: keeps the messages whose record has needsNotification set, clears that mark and,
// when any remain, posts "CorvaneDidChangeForMessages" {"messages": them} on the main thread's next turn.
void CVNotifyTagsDidChangeForMessages(const std::vector<CVHostMessageRef>& messages);
