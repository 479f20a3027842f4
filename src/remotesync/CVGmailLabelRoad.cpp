/*
 * Keeps message records and Gmail's server-side labels in step, in both directions. For outgoing
 * changes, a store's queue is walked on its mailbox worker: the server's labels for each UID are
 * fetched, compared with the record's keywords, and the difference goes out as separate remove and
 * add commands. For incoming changes, labels changed since a mod-sequence are fetched, matched to
 * messages by UID, merged into their records and written to the database by Gmail message id. A
 * separate path fills in the Gmail message ids themselves. CVAddGmailLabelMethods exposes all this
 * as selectors on the store, which also carries a label cache and an id queue as associated
 * values, looked up under global locks.
 */
#include "src/remotesync/CVGmailLabelRoad.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVRemoteSyncHooks.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CVTraceSettings.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using S = mail::MFMessageStore;
using Labels = std::vector<std::string>;
using DetailRef = std::shared_ptr<CVLabelUpdateDetail>;

constexpr int64_t kTaskPriority = 25;

// An exact, case-sensitive match; sameLabel is the variant that ignores case.
bool holds(const Labels& list, const std::string& label) {
    return std::find(list.begin(), list.end(), label) != list.end();
}

// An ordered set: source order, each label once.
void addOnce(Labels& list, const std::string& label) {
    if (!holds(list, label)) list.push_back(label);
}

// Keeps source order and drops labels that are muted or outside the vocabulary. With labels [A, B,
// A, C], known [A, C] and muted [C], the result is [A]: B is unknown, C is muted and the second A
// is a repeat.
Labels wantedOf(const Labels& labels, const Labels& known, const Labels& muted) {
    Labels wanted;
    for (const auto& label : labels)
        if (!holds(muted, label) && holds(known, label)) addOnce(wanted, label);
    return wanted;
}

// Server labels that are not wanted and may go: never a muted or system one, never one the
// vocabulary does not know (the user may not have seen it yet).
Labels removableOf(const Labels& server, const Labels& wanted, const Labels& known, const Labels& muted) {
    // With server [Work, Home, New], wanted [Work] and known [Work, Home], only Home goes: Work is
    // wanted and New is not in the vocabulary.
    Labels gone;
    for (const auto& label : server)
        if (!holds(muted, label) && !isSystemLabel(label) && !holds(wanted, label) && holds(known, label))
            addOnce(gone, label);
    return gone;
}

bool sameLabel(const std::string& a, const std::string& b) { return ns::toUpper(a) == ns::toUpper(b); }

