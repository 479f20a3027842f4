#include "src/remotesync/CVIMAPReappend.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <exception>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <strings.h>
#include <thread>

#include "platform/foundation/Date.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVTagHeaders.h"
#include "src/remotesync/CVIMAPConnectionHooks.h"
#include "src/remotesync/CVIMAPTrafficLog.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using S = mail::MFMessageStore;

constexpr size_t kBatchCount = 10;
constexpr uint64_t kBatchBytes = 1048576;

// What a store keeps of its re-appends, under its own monitor.
struct ReappendState {
    std::mutex monitor;
    int64_t sequence = 0;
    std::map<std::string, MessageRef> messageByUid;  // new UID (decimal) → message
    std::set<uint32_t> appended;                     // UIDs this system appended
    std::set<uint32_t> obsoleted;                    // old UIDs of re-appended messages
    uint32_t permanentFlags = 0;                     // of the mailbox as last selected
};
const char kStateKey = 0;
std::mutex gStateLock;

std::shared_ptr<ReappendState> stateOf(objc::Object* store) {
    std::lock_guard guard(gStateLock);
    if (auto state = objc::associatedValue<std::shared_ptr<ReappendState>>(store, &kStateKey)) return *state;
    auto state = std::make_shared<ReappendState>();
    objc::objc_setAssociatedObject(store, &kStateKey, state);
    return state;
}

std::shared_ptr<mail::MFMailAccount> accountOf(S* store) {
    auto mailbox = store->mailbox();
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

CorvaneDataRef recordOf(const MessageRef& message) {
    return objc::respondsToSelector(message, "corvaneData") ? objc::send<CorvaneDataRef>(message, "corvaneData")
                                                            : nullptr;
}

// A record whose last server write is later than its last change has nothing new to send.
bool alreadyOnServer(const MessageRef& message) {
    auto record = recordOf(message);
    if (!record) return false;
    const auto written = record->lastServerUpdateTimeStamp();
    const auto changed = record->lastModifedTimeStamp();
    return written && changed && written->seconds > changed->seconds;
}

uint64_t messageSizeOf(const MessageRef& message) {
    return objc::respondsToSelector(message, "messageSize") ? objc::send<uint64_t>(message, "messageSize") : 0;
}

uint32_t currentUidOf(const MessageRef& message) {
    return static_cast<uint32_t>(objc::send<uint64_t>(message, "currentRemoteUid"));
}

std::string idsOf(const MessageList& messages) {
    std::string text;
    for (const auto& m : messages) text += (text.empty() ? "" : ",") + m->messageIDHeader();
    return text;
}

void takeOff(S* self, const MessageList& messages, std::optional<bool> tryAgain = std::nullopt) {
    if (messages.empty()) return;
    if (tryAgain)
        objc::send(self, "unqueueMessagesForRemoteTagUpdate:tryAgain:", messages, *tryAgain);
    else
        objc::send(self, "unqueueMessagesForRemoteTagUpdate:", messages);
}

bool isInTrash(const MessageRef& message) {
    auto mailbox =
        objc::respondsToSelector(message, "mailbox") ? objc::send<mail::MailboxRef>(message, "mailbox") : nullptr;
    if (!mailbox) return false;
    const char* selector = CV_OSVersion() < 9 ? "trashMailboxUids" : "trashMailboxes";
    for (const auto& m : objc::send<mail::MailboxList>(mail::MFMailAccount::cls(), selector))
        if (m == mailbox) return true;
    return false;
}

// The rule-action details a rule has staged on the message; null when none.
RuleActionDetailsRef stagedRuleDetails(const MessageRef& message) {
    return objc::respondsToSelector(message, "ruleActionDetailsCreateIfNeeded:")
               ? objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", false)
               : nullptr;
}

std::string describeRuleDetails(const RuleActionDetailsRef& details) {
    if (!details) return "(null)";
    auto destination = details->destinationMailbox();
    return CVStringWithFormat("{modified %d, serverUpdate %d, destination %s}", details->tagsWereModified(),
                              details->needsServerUpdate(),
                              destination ? destination->mailboxName().c_str() : "(null)");
}

bool shouldUpdateMessage(S* self, MessageRef message) {
    const auto staged = stagedRuleDetails(message);
    CVLog(kLogIMAPupdating, "Evaluting update for message, %s UID %" PRIu32 " ruleDetails %s",
          message->messageIDHeader().c_str(), currentUidOf(message), describeRuleDetails(staged).c_str());
    const bool deleted = objc::respondsToSelector(message, "isDeleted") && objc::send<bool>(message, "isDeleted");
    if (deleted || isInTrash(message)) {
        CVLog(kLogIMAPupdating, "Message has been deleted, unqueue it from update");
        takeOff(self, {message});
        return false;
    }
    if (objc::send<bool>(self, "messageIsQueuedForRemoteDeletion:", message)) {
        CVLog(kLogIMAPupdating, "Message is queue for remote deletion, unqueue it from update");
        takeOff(self, {message});
        return false;
    }
    // A rule is filing the message elsewhere: a copy appended here would bring it back.
    if (staged && staged->destinationMailbox() && staged->destinationMailbox() != self->mailbox()) {
        CVLog(kLogIMAPupdating, "Message is being moved by a rule, unqueue it from update");
        takeOff(self, {message});
        return false;
    }
    if (objc::send<ns::Date>(message, "dateReceived").seconds == 0) {
        CVLogAlways("[msg dateReceived] is nothing for Message: %s -- Skipping", message->messageIDHeader().c_str());
        takeOff(self, {message}, true);
        return false;
    }
    if (CVDefaults::sharedDefaults().boolForKey("testAbortAppend")) {
        CVLogAlways("Testing abort Append for message: %s -- Skipping", message->messageIDHeader().c_str());
        takeOff(self, {message}, true);
        return false;
    }
    return true;
}

std::string trimmed(std::string text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// The header text of a "Message-id" field fetch, without its field names.
std::string messageIDOfHeader(std::string header) {
    static const std::string name = "message-id:";
    for (;;) {
        std::string lower = header;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t at = lower.find(name);
        if (at == std::string::npos) break;
        header.erase(at, name.size());
    }
    return trimmed(header);
}

// The size of bytes as the server counts them (a bare line feed as CR LF).
size_t serverSize(std::string_view data) {
    size_t size = data.size();
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) ++size;
    return size;
}

// The body's share of a message's bytes, as the server counts them.
size_t bodySize(std::string_view data) {
    const auto end = CVHeaderBlockEnd(data);
    return end ? serverSize(data.substr(*end)) : 0;
}

// The old copies' body sizes as the server counts them, read in one FETCH (UID → size); a UID
// missing from the answer has no copy any more.
std::optional<std::map<uint32_t, size_t>> oldBodySizes(mail::IMAPConnection& connection, const mail::UIDSet& uids) {
    std::map<uint32_t, size_t> sizes;
    if (uids.empty()) return sizes;
    auto results = connection.uidFetch(uids, {.uid = true, .size = true, .header = true});
    if (!results) return std::nullopt;
    for (const auto& result : *results) {
        if (!uids.count(result->uid)) continue;
        const size_t header = serverSize(result->headerData);
        sizes[result->uid] = result->size > header ? result->size - header : 0;
    }
    return sizes;
}

// The value of a header of the data's own header block ("" when absent).
std::string headerValueOf(std::string_view data, std::string_view name) {
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string_view::npos) end = data.size();
        std::string_view line = data.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return trimmed(std::string(line.substr(name.size() + 1)));
    }
    return {};
}

