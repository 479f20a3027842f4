// The plug-in's part of every message store: the base tag-save entry points, and the watch on the
// host's junk marking, routing and colour changes that keeps tag records and rules in step.
#include "src/mail_hooks/MFMessageStore_CV.h"

#include <algorithm>
#include <optional>

#include "platform/foundation/Color.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using OptionalColor = std::optional<ns::Color>;

// Marks a colour the junk rule set, together with the rule's colour.
constexpr uint64_t kJunkRuleColorFlag = 0x2000000;

// Asks the host's router class for its junk rule and returns that rule's colour. Each step is
// guarded: a missing class, a selector the class or rule does not answer, or no rule at all gives
// nullopt. setJunkLevel then leaves every message's colour alone, since it has nothing to compare
// with.
OptionalColor junkRuleColor() {
    objc::Class router = CVclassFromName("MFMessageRouter");
    if (!router || !objc::respondsToSelector(router, "junkMailRule")) return std::nullopt;
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(router, "junkMailRule");
    if (!rule || !objc::respondsToSelector(rule, "color")) return std::nullopt;
    return objc::send<OptionalColor>(rule, "color");
}

// The host's junk call runs first and its list is returned unchanged on every path; clearing
// colours is a side effect for level 0 only. Any other level returns before the rule is even
// looked up.
MessageList setJunkLevel(objc::Object* self, int64_t level, const MessageList& messages, bool train, bool recorded) {
    // The replaced host method is reached through the plug-in's own name for it, so the name has
    // to be the one swapped in on the running release. The split matches the protocols below:
    // version 10 sends the async name, version 11 the other.
    const char* host = CV_OSVersion() < 11 ? "CVasync_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:"
                                           : "CVsetJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:";
    MessageList result = objc::send<MessageList>(self, host, level, messages, train, recorded);
    if (level != 0) return result;
    const OptionalColor junk = junkRuleColor();
    if (!junk) return result;
    // A message must carry the flag and still have exactly the rule's colour to be collected. One
    // the junk rule coloured and something later recoloured therefore keeps its newer colour.
    MessageList coloured;
    for (const auto& message : messages)
        if (message && (message->messageFlags() & kJunkRuleColorFlag) &&
            objc::send<OptionalColor>(message, "color") == junk)
            coloured.push_back(message);
    // Through the store's setter, so the colour hook sees the change as any other.
    if (!coloured.empty())
        objc::send(self, "setColor:highlightTextOnly:forMessages:", OptionalColor(), false, coloured);
    return result;
}

// Returns nullopt without calling the host while the rebuild key is in this thread's dictionary.
// The key's presence alone decides, whatever its value, and a rebuild on another thread has no
// effect here.
std::optional<MessageList> route(objc::Object* self, const MessageList& messages, bool user, bool fetching,
                                 const MessageList& needing) {
    // Messages a mailbox rebuild adds again have been through the rules once already.
    if (ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey)) return std::nullopt;
    // The older host method takes only the messages and the user flag, so fetching and needing are
    // dropped on this branch.
    if (CV_OSVersion() < 10)
        return objc::send<std::optional<MessageList>>(self, "CVrouteMessages:isUserAction:", messages, user);
    return objc::send<std::optional<MessageList>>(
        self, "CVrouteMessages:isUserAction:fetchingBodies:messagesNeedingBodies:", messages, user, fetching, needing);
}