// Null when the store has no mailbox or the mailbox does not answer "account". Callers take that
// as "not supported here", not as an error to raise.
std::shared_ptr<mail::MFMailAccount> accountOf(S* store) {
    auto mailbox = store->mailbox();
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

std::string displayNameOf(S* store) { return objc::send<std::string>(store, "displayName"); }

std::string mailboxNameOf(S* store) {
    auto mailbox = store->mailbox();
    return mailbox ? mailbox->mailboxName() : std::string();
}

// Null for a missing message or one whose class carries no record, so each caller tests the result
// before using it.
CorvaneDataRef recordOf(const MessageRef& message) {
    return message && objc::respondsToSelector(message, "corvaneData")
               ? objc::send<CorvaneDataRef>(message, "corvaneData")
               : nullptr;
}

// The fallback reads the remote ID as decimal text: "42" gives 42, and text without leading digits
// gives 0. Zero is not a valid IMAP UID, and fetchLabels and the id fetch both take it as "no
// UID".
uint32_t uidOf(const MessageRef& message) {
    if (objc::respondsToSelector(message, "currentRemoteUid"))
        return static_cast<uint32_t>(objc::send<uint64_t>(message, "currentRemoteUid"));
    return static_cast<uint32_t>(std::strtoul(message->remoteID().c_str(), nullptr, 10));
}

// Zero stands for "no library ID"; fetchGmailIDForMessages: leaves such messages out.
uint64_t libraryIDOf(const MessageRef& message) {
    return objc::respondsToSelector(message, "libraryID") ? objc::send<uint64_t>(message, "libraryID") : 0;
}

void setTraffic(const mail::IMAPConnectionRef& connection, bool on) {
    if (connection && objc::respondsToSelector(connection, "setCvLogTraffic:"))
        objc::send(connection, "setCvLogTraffic:", on);
}

void showStatus(size_t n, size_t total) {
    objc::Class monitorClass = objc::objc_getClass("MCActivityMonitor");
    // The monitor class is looked up by name at run time, so without it the status is simply not
    // shown. The test for a zero total protects the division below, which yields a fraction: 1 of
    // 4 is passed as 0.25.
    if (!monitorClass || total == 0) return;
    auto monitor = objc::send<ObjectRef>(monitorClass, "currentMonitor");
    if (monitor)
        objc::send(monitor, "setStatusMessage:percentDone:", CVStringWithFormat("Saving message %zu of %zu", n, total),
                   static_cast<double>(n) / static_cast<double>(total));
}

// Runs a block on the store's mailbox worker (the host's task for that mailbox of the account).
bool runOnMailboxWorker(S* self, bool synchronously, const char* description, mail::MailboxCommandBlock block) {
    // False means the block was never handed over and will not run. True means only that the
    // account was given the task; what the block achieved has to be reported by the block itself.
    auto account = accountOf(self);
    const char* selector = "doCommandBlockForMailbox:synchronously:priority:description:block:";
    if (!account || !objc::respondsToSelector(account, selector)) {
        CVLogAlways("%s: the account of %s runs no mailbox tasks", description, displayNameOf(self).c_str());
        return false;
    }
    // The worker turns no run loop and may linger idle: what the block changed is saved as it ends,
    // not whenever the worker's thread happens to end.
    mail::MailboxCommandBlock thenSave = [block = std::move(block)](mail::ServerInterfaceRef interface) {
        // An empty block is tolerated, and the save below follows either way.
        if (block) block(std::move(interface));
        CVThreadQueue::operationWillFinish();
    };
    objc::send(account, selector, mailboxNameOf(self), synchronously, kTaskPriority, std::string(description),
               std::move(thenSave));
    return true;
}

// Two separate facts, because they lead to different outcomes. Without a fetch the save is given
// up as Unavailable; with a fetch but no labels, the change functions add everything wanted and
// remove nothing, since nothing is known to be there.
struct CurrentLabels {
    bool fetched = false;            // the fetch succeeded and answered for the UID
    std::optional<Labels> labels{};  // the server's labels, when a result carried them
};

// The labels the server holds for one UID. An answer for another UID is not this message's.
CurrentLabels fetchLabels(mail::IMAPConnection& connection, uint32_t uid) {
    CurrentLabels current;
    // No request is made for a message without a UID; the caller sees the same "not fetched"
    // answer as after a failed fetch.
    if (uid == 0) return current;
    auto results = connection.uidFetch({uid}, {.uid = true, .gmail = true});
    if (!results) return current;
    // The loop runs to the end, so if several results carry this UID, the labels of the last one
    // stand.
    for (const auto& result : *results) {
        if (result->uid != uid) continue;
        current.fetched = true;
        current.labels = objc::send<Labels>(result, "_CVGMailLabels");
    }
    return current;
}

// One label command through the server interface; true when the server took it. The server's echo
// of the message's labels is taken out of the answers: it is this command's own change, not one
// the host should take up (after a removal it would even lack the labels the next addition brings).
bool sendLabels(const mail::ServerInterfaceRef& interface, uint32_t uid, const Labels& labels, bool add) {
    // The command covers a single UID in the interface's mailbox. If it cannot be created or
    // initialised, false is returned before anything has gone to the server.
    auto command = objc::class_createInstance(CVIMAPUIDStoreGMailLabelCommandClass());
    if (!command || !objc::send<bool>(command, "initWithMailboxName:UIDs:labels:", interface->mailboxName,
                                      mail::UIDSet{uid}, labels))
        return false;
    // Chooses between adding and removing the labels, so it has to be set before the command is
    // executed.
    objc::send(command, "setAddFlags:", add);
    if (!objc::send<bool>(interface, "executeClientCommand:", command)) return false;
    // Searched from the back, and only the last store response is taken out. The list here is a
    // local value, so the shortened one must be handed back to the command to have any effect.
    auto responses = objc::send<mail::UntaggedResponses>(command, "untaggedResponses");
    for (auto it = responses.rbegin(); it != responses.rend(); ++it) {
        if (*it &&
            objc::class_isSubclassOf(objc::object_getClass(it->get()), objc::objc_getClass("IMAPStoreResponse"))) {
            // A reverse iterator's base() points one element past the one it refers to, hence the
            // std::next. In [a, S, b] with the iterator on S, base() alone would erase b. Erasing
            // invalidates the iterators, so the loop must end right after it.
            responses.erase(std::next(it).base());
            objc::send(command, "setUntaggedResponses:", responses);
            break;
        }
    }
    return true;
}

// For log text only: a comma inside a label is not escaped, so the result cannot be split back
// reliably.
std::string joined(const Labels& labels) {
    std::string text;
    for (const auto& label : labels) text += (text.empty() ? "" : ",") + label;
    return text;
}

// Unavailable covers a zero UID, a failed fetch and an answer without this UID; nothing was sent
// in those cases. CommandFailed means a label command was refused or skipped, so part of the
// change may already be on the server. The queue walk retries both and only logs them differently.
enum class SaveOutcome { Saved, Unavailable, CommandFailed };

// Sends the difference between the record's keywords and a fresh reading of the server's labels.
// The interface and its connection must be non-null, which both callers check first. The queue and
// the record's save flag are left alone here; walkQueue settles them from the outcome.
SaveOutcome saveQueued(S* self, const MessageRef& message, const mail::ServerInterfaceRef& interface) {
    auto& connection = *interface->connection;
    setTraffic(interface->connection, false);
    const uint32_t uid = uidOf(message);
    const CurrentLabels current = fetchLabels(connection, uid);
    if (!current.fetched) return SaveOutcome::Unavailable;
    auto& keywords = KeywordManager::sharedInstance();
    auto record = recordOf(message);
    // Missing keywords read as an empty list, and an empty list is a real instruction: every
    // known, unmuted, non-system label found on the server then becomes removable.
    const Labels mine = record ? record->keywords().value_or(Labels{}) : Labels{};
    const auto mailboxLabel = labelForMailboxName(interface->mailboxName);
    const auto changes = CVGmailLabelChangesForQueuedWrite(mine, current.labels, keywords.gmailLabelStrings(),
                                                           keywords.mutedLabelStrings(), mailboxLabel);
    const std::string prefix = CVDefaults::sharedDefaults().stringForKey("subjectTracePrefix");
    // rfind with position 0 tests whether the subject starts with the prefix. The prefix must be
    // non-empty, since an empty one would match every subject and trace every message.
    if ((record && record->shouldTrace()) || (!prefix.empty() && message->subject().rfind(prefix, 0) == 0)) {
        Labels shown = current.labels.value_or(Labels{});
        // The fetched list may lack the label of the mailbox being read, so it is added to what
        // the trace shows as current.
        if (mailboxLabel) addOnce(shown, *mailboxLabel);
        CVNSLog(
            CVStringWithFormat("[CVTrace] saving gmailLabels to Server For Message %s\n\t\tcurrentLabels: "
                               "[%s]\n\t\tLabelsToAdd: [%s]\n\t\tLabelsToRemove:[%s]",
                               message->messageIDHeader().c_str(), joined(shown).c_str(), joined(changes.toAdd).c_str(),
                               joined(changes.toRemove).c_str()));
    }
    // Saved only when every part reached the server: a part skipped on a dropped connection is not.
    bool sent = true;
    // The call stands before "&& sent" so that an earlier failure could not short-circuit it away.
    // With nothing to remove and nothing to add, sent stays true and the message counts as saved.
    if (!changes.toRemove.empty()) sent = sendLabels(interface, uid, changes.toRemove, false) && sent;
    // Here the connection test comes first on purpose: on a dropped connection the command is
    // skipped and sent turns false. A failed removal does not stop the addition, but it is
    // remembered: removal refused and addition accepted still gives CommandFailed.
    if (!changes.toAdd.empty())
        sent = connection.isConnected() && sendLabels(interface, uid, changes.toAdd, true) && sent;
    setTraffic(interface->connection, false);
    return sent ? SaveOutcome::Saved : SaveOutcome::CommandFailed;
}

// The counterpart of saveQueued for a copy described by a detail object, which supplies the UID
// and labels instead of a message and its record. It adds before it removes, and it touches no
// queue and no record flag.
SaveOutcome saveDetail(const DetailRef& detail, const mail::ServerInterfaceRef& interface) {
    auto& connection = *interface->connection;
    setTraffic(interface->connection, true);
    const auto uid = static_cast<uint32_t>(detail->uid());
    const CurrentLabels current = fetchLabels(connection, uid);
    // Traffic logging was switched on above, so this early return has to switch it off again, as
    // the normal exit does.
    if (!current.fetched) {
        setTraffic(interface->connection, false);
        return SaveOutcome::Unavailable;
    }
    auto& keywords = KeywordManager::sharedInstance();
    // hadWaitingWrite decides whether labels may be removed at all; without a waiting write only
    // additions can result.
    const auto changes = CVGmailLabelChangesForAppendedCopy(
        detail->labels(), current.labels, keywords.gmailLabelStrings(), keywords.mutedLabelStrings(),
        labelForMailboxName(interface->mailboxName), detail->hadWaitingWrite());
    bool sent = true;
    if (!changes.toAdd.empty()) {
        CVLogBug(216, "adding labels %s to uids %" PRIu32, joined(changes.toAdd).c_str(), uid);
        sent = sendLabels(interface, uid, changes.toAdd, true) && sent;
    }
    if (!changes.toRemove.empty())
        sent = connection.isConnected() && sendLabels(interface, uid, changes.toRemove, false) && sent;
    setTraffic(interface->connection, false);
    return sent ? SaveOutcome::Saved : SaveOutcome::CommandFailed;
}

// The store's queue, one message after another. Messages queued meanwhile are saved too.
void walkQueue(S* self, const mail::ServerInterfaceRef& interface) {
    if (!interface || !interface->connection) {
        CVLogAlways("Gmail labels of %s: no connection -- the messages stay queued", displayNameOf(self).c_str());
        return;
    }
    // The queue is read again after each message, so the loop ends only when it comes back empty
    // or the connection drops. It therefore relies on both unqueue selectors below taking the
    // message out of the list this selector returns.
    MessageList queue = objc::send<MessageList>(self, "remoteTagUpdateQueue");
    size_t total = queue.size();
    size_t n = 0;
    while (!queue.empty()) {
        // A dropped connection ends the walk: the messages not tried stay queued, uncounted.
        if (!interface->connection->isConnected()) break;
        const MessageRef message = queue.front();
        ++n;
        showStatus(n, total);
        const SaveOutcome outcome = saveQueued(self, message, interface);
        if (outcome == SaveOutcome::Saved) {
            // The flag goes only after a complete save. After a failure it stays, and
            // CVMergeServerGmailLabels then still sees a waiting write and does not overwrite the
            // local labels.
            if (auto record = recordOf(message)) record->removeInternalFlag(kCVInternalFlag_saveToServer);
            objc::send(self, "unqueueMessagesForRemoteTagUpdate:", MessageList{message});
        } else {
            if (outcome == SaveOutcome::Unavailable)
                CVNSLog(CVStringWithFormat("GMail Message no longer available on server %s, %s",
                                           message->messageIDHeader().c_str(), displayNameOf(self).c_str()));
            else
                CVLogAlways("Gmail labels of %s were not all stored -- tried again later",
                            message->messageIDHeader().c_str());
            objc::send(self, "unqueueMessagesForRemoteTagUpdate:tryAgain:", MessageList{message}, true);
        }
        queue = objc::send<MessageList>(self, "remoteTagUpdateQueue");
        // Messages left plus messages already tried. If 3 were queued and one more arrives during
        // the first save, 3 remain and n is 1, so the next status reads "2 of 4".
        total = queue.size() + n;
    }
    CVLog(kLogIMAPupdating, "----------------------------D O N E (%zu Messages)", n);
}

void updateGmailMessages(S* self) {
    if (CV_OSVersion() < 11) {
        CVLogAlways("Running 10.11 method in legacy environment");
        return;
    }
    // The block holds shared ownership, so the store lives as long as the task needs it.
    // shared_from_this requires that the store is already owned by a shared_ptr.
    auto store = std::static_pointer_cast<S>(self->shared_from_this());
    // Waited for, so the store's update run (and its lock) lasts as long as the walk.
    runOnMailboxWorker(self, true, "Update Corvane",
                       [store](mail::ServerInterfaceRef interface) { walkQueue(store.get(), interface); });
}

// ---- label table --------------------------------------------------------------------------

const char kLabelCacheKey = 0;
// One lock for the caches of all stores. gmailLabelOf holds it from the lookup to the store,
// including its calls to the account and mailbox; the mutex is not recursive, so nothing called
// there may ask for cvGmailLabel on the same thread.
std::mutex gLabelCacheLock;

// Entries are keyed by display name, so a store whose name changes misses the cache and has its
// label worked out anew. Only labels actually found are cached; a nullopt answer is worked out
// again on the next call.
std::optional<std::string> gmailLabelOf(S* self) {
    const std::string name = displayNameOf(self);
    std::lock_guard guard(gLabelCacheLock);
    using Cache = std::map<std::string, std::string>;
    const Cache cache = objc::associatedValue<Cache>(self, &kLabelCacheKey).value_or(Cache{});
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    auto account = accountOf(self);
    if (!account || !objc::respondsToSelector(account, "supportsGMailLabels") ||
        !objc::send<bool>(account, "supportsGMailLabels"))
        return std::nullopt;
    auto mailbox = self->mailbox();
    if (!mailbox) return std::nullopt;
    const std::string path = objc::respondsToSelector(mailbox, "accountRelativePath")
                                 ? objc::send<std::string>(mailbox, "accountRelativePath")
                                 : mailbox->mailboxName();
    // The account may name one mailbox as its reference; that mailbox yields no label, whatever
    // its path would otherwise map to.
    if (objc::respondsToSelector(account, "gmailReferenceMailboxName")) {
        const auto reference = objc::send<std::optional<std::string>>(account, "gmailReferenceMailboxName");
        if (reference && *reference == path) return std::nullopt;
    }
    auto label = CVGmailLabelForMailboxPath(path);
    if (label) {
        // The associated value was read as a copy, so the enlarged map has to be set again as a
        // whole.
        Cache copy = cache;
        copy[name] = *label;
        objc::objc_setAssociatedObject(self, &kLabelCacheKey, copy);
    }
    return label;
}

// ---- label fetch ----------------------------------------------------------------------------

void waitForLoad(const std::function<void(CVDataLibraryLoading::Completion)>& load) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    // Owned by the completion as well as by the waiter, so the lock and the condition variable
    // exist until both are finished with them, whichever ends last.
    auto done = std::make_shared<Done>();
    load([done](const CVIdSet&) {
        std::lock_guard guard(done->lock);
        done->done = true;
        done->cv.notify_all();
    });
    // Taken only after load has returned: a completion that runs at once on this thread can then
    // take the lock itself. In that case done is already true and the wait ends immediately.
    std::unique_lock guard(done->lock);
    ns::waitForWork(guard, done->cv, [&] { return done->done; });
}