// Whether the server's copy `uid` is the copy of `data` this system appended: of its size, with its
// tag headers.
bool isCopyOf(mail::IMAPConnection& connection, uint32_t uid, size_t size, const std::string& data) {
    if (size != serverSize(data)) return false;
    auto copies = connection.uidFetch({uid}, {.uid = true, .headerFields = {"X-Corvane", "X-Corvane-Version"}});
    if (!copies) return false;
    for (const auto& copy : *copies)
        if (copy->uid == uid)
            return headerValueOf(copy->headerData, "X-Corvane") == headerValueOf(data, "X-Corvane") &&
                   headerValueOf(copy->headerData, "X-Corvane-Version") == headerValueOf(data, "X-Corvane-Version");
    return false;
}

// The UID of the copy appended for the message (0 when not found). Only a copy above the old UID
// can be the new one: the newest with the message's Message-ID, found by a search, else by a walk
// back over the mailbox's last messages. Without a Message-ID every message lacking one matches
// the walk, so there the copy must also be the one sent (`data`: its size and tag headers), and a
// UID another message of the batch took (`taken`) is not taken again.
uint32_t searchAppendedUid(mail::IMAPConnection& connection, const MessageRef& message, uint32_t oldUid,
                           const std::string* data, const std::set<uint32_t>& taken = {}) {
    connection.noop();
    const std::string id = trimmed(message->messageIDHeader());
    if (!id.empty())
        if (auto found = connection.uidSearchHeader("MESSAGE-ID", id); found && !found->empty()) {
            const uint32_t newest = *std::max_element(found->begin(), found->end());
            CVLogBug(1171, "search for messageID %s on server returns %zu uids", id.c_str(), found->size());
            if (newest > oldUid) return newest;
        }
    if (id.empty() && !data) return 0;
    const auto exists = static_cast<uint32_t>(connection.messageCount());
    if (exists == 0) return 0;
    // From the sixth last message the host knows to the server's last: the count the host knows
    // lacks the system's own appends (their EXISTS is kept from it).
    const uint32_t first = exists > 5 ? exists - 5 : 1;
    auto results =
        connection.fetchNumbers(first, 0, {.uid = true, .flags = true, .size = true, .headerFields = {"Message-id"}});
    if (!results) return 0;
    for (auto it = results->rbegin(); it != results->rend(); ++it) {
        const uint32_t uid = (*it)->uid;
        if (uid <= oldUid) break;
        if (messageIDOfHeader((*it)->headerData) != id || taken.count(uid)) continue;
        if (id.empty() && !isCopyOf(connection, uid, (*it)->size, *data)) continue;
        return uid;
    }
    return 0;
}

// The header fields the tag id is taken over: what tells a message's copies apart.
const std::vector<std::string> kDigestFields = {"To",      "Cc",   "Bcc",           "From",
                                                "Subject", "Date", "X-Pellmar-IDs", "Message-ID"};

// The key fields of a header block (of whole data, or of fetched header fields) as written: the
// first of each, unfolded, runs of white space as one blank, never decoded. Line ends, folding and
// a field's charset (unknown, or raw eight-bit bytes) then read the same in the message's bytes as
// in the server's fetch of those fields.
std::string headerKey(std::string_view header) {
    std::map<std::string, std::string> found;
    std::string name, value;
    auto take = [&] {
        if (!name.empty() && !found.count(name)) {
            while (!value.empty() && value.back() == ' ') value.pop_back();
            found[name] = value;
        }
        name.clear();
        value.clear();
    };
    auto add = [&](std::string_view text) {
        for (char c : text) {
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (!blank)
                value += c;
            else if (!value.empty() && value.back() != ' ')
                value += ' ';
        }
    };
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view line = header.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!name.empty()) add(" "), add(line);
            continue;
        }
        take();
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view field = line.substr(0, colon);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
        const auto known = std::find_if(kDigestFields.begin(), kDigestFields.end(), [&](const std::string& f) {
            return f.size() == field.size() && std::equal(f.begin(), f.end(), field.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        });
        if (known == kDigestFields.end()) continue;
        name = *known;
        add(line.substr(colon + 1));
    }
    take();
    std::string key;
    for (const auto& field : kDigestFields) key += field + ": " + found[field] + "\n";
    return key;
}

// The copy an earlier try left on the server (0 when there is none): above the old UID, of exactly
// this size, with the same tags; a message with a Message-ID is known by it, one without by its
// key fields (headerKey: the fields the tag id is taken over, as written) among the tagged copies
// that lack a Message-ID too. The tags' time stamp is not compared: the change time lives in memory only,
// so after a relaunch the same tags carry another stamp (of the same length). A copy another
// message of the batch took (`taken`) is not taken again.
uint32_t copyOfEarlierTry(mail::IMAPConnection& connection, const MessageRef& message, uint32_t oldUid,
                          const std::string& data, const std::set<uint32_t>& taken) {
    const std::string tags = headerValueOf(data, "X-Corvane");
    const std::string version = headerValueOf(data, "X-Corvane-Version");
    const std::string id = trimmed(message->messageIDHeader());
    if (tags.empty()) return 0;
    auto found = !id.empty()
                     ? connection.uidSearchHeader("MESSAGE-ID", id)
                     : connection.uidSearchHeaders({{"X-Corvane-Version", version}}, {"MESSAGE-ID"}, oldUid + 1);
    if (!found) return 0;
    mail::UIDSet above;
    for (uint32_t uid : *found)
        if (uid > oldUid && !taken.count(uid)) above.insert(uid);
    if (above.empty()) return 0;
    std::vector<std::string> fields = {"X-Corvane", "X-Corvane-Version"};
    if (id.empty()) fields.insert(fields.end(), kDigestFields.begin(), kDigestFields.end());
    auto copies = connection.uidFetch(above, {.uid = true, .size = true, .headerFields = fields});
    if (!copies) return 0;
    const std::string key = id.empty() ? headerKey(data) : std::string();
    uint32_t newest = 0;
    for (const auto& copy : *copies)
        if (above.count(copy->uid) && copy->size == serverSize(data) &&
            headerValueOf(copy->headerData, "X-Corvane") == tags &&
            headerValueOf(copy->headerData, "X-Corvane-Version") == version &&
            (!id.empty() || headerKey(copy->headerData) == key))
            newest = std::max(newest, copy->uid);
    return newest;
}

