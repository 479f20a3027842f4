// The composer's tags: kept on the compose back end while a message is written, given to every
// message the back end makes (drafts and the message sent), and reachable from scripting.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVCalendarItem.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

using mail::ComposeBackEnd;
using ObjectRef = std::shared_ptr<objc::Object>;
using TagDictionary = std::optional<ns::Dictionary>;

// The host's selector without the hook prefix. With "CV" in front it names both the hook and the
// call that reaches the host, so the spelling in the protocol list below has to match it.
const char* const kMakeMessage =
    "_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:shouldSkipSignature:shouldBePlainText:";

// Takes null, so that log lines need no check of their own. The buffer holds a 64-bit address with
// room to spare: "0x", 16 digits and the end byte make 19 of 32.
std::string describe(const objc::Object* object) {
    if (!object) return "(null)";
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(object));
    return "<" + objc::class_getName(objc::object_getClass(object)) + ": " + address + ">";
}

// An absent dictionary logs as "(null)", which keeps it apart from an empty one.
std::string describe(const TagDictionary& tags) { return tags ? ns::toJSON(ns::Value(*tags)) : "(null)"; }

// ---- The composer tag dictionary ----

TagDictionary storedDictionary(ComposeBackEnd* self) {
    // The same monitor guards the write in storeDictionary. The caller gets a copy and can change
    // it after the lock is gone.
    std::lock_guard guard(self->monitor());
    return objc::associatedValue<ns::Dictionary>(self, kCVComposerTagDictionaryKey);
}

// Replaces the whole dictionary; nullopt removes it. The back end is marked as changed on each
// call, even when the new tags equal the old ones.
void storeDictionary(ComposeBackEnd* self, TagDictionary tags) {
    {
        std::lock_guard guard(self->monitor());
        if (tags)
            objc::objc_setAssociatedObject(self, kCVComposerTagDictionaryKey, std::move(*tags));
        else
            objc::objc_setAssociatedObject(self, kCVComposerTagDictionaryKey, std::any());
    }
    // Outside the lock: the host's change handling may come back for the dictionary.
    objc::send(self, "setHasChanges:", true);
}

// ---- Draft saves, the outbox append and the made message ----

void saveDraft(ComposeBackEnd* self, const std::function<void()>& callHost) {
    // Stays set to the end of the function, so both the host's save and the compaction after it
    // run with the flag on.
    CVScopedThreadFlag saving(kCVSavingDraftThreadFlag);
    // Asked first so that the two descriptions are not built when this log is off.
    if (CVLogKeyIsOn("logComposerWindow"))
        CVLog("logComposerWindow", "Saving contents: %s Editor %s", describe(self).c_str(),
              describe(self->delegate().get()).c_str());
    callHost();
    // Fetched after the host's save. Without a mailbox, or with one that has no store, the
    // compaction is skipped.
    auto mailbox = objc::send<mail::MailboxRef>(self, "saveThreadMailbox");
    if (auto store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr) objc::send(store, "doCompact");
}

// Points each linked item at the message and queues it for the calendar store.
void linkCalendarItems(const ns::Dictionary& tags, const std::string& url) {
    auto ical = tags.find(kCVICalDataKey);
    // Tags without calendar data, or with data of another form, leave nothing to link.
    if (ical == tags.end() || !ical->second.isDictionary()) return;
    const ns::Dictionary& items = ical->second.asDictionary();
    for (const char* kind : {kCVICalEventsSubKey, kCVICalToDosSubKey}) {
        auto list = items.find(kind);
        if (list == items.end() || !list->second.isArray()) continue;
        for (const auto& value : list->second.asArray()) {
            auto item = CVCalendarItemFromValue(value);
            if (!item) continue;
            // An item of another kind gets no link but is still handed on below.
            if (auto linked = std::dynamic_pointer_cast<CVCalendarItem>(item)) {
                const auto current = linked->URL();
                // An item is marked for update only when its link really changes. The first
                // message made with URL A sets and marks it; a second one with the same URL leaves
                // the mark alone, while URL B sets and marks it again.
                if (!current || *current != url) {
                    linked->setURL(url);
                    linked->setNeedsUpdateToRemoteStore(true);
                }
            }
            item->updateToRemoteStore();
        }
    }
}