// Order and repeats do not count: [A, B, A] equals [B, A]. Case does count.
bool sameSet(const Labels& a, const Labels& b) { return std::set(a.begin(), a.end()) == std::set(b.begin(), b.end()); }

// Merges label changes from the server into the given messages' records, then into the database.
// The records' tags should be loaded beforehand, as fetchLabelsSince does, because a message
// without a record is passed over.
void mergeLabels(S* self, const MessageList& messages, uint64_t modSequence,
                 const mail::ServerInterfaceRef& interface) {
    if (!interface || !interface->connection) {
        CVLogAlways("Sync Gmail Labels of %s: no connection", displayNameOf(self).c_str());
        return;
    }
    auto& connection = *interface->connection;
    setTraffic(interface->connection, false);
    // No UIDs are named, so changedSince sets the scope. Results for messages outside the given
    // list are still useful: they reach the database through labelsById.
    auto results =
        connection.uidFetch({}, {.uid = true, .modSequence = true, .gmail = true, .changedSince = modSequence});
    setTraffic(interface->connection, false);
    // A failed fetch changes nothing.
    if (!results) return;
    const Labels muted = KeywordManager::sharedInstance().mutedLabelStrings();
    const auto mailboxLabel = objc::send<std::optional<std::string>>(self, "cvGmailLabel");
    std::map<uint32_t, Labels> labelsByUid;
    std::map<uint32_t, uint64_t> idByUid;
    std::map<std::string, Labels> labelsById;
    std::set<uint32_t> seen;
    for (const auto& result : *results) {
        // Only a message's first result counts.
        if (result->uid == 0 || !seen.insert(result->uid).second) continue;
        Labels labels;
        // The mailbox's own label is put in front as if the server had listed it. In mailbox Work,
        // a message with no other labels thus yields [Work]. Where the mailbox has no label, an
        // empty answer makes no entry and the record stays as it is.
        if (mailboxLabel) labels.push_back(*mailboxLabel);
        const auto raw = objc::send<Labels>(result, "_CVGMailLabels");
        labels.insert(labels.end(), raw.begin(), raw.end());
        // Unset means the server reported nothing to apply. Set but empty means labels were there
        // and all were muted or stripped; that empty list is still applied and can clear the
        // record's labels.
        std::optional<Labels> cleaned;
        if (!labels.empty()) {
            Labels unmuted;
            for (const auto& label : labels)
                if (!holds(muted, label)) unmuted.push_back(label);
            cleaned = labelsByStrippingSystemLabels(unmuted);
            labelsByUid[result->uid] = *cleaned;
        }
        const uint64_t id = objc::send<uint64_t>(result, "_CVGMailMsgId");
        // Zero is taken as "no Gmail id", so it neither overwrites a record's id nor serves as a
        // database key.
        if (id != 0) idByUid[result->uid] = id;
        if (id != 0 && CVTraceSettingHolds("traceGmailIDs", id))
            CVNSLog(CVStringWithFormat("[CVTrace] fetchLabels received info from server for gmid: %" PRIu64 " : [%s]",
                                       id, joined(cleaned.value_or(Labels{})).c_str()));
        if (cleaned && id != 0) labelsById[std::to_string(id)] = *cleaned;
        CVLogBug(204,
                 "FetchGmailLabelsSince: uid: %" PRIu32 " gmailId: %" PRIu64 " RawLabels: [%s] cleanedLabels: [%s]",
                 result->uid, id, joined(raw).c_str(), joined(cleaned.value_or(Labels{})).c_str());
    }
    // Read once before the loop and shared by every merge in it, so the folder is not listed for
    // each message.
    const std::set<std::string> waiting = CVWaitingServerWriteIDs();
    for (const auto& message : messages) {
        auto record = recordOf(message);
        if (!record) continue;
        const uint32_t uid = uidOf(message);
        // The id is stored even when the labels turn out to be unchanged, so this has to come
        // before the check that skips the message.
        if (auto id = idByUid.find(uid); id != idByUid.end()) record->setGmailMsgID(id->second);
        auto found = labelsByUid.find(uid);
        if (found == labelsByUid.end() || sameSet(found->second, record->gmailLabels())) continue;
        const bool pending = CVMergeServerGmailLabels(*record, found->second, waiting, "fetchSinceModSeq: ADD",
                                                      "fetchSinceModSeq: SETTING");
        // The other library copies of the Gmail message follow.
        if (auto others = record->reconcileTagDataToGmailDuplicates(); others && !pending)
            for (const auto& other : *others) other->removeInternalFlag(kCVInternalFlag_saveToServer);
    }
    // Covers every labelled result with a Gmail id, including messages for which no record was at
    // hand above.
    if (!labelsById.empty())
        if (auto controller = CVDataLibrary::installedDatabaseController())
            CVDBCore::setLabelsByGmailMsgId(*controller, labelsById);
}