struct UidMove {
    MessageRef message;
    uint32_t oldUid = 0;
    uint32_t newUid = 0;
};

// The host library and the host's queued tasks move from the old UIDs to the new ones; the library
// rows of all the moves change in one transaction.
void moveToNewUids(S* self, const std::vector<UidMove>& moves) {
    if (moves.empty()) return;
    auto state = stateOf(self);
    {
        std::lock_guard guard(state->monitor);
        for (const auto& move : moves) {
            state->appended.insert(move.newUid);
            if (CV_OSVersion() >= 12) state->obsoleted.insert(move.oldUid);
        }
    }
    if (CV_OSVersion() >= 12) {
        objc::Class interface = objc::objc_getClass("MFIMAPLibraryInterface");
        if (interface && objc::respondsToSelector(interface, "cvUpdateUids:forMessages:")) {
            std::vector<uint32_t> uids;
            MessageList messages;
            for (const auto& move : moves) {
                uids.push_back(move.newUid);
                messages.push_back(move.message);
            }
            objc::send<std::vector<bool>>(interface, "cvUpdateUids:forMessages:", uids, messages);
        } else if (interface && objc::respondsToSelector(interface, "cvUpdateUid:forMessage:")) {
            for (const auto& move : moves)
                objc::send<bool>(interface, "cvUpdateUid:forMessage:", move.newUid, move.message);
        }
        auto account = accountOf(self);
        auto manager = account ? mail::taskManagerOfAccount(account.get()) : nullptr;
        if (manager && objc::respondsToSelector(manager, "cvUpdatePendingTasksFromUid:toUid:"))
            for (const auto& move : moves)
                objc::send(manager, "cvUpdatePendingTasksFromUid:toUid:", move.oldUid, move.newUid);
    }
    for (const auto& move : moves) {
        CVLog(kLogIMAPupdating, "UpdateComplete: msg %s:  olduid %" PRIu32 " --> newuid: %" PRIu32,
              move.message->messageIDHeader().c_str(), move.oldUid, move.newUid);
        objc::send(move.message, "_CVsetRemoteID:", static_cast<uint64_t>(move.newUid));
    }
    std::lock_guard guard(state->monitor);
    for (const auto& move : moves) state->messageByUid[std::to_string(move.newUid)] = move.message;
}

void moveToNewUid(S* self, const MessageRef& message, uint32_t oldUid, uint32_t newUid) {
    moveToNewUids(self, {UidMove{message, oldUid, newUid}});
}

mail::IMAPCommandRef ownCommand(CVOwnCommand kind, std::set<uint32_t> uids = {}) {
    auto command = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    CVMarkOwnIMAPCommand(command.get(), kind, std::move(uids));
    return command;
}

// Flags the old copies of the store's deletion queue deleted and expunges them. A copy goes only
// when its message has a newer copy on this mailbox of the same UID validity; every failure but a
// UID EXPUNGE the server refuses keeps the deletion records for the next run. The records of `queuedHere` were written under this
// selection (their UID validity is its own), so they are not read back.
void deleteAndExpunge(S* self, mail::IMAPConnection& connection, uint32_t uidValidity,
                      const MessageList& queuedHere = {}) {
    const MessageList queued = objc::send<MessageList>(self, "remoteTagDeletionQueue");
    if (queued.empty()) return;
    auto controller = RemoteTagUpdateController::current();
    mail::UIDSet uids;
    MessageList ready, waiting, stale;
    std::set<uint32_t> found;
    for (const auto& message : queued) {
        const bool here = std::find(queuedHere.begin(), queuedHere.end(), message) != queuedHere.end();
        const auto record = here ? std::nullopt : controller->deletionRecordOf(message);
        const ns::Value recorded = record && record->count("uidValidity") ? record->at("uidValidity") : ns::Value();
        if (recorded.isInteger() && recorded.asInteger() != static_cast<int64_t>(uidValidity)) {
            CVLogAlways("Deletion of an old copy of %s dropped: recorded for UID validity %" PRId64
                        ", mailbox has %" PRIu32,
                        message->messageIDHeader().c_str(), recorded.asInteger(), uidValidity);
            stale.push_back(message);
            continue;
        }
        auto pending = objc::send<std::optional<std::vector<uint64_t>>>(message, "pendingRemoteUidDeletions")
                           .value_or(std::vector<uint64_t>{});
        uint32_t current = currentUidOf(message);
        // The new copy was not found when it was appended: look again before anything goes.
        if (std::find(pending.begin(), pending.end(), current) != pending.end()) {
            // Without a Message-ID only the copy of what would be sent now can be told apart.
            std::optional<std::string> data;
            if (trimmed(message->messageIDHeader()).empty())
                data = objc::send<std::optional<std::string>>(message, "corvaneMessageDataIncludingFromSpace:", false);
            const uint32_t copy = searchAppendedUid(connection, message, current, data ? &*data : nullptr, found);
            if (copy == 0 || copy == current) {
                waiting.push_back(message);
                continue;
            }
            found.insert(copy);
            moveToNewUid(self, message, current, copy);
            current = copy;
        }
        for (uint64_t uid : pending)
            if (uid != 0 && uid != current) uids.insert(static_cast<uint32_t>(uid));
        ready.push_back(message);
    }
    if (!stale.empty()) objc::send(self, "unqueueMessagesForRemoteDeletion:tryAgain:", stale, false);
    if (!waiting.empty()) objc::send(self, "unqueueMessagesForRemoteDeletion:tryAgain:", waiting, true);
    if (uids.empty()) {
        objc::send(self, "unqueueMessagesForRemoteDeletion:tryAgain:", ready, true);
        return;
    }
    ns::Error error;
    bool done = false;
    if (connection.hasCapability("UIDPLUS")) {
        // The flag and the expunge of exactly these UIDs go out together: one round trip a batch.
        done = connection.uidDeleteAndExpunge(uids, ownCommand(CVOwnCommand::Expunge, uids), &error);
    } else if (connection.uidStoreFlags(uids, true, {"\\Deleted"}, &error)) {
        // A server that does not offer UIDPLUS may still take UID EXPUNGE. Where it refuses, the
        // old copies stay flagged deleted until the mailbox is expunged: no later try could do
        // more, so their records go all the same (a plain EXPUNGE would take others' messages too).
        done = true;
        ns::Error refused;
        if (!connection.uidExpunge(uids, ownCommand(CVOwnCommand::Expunge, uids), &refused)) {
            CVLog(kLogIMAPupdating, "No UIDPLUS: %zu old copies stay flagged deleted (%s)", uids.size(),
                  refused.message.c_str());
            done = connection.isConnected();
        }
    }
    if (!done) {
        if (!error.message.empty()) CVLogAlways("Deleting old copies failed: %s", error.message.c_str());
        objc::send(self, "unqueueMessagesForRemoteDeletion:tryAgain:", ready, true);
        return;
    }
    // The records go on the record queue while the run goes on (a later run or a relaunch that
    // still finds one only deletes a UID that is gone already).
    controller->dequeueMessagesForRemoteDeletionSoon(ready);
    objc::send(self, "unqueueMessagesForRemoteDeletion:tryAgain:", ready, true);
}