// Runs in place of the host's method: the host makes the message, then the composer's tags are put
// on it. Drafts and the message sent both pass here and differ by the outbox flag on the thread.
mail::MessageRef makeMessage(ComposeBackEnd* self, const ns::Dictionary& contents, bool draft, bool sign, bool encrypt,
                             bool skipSignature, bool plainText) {
    // A copy, so taking the send option out further down leaves the composer's own dictionary
    // complete for the next message. It is read before the host call, so tags set during that call
    // are not on this message.
    ns::Dictionary tags = storedDictionary(self).value_or(ns::Dictionary{});
    CVLog("logComposerWindow", "tags %s", describe(TagDictionary(tags)).c_str());
    // Once the methods are exchanged, the prefixed name leads to the host's own implementation.
    // Sending the plain name here would come straight back into this hook.
    auto message = objc::send<mail::MessageRef>(self, std::string("CV") + kMakeMessage, contents, draft, sign, encrypt,
                                                skipSignature, plainText);
    CVLog("logComposerWindow", "Message: %s tags %s", describe(message.get()).c_str(),
          describe(TagDictionary(tags)).c_str());
    if (!message) return message;
    // Set by the outbox hook around the host's append. A draft skips this block, so its send
    // option stays among the tags it is given.
    if (CVThread::corvaneThreadFlag(kCVAppendingToOutboxThreadFlag)) {
        objc::send(message, "_cvSetOutgoingMessage:", true);
        // The option becomes a setting of the outgoing message and leaves the tags. For a composer
        // holding nothing but {option: false}, the tags are empty after this, and the step below
        // puts no data on the message. Without an option entry the message keeps its own setting.
        if (auto option = tags.find(kCVComposerOptionsDataKey); option != tags.end()) {
            objc::send(message, "_cvSetIncludeTagsInDeliveredMessage:", option->second.boolValue());
            tags.erase(option);
        }
    }
    if (!tags.empty()) {
        objc::send(message, "setCorvaneDataFromDictionary:", tags);
        // The selector depends on the release: from 9 on it is URLString, before that URL. A
        // message that does not answer the chosen one gives an empty text.
        const char* selector = CV_OSVersion() >= 9 ? "URLString" : "URL";
        const std::string url =
            objc::respondsToSelector(message, selector) ? objc::send<std::string>(message, selector) : "";
        linkCalendarItems(tags, url);
    }
    return message;
}

// Builds the class whose methods are exchanged with the host's back end. Names listed in a
// protocol take the place of host methods, and inside them a send of the same prefixed name
// reaches the host. The two dictionary methods and the common save method are in no protocol: they
// are additions called by name.
objc::Class buildBackEnd() {
    using B = ComposeBackEnd;
    return objc::ClassBuilder("ComposeBackEnd_CV", CVSwizzle::cls())
        .method("setCorvaneDictionary:", [](B* self, TagDictionary tags) { storeDictionary(self, std::move(tags)); })
        .method("corvaneDictionary", [](B* self) { return storedDictionary(self); })
        .method("CVsetHasChanges:", [](B* self, bool changed) { objc::send(self, "CVsetHasChanges:", changed); })
        .method("CVdealloc",
                [](B* self) {
                    // Logged before the host's dealloc, because the object cannot be described
                    // once that has run.
                    CVLog("logComposerWindow", "ComposeBackEnd dealloc %s", describe(self).c_str());
                    objc::send(self, "CVdealloc");
                })
        .method("CVbackgroundSaveEnded:",
                [](B* self, ObjectRef argument) {
                    CVLog("logComposerWindow", "%s backgroundSaveEnded: arg: %s", describe(self).c_str(),
                          describe(argument.get()).c_str());
                    objc::send(self, "CVbackgroundSaveEnded:", argument);
                })
        .method("CV_synchronouslyAppendMessageToOutboxWithContents:",
                [](B* self, ns::Dictionary contents) {
                    // Tells makeMessage that the message is the one being sent. The flag belongs
                    // to the thread, so it reaches only messages made on this thread before the
                    // host call returns.
                    CVScopedThreadFlag appending(kCVAppendingToOutboxThreadFlag);
                    objc::send(self, "CV_synchronouslyAppendMessageToOutboxWithContents:", contents);
                })
        .method("CV_saveThreadSaveContents:",
                [](B* self, ns::Dictionary contents) {
                    // The save hooks for the different releases all end in one common method and
                    // differ in the block they pass. The block sends the hook's own name, which is
                    // the host's implementation after the exchange. This hook's contents travel
                    // inside the block too, since the common method ignores its contents argument.
                    objc::send(self, "_CV_saveThreadSaveContents:userInitiated:swizzle:", TagDictionary(contents),
                               false, std::function<void()>([self, contents] {
                                   objc::send(self, "CV_saveThreadSaveContents:", contents);
                               }));
                })
        .method("CV_saveThreadSaveContents",
                [](B* self) {
                    // No contents to pass on, so the dictionary argument is nullopt.
                    objc::send(self, "_CV_saveThreadSaveContents:userInitiated:swizzle:", TagDictionary(), false,
                               std::function<void()>([self] { objc::send(self, "CV_saveThreadSaveContents"); }));
                })
        .method("CV_saveThreadSaveContentsUserInitiated:",
                [](B* self, bool userInitiated) {
                    // The user-initiated flag has to be captured by the block: the common method
                    // does not read its own copy.
                    objc::send(self, "_CV_saveThreadSaveContents:userInitiated:swizzle:", TagDictionary(),
                               userInitiated, std::function<void()>([self, userInitiated] {
                                   objc::send(self, "CV_saveThreadSaveContentsUserInitiated:", userInitiated);
                               }));
                })
        .method("_CV_saveThreadSaveContents:userInitiated:swizzle:",
                [](B* self, TagDictionary, bool, std::function<void()> callHost) { saveDraft(self, callHost); })
        .method(std::string("CV") + kMakeMessage,
                [](B* self, ns::Dictionary contents, bool draft, bool sign, bool encrypt, bool skip, bool plain) {
                    return makeMessage(self, contents, draft, sign, encrypt, skip, plain);
                })
        .protocol("ComposeBackEnd_CV",
                  {"-CVsetHasChanges:", "-CVdealloc",
                   "-CVbackgroundSaveEnded:", "-CV_synchronouslyAppendMessageToOutboxWithContents:",
                   "-CV_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:shouldSkipSignature:"
                   "shouldBePlainText:"})
        .protocol("ComposeBackEnd_CV_10_9", {"-CV_saveThreadSaveContents:"})
        // One protocol for the argument-less save of 10.10 and 10.11: a key that any protocol not
        // valid on the running release declares is never exchanged, so two single-release protocols
        // declaring it would cancel each other on both releases. The older releases have no such
        // host method, so the wider range exchanges nothing there.
        .protocol("ComposeBackEnd_CV_10_11_MAX", {"-CV_saveThreadSaveContents"})
        .protocol("ComposeBackEnd_CV_10_12_MIN", {"-CV_saveThreadSaveContentsUserInitiated:"})
        .registerClass();
}