// Blocks until the tags are loaded, then queues the merge and returns without waiting for it. The
// message list is a snapshot: messages that arrive before the task runs are not in it.
void fetchLabelsSince(S* self, uint64_t modSequence) {
    MessageList messages = objc::send<MessageList>(self, "copyOfAllMessages");
    waitForLoad([&](CVDataLibraryLoading::Completion done) {
        CVDataLibraryLoading::loadTagsForMessages(messages, std::move(done));
    });
    auto store = std::static_pointer_cast<S>(self->shared_from_this());
    runOnMailboxWorker(self, false, "Sync Gmail Labels",
                       [store, messages, modSequence](mail::ServerInterfaceRef interface) {
                           mergeLabels(store.get(), messages, modSequence, interface);
                       });
}

// ---- Gmail ids ------------------------------------------------------------------------------

struct IdQueue {
    // Guards messages and members together; they must change as a pair.
    std::mutex lock;
    MessageList messages;
    // Plain pointers used only to spot repeats. The shared references in messages keep the objects
    // alive, so both must be emptied together, or a stale address could shut out a new message.
    std::set<const mail::MCMessage*> members;
};
const char kIdQueueKey = 0;
// Guards finding and creating a store's queue, so two threads cannot each attach their own. The
// contents are guarded by the queue's own lock.
std::mutex gIdQueuesLock;