// A run's own connection: UID STORE and UID EXPUNGE act on the selected mailbox, so no other user
// of the account's connection may select another one between them.
struct Session {
    std::shared_ptr<mail::IMAPConnection> connection;
    mail::IMAPConnection::Selection selection;
    // The old copies' body sizes as the server counts them, read ahead for a whole run (a UID's
    // message never changes); a UID asked for and missing from the answer has no copy.
    std::map<uint32_t, size_t> oldBodySizes;
    mail::UIDSet oldSizesAsked;
    Session() = default;
    Session(Session&&) = default;
    Session& operator=(Session&&) = default;
    ~Session() {
        if (connection) connection->logout();
    }
};

std::optional<Session> openSession(S* self) {
    auto account = accountOf(self);
    auto mailbox = self->mailbox();
    if (!account || !mailbox) return std::nullopt;
    std::string why;
    Session session;
    session.connection = mail::separateAccountConnection(account.get(), &why);
    if (!session.connection) {
        CVLogAlways("IMAP update: no connection (%s)", why.c_str());
        return std::nullopt;
    }
    ns::Error error;
    auto selection = session.connection->select(mailbox->mailboxName(), &error);
    if (!selection) {
        CVLogAlways("IMAP update: %s cannot be selected: %s", mailbox->mailboxName().c_str(), error.message.c_str());
        return std::nullopt;
    }
    session.selection = *selection;
    if (!objc::respondsToSelector(self, "permanentFlags")) {
        auto state = stateOf(self);
        std::lock_guard guard(state->monitor);
        state->permanentFlags = CVPermanentFlagBits(selection->permanentFlags);
    }
    // Deletion records carry the UID validity their UIDs belong to.
    mailbox->setValueForKey(ns::Value(static_cast<int64_t>(selection->uidValidity)), "UIDVALIDITY");
    return session;
}

// A message of a batch on its way to the server.
struct Outgoing {
    MessageRef message;
    const std::string* data = nullptr;
    uint32_t oldUid = 0;
    uint32_t newUid = 0;       // 0: not known
    bool earlierCopy = false;  // an earlier try's copy is on the server: not appended again
    bool failed = false;
    // What the old copy holds on the server just before the append: every flag and keyword
    // (another client may have changed them since the library read them) and its arrival date.
    std::optional<std::vector<std::string>> serverFlags{};
    int64_t serverDate = 0;
};

// Takes messages off the store's update queue, their records kept as they are (an attempt counted
// before the append stays counted).
void leaveQueue(S* self, const MessageList& messages) {
    if (!messages.empty()) objc::send(self, "unqueueMessagesForRemoteTagUpdateKeepingRecords:", messages);
}

// Drops (one attempt counted) the messages whose data lacks the body of their server copy. The
// bodies are compared, not the whole messages: the tag headers make the data longer or shorter
// than the message the host knows; the old copies of the whole batch are measured in one FETCH.
void dropDataWithoutBody(S* self, Session& session, std::vector<Outgoing>& batch) {
    mail::UIDSet measured, unasked;
    for (const auto& out : batch)
        if (out.oldUid != 0) {
            measured.insert(out.oldUid);
            if (!session.oldSizesAsked.count(out.oldUid)) unasked.insert(out.oldUid);
        }
    if (measured.empty()) return;
    bool answered = true;
    if (!unasked.empty()) {
        if (auto more = oldBodySizes(*session.connection, unasked)) {
            session.oldBodySizes.merge(*more);
            session.oldSizesAsked.merge(unasked);
        } else {
            answered = false;
        }
    }
    const auto& sizes = session.oldBodySizes;
    MessageList dropped;
    std::erase_if(batch, [&](const Outgoing& out) {
        if (!measured.count(out.oldUid)) return false;
        // Without an answer nothing is known to be safe; a copy that is gone has nothing to lose.
        const bool keeps = (answered || session.oldSizesAsked.count(out.oldUid)) &&
                           (!sizes.count(out.oldUid) || bodySize(*out.data) >= sizes.at(out.oldUid));
        if (keeps) return false;
        CVLogAlways("IMAP update: the data of %s lacks the body of its server copy -- Skipping",
                    out.message->messageIDHeader().c_str());
        dropped.push_back(out.message);
        return true;
    });
    takeOff(self, dropped, true);
}

// The body sizes of the old copies of a run's messages, read before the first batch a few hundred
// at a time rather than one FETCH per batch. A part the server does not answer is asked for again
// by its batch.
void readOldBodySizesAhead(Session& session, const std::vector<uint32_t>& uids) {
    constexpr size_t kPerFetch = 500;
    mail::UIDSet part;
    auto read = [&] {
        if (part.empty()) return;
        if (auto sizes = oldBodySizes(*session.connection, part)) {
            session.oldBodySizes.merge(*sizes);
            session.oldSizesAsked.merge(part);
        }
        part.clear();
    };
    for (uint32_t uid : uids) {
        if (!session.connection->isConnected()) return;
        part.insert(uid);
        if (part.size() >= kPerFetch) read();
    }
    read();
}

// The old UIDs of the messages.
std::vector<uint32_t> oldUidsOf(const MessageList& messages) {
    std::vector<uint32_t> uids;
    for (const auto& message : messages)
        if (const uint32_t uid = message ? currentUidOf(message) : 0) uids.push_back(uid);
    return uids;
}

