// The unified list object of the host up to 10.9, over its current mini mall.
#include <any>

#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Both mailbox setters end up here. Clearing the criterion and the search mall ends a search that
// was on, so "_searchMiniMall" reads as null again. If messagesOfMailboxes is not set, the current
// mini mall keeps the messages it had.
void showMailboxes(MessageMegaMall* self, std::vector<MailboxRef> mailboxes) {
    self->shownMailboxes = std::move(mailboxes);
    self->searchCriterion.reset();
    self->searchMiniMall.reset();
    if (self->messagesOfMailboxes) self->miniMall->messages = self->messagesOfMailboxes(self->shownMailboxes);
    // Assigning messages does not sort them in this code, so the filter is told to afterwards. The
    // same pair of steps closes a search.
    objc::send(self->miniMall->filter, "_sortRows");
}

}  // namespace

objc::Class MessageMegaMall::cls() {
    // The static local builds and registers the class on the first call; later calls return that
    // same class.
    static objc::Class cls =
        objc::ClassBuilder("MessageMegaMall", "NSObject")
            .instancesAre<MessageMegaMall>()
            .method("currentMiniMall", [](MessageMegaMall* self) -> ObjectRef { return self->miniMall; })
            // The sort is its current mini mall's.
            .method("sortOrder",
                    [](MessageMegaMall* self) {
                        // Asked through the runtime rather than read from a field, so a replaced
                        // sortOrder on the mini mall counts here too.
                        return objc::send<std::optional<std::string>>(self->miniMall, "sortOrder");
                    })
            .method("isSortedAscending",
                    [](MessageMegaMall* self) { return objc::send<bool>(self->miniMall, "isSortedAscending"); })
            .method("setMailboxes:",
                    [](MessageMegaMall* self, std::vector<MailboxRef> mailboxes) {
                        // The two numbers are the lowest and highest minor release: this selector
                        // belongs to 10.9 alone, and setMailboxUids: covers the releases up to
                        // 10.8.
                        requireHostOS("setMailboxes:", 9, 9);
                        showMailboxes(self, std::move(mailboxes));
                    })
            .method("setMailboxUids:",
                    [](MessageMegaMall* self, std::vector<MailboxRef> mailboxes) {
                        requireHostOS("setMailboxUids:", 0, 8);
                        showMailboxes(self, std::move(mailboxes));
                    })
            .method("_searchForCriterion:",
                    [](MessageMegaMall* self, CriterionRef criterion) {
                        requireHostOS("_searchForCriterion:", 0, 9);
                        self->searchCriterion = criterion;
                        // A search shows its findings in a mall of its own.
                        self->searchMiniMall = MessageMall::make();
                        // Without an evaluator or a criterion the findings are an empty list, not
                        // the messages shown before.
                        self->searchMiniMall->messages =
                            self->searchEvaluator && criterion ? self->searchEvaluator(criterion) : MessageList{};
                        // The current mini mall takes over the findings as well, and it is this
                        // mall's filter that sorts. shownMailboxes stays as it was.
                        self->miniMall->messages = self->searchMiniMall->messages;
                        objc::send(self->miniMall->filter, "_sortRows");
                    })
            .method("criterionForString:type:scope:",
                    [](MessageMegaMall*, std::string text, int64_t type, int64_t) {
                        requireHostOS("criterionForString:type:scope:", 0, 9);
                        auto criterion = MFMessageCriterion::make();
                        // Type 1 searches the body and 2 the sender; every other value, such as 0
                        // or 3, falls through to the subject.
                        criterion->setCriterionIdentifier(type == 1 ? "Body" : type == 2 ? "From" : "Subject");
                        criterion->setQualifier(0);
                        criterion->setExpression(text);
                        // Building a criterion starts no search and leaves the mall unchanged.
                        return criterion;
                    })
            .method("valueForKey:",
                    [](MessageMegaMall* self, std::string key) -> std::any {
                        // std::any gives back only the exact type it holds, so the mall is stored
                        // as an ObjectRef. With no search on, the result holds a null ObjectRef
                        // and is not an empty any.
                        if (key == "_searchMiniMall") return ObjectRef(self->searchMiniMall);
                        throw objc::UnrecognizedSelector("valueForKey: not key value coding-compliant for " + key);
                    })
            .classMethod("expandedMailboxes:",
                         [](objc::Class, std::vector<ObjectRef> selected) {
                             requireHostOS("expandedMailboxes:", 0, 9);
                             // The selection comes back as given, with its order and duplicates
                             // kept.
                             return selected;
                         })
            .registerClass();
    return cls;
}

// The mini mall must be set here because the methods use it without a null check. The search mall
// stays null until the first search.
std::shared_ptr<MessageMegaMall> MessageMegaMall::make() {
    auto mall = objc::createInstance<MessageMegaMall>(cls());
    mall->miniMall = MessageMall::make();
    return mall;
}

}  // namespace mail