std::shared_ptr<IdQueue> idQueueOf(S* self) {
    std::lock_guard guard(gIdQueuesLock);
    if (auto queue = objc::associatedValue<std::shared_ptr<IdQueue>>(self, &kIdQueueKey)) return *queue;
    auto queue = std::make_shared<IdQueue>();
    objc::objc_setAssociatedObject(self, &kIdQueueKey, queue);
    return queue;
}

using UidsByLibraryID = std::map<uint64_t, uint64_t>;

// Each entry maps a library ID to a UID. With {7: 42} and a server answer giving id 1000 for UID
// 42, the record for library ID 7 gets 1000. Entries sharing a UID each get the same id.
void fetchIdsForLibraryUids(S* self, const UidsByLibraryID& uids) {
    // mergeLabels passes an empty UID set to name no particular messages, so an empty map must not
    // get as far as the fetch.
    if (uids.empty()) return;
    auto store = std::static_pointer_cast<S>(self->shared_from_this());
    runOnMailboxWorker(self, false, "Sync Gmail Message Ids", [store, uids](mail::ServerInterfaceRef interface) {
        if (!interface || !interface->connection) return;
        mail::UIDSet asked;
        for (const auto& [library, uid] : uids) asked.insert(static_cast<uint32_t>(uid));
        setTraffic(interface->connection, false);
        auto results = interface->connection->uidFetch(asked, {.uid = true, .gmail = true});
        setTraffic(interface->connection, false);
        if (!results) return;
        std::map<uint32_t, uint64_t> idByUid;
        for (const auto& result : *results) {
            const uint64_t id = objc::send<uint64_t>(result, "_CVGMailMsgId");
            // Only answers for the requested UIDs with a real id count; entries without one leave
            // their record's id untouched.
            if (id != 0 && asked.count(result->uid)) idByUid[result->uid] = id;
        }
        std::vector<std::string> ids;
        for (const auto& [library, uid] : uids) ids.push_back(std::to_string(library));
        // The records must be loaded before the lookups below, and the worker waits here for that.
        waitForLoad([&](CVDataLibraryLoading::Completion done) {
            CVDataLibraryLoading::loadTagsForLibraryIds(ids, std::move(done));
        });
        for (const auto& [library, uid] : uids) {
            auto record = CVDataLibrary::tagDataForMessageWithLibraryID(library);
            auto id = idByUid.find(static_cast<uint32_t>(uid));
            if (record && id != idByUid.end()) record->setGmailMsgID(id->second);
        }
        // One save for the whole batch, after the last record has been set.
        CVThreadQueue::saveChangesImmediately();
    });
}

}  // namespace

