/*
 * Answers a message's tag questions for a whole conversation by walking its members, and marks the
 * thread while the host updates a conversation's subject or loads its messages. The helpers fetch
 * the member list anew on each call, so no answer is kept between calls. The colour methods sit on
 * top: they ask the conversation for its projects, due date and priority through the same
 * selectors other callers use, then weigh these against the members' own colours. Two provider
 * classes are built, each on first request, and their protocols list the host methods they
 * replace.
 */
#include "src/mail_hooks/MFMessageThread_CV.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/tagdata/CVColorPriority.h"

namespace {

using mail::MessageList;
using mail::MFMessageThread;
using Color = std::optional<ns::Color>;

// Goes through the selector so that the choice of host list by release stays in one place. The
// order of this list matters: it settles project ties, the member colour and the alternate
// subject.
MessageList members(MFMessageThread* self) { return objc::send<MessageList>(self, "cvOrderedMessages"); }

// Keeps duplicates, because mostFrequentProject counts them: members with A, no project and A give
// {A, A}. A conversation without projects gives nullopt, never an empty list.
std::optional<std::vector<std::string>> projectArray(MFMessageThread* self) {
    std::vector<std::string> projects;
    for (const auto& member : members(self))
        if (auto project = objc::send<std::optional<std::string>>(member, "corvaneProject"))
            projects.push_back(*project);
    if (projects.empty()) return std::nullopt;
    return projects;
}

// Takes the highest numeric priority among the members: 1, none and 3 give 3.
ns::Value importance(MFMessageThread* self) {
    std::optional<int64_t> highest;
    for (const auto& member : members(self)) {
        const ns::Value priority = objc::send<ns::Value>(member, "corvanePriority");
        if (!priority.isNumber()) continue;
        const int64_t value = priority.integerValue();
        if (!highest || value > *highest) highest = value;
    }
    // A highest value below 1 counts as no priority, so members with only 0 give a null value.
    // threadColor relies on that null to tell an untagged conversation.
    if (!highest || *highest < 1) return ns::Value();
    return ns::Value(*highest);
}

// Members without a due date are passed over, and no dates at all give nullopt. With none, 5 May
// and 2 May the answer is 2 May.
std::optional<ns::Date> earliestDueDate(MFMessageThread* self) {
    std::optional<ns::Date> earliest;
    for (const auto& member : members(self)) {
        auto due = objc::send<std::optional<ns::Date>>(member, "earliestDueDate");
        if (due && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
}

// Stops at the first member that answers true; an empty conversation gives false. The selector
// check comes before the send, so members of a class without the method count as false.
bool anyMember(MFMessageThread* self, const char* selector) {
    for (const auto& member : members(self))
        if (objc::respondsToSelector(member, selector) && objc::send<bool>(member, selector)) return true;
    return false;
}

// The project that occurs most often; a tie goes to the one met first in member order.
std::optional<std::string> mostFrequentProject(const std::vector<std::string>& projects) {
    std::map<std::string, int> counts;
    for (const auto& p : projects) ++counts[p];
    std::optional<std::string> best;
    int bestCount = 0;
    // Walks the list again, not the map, because the map is sorted by name and would lose member
    // order. For {B, A, A, B} both count 2: B is taken first, and A's 2 is not greater, so B
    // stays.
    for (const auto& p : projects)
        if (counts[p] > bestCount) {
            best = p;
            bestCount = counts[p];
        }
    return best;
}

// The colour of the first member with a colour other than white; none when that member's colour
// is its text's.
Color memberColor(MFMessageThread* self) {
    for (const auto& member : members(self)) {
        auto color = objc::send<Color>(member, "color");
        // White counts as no colour, matching the store's colour setter, which hands the host
        // white when a colour is cleared.
        if (!color || *color == ns::Color::whiteColor()) continue;
        // This ends the search instead of moving on: if the first coloured member has red text and
        // the next a blue background, the answer is none, not blue.
        if (objc::send<uint64_t>(member, "messageFlags") & kCVMessageFlagTextColor) return std::nullopt;
        return color;
    }
    return std::nullopt;
}

// Gathers the conversation's tags, the first member colour and the thread's own colour, and lets
// CVColorFromPriorities choose among them.
Color threadColor(MFMessageThread* self) {
    Color result = objc::send<Color>(self, "color");
    const auto project =
        mostFrequentProject(objc::send<std::optional<std::vector<std::string>>>(self, "corvaneProjectArray")
                                .value_or(std::vector<std::string>{}));
    const Color member = memberColor(self);
    const ns::Value priority = objc::send<ns::Value>(self, "corvanePriority");
    const auto due = objc::send<std::optional<ns::Date>>(self, "earliestDueDate");
    // Without any project, due date or priority there is nothing to weigh, so the member colour is
    // the answer, even when it is none. The thread's own colour plays no part on this path.
    if (!project && !due && priority.isNull()) return member;
    return CVColorFromPriorities(project, due, priority, member, result);
}

objc::Class buildThreadProvider() {
    objc::ClassBuilder provider("MFMessageThread_CV", CVSwizzle::cls());
    provider
        .method("cvOrderedMessages",
                [](MFMessageThread* self) {
                    // Version 11 itself still uses filteredMessages; the change comes with 12.
                    return objc::send<MessageList>(self, CV_OSVersion() > 11 ? "orderedMessages" : "filteredMessages");
                })
        .method("corvaneProjectArray", [](MFMessageThread* self) { return projectArray(self); })
        .method("corvaneProject",
                [](MFMessageThread* self) -> std::optional<std::string> {
                    auto projects = objc::send<std::optional<std::vector<std::string>>>(self, "corvaneProjectArray");
                    if (!projects) return std::nullopt;
                    std::string joined;
                    // The comma goes before every entry once there is text, so none leads or
                    // trails. Duplicates stay: {A, A, B} becomes "A,A,B".
                    for (const auto& p : *projects) joined += (joined.empty() ? "" : ",") + p;
                    return joined;
                })
        .method("corvaneKeywords",
                [](MFMessageThread* self) {
                    std::vector<std::string> keywords;
                    for (const auto& member : members(self)) {
                        auto more = objc::send<std::vector<std::string>>(member, "corvaneKeywords");
                        keywords.insert(keywords.end(), more.begin(), more.end());
                    }
                    return keywords;
                })
        .method("corvaneImportance", [](MFMessageThread* self) { return importance(self); })
        .method("corvanePriority",
                [](MFMessageThread* self) { return objc::send<ns::Value>(self, "corvaneImportance"); })
        .method("earliestDueDate", [](MFMessageThread* self) { return earliestDueDate(self); })
        .method("corvaneAlternateSubject",
                [](MFMessageThread* self) -> std::optional<std::string> {
                    for (const auto& member : members(self)) {
                        // Members with this flag bit set are passed over; the first of the others
                        // to have an alternate subject supplies the conversation's.
                        if (objc::send<uint64_t>(member, "messageFlags") & 2) continue;
                        if (auto subject = objc::send<std::optional<std::string>>(member, "corvaneAlternateSubject"))
                            return subject;
                    }
                    return std::nullopt;
                })
        .method("hasCorvaneData", [](MFMessageThread* self) { return anyMember(self, "hasCorvaneData"); })
        .method("hasListViewTagData", [](MFMessageThread* self) { return anyMember(self, "hasListViewTagData"); })
        .method("isGMailIMAPmessage", [](MFMessageThread* self) { return anyMember(self, "isGMailIMAPmessage"); })
        .method("threadColorWithOptions:", [](MFMessageThread* self, int64_t) { return threadColor(self); })
        .method("colorBasedOnTagData",
                [](MFMessageThread* self) { return objc::send<Color>(self, "threadColorWithOptions:", int64_t{2}); })
        .method("backgroundColorBasedOnTagData",
                [](MFMessageThread* self) -> Color {
                    // Tests the conversation's own flags, while memberColor tests a member's. A
                    // conversation whose colour belongs to its text gets no background, whatever
                    // its tags say.
                    if (objc::send<uint64_t>(self, "messageFlags") & kCVMessageFlagTextColor) return std::nullopt;
                    return objc::send<Color>(self, "threadColorWithOptions:", int64_t{2});
                })
        .method("CVupdateSubjectEtc",
                [](MFMessageThread* self) {
                    // Has to be a named local: it lives until the host's update below has
                    // returned, while an unnamed temporary would be gone before the call.
                    CVScopedThreadFlag updating(kCVListRowUpdatingSubjectFlag);
                    objc::send(self, "CVupdateSubjectEtc");
                })
        .protocol("MFMessageThread_CV_10_10_MIN", {"-CVupdateSubjectEtc"});
    objc::Class cls = provider.registerClass();
    if (cls) {
        // A protocol can take on others only between its allocation and its registration, so the
        // order of these calls is fixed. If allocation gives null, the class is still returned,
        // just without this protocol.
        if (objc::Protocol* all = objc::objc_allocateProtocol("MFMessageThread_CV")) {
            objc::protocol_addProtocol(all, objc::objc_getProtocol("MFMessageThread_CV_10_10_MIN"));
            objc::objc_registerProtocol(all);
            objc::class_addProtocol(cls, all);
        }
    }
    return cls;
}

// Both replacements pass the host's list through unchanged and add only the loading mark around
// the call.
objc::Class buildObserverProvider() {
    return objc::ClassBuilder("ConversationsObserver_CV", CVSwizzle::cls())
        .method("CV_allMessagesForConversationIDNumber:",
                [](objc::Object* self, int64_t conversationID) {
                    // Declared before the send so that the mark covers the whole load; the
                    // returned list is complete before the scope ends.
                    CVLoadingConversationScope loading;
                    return objc::send<MessageList>(self, "CV_allMessagesForConversationIDNumber:", conversationID);
                })
        .method("CV_allMessagesForConversations:",
                [](objc::Object* self, std::vector<int64_t> conversationIDs) {
                    CVLoadingConversationScope loading;
                    return objc::send<MessageList>(self, "CV_allMessagesForConversations:", conversationIDs);
                })
        .protocol("ConversationsObserver_CV",
                  {"-CV_allMessagesForConversationIDNumber:", "-CV_allMessagesForConversations:"})
        .registerClass();
}

}  // namespace

// The static keeps the first result, so the class and its protocols are registered once however
// often this is called.
objc::Class MFMessageThread_CVClass() {
    static objc::Class provider = buildThreadProvider();
    return provider;
}

objc::Class ConversationsObserver_CVClass() {
    static objc::Class provider = buildObserverProvider();
    return provider;
}