// ---- Scripting ----

// The composer behind a back end, when it is one of the host's composer classes (or a subclass):
// the document editor, or from 10.11 on the compose view controller.
ObjectRef composerOf(objc::Object* backEnd, const char* method) {
    auto delegate =
        objc::respondsToSelector(backEnd, "delegate") ? objc::send<ObjectRef>(backEnd, "delegate") : nullptr;
    // Looked up by name at run time, since a release may lack either class; a missing class counts
    // as no match. It reads the delegate's class, so it must run after the null test, which the
    // order of the condition below ensures.
    auto isA = [&](const char* name) {
        objc::Class cls = CVclassFromName(name);
        return cls && objc::class_isSubclassOf(objc::object_getClass(delegate.get()), cls);
    };
    if (!delegate || !(isA("DocumentEditor") || isA("ComposeViewController"))) {
        // The calling method's name goes into the log, as the callers themselves return quietly
        // without a composer.
        CVNSLog(std::string(method) + " failed");
        return nullptr;
    }
    return delegate;
}

// Goes from the back end to its composer, whose _savedTagDictionary asks the back end again for
// the stored tags. The result is null when there is no composer, no dictionary or no such key, and
// a caller cannot tell these apart.
ns::Value objectForKey(objc::Object* self, const std::string& key) {
    auto composer = composerOf(self, "corvaneObjectForKey:");
    if (!composer) return ns::Value();
    auto tags = objc::send<TagDictionary>(composer, "_savedTagDictionary");
    if (!tags) return ns::Value();
    auto it = tags->find(key);
    return it == tags->end() ? ns::Value() : it->second;
}

// Reads the whole dictionary, changes one key and gives it all back, so the other tags stay. It
// goes through the composer rather than storing directly, so that an older host's tag strip shows
// the change as well.
void setObjectForKey(objc::Object* self, const ns::Value& value, const std::string& key) {
    CVLog("logComposerWindow", "key: %s value: %s", key.c_str(), ns::toJSON(value).c_str());
    auto composer = composerOf(self, "setCorvaneObject:forKey:");
    if (!composer) return;
    // A composer without tags starts from an empty dictionary.
    ns::Dictionary tags = objc::send<TagDictionary>(composer, "_savedTagDictionary").value_or(ns::Dictionary{});
    // Null means remove: the key goes away and is not stored with a null value. Removing a key
    // that is not there changes nothing in the dictionary.
    if (value.isNull())
        tags.erase(key);
    else
        tags[key] = value;
    objc::send(composer, "setCorvaneDictionary:", TagDictionary(std::move(tags)));
}

