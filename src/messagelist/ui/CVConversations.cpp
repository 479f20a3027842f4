/*
 * Replaces methods of five host mail classes with the provider classes built here. When a
 * conversation member is created under a mailbox criterion that involves tags, the primary
 * messages meeting it are attached to the member, and the choice of its preferred original message
 * later draws on that list. Other replacements load the tags of messages joining a conversation,
 * flag the thread during a subject refresh, and draw a cross on the tag segment of a segmented
 * control. A replacement reaches the host's implementation by sending the prefixed selector it is
 * registered under, which works only while the methods are exchanged. Installing and uninstalling
 * share one list under a lock.
 */
#include "src/messagelist/ui/CVConversations.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"
#include "platform/mail/Conversation.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/mail/ui/MessageSegmentedControl.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/MCMessage_CV.h"

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;

namespace {

// The runtime returns the same pointer for the same selector name, so these serve as stable keys
// for associated objects.
const void* corvaneMessagesKey() { return objc::sel_registerName("CorvaneMessages"); }
const void* monitorKey() { return objc::sel_registerName("CVkeyEventMonitor"); }

// Members of this many primary messages or more are matched through one set evaluation.
constexpr size_t kSetEvaluationFrom = 21;

// Builds text for the log. A null message leaves an empty entry: a, null, b gives "a,,b".
std::string joinedIDs(const MessageList& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += ",";
        out += m ? m->messageID() : "";
    }
    return out;
}

// The selector is checked first because a criterion may be of a class that lacks it; a null
// criterion gives false.
bool hasTagCriterion(const ObjectRef& criterion) {
    return criterion && objc::respondsToSelector(criterion, "hasCorvaneCriterion") &&
           objc::send<bool>(criterion, "hasCorvaneCriterion");
}

// Picks out the primary messages that meet the mailbox's tag criterion and attaches them to self
// before the host's initializer runs, so the list is in place if that initializer asks for the
// preferred original. Without a conversation or a tag criterion it goes straight to the host. The
// messages passed on are the same either way; the matching changes only what is attached.
ObjectRef initWithMessages(objc::Object* self, MessageList messages, MessageList primary, ObjectRef conversation) {
    auto criterion =
        conversation && objc::respondsToSelector(conversation, "mailboxCriterion")
            ? std::static_pointer_cast<objc::Object>(objc::send<mail::CriterionRef>(conversation, "mailboxCriterion"))
            : nullptr;
    if (hasTagCriterion(criterion)) {
        // Checked up front so that the description and the ID lists are built only when they will
        // be logged.
        if (CVLogKeyIsOn("logConversationOpen")) {
            const std::string description = objc::respondsToSelector(criterion, "description")
                                                ? objc::send<std::string>(criterion, "description")
                                                : std::string();
            CVLog("logConversationOpen", "Opening conversation %lld MailboxCriterion: %s\tmessages %s primaryMsgs: %s",
                  static_cast<long long>(objc::send<int64_t>(conversation, "conversationID")), description.c_str(),
                  joinedIDs(messages).c_str(), joinedIDs(primary).c_str());
        }
        MessageList qualifying;
        std::optional<CVIndexSet> ids;
        // One evaluation yields the library IDs of all matches, which replaces a separate
        // evaluation per message. With 20 primary messages each is evaluated singly; with 21 the
        // set is used.
        if (primary.size() >= kSetEvaluationFrom && objc::respondsToSelector(criterion, "messageIndexesForCriterion"))
            ids = objc::send<CVIndexSet>(criterion, "messageIndexesForCriterion");
        for (const auto& message : primary) {
            // A message the member would not display is left out, so it cannot become the
            // preferred original through this list.
            if (!message || !objc::send<bool>(self, "_shouldDisplayMessage:", message)) continue;
            bool matches = false;
            if (primary.size() >= kSetEvaluationFrom) {
                // In a large member, a message without a library ID counts as no match, and so
                // does every message when the criterion supplied no set.
                matches = ids && objc::respondsToSelector(message, "libraryID") &&
                          ids->containsIndex(objc::send<uint64_t>(message, "libraryID"));
            } else if (objc::respondsToSelector(criterion, "evaluateMessageForCorvaneMailbox:evaluateBodyCriterion:")) {
                matches = objc::send<bool>(criterion,
                                           "evaluateMessageForCorvaneMailbox:evaluateBodyCriterion:", message, false);
            }
            if (matches) qualifying.push_back(message);
        }
        // With no match nothing is attached; corvaneMessages then returns an empty list and the
        // host's choice stands.
        if (!qualifying.empty()) objc::objc_setAssociatedObject(self, corvaneMessagesKey(), qualifying);
    }
    return objc::send<ObjectRef>(self, "CVinitWithMessages:primaryMessages:forConversation:", messages, primary,
                                 conversation);
}

MessageList corvaneMessages(objc::Object* self) {
    return objc::associatedValue<MessageList>(self, corvaneMessagesKey()).value_or(MessageList{});
}

