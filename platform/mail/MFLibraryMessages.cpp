/*
 * Holds the rows of the library in memory and makes message objects from them when they are asked
 * for. Rows are owned here, while messages are referred to weakly, so a live message is handed out
 * again and a released one is made anew from its row. The public look-ups and change notices go
 * through class methods of the library class, registered on first use. One non-recursive lock
 * guards all the state; the helpers marked as running under it must not take it again.
 */
#include "platform/mail/MFLibraryMessages.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <mutex>

#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MessageColors.h"
#include "platform/runtime/Implementation.h"
#include "platform/spotlight/CSSearchableItem.h"

namespace mail {

namespace {

std::mutex gMFLibraryMessagesLock;
// Ordered by library id, so the scans below answer ids in ascending order and rows added in that
// order go in at the end.
std::map<uint64_t, LibraryRow> gRows;
// An entry does not keep its message alive: it can be expired and still be in the map until the
// next sweep.
std::map<uint64_t, std::weak_ptr<MFLibraryMessage>> gResident;
// A message object shares one allocation with its reference counts, so an entry whose message has
// gone still keeps the whole object's memory: entries are swept once the map has doubled since the
// last sweep (a pass over a mailbox would otherwise keep every message it made).
constexpr size_t kFewestBeforeSweep = 4096;
size_t gSweepAt = kFewestBeforeSweep;
// The latest "messages changed" requests, for those who inspect what the host was told. A host
// session takes one per save, so a long one would otherwise keep every request it ever got.
std::deque<MessagesChangedRequest> gRequests;
// A binding is kept by mailbox row even before the mailbox has messages; makeMessage applies it to
// the ones made later.
std::map<int64_t, MailboxBinding> gBindings;
LibraryMessages::ColorHandler gColorHandler;

// Under gMFLibraryMessagesLock.
void bindMessage(const LibraryMessageRef& message, const MailboxBinding& binding) {
    if (binding.mailbox) LibrarySearch::setMailbox(message, binding.mailbox);
    if (binding.store) setDataSource(message, binding.store);
}

// Under gMFLibraryMessagesLock.
LibraryMessageRef makeMessage(const LibraryRow& row) {
    // The binding can also name the class of the message. The class is fixed at creation, so a
    // binding that comes later gives a live message its mailbox and store but not its class.
    auto binding = gBindings.find(row.mailboxID);
    objc::Class cls = binding != gBindings.end() && binding->second.messageClass ? binding->second.messageClass
                                                                                 : MFLibraryMessage::cls();
    auto message = objc::createInstance<MFLibraryMessage>(cls);
    message->setStoredLibraryID(row.libraryID);
    message->setMessageIDHeader(row.messageIDHeader);
    message->setSubject(row.subject);
    message->setMessageFlags(row.messageFlags);
    message->setStoredMessageSize(row.size);
    message->setMessageFilePath(row.path);
    if (!row.remoteID.empty()) message->setRemoteID(row.remoteID);
    // 0 stands for no known date, and the message is then left without one instead of being dated
    // 1970.
    if (row.dateReceived != 0) setDateReceived(message, ns::Date::fromUnix(static_cast<double>(row.dateReceived)));
    if (row.color) restoreMessageColor(message.get(), unpackedColor(row.color));
    if (binding != gBindings.end()) bindMessage(message, binding->second);
    return message;
}

// Under gMFLibraryMessagesLock.
LibraryMessageRef residentLocked(uint64_t libraryID) {
    auto it = gResident.find(libraryID);
    // lock() gives null for an expired entry, so a message that has gone reads the same as one
    // that was never made.
    return it == gResident.end() ? nullptr : it->second.lock();
}

// Under gMFLibraryMessagesLock.
void forgetGoneLocked() {
    std::erase_if(gResident, [](const auto& entry) { return entry.second.expired(); });
    // The next limit is twice what is left, but not under the floor: with 5000 live entries it
    // becomes 10000, with 100 it stays at 4096. A full pass is thus paid for by many insertions.
    gSweepAt = std::max(kFewestBeforeSweep, 2 * gResident.size());
}

// Under gMFLibraryMessagesLock.
void keepResidentLocked(uint64_t libraryID, const LibraryMessageRef& message) {
    gResident[libraryID] = message;
    if (gResident.size() >= gSweepAt) forgetGoneLocked();
}

// Looking for the live message and making a new one happen under a single hold of the lock. Two
// threads asking for the same id therefore get the same object. An id without a row gives null.
LibraryMessageRef messageForRow(uint64_t libraryID) {
    std::lock_guard guard(gMFLibraryMessagesLock);
    if (auto resident = residentLocked(libraryID)) return resident;
    auto row = gRows.find(libraryID);
    if (row == gRows.end()) return nullptr;
    auto message = makeMessage(row->second);
    keepResidentLocked(libraryID, message);
    return message;
}

void record(const MessageList& messages, const ns::Dictionary& flags, bool updateEmlx, bool privateForm) {
    MessagesChangedRequest request;
    for (const auto& m : messages) {
        auto stored = std::dynamic_pointer_cast<MFLibraryMessage>(m);
        // A message that is not a library message, or is null, is noted as 0, so the ids stay in
        // step with the messages given.
        request.libraryIDs.push_back(stored ? stored->storedLibraryID() : 0);
    }
    request.flags = flags;
    request.updateEmlx = updateEmlx;
    request.privateForm = privateForm;
    {
        std::lock_guard guard(gMFLibraryMessagesLock);
        gRequests.push_back(std::move(request));
        // Each call adds one request, so dropping one from the front is enough to keep the limit.
        if (gRequests.size() > LibraryMessages::kKeptMessagesChangedRequests) gRequests.pop_front();
    }
    // The host rewrites the changed messages' files on its library's file thread; before 10.12
    // every change notice did, later only those that ask for it.
    if (updateEmlx || !privateForm) {
        // The lock has been released by now: these calls leave this file, and a replaced method
        // that asked for a message would otherwise wait on it forever.
        LibraryFiles::waitForRoomForUpdates();
        // The messages are handed over before the update is scheduled, so that the scheduled
        // update can find them.
        objc::send<void>(MFLibrary::cls(), "_addMessagesNeedingEmlxUpdate:", messages);
        objc::send<void>(MFLibrary::cls(), "scheduleMessageFileUpdate");
    }
}

using objc::addClassMethod;

// Registers the class methods on the first call and answers the library class. The public
// functions that send to it call this first, so a selector exists before it is sent.
objc::Class messagesLibraryClass() {
    static objc::Class cls = [] {
        objc::Class c = MFLibrary::cls();
        MFLibraryMessage::cls();
        MFLibraryLookups::registerClassMethods();
        LibraryFiles::registerClasses();
        addClassMethod(c, "messageWithLibraryID:options:", [](objc::Class, uint64_t libraryID, int64_t) {
            return messageForRow(libraryID);
        });
        // Answers live messages and makes none: a row whose message has gone gives null here but a
        // new object from messageWithLibraryID:options:.
        addClassMethod(c, "residentMessageWithLibraryID:", [](objc::Class, uint64_t libraryID) {
            std::lock_guard guard(gMFLibraryMessagesLock);
            return residentLocked(libraryID);
        });
        addClassMethod(c, "messagesWithMessageIDHeader:", [](objc::Class, std::string header) {
            // Ids are gathered under the lock and messages fetched after it, because messageForRow
            // takes the lock itself. A row removed in between gives null and is left out.
            std::vector<uint64_t> ids;
            {
                std::lock_guard guard(gMFLibraryMessagesLock);
                // Matched as the library matches ids, by digest: brackets and blanks do not count.
                const std::string digest = messageIDHeaderDigestOf(header);
                // An empty digest matches nothing; otherwise a header without a usable id would
                // find the rows that have none either.
                for (const auto& [id, row] : gRows)
                    if (!digest.empty() && messageIDHeaderDigestOf(row.messageIDHeader) == digest) ids.push_back(id);
            }
            std::vector<LibraryMessageRef> out;
            for (uint64_t id : ids)
                if (auto m = messageForRow(id)) out.push_back(m);
            return out;
        });
        // The library messages of a server mailbox (by its URL) that carry one of the server ids.
        addClassMethod(c, "messagesWithRemoteIDs:inMailbox:options:",
                       [](objc::Class, std::vector<std::string> remoteIDs, std::string mailboxURL, int64_t) {
                           std::vector<uint64_t> ids;
                           {
                               std::lock_guard guard(gMFLibraryMessagesLock);
                               // A set makes the test for each row cheap and lets an id given
                               // twice count once.
                               const std::set<std::string> wanted(remoteIDs.begin(), remoteIDs.end());
                               for (const auto& [id, row] : gRows) {
                                   auto binding = gBindings.find(row.mailboxID);
                                   // A row without a server id cannot match, even if "" is among
                                   // those asked for, nor can one whose mailbox is not bound,
                                   // since its URL is not known.
                                   if (!row.remoteID.empty() && wanted.count(row.remoteID) &&
                                       binding != gBindings.end() && binding->second.mailbox &&
                                       binding->second.mailbox->URLString() == mailboxURL)
                                       ids.push_back(id);
                               }
                           }
                           std::vector<LibraryMessageRef> out;
                           for (uint64_t id : ids)
                               if (auto m = messageForRow(id)) out.push_back(m);
                           return out;
                       });
        addClassMethod(c, "_queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:updateEmlx:",
                       [](objc::Class, MessageList messages, ns::Dictionary flags, ns::Dictionary, bool updateEmlx) {
                           // In this form the messages' files are updated just when updateEmlx
                           // asks for it.
                           record(messages, flags, updateEmlx, true);
                       });
        addClassMethod(c, "queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:",
                       [](objc::Class, MessageList messages, ns::Dictionary flags, ns::Dictionary) {
                           // With privateForm false the file update follows whatever updateEmlx
                           // says, so this form leads to one for each notice.
                           record(messages, flags, false, false);
                       });
        return c;
    }();
    return cls;
}

}  // namespace

void LibraryMessages::registerClasses() { messagesLibraryClass(); }

// Changes the row alone: a live message keeps the server id it has, and one made later gets the
// new id. An unknown library id is ignored.
void LibraryMessages::setRowRemoteID(uint64_t libraryID, const std::string& remoteID) {
    std::lock_guard guard(gMFLibraryMessagesLock);
    if (auto it = gRows.find(libraryID); it != gRows.end()) it->second.remoteID = remoteID;
}

namespace {

// Under gMFLibraryMessagesLock: keeps a row given (again) and brings its resident message up to
// date; with makeIfAbsent, a row without one gets its message (else it is made when first asked for).
LibraryMessageRef storeRowLocked(LibraryRow row, bool makeIfAbsent) {
    // A row given again without a colour keeps the one its message was given. Rows given in the
    // order of their ids (a library's opening) each go in at the end, without a search.
    LibraryRow& kept = gRows.try_emplace(gRows.end(), row.libraryID)->second;
    // Must come before the assignment below, which overwrites the kept colour. For a new row both
    // are empty.
    if (!row.color) row.color = kept.color;
    kept = std::move(row);
    // From here on the values are read from `kept`, because `row` has been moved from.
    auto message = residentLocked(kept.libraryID);
    if (message) {
        message->setMessageIDHeader(kept.messageIDHeader);
        message->setSubject(kept.subject);
        message->setMessageFlags(kept.messageFlags);
        // A size of 0 counts as not given, and the live message keeps the size it has.
        if (kept.size != 0) message->setStoredMessageSize(kept.size);
        message->setMessageFilePath(kept.path);
        // Set even when empty, unlike in makeMessage: a live message may still carry a server id
        // that the row no longer has.
        message->setRemoteID(kept.remoteID);
        if (kept.dateReceived != 0)
            setDateReceived(message, ns::Date::fromUnix(static_cast<double>(kept.dateReceived)));
        if (kept.color) restoreMessageColor(message.get(), unpackedColor(kept.color));
    } else if (makeIfAbsent) {
        message = makeMessage(kept);
        keepResidentLocked(kept.libraryID, message);
    }
    // Null when the row has no live message and none was to be made.
    return message;
}

}  // namespace

// The caller gets a strong reference, and for a message just made it is the first one. Once
// dropped, the object may go and the next look-up makes another from the row.
LibraryMessageRef LibraryMessages::addMessage(const LibraryRow& row) {
    messagesLibraryClass();
    // The mailbox is recorded before the row goes in, so a message found through the new row
    // already has a path. Row 0 is not recorded.
    if (row.mailboxID != 0) MFLibraryLookups::setMailboxOfMessage(row.libraryID, row.mailboxID);
    std::lock_guard guard(gMFLibraryMessagesLock);
    return storeRowLocked(row, true);
}

// Takes many rows without making message objects for them; live messages of rows given again are
// still brought up to date.
void LibraryMessages::addRows(std::vector<LibraryRow> rows) {
    messagesLibraryClass();
    std::vector<std::pair<uint64_t, int64_t>> mailboxes;
    mailboxes.reserve(rows.size());
    for (const LibraryRow& row : rows)
        if (row.mailboxID != 0) mailboxes.emplace_back(row.libraryID, row.mailboxID);
    // One call for all the rows, so the look-ups' lock is taken once, and released before the lock
    // here is taken.
    MFLibraryLookups::setMailboxesOfMessages(mailboxes);
    std::lock_guard guard(gMFLibraryMessagesLock);
    for (LibraryRow& row : rows) storeRowLocked(std::move(row), false);
}

void LibraryMessages::setRowColor(uint64_t libraryID, std::optional<int64_t> color, bool textOnly) {
    ColorHandler handler;
    {
        std::lock_guard guard(gMFLibraryMessagesLock);
        auto it = gRows.find(libraryID);
        if (it == gRows.end()) return;
        // Stored even when empty, which is how a colour is removed; storeRowLocked would keep the
        // old one.
        it->second.color = color;
        uint64_t& flags = it->second.messageFlags;
        // Sets or clears the one bit and leaves the others: if the bit were 4, flags of 9 would
        // become 13 with textOnly, and 13 would go back to 9 without it.
        flags = textOnly ? flags | kMessageFlagTextColor : flags & ~kMessageFlagTextColor;
        handler = gColorHandler;
    }
    // Called on a copy after the lock is released, so a handler may call back into this class. An
    // id without a row returned earlier and does not reach it.
    if (handler) handler(libraryID, color, textOnly);
}

void LibraryMessages::setColorHandler(ColorHandler handler) {
    std::lock_guard guard(gMFLibraryMessagesLock);
    gColorHandler = std::move(handler);
}

void LibraryMessages::bindMailbox(int64_t mailboxID, const MailboxBinding& binding) {
    messagesLibraryClass();
    std::lock_guard guard(gMFLibraryMessagesLock);
    gBindings[mailboxID] = binding;
    // Messages alive now get the binding here; the others get it when makeMessage builds them. The
    // scan visits every row, whatever its mailbox.
    for (const auto& [id, row] : gRows)
        if (row.mailboxID == mailboxID)
            if (auto resident = residentLocked(id)) bindMessage(resident, binding);
}

void LibraryMessages::removeMessage(uint64_t libraryID) {
    MFLibraryLookups::forgetMessage(libraryID);
    // A message the library no longer holds is no longer searchable: its item goes with it (kept,
    // every rebuild of a mailbox would leave one more item per message behind).
    spotlight::SearchableIndex::deleteSearchableItems({std::to_string(libraryID)});
    std::lock_guard guard(gMFLibraryMessagesLock);
    // An object someone still holds lives on, but look-ups no longer find it. Both entries have to
    // go: a resident entry left behind would still be answered, as it is looked at before the row.
    gRows.erase(libraryID);
    gResident.erase(libraryID);
}

// Sweeps at once, without waiting for the map to reach its limit.
void LibraryMessages::forgetReleasedMessages() {
    std::lock_guard guard(gMFLibraryMessagesLock);
    forgetGoneLocked();
}

// Counts entries, not live messages: those that have expired since the last sweep are included.
size_t LibraryMessages::residentEntryCount() {
    std::lock_guard guard(gMFLibraryMessagesLock);
    return gResident.size();
}

std::vector<uint64_t> LibraryMessages::libraryIDsInMailbox(int64_t mailboxID) {
    std::lock_guard guard(gMFLibraryMessagesLock);
    std::vector<uint64_t> ids;
    for (const auto& [id, row] : gRows)
        if (row.mailboxID == mailboxID) ids.push_back(id);
    return ids;
}

void LibraryMessages::reset() {
    // The look-ups and the file updates are reset before the lock is taken, so it is not held
    // during either call.
    MFLibraryLookups::resetForTesting();
    LibraryFiles::reset();
    std::lock_guard guard(gMFLibraryMessagesLock);
    gRows.clear();
    gResident.clear();
    gSweepAt = kFewestBeforeSweep;
    // Bindings go as well, so mailboxes must be bound again afterwards. The colour handler stays
    // set.
    gBindings.clear();
    gRequests.clear();
}

LibraryMessageRef LibraryMessages::messageWithLibraryID(uint64_t libraryID, int64_t options) {
    return objc::send<LibraryMessageRef>(messagesLibraryClass(), "messageWithLibraryID:options:", libraryID, options);
}

LibraryMessageRef LibraryMessages::residentMessageWithLibraryID(uint64_t libraryID) {
    return objc::send<LibraryMessageRef>(messagesLibraryClass(), "residentMessageWithLibraryID:", libraryID);
}

std::vector<LibraryMessageRef> LibraryMessages::messagesWithMessageIDHeader(const std::string& header) {
    return objc::send<std::vector<LibraryMessageRef>>(messagesLibraryClass(), "messagesWithMessageIDHeader:", header);
}

// The previous flags are passed as an empty dictionary, since the method does not read them.
void LibraryMessages::queueMessagesChanged(const MessageList& messages, const ns::Dictionary& flags, bool updateEmlx) {
    objc::send<void>(messagesLibraryClass(),
                     "_queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:updateEmlx:", messages,
                     flags, ns::Dictionary{}, updateEmlx);
}

void LibraryMessages::queueMessagesChangedLegacy(const MessageList& messages, const ns::Dictionary& flags) {
    objc::send<void>(messagesLibraryClass(),
                     "queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:", messages, flags,
                     ns::Dictionary{});
}

// A copy, oldest first, which later notices do not change. It holds at most the latest
// kKeptMessagesChangedRequests requests.
std::vector<MessagesChangedRequest> LibraryMessages::messagesChangedRequests() {
    std::lock_guard guard(gMFLibraryMessagesLock);
    return {gRequests.begin(), gRequests.end()};
}

void LibraryMessages::clearMessagesChangedRequests() {
    std::lock_guard guard(gMFLibraryMessagesLock);
    gRequests.clear();
}

}  // namespace mail