MessageList messagesOf(const std::vector<Outgoing>& batch) {
    MessageList messages;
    for (const auto& out : batch) messages.push_back(out.message);
    return messages;
}

// An attempt is counted for each message before anything goes out, so a run cut off after the
// server stored a copy (a dropped connection, a killed host) looks for that copy first next time
// instead of leaving a second one. A message counted before may have such a copy already: it is
// looked for now (before: the counts found), and one found is taken instead of appending again.
void findEarlierCopies(Session& session, std::vector<Outgoing>& batch, const std::vector<int64_t>& before) {
    std::set<uint32_t> taken;
    for (size_t i = 0; i < batch.size(); ++i) {
        Outgoing& out = batch[i];
        if (i >= before.size() || before[i] <= 0) continue;
        out.newUid = copyOfEarlierTry(*session.connection, out.message, out.oldUid, *out.data, taken);
        if (out.newUid == 0) continue;
        taken.insert(out.newUid);
        out.earlierCopy = true;
        CVLog(kLogIMAPupdating, "the copy %" PRIu32 " of an earlier try of %s is on the server -- not appending again",
              out.newUid, out.message->messageIDHeader().c_str());
    }
}

// Counts the attempts of the next batch on a thread of the run's own while the batch before it is
// on the server. Records at their last attempt are left alone there: the batch's own count gives
// them up only when the batch really goes out. Without a thread (the process's limit) each count
// runs where it is asked for.
class AheadCounter {
public:
    AheadCounter() : thread_(ns::Thread::startJoinable("IMAP attempt counter", [this] { work(); })) {}
    AheadCounter(const AheadCounter&) = delete;
    AheadCounter& operator=(const AheadCounter&) = delete;
    ~AheadCounter() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::future<std::vector<int64_t>> count(MessageList messages) {
        std::packaged_task<std::vector<int64_t>()> task([messages = std::move(messages)] {
            return RemoteTagUpdateController::current()->incrementUpdateAttemptCountForMessages(messages, false);
        });
        auto future = task.get_future();
        if (!thread_.joinable()) {
            task();
            return future;
        }
        {
            std::lock_guard guard(lock_);
            job_ = std::move(task);
        }
        ready_.notify_one();
        return future;
    }

private:
    void work() {
        for (;;) {
            std::packaged_task<std::vector<int64_t>()> job;
            {
                std::unique_lock lock(lock_);
                ready_.wait(lock, [&] { return stopping_ || job_.valid(); });
                if (!job_.valid()) return;
                job = std::move(job_);
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::packaged_task<std::vector<int64_t>()> job_;
    bool stopping_ = false;
    std::thread thread_;
};

// The counts of a batch counted ahead, with the records at their last attempt counted now (which
// gives them up, as a batch's own count does).
std::vector<int64_t> finishCount(const std::vector<Outgoing>& batch, std::vector<int64_t> before) {
    MessageList last;
    std::vector<size_t> where;
    for (size_t i = 0; i < batch.size() && i < before.size(); ++i)
        if (before[i] == RemoteTagUpdateController::kLastAttempt) {
            last.push_back(batch[i].message);
            where.push_back(i);
        }
    if (last.empty()) return before;
    const auto counted = RemoteTagUpdateController::current()->incrementUpdateAttemptCountForMessages(last);
    for (size_t j = 0; j < where.size() && j < counted.size(); ++j) before[where[j]] = counted[j];
    return before;
}

// The flags, keywords and arrival dates the old copies of a batch hold now, in one FETCH just
// before the APPENDs: the new copy takes them, never the library's older bits. A copy the server
// does not answer for keeps the library's.
void readServerFlags(Session& session, std::vector<Outgoing>& batch) {
    mail::UIDSet uids;
    for (const auto& out : batch)
        if (!out.earlierCopy && out.oldUid != 0) uids.insert(out.oldUid);
    if (uids.empty()) return;
    auto results = session.connection->uidFetch(uids, {.uid = true, .flags = true, .internalDate = true});
    if (!results) return;
    std::map<uint32_t, mail::FetchResultRef> byUid;
    for (const auto& result : *results)
        if (result->hasFlags) byUid[result->uid] = result;
    for (auto& out : batch) {
        auto it = byUid.find(out.oldUid);
        if (out.earlierCopy || it == byUid.end()) continue;
        std::vector<std::string> flags;
        for (const auto& flag : it->second->flags)
            if (strcasecmp(flag.c_str(), "\\Recent") != 0 && strcasecmp(flag.c_str(), "\\Deleted") != 0)
                flags.push_back(flag);
        out.serverFlags = std::move(flags);
        out.serverDate = it->second->internalDate;
    }
}

// The APPENDs of a batch on their way: written, their answers not read yet.
struct AppendsOut {
    std::vector<Outgoing*> sending;
    mail::IMAPConnection::PendingAppendsRef pending;
    std::optional<bool> writeLogging;  // the connection's write logging before a traced message turned it on
};

// Writes the APPENDs of the messages without a copy yet, together; their answers are read by
// finishAppends.
AppendsOut startAppends(S* self, Session& session, std::vector<Outgoing>& batch) {
    AppendsOut out;
    std::vector<mail::IMAPConnection::AppendItem> items;
    for (auto& going : batch) {
        if (going.earlierCopy) continue;
        // A traced message shows its APPEND in the log (the batch's APPENDs go out together).
        if (auto record = recordOf(going.message); record && record->shouldTrace()) {
            CVLogAlways("[CVTrace] saving tags to Server For Message %s", going.message->messageIDHeader().c_str());
            if (!out.writeLogging) {
                out.writeLogging = CVIMAPConnectionLogsWrites(session.connection.get());
                CVSetIMAPConnectionLogWrites(session.connection.get(), true);
            }
        }
        out.sending.push_back(&going);
        items.push_back(
            {.data = going.data,
             .flags = going.serverFlags ? *going.serverFlags
                                        : objc::send<std::vector<std::string>>(
                                              self, "corvaneIMAPFlagArrayForMessage:", going.message),
             .internalDate = going.serverDate > 0
                                 ? going.serverDate
                                 : static_cast<int64_t>(objc::send<ns::Date>(going.message, "dateReceived").toUnix()),
             .command = ownCommand(CVOwnCommand::Append)});
    }
    if (!items.empty()) out.pending = session.connection->sendAppends(self->mailbox()->mailboxName(), items);
    return out;
}

// Each APPEND that went through has its new UID (APPENDUID, else found by a search; 0 when not
// found).
void finishAppends(Session& session, AppendsOut& appends) {
    if (!appends.pending) return;
    std::vector<ns::Error> errors;
    const auto reported = session.connection->finishAppends(appends.pending, &errors);
    if (appends.writeLogging) CVSetIMAPConnectionLogWrites(session.connection.get(), *appends.writeLogging);
    std::set<uint32_t> taken;
    for (size_t i = 0; i < appends.sending.size(); ++i) {
        Outgoing& out = *appends.sending[i];
        if (i >= reported.size() || !reported[i]) {
            CVLogAlways("IMAP update: append of %s failed: %s", out.message->messageIDHeader().c_str(),
                        i < errors.size() ? errors[i].message.c_str() : "");
            out.failed = true;
            continue;
        }
        out.newUid = *reported[i];
        if (out.newUid == 0) {
            CVLog(kLogIMAPupdating, "No appended UID for message in appendInfo!  searching for Uid");
            out.newUid = searchAppendedUid(*session.connection, out.message, out.oldUid, out.data, taken);
        }
        if (out.newUid != 0) taken.insert(out.newUid);
    }
}

// The new copies' sizes, read in one FETCH: a copy other than what was sent must never replace
// the old one. Such copies are removed again and their messages fail.
void checkCopies(Session& session, std::vector<Outgoing>& batch) {
    auto& connection = *session.connection;
    mail::UIDSet uids;
    for (const auto& out : batch)
        if (!out.failed && out.newUid != 0 && out.newUid != out.oldUid) uids.insert(out.newUid);
    if (uids.empty()) return;
    std::map<uint32_t, size_t> sizes;
    if (auto results = connection.uidFetch(uids, {.uid = true, .size = true}))
        for (const auto& result : *results) sizes[result->uid] = result->size;
    mail::UIDSet remove;
    for (auto& out : batch) {
        if (!uids.count(out.newUid)) continue;
        auto it = sizes.find(out.newUid);
        if (it != sizes.end() && it->second == serverSize(*out.data)) continue;
        // The old copy stays; the short new one goes, and the write is tried again.
        CVLogAlways("IMAP update: the server's copy %" PRIu32 " of %s is not whole -- keeping the old copy", out.newUid,
                    out.message->messageIDHeader().c_str());
        if (it != sizes.end()) remove.insert(out.newUid);
        out.failed = true;
    }
    if (!remove.empty() && connection.uidStoreFlags(remove, true, {"\\Deleted"}) && connection.hasCapability("UIDPLUS"))
        connection.uidExpunge(remove, ownCommand(CVOwnCommand::Expunge, remove));
}

// A batch read and checked, not yet counted or sent.
struct PreparedBatch {
    std::vector<std::pair<MessageRef, std::string>> data;  // the bytes each Outgoing points at
    std::vector<Outgoing> going;
    size_t reached = 0;
    size_t number = 0;
    ns::Date start;
};

// Reads a batch's data and drops what must not go; null when nothing is left to do for it.
std::unique_ptr<PreparedBatch> prepareBatch(S* self, Session& session, const MessageList& batch, int64_t sequence,
                                            size_t number) {
    CVLog(kLogIMAPupdating, "[%" PRId64 "-%zu] Starting %zu updates - caching bodies %s", sequence, number,
          batch.size(), idsOf(batch).c_str());
    auto prepared = std::make_unique<PreparedBatch>();
    prepared->number = number;
    auto& data = prepared->data;
    MessageList without, untaggable;
    for (const auto& message : batch) {
        CVThread::setCorvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag, false);
        auto bytes = objc::send<std::optional<std::string>>(message, "corvaneMessageDataIncludingFromSpace:", false);
        if (!bytes || bytes->empty()) {
            CVLogAlways("data is nothing for Message: %s -- Skipping", message->messageIDHeader().c_str());
            // A header without any key field never will carry tags: no further try can do more.
            (CVThread::corvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag) ? untaggable : without).push_back(message);
            continue;
        }
        data.emplace_back(message, std::move(*bytes));
    }
    CVThread::setCorvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag, false);
    takeOff(self, without, true);
    if (!untaggable.empty()) {
        RemoteTagUpdateController::current()->keepTagsHere(untaggable, "Headers missing key fields");
        leaveQueue(self, untaggable);
    }
    std::string libraryIDs;
    for (const auto& entry : data)
        libraryIDs += (libraryIDs.empty() ? "" : ",") + std::to_string(objc::send<uint64_t>(entry.first, "libraryID"));
    CVLog(kLogIMAPupdating, "[%" PRId64 "-%zu] Finished caching %zu bodies: %s ", sequence, number, data.size(),
          libraryIDs.c_str());
    if (data.empty()) return nullptr;
    prepared->start = ns::Clock::now();
    for (auto& [message, bytes] : data) {
        if (alreadyOnServer(message)) {
            takeOff(self, {message});
            continue;
        }
        if (!objc::send<bool>(self, "shouldUpdateMessage:", message)) continue;
        prepared->going.push_back({.message = message, .data = &bytes, .oldUid = currentUidOf(message)});
    }
    prepared->reached = prepared->going.size();
    // A dropped connection ends the run: the messages not tried stay queued, uncounted.
    if (!session.connection->isConnected()) return nullptr;
    dropDataWithoutBody(self, session, prepared->going);
    if (!session.connection->isConnected()) return nullptr;
    return prepared;
}