// Blocks the caller until loading completes; an empty list returns at once without starting a
// load.
void CVLoadTagsForGmailIdsAndWait(const std::vector<std::string>& gmailIDs) {
    if (gmailIDs.empty()) return;
    waitForLoad([&](CVDataLibraryLoading::Completion done) {
        CVDataLibraryLoading::loadTagsForGmailMessageIds(gmailIDs, std::move(done));
    });
}

// Listed once per merge: read one by one, a large mailbox took seconds.
std::set<std::string> CVWaitingServerWriteIDs() {
    // Each file name in the update folder counts as an id; the merge compares them with library
    // IDs written in decimal. Without a folder the set is empty and only the record's flag can
    // show a waiting write.
    std::set<std::string> ids;
    if (auto folder = RemoteTagUpdateController::current()->updateFolder())
        for (const auto& name : ns::contentsOfDirectory(*folder)) ids.insert(name);
    return ids;
}

// Returns whether a local write is still waiting, which the caller uses to decide about
// duplicates. The two text arguments only choose the wording of the log line.
bool CVMergeServerGmailLabels(CorvaneData& record, const std::vector<std::string>& labels,
                              const std::set<std::string>& waiting, const char* adding, const char* setting) {
    // Flag 4 is cleared once the pending-write record is written: either says a write waits.
    const bool pending = (record.internalFlags() & kCVInternalFlag_saveToServer) ||
                         waiting.count(std::to_string(record.libraryID())) != 0;
    if (pending) {
        // While a write waits, the server does not yet have the local change, so its labels are
        // merged in. Replacing the record's labels here would lose that change before it was sent.
        CVaddGmailLabels(record, labels, true);
        if (record.shouldTrace())
            CVNSLog(CVStringWithFormat("[CVTrace] serverupdate still pending for gmid: %" PRIu64 " - merged labels:%s",
                                       record.gmailMsgID(), joined(labels).c_str()));
    } else {
        CVsetGmailLabels(record, labels, true);
        // The flag was clear when this branch was chosen, so this matters only if it has been
        // raised since, for instance while the labels were being set. Labels that came from the
        // server need no write back to it.
        record.removeInternalFlag(kCVInternalFlag_saveToServer);
    }
    CVLogBug(204, "%s labels on tagData %p libraryID: %" PRIu64 " gmailId: %" PRIu64 " labels:[%s]",
             pending ? adding : setting, static_cast<void*>(&record), record.libraryID(), record.gmailMsgID(),
             joined(labels).c_str());
    return pending;
}

