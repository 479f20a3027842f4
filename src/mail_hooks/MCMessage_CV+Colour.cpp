// The colour of a message from its tags, its own colour and the colour priorities, and the write
// of a colour into the host's own colour of a message.
#include <mutex>

#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFMessageStore.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/tagdata/CVColorPriority.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MCMessage;
using OptionalColor = std::optional<ns::Color>;

// Three separate bits of messageFlags(), so junk and not-junk could both be set; colorFromTags
// then lets junk win.
constexpr uint64_t kFlagJunk = 0x1000000;
constexpr uint64_t kFlagNotJunk = 0x2000000;
constexpr uint64_t kFlagTextColor = 0x40000000;

// The plug-in's colour writes and the file update's putting back of a colour exclude each other;
// each write counts on its message.
std::mutex gColourWrites;
// Only the address serves as the key.
const char kColourWriteCountKey = 0;

// The caller must hold gColourWrites: std::mutex is not recursive, so this function cannot lock it
// again. A message never written to counts 0.
uint64_t colourWriteCountLocked(const mail::MCMessage* message) {
    return objc::associatedValue<uint64_t>(message, &kColourWriteCountKey).value_or(0);
}

OptionalColor hostColor(MCMessage* self) {
    return objc::respondsToSelector(self, "color") ? objc::send<OptionalColor>(self, "color") : std::nullopt;
}

// Every step may be missing in the host (class, method, rule, colour), and each gap ends in "no
// colour".
OptionalColor junkColor() {
    objc::Class router = CVclassFromName("MFMessageRouter");
    if (!router || !objc::respondsToSelector(router, "junkMailRule")) return std::nullopt;
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(router, "junkMailRule");
    if (!rule || !objc::respondsToSelector(rule, "color")) return std::nullopt;
    return objc::send<OptionalColor>(rule, "color");
}

// Settles the message's own colour first and then lets the tags compete with it. messageColor
// stays as the host gave it and is passed on beside own, which may have been cleared or replaced
// by then.
OptionalColor colorFromTags(MCMessage* self, bool ignoring) {
    const OptionalColor messageColor = hostColor(self);
    const uint64_t flags = self->messageFlags();
    OptionalColor own = messageColor;
    if (ignoring) {
        if (flags & kFlagTextColor) own.reset();
        if (flags & kFlagJunk) own = junkColor();
    }
    if (flags & kFlagJunk) {
        own = junkColor();
    } else if ((flags & kFlagNotJunk) && own && own == junkColor()) {
        // On a message marked as not junk, a colour equal to the junk rule's is taken for junk
        // colouring and not for the message's own, so it is dropped.
        own.reset();
    }
    auto record = objc::send<CorvaneDataRef>(self, "corvaneData");
    const auto project = record ? record->project() : std::nullopt;
    const ns::Value importance = record ? record->importance() : ns::Value();
    // Asked of the message and not of the record, so a due date can count even where there is no
    // record.
    const auto dueDate = objc::send<std::optional<ns::Date>>(self, "earliestDueDate");
    if (!project && !dueDate && importance.isNull()) return own;

    return CVColorFromPriorities(project, dueDate, importance, own, messageColor);
}

}  // namespace

void MCMessage_CVAddColourMethods(objc::ClassBuilder& provider) {
    provider
        .method("colorBasedOnTagDataIgnoringTextColor:",
                [](MCMessage* self, bool ignoring) { return colorFromTags(self, ignoring); })
        .method("colorBasedOnTagData",
                [](MCMessage* self) {
                    return objc::send<OptionalColor>(self, "colorBasedOnTagDataIgnoringTextColor:", true);
                })
        .method("backgroundColorBasedOnTagData",
                [](MCMessage* self) -> OptionalColor {
                    // A message whose colour is for its text gets no background at all, even with
                    // tags. With a project set, colorBasedOnTagData may still answer a colour for
                    // the same message.
                    if (self->messageFlags() & kFlagTextColor) return std::nullopt;
                    return objc::send<OptionalColor>(self, "colorBasedOnTagDataIgnoringTextColor:", true);
                })
        .method("_CVsetBackgroundToColor:", [](MCMessage* self, OptionalColor color) {
            if (!objc::respondsToSelector(self, "dataSource")) return;
            auto store = objc::send<std::shared_ptr<objc::Object>>(self, "dataSource");
            if (!store) return;
            // Holds a shared reference to the message. The closure copies it together with the
            // store, so both stay alive until a queued write has run.
            mail::MessageList messages{std::static_pointer_cast<MCMessage>(self->shared_from_this())};
            auto write = [store, color, messages] {
                CVWriteMessageColour(messages, [&] {
                    objc::send(store, "setColor:highlightTextOnly:forMessages:", color, false, messages);
                });
            };
            // Off the main thread the write happens at once; on the main thread it goes to the
            // worker queue, so the caller returns before the colour is set.
            if (!ns::Thread::isMainThread()) return write();
            mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
                "setColor:highlightTextOnly:forMessages:", write,
                CVPluginLocalizedString("SETTING_COLOR_INVOCATION_NAME"), 7, false));
        });
}

// Counts are raised before the write and under the same lock, so no put-back can slip in between.
// The callback must not call any of the three functions below or this one, since the lock is not
// recursive. Null messages are skipped.
void CVWriteMessageColour(const mail::MessageList& messages, const std::function<void()>& write) {
    std::lock_guard guard(gColourWrites);
    for (const auto& message : messages)
        if (message)
            objc::objc_setAssociatedObject(message.get(), &kColourWriteCountKey,
                                           std::any(colourWriteCountLocked(message.get()) + 1));
    write();
}

uint64_t CVColourWriteCount(const mail::MCMessage* message) {
    std::lock_guard guard(gColourWrites);
    return colourWriteCountLocked(message);
}

// Compares and puts back under one lock, with a count taken earlier from CVColourWriteCount. If
// that was 2 and a write has since made it 3, put is not run and the answer is false. A put-back
// does not raise the count itself.
bool CVPutColourBackUnlessWritten(const mail::MCMessage* message, uint64_t count, const std::function<void()>& put) {
    std::lock_guard guard(gColourWrites);
    if (colourWriteCountLocked(message) != count) return false;
    put();
    return true;
}