// Starts a prepared batch whose attempts are counted (before: the counts found): an earlier try's
// copies are looked for, and the APPENDs of the rest written.
AppendsOut startBatch(S* self, Session& session, PreparedBatch& prepared, const std::vector<int64_t>& before,
                      int64_t sequence) {
    CVLog(kLogIMAPupdating, "[%" PRId64 "-%zu] processing %zu updates %s", sequence, prepared.number,
          prepared.going.size(), idsOf(messagesOf(prepared.going)).c_str());
    findEarlierCopies(session, prepared.going, before);
    readServerFlags(session, prepared.going);
    return startAppends(self, session, prepared.going);
}

// Finishes a started batch: the APPENDs' answers, the new copies checked, the records, the library
// and the old copies.
void finishBatch(S* self, Session& session, PreparedBatch& prepared, AppendsOut& appends, int64_t sequence) {
    auto& going = prepared.going;
    finishAppends(session, appends);
    checkCopies(session, going);
    MessageList failed;
    for (const auto& out : going)
        if (out.failed) failed.push_back(out.message);
    leaveQueue(self, failed);

    // What is on the server now: the deletion records of the old copies first, then the library's
    // rows (one transaction), then the update records go; the old copies are deleted last, so the
    // library never names a UID the server has expunged, and a run cut off in between finds the
    // new copies next time instead of appending again.
    MessageList sent, toDelete;
    std::vector<UidMove> moves;
    for (const auto& out : going) {
        if (out.failed) continue;
        const MessageRef& message = out.message;
        if (auto record = recordOf(message)) {
            record->setLastServerUpdateTimeStamp(ns::Clock::now());
            record->removeInternalFlag(kCVInternalFlag_saveToServer);
        }
        sent.push_back(message);
        CVLog(kLogIMAPupdating, "appended complete for message: %s -- unqueuing update, queueing delete",
              message->messageIDHeader().c_str());
        if (out.newUid == out.oldUid) {
            CVLog(kLogIMAPupdating,
                  "UpdateComplete but msg %s:  appended UID seems to be same as old uid? %" PRIu32
                  " -- NOT deleting message",
                  message->messageIDHeader().c_str(), out.newUid);
            continue;
        }
        // The deletion record names the old UID; without a new one it waits until the copy is found.
        toDelete.push_back(message);
        if (out.newUid == 0)
            CVLogAlways("Could not find the uid of the appended message %s -- the old copy stays until it is found",
                        message->messageIDHeader().c_str());
        else
            moves.push_back({message, out.oldUid, out.newUid});
    }
    if (!toDelete.empty()) objc::send(self, "queueMessagesForRemoteDeletion:", toDelete);
    moveToNewUids(self, moves);
    // The update records go on the record queue while the batch goes on: one still there after a
    // kill only sends the message again.
    leaveQueue(self, sent);
    RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdateSoon(sent);
    if (session.connection->isConnected())
        deleteAndExpunge(self, *session.connection, session.selection.uidValidity, toDelete);
    CVLog(kLogIMAPupdating, "[%" PRId64 "-%zu] Batched finished %zu updates in %0.4f seconds\n\t\t\t%s", sequence,
          prepared.number, prepared.reached, ns::Clock::now().seconds - prepared.start.seconds,
          idsOf(messagesOf(going)).c_str());
}