// Keeps the host's choice when it is among the attached messages, otherwise takes the first of
// them. With A and B attached, a host choice of B stays B, while C is replaced by A. The search
// compares references, so a different object for the same message does not count as found.
MessageRef preferredOriginal(objc::Object* self) {
    const MessageRef host = objc::send<MessageRef>(self, "CV_preferredOriginalMessage");
    const MessageList preferred = corvaneMessages(self);
    if (preferred.empty() || std::find(preferred.begin(), preferred.end(), host) != preferred.end()) return host;
    return preferred.front();
}

bool addedMessages(objc::Object* self, MessageList added, MessageList primary) {
    CVLog("logConversationOpen", "Conversation %lld: %zu messages added, %zu primary",
          static_cast<long long>(objc::send<int64_t>(self, "conversationID")), added.size(), primary.size());
    // The set drops duplicate IDs. Messages that are not library messages, null ones included,
    // have no ID to load and are skipped.
    std::set<std::string> ids;
    for (const auto& m : added)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(m))
            ids.insert(std::to_string(stored->libraryID()));
    // The tags are requested in one call for the whole batch, and before the host takes the
    // messages in, so that work the host does during the update comes after the request.
    if (!ids.empty()) CVDataLibraryLoading::loadTagsForLibraryIds({ids.begin(), ids.end()});
    return objc::send<bool>(self, "CV_updateConversationMembersWithAddedMessages:primaryMessages:", added, primary);
}

// A cross over the tag segment while Option is held.
void drawSegment(objc::Object* self, int64_t segment, appkit::Rect frame, ObjectRef control) {
    // The host draws first, so the cross lies on top of the segment.
    objc::send(self, "CVdrawSegment:inFrame:withView:", segment, frame, control);
    // A negative index means that no segment is selected; the control then gets no cross.
    if (!control || objc::send<int64_t>(control, "selectedSegment") < 0) return;
    // Segments are told apart by their tag, not their index, so the position of the tag segment in
    // the control does not matter.
    if (objc::send<int64_t>(self, "tagForSegment:", segment) != kCVTagSegmentTag) return;
    if (!(appkit::currentModifierFlags() & appkit::EventModifierFlagOption)) return;
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    // The centre sits 2 points left of the frame's middle. A frame at x 100, y 0, 40 wide and 20
    // high gives the centre (118, 10), and strokes between (111, 3) and (125, 17).
    const double cx = frame.origin.x + frame.size.width / 2 - 2, cy = frame.origin.y + frame.size.height / 2;
    appkit::BezierPath cross;
    cross.moveTo({cx - 7, cy - 7});
    cross.lineTo({cx + 7, cy + 7});
    cross.moveTo({cx - 7, cy + 7});
    cross.lineTo({cx + 7, cy - 7});
    cross.setLineWidth(3);
    context->stroke(cross, ns::Color::calibratedWhite(0.0, 0.3));
}

// The control redraws at every change of the modifier keys.
void updateTrackingAreas(objc::Object* self) {
    objc::send(self, "CVupdateTrackingAreas");
    // The host can call this many times in a control's life; the stored token keeps it to one
    // monitor per control.
    if (objc::associatedValue<uint64_t>(self, monitorKey())) return;
    // The monitor must hold the control weakly. A strong reference would keep the control alive,
    // and deallocControl, which removes the monitor, would not run.
    std::weak_ptr<objc::Object> weak = self->weak_from_this();
    const uint64_t token =
        appkit::addLocalMonitorForEventsMatchingMask(kCVFlagsChangedMask, [weak](std::shared_ptr<appkit::Event> event) {
            if (auto control = weak.lock()) objc::send(control, "setNeedsDisplay:", true);
            // Handing the event back lets it continue to its normal target; a null return would
            // swallow it.
            return event;
        });
    objc::objc_setAssociatedObject(self, monitorKey(), token);
}

// Removes the monitor and clears its token before the host's dealloc, since self must not be used
// after that call.
void deallocControl(objc::Object* self) {
    if (auto token = objc::associatedValue<uint64_t>(self, monitorKey())) appkit::removeMonitor(*token);
    objc::objc_setAssociatedObject(self, monitorKey(), std::any());
    objc::send(self, "CVdealloc");
}

// The class is built and registered on the first call, and later calls return the same one; the
// other providers work alike. The protocol lists the three prefixed methods, which stand in for
// host methods, but not corvaneMessages and its setter, which are additions.
objc::Class memberProvider() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationMember_CV", CVSwizzle::cls())
            .method("CVinitWithMessages:primaryMessages:forConversation:", &initWithMessages)
            .method("CVinitWithMessage:isPrimary:forConversation:",
                    [](objc::Object* self, MessageRef message, bool primary, ObjectRef conversation) {
                        // Passes straight through: a member made from a single message gets no
                        // matches attached here.
                        return objc::send<ObjectRef>(self, "CVinitWithMessage:isPrimary:forConversation:", message,
                                                     primary, conversation);
                    })
            .method("CV_preferredOriginalMessage", &preferredOriginal)
            .method("corvaneMessages", &corvaneMessages)
            .method("setCorvaneMessages:",
                    [](objc::Object* self, MessageList messages) {
                        // Replaces the attached list as given, without checking it against a
                        // criterion; preferredOriginal uses it from then on.
                        objc::objc_setAssociatedObject(self, corvaneMessagesKey(), std::move(messages));
                    })
            .protocol("ConversationMember_CV_10_9_MIN",
                      {"-CVinitWithMessages:primaryMessages:forConversation:",
                       "-CVinitWithMessage:isPrimary:forConversation:", "-CV_preferredOriginalMessage"})
            .registerClass();
    return cls;
}