// Lets the host apply the colour first, then copies it into the tag records, but only when it is
// one of the plug-in's own message colours and fills the background rather than the text.
void setColor(objc::Object* self, const OptionalColor& color, bool highlight, const MessageList& messages) {
    // Only the host sees white in place of no colour. The checks below test the original argument,
    // so clearing a colour ends at the next line and leaves the tag records as they were.
    objc::send(self,
               "CVsetColor:highlightTextOnly:forMessages:", OptionalColor(color.value_or(ns::Color::whiteColor())),
               highlight, messages);
    if (!color || highlight) return;
    const auto ours = preferredCorvaneMessageColors();
    // The match is exact equality with a colour in the preferred list; a near shade picked
    // elsewhere is shown by the host but not recorded as a tag.
    if (std::find(ours.begin(), ours.end(), *color) == ours.end()) return;
    for (const auto& message : messages) {
        if (!message || !objc::respondsToSelector(message, "corvaneData")) continue;
        auto record = objc::send<CorvaneDataRef>(message, "corvaneData");
        // Records that already hold the colour are skipped, which avoids a needless save. Of three
        // messages where one is already recorded in this colour, two are changed and saved.
        if (!record || record->color() == color) continue;
        record->setColor(color);
        auto details = objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", true);
        // By now the record has its new colour. Without details it keeps that colour, but nothing
        // is staged or saved from here, and the loop goes on with the next message.
        if (!details) continue;
        // The staged copy, where there is one, gets the colour before saveTags runs, so that the
        // save does not work from staged tags with the old colour.
        if (auto staged = details->tagData()) staged->setColor(color);
        details->saveTags(true, true);
    }
}

}  // namespace

// Builds the provider class on the first call and returns the same one afterwards. The junk and
// routing hooks have a layer per host signature, and these layers meet in one _CV_ method that
// calls the helper above. A new release's signature needs a method that forwards there, an entry
// in a protocol, and a matching host name in the helper.
objc::Class MFMessageStore_CVClass() {
    using S = objc::Object;
    static objc::Class provider =
        objc::ClassBuilder("MFMessageStore_CV", CVSwizzle::cls())
            .method("saveTagsForMessage:", [](S*, mail::MessageRef) {})
            .method("immediatelySaveTagsForMessage:", [](S*, mail::MessageRef) {})
            .method("canSaveCorvaneOnServer", [](S*) { return false; })
            .method("CVasync_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:",
                    [](S* self, int64_t level, MessageList messages, bool train, bool recorded) {
                        // Sent to self rather than calling setJunkLevel directly, so a store class
                        // with its own _CV_ method gets the call instead.
                        return objc::send<MessageList>(
                            self, "_CV_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:", level,
                            messages, train, recorded);
                    })
            .method("CVsetJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:",
                    [](S* self, int64_t level, MessageList messages, bool train, bool recorded) {
                        return objc::send<MessageList>(
                            self, "_CV_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:", level,
                            messages, train, recorded);
                    })
            .method("_CV_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:",
                    [](S* self, int64_t level, MessageList messages, bool train, bool recorded) {
                        return setJunkLevel(self, level, messages, train, recorded);
                    })
            .method("CVrouteMessages:isUserAction:",
                    [](S* self, MessageList messages, bool user) {
                        // The two-argument form has no body-fetching information, so it passes
                        // false and an empty list to fit the shared method.
                        return objc::send<std::optional<MessageList>>(
                            self, "_CV_routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:", messages,
                            user, false, MessageList{});
                    })
            .method("CVrouteMessages:isUserAction:fetchingBodies:messagesNeedingBodies:",
                    [](S* self, MessageList messages, bool user, bool fetching, MessageList needing) {
                        return objc::send<std::optional<MessageList>>(
                            self, "_CV_routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:", messages,
                            user, fetching, needing);
                    })
            .method("_CV_routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:",
                    [](S* self, MessageList messages, bool user, bool fetching, MessageList needing) {
                        return route(self, messages, user, fetching, needing);
                    })
            .method("CVsetColor:highlightTextOnly:forMessages:",
                    [](S* self, OptionalColor color, bool highlight, MessageList messages) {
                        // The colour hook has a single signature, so it goes straight to the
                        // helper without a _CV_ step in between.
                        setColor(self, color, highlight, messages);
                    })
            .protocol("MFMessageStore_CV_10_10_MAX",
                      {"-CVasync_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:"})
            .protocol("MFMessageStore_CV_10_11_MIN",
                      {"-CVsetJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:"})
            .protocol("MFMessageStore_CV_10_9_MAX", {"-CVrouteMessages:isUserAction:"})
            .protocol("MFMessageStore_CV_10_10_MIN",
                      {"-CVrouteMessages:isUserAction:fetchingBodies:messagesNeedingBodies:"})
            .protocol("MFMessageStore_CV_10_9_MIN", {"-CVsetColor:highlightTextOnly:forMessages:"})
            .registerClass();
    return provider;
}
