/*
 * Answers library searches by adding class methods to the MFLibrary runtime class and message
 * methods to MCMessage, with static C++ wrappers that send the selectors rather than call the
 * bodies. Both search selectors end in search(), which tries conversation search, then the
 * matcher, then the criterion's SQL text. One mutex guards the matcher and the two sets of
 * inactive mailbox ids, while a message's mailbox travels on the message itself as an associated
 * object. The message wrappers and setMailbox do not register the methods themselves, unlike the
 * search wrappers.
 */
#include "platform/mail/MFLibrarySearch.h"

#include <mutex>

#include "platform/foundation/Digest.h"
#include "platform/mail/ConversationSearch.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gMFLibrarySearchLock;
CriterionMatcher gMatcher;
// Two sets, so that replacing one list leaves the other alone; an id counts as active when it is
// in neither.
std::set<int64_t> gInactive;
std::set<int64_t> gInactiveByAccount;
const char kMailboxKey = 0;  // the associated-object key of a message's mailbox

// Conversation search comes first, so a criterion it recognises never reaches the matcher.
MessageList search(const CriterionRef& criterion, int64_t options) {
    // Whole conversations the library knows itself.
    if (auto members = ConversationSearch::messagesForCriterion(criterion)) return *members;
    CriterionMatcher matcher;
    {
        // The matcher is copied under the lock and called after it is released: the mutex is not
        // recursive, so a matcher that called setMatcher() or isActiveMailboxID() would otherwise
        // deadlock.
        std::lock_guard guard(gMFLibrarySearchLock);
        matcher = gMatcher;
    }
    return matcher ? matcher(criterion, options) : LibraryQueries::messagesForCriterion(criterion, options);
}

using objc::addMethod;

MailboxRef storedMailbox(const objc::Object* message) {
    return objc::associatedValue<MailboxRef>(message, &kMailboxKey).value_or(nullptr);
}

}  // namespace

std::string messageIDHeaderDigestOf(const std::string& header) {
    // The two ends strip different brackets: " <a@b>\r\n" has first = 2 and last = 4, so the three
    // characters "a@b" are hashed. Brackets inside the text stay.
    const auto first = header.find_first_not_of(" \t\r\n<");
    if (first == std::string::npos) return "";
    const auto last = header.find_last_not_of(" \t\r\n>");
    return ns::hexString(ns::md5(std::string_view(header).substr(first, last - first + 1)));
}

void LibrarySearch::registerClasses() {
    // The static initialiser adds the methods once even when threads race here; the two calls
    // below it run on each call.
    static const bool registered = [] {
        // Class methods belong on the metaclass, which is what object_getClass() gives for a
        // class.
        objc::Class meta = objc::object_getClass(MFLibrary::cls());
        // The search type is dropped, so both selectors give the same answer for the same
        // criterion and options.
        addMethod(
            meta, "messagesMatchingCriterion:options:searchType:",
            [](objc::Class, CriterionRef criterion, int64_t options, int64_t) { return search(criterion, options); });
        addMethod(meta, "messagesMatchingCriterion:options:", [](objc::Class, CriterionRef criterion, int64_t options) {
            return search(criterion, options);
        });
        addMethod(meta, "_isActiveMailboxID:", [](objc::Class, int64_t id) {
            std::lock_guard guard(gMFLibrarySearchLock);
            return gInactive.count(id) == 0 && gInactiveByAccount.count(id) == 0;
        });
        objc::Class message = MCMessage::cls();
        addMethod(message, "mailbox", [](MCMessage* self) { return storedMailbox(self); });
        addMethod(message, "mailboxID", [](MCMessage* self) -> int64_t {
            auto box = storedMailbox(self);
            return box ? box->mailboxID() : 0;
        });
        addMethod(message, "isDeleted",
                  [](MCMessage* self) { return (self->messageFlags() & kMessageFlagDeleted) != 0; });
        addMethod(message, "messageIDHeaderDigest",
                  [](MCMessage* self) { return messageIDHeaderDigestOf(self->messageIDHeader()); });
        return true;
    }();
    (void)registered;
    ConversationSearch::registerClasses();
    LibraryQueries::registerClasses();
}

// An empty matcher restores the SQL route. Registration runs before the lock is taken.
void LibrarySearch::setMatcher(CriterionMatcher matcher) {
    registerClasses();
    std::lock_guard guard(gMFLibrarySearchLock);
    gMatcher = std::move(matcher);
}

void LibrarySearch::setInactiveMailboxIDs(std::set<int64_t> ids) {
    std::lock_guard guard(gMFLibrarySearchLock);
    gInactive = std::move(ids);
}

std::set<int64_t> LibrarySearch::inactiveMailboxIDs() {
    std::lock_guard guard(gMFLibrarySearchLock);
    std::set<int64_t> ids = gInactive;
    // The set merges duplicates: {3, 5} and {5, 8} give {3, 5, 8}.
    ids.insert(gInactiveByAccount.begin(), gInactiveByAccount.end());
    return ids;
}

void LibrarySearch::setInactiveAccountMailboxIDs(std::set<int64_t> ids) {
    std::lock_guard guard(gMFLibrarySearchLock);
    gInactiveByAccount = std::move(ids);
}

void LibrarySearch::setMailbox(const MessageRef& message, const MailboxRef& mailbox) {
    if (!message) return;
    // A null mailbox is stored as an empty std::any, not as a null MailboxRef inside one.
    objc::objc_setAssociatedObject(message.get(), &kMailboxKey, mailbox ? std::any(mailbox) : std::any());
}

MessageList LibrarySearch::messagesMatchingCriterion(const CriterionRef& criterion, int64_t options,
                                                     int64_t searchType) {
    registerClasses();
    return objc::send<MessageList>(MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:", criterion,
                                   options, searchType);
}

MessageList LibrarySearch::messagesMatchingCriterion(const CriterionRef& criterion, int64_t options) {
    registerClasses();
    return objc::send<MessageList>(MFLibrary::cls(), "messagesMatchingCriterion:options:", criterion, options);
}

bool LibrarySearch::isActiveMailboxID(int64_t mailboxID) {
    registerClasses();
    return objc::send<bool>(MFLibrary::cls(), "_isActiveMailboxID:", mailboxID);
}

MailboxRef LibrarySearch::mailbox(const MessageRef& m) { return objc::send<MailboxRef>(m, "mailbox"); }
int64_t LibrarySearch::mailboxID(const MessageRef& m) { return objc::send<int64_t>(m, "mailboxID"); }
bool LibrarySearch::isDeleted(const MessageRef& m) { return objc::send<bool>(m, "isDeleted"); }
std::string LibrarySearch::messageIDHeaderDigest(const MessageRef& m) {
    return objc::send<std::string>(m, "messageIDHeaderDigest");
}

}  // namespace mail