void updateIMAPMessages(S* self, const MessageList& queued) {
    const int64_t sequence = objc::send<int64_t>(self, "nextCVUpdateSequence");
    CVLog(kLogIMAPupdating, "[%" PRId64 "] Starting update batch for %zu msgs:", sequence, queued.size());
    // The server's side of the run (connection, selection, the old copies' sizes) gets ready on a
    // thread of its own while the tags load here; it is let go unused when nothing is to be sent.
    std::optional<Session> opened;
    std::exception_ptr openFailure;
    auto open = [self, &opened, &openFailure, old = oldUidsOf(queued)] {
        try {
            opened = openSession(self);
            if (opened) readOldBodySizesAhead(*opened, old);
        } catch (...) {
            openFailure = std::current_exception();
        }
    };
    std::thread opener = ns::Thread::startJoinable("IMAP update session", open);
    if (!opener.joinable()) {
        // No thread to spare (the process's limit): the server's side gets ready here, first.
        CVLog(kLogIMAPupdating, "[%" PRId64 "] no thread to open the server's side: opening it here", sequence);
        open();
    }
    // However this run is left, the opener ends before what it writes to goes.
    struct JoinOpener {
        std::thread& thread;
        ~JoinOpener() {
            if (thread.joinable()) thread.join();
        }
    } joinOpener{opener};
    // The queued messages' tag records come from the database in one load: asked one at a time,
    // each first look-up would wait for a load of its own.
    MessageList stored;
    for (const auto& message : queued)
        if (dynamic_cast<mail::MFLibraryMessage*>(message.get())) stored.push_back(message);
    if (stored.size() > 1) CVDataLibrary::loadTagsForMessages(stored);
    MessageList wanted;
    std::vector<uint64_t> sizes;
    for (const auto& message : queued) {
        if (!message) continue;
        if (alreadyOnServer(message)) {
            takeOff(self, {message});
            continue;
        }
        wanted.push_back(message);
        sizes.push_back(messageSizeOf(message));
    }
    if (opener.joinable()) opener.join();
    if (openFailure) std::rethrow_exception(openFailure);
    auto session = std::move(opened);
    if (wanted.empty()) return;
    // Without the server nothing is tried and nothing counted: the messages wait for the next run.
    if (!session) return;
    const auto batches = CVReappendBatches(sizes);
    auto batchAt = [&](size_t i) {
        MessageList batch;
        for (size_t index : batches[i]) batch.push_back(wanted[index]);
        return prepareBatch(self, *session, batch, sequence, i + 1);
    };
    auto controller = RemoteTagUpdateController::current();
    std::unique_ptr<PreparedBatch> current = batchAt(0);
    std::vector<int64_t> counted;
    if (current) counted = controller->incrementUpdateAttemptCountForMessages(messagesOf(current->going));
    // Each batch after the first is read, checked and counted while the one before it is on the
    // server; it goes out only once its attempts are counted.
    std::optional<AheadCounter> ahead;
    if (batches.size() > 1) ahead.emplace();
    // Each batch's server work is one task of the account's task manager, so the host shows it and
    // runs no other task of the mailbox beside it; the task works on the run's own connection.
    auto account = accountOf(self);
    const char* taskSelector = "doCommandBlockForMailbox:synchronously:priority:description:block:";
    const bool tasks = account && objc::respondsToSelector(account, taskSelector);
    const std::string mailboxName = self->mailbox() ? self->mailbox()->mailboxName() : std::string();
    auto asTask = [&](const std::function<void()>& work) {
        bool ran = false;
        if (tasks) {
            mail::MailboxCommandBlock block = mail::OwnConnectionBlock{[&](mail::ServerInterfaceRef) {
                ran = true;
                work();
                CVThreadQueue::operationWillFinish();
            }};
            objc::send(account, taskSelector, mailboxName, true, int64_t{50}, std::string("Updating Corvane"),
                       std::move(block));
        }
        // An account whose tasks cannot run (none, or no task manager) still has its batch sent.
        if (!ran) work();
    };
    for (size_t i = 0; i < batches.size(); ++i) {
        // A dropped connection ends the run; a batch counted that will not go out after all keeps
        // its counts as they were.
        if (!session->connection->isConnected()) {
            if (current) controller->restoreUpdateAttemptCounts(messagesOf(current->going), counted);
            break;
        }
        // The batch's APPENDs go out first: the next batch is read, checked and counted while the
        // server stores them.
        std::unique_ptr<PreparedBatch> next;
        std::future<std::vector<int64_t>> nextCount;
        asTask([&] {
            AppendsOut appends;
            if (current) appends = startBatch(self, *session, *current, counted, sequence);
            if (i + 1 < batches.size()) {
                next = batchAt(i + 1);
                if (next && !next->going.empty()) nextCount = ahead->count(messagesOf(next->going));
            }
            if (current) finishBatch(self, *session, *current, appends, sequence);
        });
        counted.clear();
        if (nextCount.valid()) {
            counted = nextCount.get();
            if (session->connection->isConnected()) counted = finishCount(next->going, std::move(counted));
        }
        current = std::move(next);
    }
}

