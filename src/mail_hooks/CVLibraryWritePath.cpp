#include "src/mail_hooks/CVLibraryWritePath.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "platform/foundation/Color.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrary.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/mail_hooks/MFLibrary_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"

namespace {

using mail::MailboxRef;
using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;

bool isKindOf(const std::shared_ptr<objc::Object>& object, const char* className) {
    objc::Class cls = CVclassFromName(className);
    return object && cls && objc::class_isSubclassOf(objc::object_getClass(object.get()), cls);
}

objc::Class library() {
    objc::Class host = MFLibrary_CVHostClass();
    return host ? host : mail::MFLibrary::cls();
}

CorvaneDataRef recordOf(const MessageRef& message) { return cvhooks::corvaneData(message.get()); }

// The white of a message without host colour, made once.
const ns::Color& noColourWhite() {
    static const ns::Color white = ns::Color::calibratedRGB(1, 1, 1, 1);
    return white;
}

std::string mailboxURL(const MailboxRef& mailbox) { return mailbox ? mailbox->URLString() : "(null)"; }

// An imported message keeps every tag it carries: all of its "X-Corvane" header, else the "corvane"
// dictionary of its file's property list (a message file exported without the header family), else
// none, whatever its record held before.
void importCarriedTags(const MessageRef& message, CVLibraryWritePath::Path path) {
    auto headers = CVMessageIdentifiers::headers(message);
    const std::string json = headers ? headers->firstHeaderForKey("X-Corvane") : "";
    std::optional<ns::Dictionary> tags;
    if (!json.empty())
        tags =
            path == CVLibraryWritePath::Path::Writer ? dictionaryWithTagJson(json) : CVDictionaryWithJsonString(json);
    if ((!tags || tags->empty()) && objc::respondsToSelector(message, kCVFileTagDictionarySelector))
        tags = objc::send<ns::Dictionary>(message, kCVFileTagDictionarySelector);
    objc::send(message, "setCorvaneDataFromDictionary:", tags.value_or(ns::Dictionary{}));
}

void writeDraftHeader(const MessageRef& message) {
    auto record = recordOf(message);
    auto json = record ? record->jsonRepresentationForSaveFormat(1) : std::nullopt;
    auto headers = CVMessageIdentifiers::headers(message);
    if (json && headers) headers->setHeader(*json, "X-Corvane");
}

void keepRewrittenExchangeTags(const MessageRef& message, const MailboxRef& destination,
                               const mail::RowIDs& updateRowIDs) {
    auto existing = objc::send<mail::LibraryMessageRef>(
        library(), "messageWithRemoteID:inRemoteMailbox:options:", message->remoteID(), destination, int64_t{0});
    if (!existing) return;
    if (std::find(updateRowIDs.begin(), updateRowIDs.end(), existing->messageID()) == updateRowIDs.end()) return;
    if (auto record = recordOf(existing)) objc::send(message, "copyCorvaneData:", record);
}

void trace(const MessageRef& added, const MessageRef& from, const CorvaneDataRef& record,
           const MailboxRef& destination) {
    const std::string prefix = CVDefaults::sharedDefaults().stringForKey("subjectTracePrefix");
    const bool traced = (!prefix.empty() && added->subject().starts_with(prefix)) || (record && record->shouldTrace());
    if (!traced) return;
    const auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(added);
    const auto json = record ? record->jsonRepresentationForSaveFormat(0) : std::nullopt;
    const auto fromMailbox =
        objc::respondsToSelector(from, "mailbox") ? objc::send<MailboxRef>(from, "mailbox") : MailboxRef();
    CVLogAlways(
        "[CVTrace] inserted Message libID  %ld gmailID %lld CVID: %s\n\t\t into Mailbox: %s \n\t\t\ttagData: %s "
        "\n\t\tfrom oldMsg: %s\n\t\t\tMailbox: %s",
        static_cast<long>(stored ? stored->libraryID() : 0), static_cast<long long>(record ? record->gmailMsgID() : 0),
        record ? record->corvaneID().value_or("(null)").c_str() : "(null)", mailboxURL(destination).c_str(),
        json.value_or("(null)").c_str(), CVMessageIdentifiers::descriptionWithDetails(from, 0).c_str(),
        mailboxURL(fromMailbox).c_str());
}

// Answers the store to start, when the message is an Exchange move the server must hear about.
ObjectRef queueExchangeMove(const MessageRef& added, const MessageRef& from, const CorvaneDataRef& record) {
    if (!isKindOf(added, "MFLibraryMessage") || !isKindOf(from, "MFLibraryMessage")) return nullptr;
    if (!objc::respondsToSelector(added, "isEWSMessage") || !objc::send<bool>(added, "isEWSMessage") ||
        !objc::respondsToSelector(from, "isEWSMessage") || !objc::send<bool>(from, "isEWSMessage"))
        return nullptr;
    if (objc::send<MailboxRef>(added, "mailbox") == objc::send<MailboxRef>(from, "mailbox")) return nullptr;
    bool pending = record && record->shouldSaveToDestination(kCVSaveDestinationServer);
    if (!pending) {
        auto details = objc::send<RuleActionDetailsRef>(added, "ruleActionDetailsCreateIfNeeded:", false);
        pending = details && details->tagsWereModified();
    }
    if (!pending) return nullptr;
    objc::send(added, "saveToStoreIncludingGmailStores:", true);
    auto store = objc::send<ObjectRef>(added, "dataSource");
    if (store && objc::respondsToSelector(store, "queueMessagesForRemoteTagUpdate:"))
        objc::send(store, "queueMessagesForRemoteTagUpdate:", MessageList{added});
    return store;
}

// A copy put into the mailbox of a Gmail label has that label on the server (the mailbox shows the
// messages that carry it; within the account the copy is the same Gmail message): its record, and
// the records of the message's other library copies, carry it too, as the mailbox's next sync
// would give them, so a tag write before that sync does not take the copy out of the mailbox it
// was put in. Saved here only, never written to the server: the server has the label, and a write
// would also take away labels another client set that the records have not read yet.
void addMailboxLabel(const MessageRef& added, const CorvaneDataRef& record) {
    if (!record || !objc::respondsToSelector(added, "dataSource")) return;
    auto store = objc::send<ObjectRef>(added, "dataSource");
    if (!store || !objc::respondsToSelector(store, "cvGmailLabel")) return;
    const auto label = objc::send<std::optional<std::string>>(store, "cvGmailLabel");
    if (!label || isSystemLabel(*label)) return;
    std::vector<CorvaneDataRef> records{record};
    if (record->gmailMsgID() != 0)
        for (const auto& other :
             CVDataLibrary::tagDataForGmailMessageID(record->gmailMsgID()).value_or(std::vector<CorvaneDataRef>{}))
            if (other && other != record) records.push_back(other);
    for (const auto& each : records) {
        const auto labels = each->gmailLabels();
        if (std::any_of(labels.begin(), labels.end(),
                        [&](const std::string& held) { return ns::toUpper(held) == ns::toUpper(*label); }))
            continue;
        const bool suppressed = each->internalFlags() & kCVInternalFlag_suppressSave;
        each->addInternalFlag(kCVInternalFlag_suppressSave);
        CVaddGmailLabels(*each, {*label});
        if (suppressed) continue;
        each->removeInternalFlag(kCVInternalFlag_suppressSave);
        each->queueSaveToDatabase(true, true, false);
    }
}

void applyTagColour(const MessageRef& added, const CorvaneDataRef& record) {
    const auto colour = record ? record->color() : std::nullopt;
    if (!colour) return;
    const auto hostColour = objc::send<std::optional<ns::Color>>(added, "color");
    if (!hostColour && CVSameMessageColor(*colour, noColourWhite())) return;
    if (hostColour && CVSameMessageColor(*hostColour, *colour)) return;
    auto store = objc::send<ObjectRef>(added, "dataSource");
    // The replacement's own name first: the plug-in's colour hook on stores must not run here.
    for (const char* selector :
         {"CVsetColor:highlightTextOnly:forMessages:", "setColor:highlightTextOnly:forMessages:"})
        if (store && objc::respondsToSelector(store, selector)) {
            objc::send(store, selector, std::optional<ns::Color>(*colour), false, MessageList{added});
            return;
        }
}

}  // namespace