// A value of another type reads as no text; it is not converted.
std::optional<std::string> textOf(const ns::Value& value) {
    return value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt;
}

// Empty text becomes null, which setObjectForKey takes as removal. Setting the project to ""
// therefore clears it and leaves no empty project behind.
ns::Value nonEmptyText(const std::optional<std::string>& text) {
    return text && !text->empty() ? ns::Value(*text) : ns::Value();
}

// These methods are additions and replace nothing in the host, hence no protocol. Importance and
// priority are two names for one stored value: setting either changes what both return.
objc::Class buildScripting() {
    using O = objc::Object;
    return objc::ClassBuilder("ComposeBackEnd_Scripting_CV", CVSwizzle::cls())
        .method("corvaneObjectForKey:", [](O* self, std::string key) { return objectForKey(self, key); })
        .method("setCorvaneObject:forKey:",
                [](O* self, ns::Value value, std::string key) { setObjectForKey(self, value, key); })
        .method("corvaneKeywords",
                [](O* self) {
                    std::vector<std::string> keywords;
                    const ns::Value value = objectForKey(self, kCVKeywordDataKey);
                    // A missing or differently typed value gives an empty list, and members that
                    // are not strings are left out.
                    if (value.isArray())
                        for (const auto& k : value.asArray())
                            if (k.isString()) keywords.push_back(k.asString());
                    return keywords;
                })
        .method("setCorvaneKeywords:",
                [](O* self, std::vector<std::string> keywords) {
                    ns::Array list;
                    for (auto& k : keywords) list.push_back(ns::Value(std::move(k)));
                    // An empty list removes the key, so "no keywords" has one stored form.
                    setObjectForKey(self, list.empty() ? ns::Value() : ns::Value(std::move(list)), kCVKeywordDataKey);
                })
        .method("corvaneProject", [](O* self) { return textOf(objectForKey(self, kCVProjectDataKey)); })
        .method("setCorvaneProject:",
                [](O* self, std::optional<std::string> project) {
                    setObjectForKey(self, nonEmptyText(project), kCVProjectDataKey);
                })
        .method("corvaneAnnotation", [](O* self) { return textOf(objectForKey(self, kCVNoteDataKey)); })
        .method(
            "setCorvaneAnnotation:",
            [](O* self, std::optional<std::string> note) { setObjectForKey(self, nonEmptyText(note), kCVNoteDataKey); })
        .method("corvaneImportance", [](O* self) { return objectForKey(self, kCVPriorityDataKey); })
        .method("setCorvaneImportance:", [](O* self, ns::Value v) { setObjectForKey(self, v, kCVPriorityDataKey); })
        .method("corvanePriority", [](O* self) { return objectForKey(self, kCVPriorityDataKey); })
        .method("setCorvanePriority:", [](O* self, ns::Value v) { setObjectForKey(self, v, kCVPriorityDataKey); })
        .method("corvaneDueDate",
                [](O* self) {
                    const ns::Value value = objectForKey(self, kCVTickleDateDataKey);
                    // A value that is not a date counts as no due date.
                    return value.isDate() ? std::optional<ns::Date>(value.asDate()) : std::nullopt;
                })
        .method("setCorvaneDueDate:",
                [](O* self, std::optional<ns::Date> date) {
                    // No date removes the key.
                    setObjectForKey(self, date ? ns::Value(*date) : ns::Value(), kCVTickleDateDataKey);
                })
        .registerClass();
}

// ---- The composer ----

ObjectRef backEndOf(objc::Object* editor) {
    // Null for an editor that has no backEnd method; the callers then do without the tags.
    return objc::respondsToSelector(editor, "backEnd") ? objc::send<ObjectRef>(editor, "backEnd") : nullptr;
}

// The one way tags enter from the composer's side. It works on a copy and hands the back end a
// dictionary even when given nullopt.
void editorSetDictionary(objc::Object* self, TagDictionary tags) {
    ns::Dictionary copy = tags.value_or(ns::Dictionary{});
    // Keeps the send option present in what is stored: {} becomes {option: false}, and an option
    // already there keeps its value. Removing the option's key from scripting therefore turns it
    // to false.
    if (!copy.count(kCVComposerOptionsDataKey)) copy[kCVComposerOptionsDataKey] = ns::Value(false);
    // The strip of an older host's compose window (added by the viewer's hooks) shows them first.
    if (objc::respondsToSelector(self, "cvGiveStripTagDictionary:"))
        objc::send(self, "cvGiveStripTagDictionary:", copy);
    // Last, because the copy is moved away here and the strip above still needs it.
    if (auto backEnd = backEndOf(self)) objc::send(backEnd, "setCorvaneDictionary:", TagDictionary(std::move(copy)));
}