// Three outcomes. A listed special folder gives two backslash characters and its word, so "INBOX"
// ends in Inbox and "[Gmail]/Sent Mail" in Sent. Another folder under either Gmail root, such as
// "[Gmail]/All Mail", gives nullopt. Any other path is a user label and comes back unchanged, as
// "Work/Clients" does.
std::optional<std::string> CVGmailLabelForMailboxPath(const std::string& path) {
    // Built once, on the first call. Each of the seven folders gets a row under both roots, which
    // with the inbox makes 15 rows; keys must be lower case to match the lookup.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> rows = {{"inbox", "Inbox"}};
        const std::vector<std::pair<std::string, std::string>> folders = {
            {"drafts", "Draft"},    {"important", "Important"}, {"sent mail", "Sent"}, {"junk", "Junk"},
            {"starred", "Starred"}, {"flagged", "Flagged"},     {"trash", "Trash"}};
        for (const auto& [folder, word] : folders)
            for (const char* root : {"[gmail]/", "[google mail]/"}) rows[root + folder] = word;
        return rows;
    }();
    std::string lower = path;
    // Lower case serves the comparison only; a user label keeps its own case. The unsigned char
    // parameter matters because tolower is undefined for negative char values, which bytes of
    // non-ASCII names can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = table.find(lower); it != table.end()) return "\\\\" + it->second;
    if (lower.rfind("[gmail]/", 0) == 0 || lower.rfind("[google mail]/", 0) == 0) return std::nullopt;
    return path;
}

// The keywords are the authority here, so labels go both ways. With keywords [Work, Home], server
// [Home, Old] and all three known, Work is added and Old removed. Without server labels everything
// wanted is added and nothing is removed.
CVGmailLabelChanges CVGmailLabelChangesForQueuedWrite(const std::vector<std::string>& keywords,
                                                      const std::optional<std::vector<std::string>>& serverLabels,
                                                      const std::vector<std::string>& known,
                                                      const std::vector<std::string>& muted,
                                                      const std::optional<std::string>& mailboxLabel) {
    CVGmailLabelChanges changes;
    const Labels wanted = wantedOf(keywords, known, muted);
    for (const auto& label : wanted)
        if (!serverLabels || !holds(*serverLabels, label)) changes.toAdd.push_back(label);
    if (serverLabels) changes.toRemove = removableOf(*serverLabels, wanted, known, muted);
    // The message already sits in this mailbox, so its label never needs adding. removableOf sees
    // only labels the server listed, and that list may lack the mailbox's own, which is why its
    // removal is decided separately.
    if (mailboxLabel) {
        std::erase(changes.toAdd, *mailboxLabel);
        // The mailbox of a user label holds the message only while the keyword is there.
        if (serverLabels && !isSystemLabel(*mailboxLabel) && !holds(wanted, *mailboxLabel))
            addOnce(changes.toRemove, *mailboxLabel);
    }
    return changes;
}