namespace CVLibraryWritePath {

void prepareMessages(const MessageList& messages, const MailboxRef& destination, const mail::RowIDs& updateRowIDs,
                     Path path) {
    if (CVThread::corvaneThreadFlag(kCVImportingFlag))
        for (const auto& message : messages)
            if (message) importCarriedTags(message, path);
    if (CVThread::corvaneThreadFlag(kCVSavingDraftFlag))
        for (const auto& message : messages)
            if (isKindOf(message, "MCOutgoingMessage")) writeDraftHeader(message);
    ObjectRef account = destination && objc::respondsToSelector(destination, "account")
                            ? objc::send<mail::AccountRef>(destination, "account")
                            : nullptr;
    if (isKindOf(account, "MFEWSAccount"))
        for (const auto& message : messages)
            if (isKindOf(message, "MFEWSMessage")) keepRewrittenExchangeTags(message, destination, updateRowIDs);
}

void carryTags(const mail::MessagePairs& pairs, const MailboxRef& destination) {
    std::vector<ObjectRef> stores;
    std::set<const objc::Object*> seen;
    const bool delivering = CVThread::corvaneThreadFlag(kCVDeliveryQueueFlag);
    for (const auto& [added, from] : pairs) {
        if (!added || !from) continue;
        const bool outgoing = isKindOf(from, "MCOutgoingMessage");
        // Before the copy, so a keyword it adds travels to the new message.
        if (!outgoing && !delivering) objc::send<bool>(library(), "checkIfAwaitedReplyMessage:", from);
        objc::send(added, "copyCorvaneDataFromMessage:", from);
        const auto record = recordOf(added);
        if (!outgoing) addMailboxLabel(added, record);
        trace(added, from, record, destination);
        if (outgoing && objc::send<bool>(added, "_cvIncludeTagsInDeliveredMessage"))
            if (auto headers = CVMessageIdentifiers::headers(added))
                objc::send(headers, "appendCorvaneDataFromMessage:", from);
        if (auto store = queueExchangeMove(added, from, record); store && seen.insert(store.get()).second)
            stores.push_back(store);
        applyTagColour(added, record);
    }
    for (const auto& store : stores)
        if (objc::respondsToSelector(store, "startRemoteTagUpdate")) objc::send(store, "startRemoteTagUpdate");
}

}  // namespace CVLibraryWritePath