// Adds the tag methods to the composer and hooks the end of its loading. The tags themselves live
// on the back end, so the editor keeps no second copy that could differ.
objc::Class buildEditor() {
    using O = objc::Object;
    return objc::ClassBuilder("DocumentEditor_CV", CVSwizzle::cls())
        .method("_savedTagDictionary",
                [](O* self) {
                    auto backEnd = backEndOf(self);
                    // Without a back end the answer is nullopt, the same as for a back end with no
                    // tags stored.
                    return backEnd ? objc::send<TagDictionary>(backEnd, "corvaneDictionary") : TagDictionary();
                })
        .method("setCorvaneDictionary:",
                [](O* self, TagDictionary tags) { editorSetDictionary(self, std::move(tags)); })
        // A new message starts with the send-tags option the user chose as the default.
        .method("CVfinishLoadingEditor",
                [](O* self) {
                    // The host finishes first, so the tags are set on an editor that is already
                    // loaded.
                    objc::send(self, "CVfinishLoadingEditor");
                    const bool embed = CVDefaults::sharedDefaults().boolForKey(kCVEmbedOutgoingByDefaultKey);
                    // Replaces the whole dictionary with this one entry. Starting tags have to be
                    // set after it; set before, they would be lost.
                    editorSetDictionary(self, ns::Dictionary{{kCVComposerOptionsDataKey, ns::Value(embed)}});
                    // Older hosts' compose windows also get the tag strip and its starting tags.
                    if (objc::respondsToSelector(self, "cvSetStartingTags")) objc::send(self, "cvSetStartingTags");
                })
        .protocol("DocumentEditor_CV", {"-CVfinishLoadingEditor"})
        .registerClass();
}

objc::Class buildManager() {
    return objc::ClassBuilder("ComposeManager_CV", CVSwizzle::cls())
        .method("CVcreateControllerWithContext:",
                [](objc::Object* self, ObjectRef context) -> ObjectRef {
                    // Asked for by name, as the class need not exist on the running release. When
                    // it does not, each context goes on to the host.
                    objc::Class warmup = CVclassFromName("_WarmupComposeContext");
                    // A warm-up context, or one of a subclass, gets no controller, and the host is
                    // not called for it. A null context is passed on for the host to decide.
                    if (context && warmup && objc::class_isSubclassOf(objc::object_getClass(context.get()), warmup))
                        return nullptr;
                    return objc::send<ObjectRef>(self, "CVcreateControllerWithContext:", context);
                })
        .protocol("ComposeManager_CV_10_11_MIN", {"-CVcreateControllerWithContext:"})
        .registerClass();
}

objc::Class buildGenerator() {
    return objc::ClassBuilder("MCMessageGenerator_CV", CVSwizzle::cls())
        .method("CVnewMessageByRemovingAttachmentsFromMessage:",
                [](objc::Object* self, mail::MessageRef source) {
                    auto copy =
                        objc::send<mail::MessageRef>(self, "CVnewMessageByRemovingAttachmentsFromMessage:", source);
                    // The message made without attachments is a new one, so the tags are copied
                    // over to it. This needs both messages: a null result is returned as it is.
                    if (copy && source) objc::send(copy, "copyCorvaneDataFromMessage:", source);
                    return copy;
                })
        .protocol("MCMessageGenerator_CV", {"-CVnewMessageByRemovingAttachmentsFromMessage:"})
        .registerClass();
}

}  // namespace

// The class is built and registered on the first call; later calls return the same one. The
// functions below work the same way, and C++ runs such a static's initialisation once even when
// threads call together.
objc::Class ComposeBackEnd_CVClass() {
    static objc::Class cls = buildBackEnd();
    return cls;
}

objc::Class ComposeBackEnd_Scripting_CVClass() {
    static objc::Class cls = buildScripting();
    return cls;
}

objc::Class DocumentEditor_CVClass() {
    static objc::Class cls = buildEditor();
    return cls;
}

objc::Class ComposeManager_CVClass() {
    static objc::Class cls = buildManager();
    return cls;
}

objc::Class MCMessageGenerator_CVClass() {
    static objc::Class cls = buildGenerator();
    return cls;
}
