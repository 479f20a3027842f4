/*
 * Moves the waiting mark from an awaited message to the reply that answers it. A reply passes the
 * settings checks first, then its In-Reply-To id is looked up in a map of awaiting messages that
 * belongs to the current thread. A process-wide atomic counter, raised by tag-change notices,
 * tells each thread when its map is out of date, so the maps themselves need no lock. On a match
 * the awaited message is changed and saved before the reply's keywords and its staged rule tags
 * are changed.
 */
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

using mail::MessageRef;

// Stored beside the map in the same thread dictionary; a map without this number counts as stale.
constexpr const char* kGenerationKey = "messagesWaitingRepliesGeneration";

// Counts the tag-change notices of the process. Observed from the first check on: a map built
// before a notice is stale once the count moves on.
std::atomic<int64_t> gTagChanges{0};

// The function-local static registers the observer once, even when several threads make the first
// call together.
void observeTagChanges() {
    static const bool observing = [] {
        ns::NotificationCenter::defaultCenter().addObserver(kCorvaneDidChangeForMessages,
                                                            [](const ns::Notification&) { ++gTagChanges; });
        return true;
    }();
    (void)observing;
}

// An empty stored value counts as unset, so the keywords read through here are never empty.
std::string setting(const char* key, const char* fallback) {
    std::string value = CVDefaults::sharedDefaults().stringForKey(key);
    return value.empty() ? fallback : value;
}

std::string describe(const MessageRef& message) { return CVMessageIdentifiers::descriptionWithDetails(message, 0); }

// Trims brackets and white space from both ends only: "<a@b>\r\n" gives "a@b", and "<>" gives "".
std::string unbracketed(const std::string& text) {
    const auto first = text.find_first_not_of("<>\r\n \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of("<>\r\n \t") - first + 1);
}

// The awaiting messages by Message-ID, from the current thread's map while no tag change has
// been posted since it was built; none when there is no awaiting-replies mailbox.
std::optional<ns::Dictionary> awaitingMessages() {
    observeTagChanges();
    // Read before the search, not after it: a notice posted while the map is being built then
    // leaves the stored number behind the counter, and the next call builds again.
    const int64_t generation = gTagChanges.load();
    ns::Dictionary& entries = ns::Thread::current().threadDictionary();
    auto cached = entries.find(kCVMessagesWaitingRepliesKey);
    auto built = entries.find(kGenerationKey);
    if (cached != entries.end() && built != entries.end() && built->second.asInteger() == generation)
        return cached->second.asDictionary();
    auto mailbox = TickleDateManager::sharedInstance().tickleMailboxWithIdentifier("CVTickle://awaitingreplies");
    if (!mailbox) return std::nullopt;
    ns::Dictionary byID;
    for (const auto& message : mail::LibrarySearch::messagesMatchingCriterion(mailbox->criterion(), 0, 2)) {
        // Messages without a usable id are left out; when two share an id, the later one in the
        // search result wins.
        const std::string id = message ? unbracketed(message->messageIDHeader()) : "";
        if (!id.empty()) byID[id] = ns::Value::object(message);
    }
    ns::Dictionary& now = ns::Thread::current().threadDictionary();
    now[kCVMessagesWaitingRepliesKey] = byID;
    now[kGenerationKey] = generation;
    return byID;
}

bool checkIfAwaitedReplyMessage(const MessageRef& reply) {
    auto& defaults = CVDefaults::sharedDefaults();
    if (!reply || !defaults.boolForKey("showTickleMailboxes") || !defaults.boolForKey("showAwaitingMailbox"))
        return false;
    const auto id = objc::send<std::optional<std::string>>(reply, "inReplyToIDHeader");
    if (!id || id->empty()) return false;
    CVLog("logAwaitingReplies", "checking for Awaiting Replies\n\tmsg:%s\n\t id: %s", describe(reply).c_str(),
          id->c_str());
    const auto waiting = awaitingMessages();
    CVLog("logAwaitingReplies", "Messages awaiting Replies: %s",
          waiting ? ns::Value(*waiting).description().c_str() : "(null)");
    if (!waiting) return false;
    // The keys carry no angle brackets, so the id has to arrive in that bare form to match.
    auto entry = waiting->find(*id);
    if (entry == waiting->end()) return false;
    const MessageRef awaited = entry->second.asObject<mail::MCMessage>();
    if (!awaited) return false;
    CVLog("logAwaitingReplies", "Found Message!!!!: %s", describe(awaited).c_str());

    const std::string awaitingKeyword = setting("awaitingKeyword", "@Waiting");
    const std::string replyKeyword = setting("awaitedReplyKeyword", "@Reply");
    // Without a record this step is skipped, yet the save and the reply's changes below still run.
    if (auto record = cvhooks::corvaneData(awaited.get())) {
        record->removeKeywords({awaitingKeyword});
        record->setTickleDate(std::optional<ns::Date>());
        CVLog("logAwaitingReplies", "Afterwards SourceMessage %s tagData: %s", awaited->subject().c_str(),
              ns::Value(record->dictionaryRepresentation()).description().c_str());
    }
    objc::send(awaited, "saveToStoreImmediately");

    auto keywords = objc::send<std::vector<std::string>>(reply, "corvaneKeywords");
    // With the defaults, {"@Waiting", "Work"} becomes {"@Reply", "@Waiting", "Work"} and then
    // {"@Reply", "Work"}. A reply keyword already present keeps its place.
    if (std::find(keywords.begin(), keywords.end(), replyKeyword) == keywords.end())
        keywords.insert(keywords.begin(), replyKeyword);
    std::erase(keywords, awaitingKeyword);
    objc::send(reply, "setCorvaneKeywords:", keywords);

    // Staged tags hold a keyword list of their own, so the same exchange is made there; saveTags
    // runs even when nothing is staged.
    if (auto details = objc::send<RuleActionDetailsRef>(reply, "ruleActionDetailsCreateIfNeeded:", false)) {
        if (auto staged = details->tagData()) {
            auto stagedKeywords = staged->keywords().value_or(std::vector<std::string>{});
            if (std::find(stagedKeywords.begin(), stagedKeywords.end(), awaitingKeyword) != stagedKeywords.end())
                staged->removeKeywords({awaitingKeyword});
            staged->addKeywords({replyKeyword});
        }
        details->saveTags(true, true);
    }
    return true;
}

}  // namespace

void MFLibrary_CVAddAwaitedReplyMethods(objc::ClassBuilder& provider) {
    provider.classMethod("checkIfAwaitedReplyMessage:",
                         [](objc::Class, MessageRef message) { return checkIfAwaitedReplyMessage(message); });
}