std::vector<uint32_t> uidList(const std::set<uint32_t>& set) { return {set.begin(), set.end()}; }

}  // namespace

uint32_t CVPermanentFlagBits(const std::vector<std::string>& names) {
    static const std::map<std::string, uint32_t> bits = {
        {"\\deleted", 0x2},           {"\\answered", 0x4},   {"\\flagged", 0x10},  {"\\draft", 0x40},
        {"$forwarded", 0x100},        {"redirected", 0x200}, {"$junk", 0x1000000}, {"$notjunk", 0x2000000},
        {"junkrecorded", 0x20000000}, {"\\*", 0xFFFFFFFF}};
    uint32_t result = 0;
    for (std::string name : names) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto it = bits.find(name); it != bits.end()) result |= it->second;
    }
    return result;
}

std::vector<std::string> CVIMAPFlagNames(uint64_t messageFlags, uint32_t permanentFlags) {
    struct Row {
        uint64_t messageBit;
        uint32_t permanentBit;
        std::vector<std::string> names;
    };
    static const std::vector<Row> table = {
        {0x1, 0, {"\\Seen"}},
        {0x2, 0x2, {"\\Deleted"}},
        {0x4, 0x4, {"\\Answered"}},
        {0x10, 0x10, {"\\Flagged"}},
        {0x40, 0x40, {"\\Draft"}},
        {0x100, 0x100, {"$Forwarded", "Forwarded"}},
        {0x200, 0x200, {"Redirected"}},
        {0x80, 0x80000000, {"$MailFlagBit0"}},
        {0x400000, 0x80000000, {"$MailFlagBit1"}},
        {0x80000000, 0x80000000, {"$MailFlagBit2"}},
        {0x1000000, 0x1000000, {"$Junk", "Junk"}},
        {0x2000000, 0x2000000, {"$NotJunk", "NotJunk"}},
        {0x20000000, 0x20000000, {"JunkRecorded"}},
    };
    std::vector<std::string> names;
    for (const auto& row : table)
        if ((messageFlags & row.messageBit) && (permanentFlags & row.permanentBit) == row.permanentBit)
            names.insert(names.end(), row.names.begin(), row.names.end());
    return names;
}

std::vector<std::vector<size_t>> CVReappendBatches(const std::vector<uint64_t>& sizes) {
    std::vector<std::vector<size_t>> batches;
    std::vector<size_t> current;
    uint64_t bytes = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        current.push_back(i);
        bytes += sizes[i];
        if (bytes > kBatchBytes || current.size() >= kBatchCount) {
            batches.push_back(std::move(current));
            current.clear();
            bytes = 0;
        }
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

void CVAddIMAPReappendMethods(objc::ClassBuilder& provider) {
    // A run ends with its records settled (their removals may be left to the record queue).
    provider
        .method("_updateIMAPMessages:",
                [](S* self, MessageList messages) {
                    updateIMAPMessages(self, messages);
                    RemoteTagUpdateController::current()->waitForRecords();
                })
        .method("shouldUpdateMessage:", [](S* self, MessageRef message) { return shouldUpdateMessage(self, message); })
        .method("corvaneIMAPFlagArrayForMessage:",
                [](S* self, MessageRef message) {
                    uint32_t permanent = 0;
                    if (objc::respondsToSelector(self, "permanentFlags")) {
                        permanent = objc::send<uint32_t>(self, "permanentFlags");
                    } else {
                        auto state = stateOf(self);
                        std::lock_guard guard(state->monitor);
                        permanent = state->permanentFlags;
                    }
                    return CVIMAPFlagNames(message->messageFlags(), permanent);
                })
        .method("nextCVUpdateSequence",
                [](S* self) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return ++state->sequence;
                })
        .method("cvAddAppendedUid:",
                [](S* self, uint32_t uid) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    state->appended.insert(uid);
                })
        .method("cvAppendedUids",
                [](S* self) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return uidList(state->appended);
                })
        .method("cvRemoveAppendedUids:",
                [](S* self, std::vector<uint32_t> uids) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    for (uint32_t uid : uids) state->appended.erase(uid);
                })
        .method("cvAddObsoletedUid:",
                [](S* self, uint32_t uid) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    state->obsoleted.insert(uid);
                })
        .method("cvObsoletedUids",
                [](S* self) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return uidList(state->obsoleted);
                })
        .method("cvRemoveObsoletedUids:",
                [](S* self, std::vector<uint32_t> uids) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    for (uint32_t uid : uids) state->obsoleted.erase(uid);
                })
        .method("cvMessageForAppendedUid:",
                [](S* self, std::string uid) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    auto it = state->messageByUid.find(uid);
                    return it == state->messageByUid.end() ? MessageRef() : it->second;
                })
        // Up to 10.11 the host's compaction of messages would drop a re-appended message whose new
        // copy the host does not know yet: on 10.11 such messages are spared (and forgotten here).
        .method("CVcompactMessages:",
                [](S* self, MessageList messages) {
                    if (CV_OSVersion() == 11) {
                        auto state = stateOf(self);
                        std::lock_guard guard(state->monitor);
                        std::vector<std::string> spared;
                        for (const auto& [uid, message] : state->messageByUid) {
                            auto listed = std::find(messages.begin(), messages.end(), message);
                            if (listed == messages.end()) continue;
                            messages.erase(listed);
                            spared.push_back(message->remoteID());
                        }
                        for (const auto& uid : spared) state->messageByUid.erase(uid);
                    }
                    objc::send(self, "CVcompactMessages:", messages);
                })
        .method("CVcompactMailbox:",
                [](S* self, mail::MailboxRef mailbox) { objc::send(self, "CVcompactMailbox:", mailbox); })
        .protocol("MFLibraryIMAPStore_CV_10_11_MAX", {"-CVcompactMessages:", "-CV_doAppend:fromStore:error:"})
        .protocol("MFLibraryIMAPStore_CV_10_12_MIN", {"-CVcompactMailbox:"})
        // Deletions that wait without an update (records read back after a relaunch).
        .method("cvDeleteQueuedRemoteCopies", [](S* self) {
            if (objc::send<MessageList>(self, "remoteTagDeletionQueue").empty()) return;
            if (auto session = openSession(self))
                deleteAndExpunge(self, *session->connection, session->selection.uidValidity);
            RemoteTagUpdateController::current()->waitForRecords();
        });
}