objc::Class conversationProvider() {
    static objc::Class cls =
        objc::ClassBuilder("Conversation_CV", CVSwizzle::cls())
            .method("CVsetOrderedConversationMembers:",
                    [](objc::Object* self, std::vector<ObjectRef> members) {
                        // Only logs the member count; the members go on to the host unchanged.
                        CVLog("logConversationOpen", "Conversation %lld: %zu members",
                              static_cast<long long>(objc::send<int64_t>(self, "conversationID")), members.size());
                        objc::send(self, "CVsetOrderedConversationMembers:", members);
                    })
            .method("CV_updateConversationMembersWithAddedMessages:primaryMessages:", &addedMessages)
            .protocol("Conversation_CV_10_9_MIN", {"-CVsetOrderedConversationMembers:",
                                                   "-CV_updateConversationMembersWithAddedMessages:primaryMessages:"})
            .registerClass();
    return cls;
}

objc::Class proxyProvider() {
    static objc::Class cls = objc::ClassBuilder("MessageListObjectProxy_CV", CVSwizzle::cls())
                                 .method("CV_updateSubject",
                                         [](objc::Object* self) {
                                             // Only this thread, and only for this one refresh.
                                             CVThread::setCorvaneThreadFlag(kCVListRowUpdatingSubjectFlag, true);
                                             objc::send(self, "CV_updateSubject");
                                             CVThread::setCorvaneThreadFlag(kCVListRowUpdatingSubjectFlag, false);
                                         })
                                 .protocol("MessageListObjectProxy_CV_10_10_MIN", {"-CV_updateSubject"})
                                 .registerClass();
    return cls;
}

objc::Class segmentedCellProvider() {
    static objc::Class cls = objc::ClassBuilder("MessageSegmentedCell_CV", CVSwizzle::cls())
                                 .method("CVdrawSegment:inFrame:withView:", &drawSegment)
                                 .protocol("MessageSegmentedCell_CV_10_9", {"-CVdrawSegment:inFrame:withView:"})
                                 .registerClass();
    return cls;
}

// These two methods belong together: the first adds an event monitor per control and the second
// removes it, so neither should be dropped alone.
objc::Class segmentedControlProvider() {
    static objc::Class cls = objc::ClassBuilder("MessageSegmentedControl_CV", CVSwizzle::cls())
                                 .method("CVupdateTrackingAreas", &updateTrackingAreas)
                                 .method("CVdealloc", &deallocControl)
                                 .protocol("MessageSegmentedControl_CV_10_9", {"-CVupdateTrackingAreas", "-CVdealloc"})
                                 .registerClass();
    return cls;
}

std::mutex gLock;
// Holds the successful installations in the order they were made. Guarded by gLock; a non-empty
// list means that the hooks are in place.
std::vector<CVProviderInstallation> gInstalled;

}  // namespace

void CVInstallConversationHooks() {
    std::lock_guard guard(gLock);
    // A repeated call does nothing while an installation is held, since exchanging the same
    // methods twice would undo the exchange. If none succeeded, the next call tries again.
    if (!gInstalled.empty()) return;
    // The results are dropped: these calls make sure that the host classes exist before they are
    // looked up by name below.
    mail::Conversation::cls();
    mail::ConversationMember::cls();
    mail::MessageListObjectProxy::cls();
    mail::MessageSegmentedCell::cls();
    mail::MessageSegmentedControl::cls();
    for (auto [provider, name] :
         {std::pair{memberProvider(), "ConversationMember"}, std::pair{conversationProvider(), "Conversation"},
          std::pair{proxyProvider(), "MessageListObjectProxy"},
          std::pair{segmentedCellProvider(), "MessageSegmentedCell"},
          std::pair{segmentedControlProvider(), "MessageSegmentedControl"}}) {
        CVProviderInstallation installation;
        // A failed installation is discarded and the loop goes on, so the remaining classes still
        // get their hooks and uninstalling touches only what was installed.
        if (installation.install(provider, CVclassFromName(name))) gInstalled.push_back(std::move(installation));
    }
}

void CVUninstallConversationHooks() {
    std::lock_guard guard(gLock);
    // Undone in reverse order, the last installation first. Clearing the list afterwards allows
    // the hooks to be installed again.
    for (auto it = gInstalled.rbegin(); it != gInstalled.rend(); ++it) it->uninstall();
    gInstalled.clear();
}