// Cautious about removal: with labels [A], server [A, B] and both known, B is removed only when
// newerThanServer is true. Unlike the queued write, a wanted mailbox label missing from the
// server's list stays among the additions.
CVGmailLabelChanges CVGmailLabelChangesForAppendedCopy(const std::vector<std::string>& labels,
                                                       const std::optional<std::vector<std::string>>& serverLabels,
                                                       const std::vector<std::string>& known,
                                                       const std::vector<std::string>& muted,
                                                       const std::optional<std::string>& mailboxLabel,
                                                       bool newerThanServer) {
    CVGmailLabelChanges changes;
    const Labels wanted = wantedOf(labels, known, muted);
    for (const auto& label : wanted)
        if (!serverLabels || !holds(*serverLabels, label)) changes.toAdd.push_back(label);
    // Without a change of the record's own, a label it lacks was set elsewhere since it was read.
    if (!serverLabels || !newerThanServer) return changes;
    changes.toRemove = removableOf(*serverLabels, wanted, known, muted);
    // The copy was put into the mailbox: it keeps the mailbox's label.
    if (mailboxLabel)
        std::erase_if(changes.toRemove, [&](const std::string& label) { return sameLabel(label, *mailboxLabel); });
    return changes;
}

// Binds the functions above to selectors on the store class. Several of them call one another
// through these selectors, so a name or argument type changed here must be changed at its send
// sites as well. The list given to _updateGmailMessages: is not used: the walk takes the store's
// own queue.
void CVAddGmailLabelMethods(objc::ClassBuilder& provider) {
    provider.method("_updateGmailMessages:", [](S* self, MessageList) { updateGmailMessages(self); })
        .method("_saveGmailLabelsForMessage:usingServerInterface:",
                [](S* self, MessageRef message, mail::ServerInterfaceRef interface) {
                    // The order of these tests matters, because saveQueued dereferences the
                    // connection without checking it.
                    return interface && interface->connection &&
                           saveQueued(self, message, interface) == SaveOutcome::Saved;
                })
        .method("_saveGmailLabelDetail:usingServerInteface:",
                [](S*, DetailRef detail, mail::ServerInterfaceRef interface) {
                    return detail && interface && interface->connection &&
                           saveDetail(detail, interface) == SaveOutcome::Saved;
                })
        .method("cvGmailLabel", [](S* self) { return gmailLabelOf(self); })
        .method("fetchGmailLabelsSinceModSeq:", [](S* self, uint64_t since) { fetchLabelsSince(self, since); })
        .method("queueMessagesForFetchingGmailID:",
                [](S* self, MessageList messages) {
                    auto queue = idQueueOf(self);
                    std::lock_guard guard(queue->lock);
                    // Repeats are recognised by object identity: insert reports false for a
                    // pointer already present, and null messages are skipped.
                    for (const auto& message : messages)
                        if (message && queue->members.insert(message.get()).second) queue->messages.push_back(message);
                })
        .method("fetchGmailIDForQueuedMessages",
                [](S* self) {
                    MessageList taken;
                    {
                        auto queue = idQueueOf(self);
                        std::lock_guard guard(queue->lock);
                        // The queue is emptied under its lock, but the fetch is started after the
                        // lock is released, so other threads can queue messages meanwhile.
                        // Clearing members as well lets the same message be queued again later.
                        taken.swap(queue->messages);
                        queue->members.clear();
                    }
                    if (!taken.empty()) objc::send(self, "fetchGmailIDForMessages:", taken);
                })
        // The queued messages are fetched by their library ids and UIDs.
        .method("fetchGmailIDForMessages:",
                [](S* self, MessageList messages) {
                    UidsByLibraryID uids;
                    for (const auto& message : messages) {
                        const uint64_t library = libraryIDOf(message);
                        const uint32_t uid = message ? uidOf(message) : 0;
                        // Both numbers are needed, one to ask the server and one to find the
                        // record. If two messages share a library ID, the later one's UID stands.
                        if (library != 0 && uid != 0) uids[library] = uid;
                    }
                    objc::send(self, "fetchGmailIDForLibraryUidDictionary:", uids);
                })
        .method("fetchGmailIDForLibraryUidDictionary:",
                [](S* self, UidsByLibraryID uids) { fetchIdsForLibraryUids(self, uids); });
}
