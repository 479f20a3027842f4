/*
 * Builds, once, the provider class whose methods give a host message its tags. Each message has
 * one tag record attached; getters read from it, and setters change it and then send the message a
 * save request. The save requests do nothing here, so a message kind with a store has to supply
 * its own. Many methods reach others by sending to the message instead of calling directly, which
 * lets such a kind replace a single step. The subject replacements put the note in the subject's
 * place while certain thread flags are set. Rule action, calendar, reply, tag header and colour
 * methods are added to the same builder before the class is registered.
 */
#include "src/mail_hooks/MCMessage_CV.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"
#include "platform/mail/MCMessage.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CorvaneData+Calendar.h"

namespace {

using cvhooks::corvaneData;
using mail::MCMessage;

CorvaneDataRef baseCorvaneData(MCMessage* self) {
    // Made under the message's lock, so threads that race to the first use share one record.
    std::lock_guard guard(cvhooks::messageLock(self));
    // Lookup and store sit under one lock. Were it released in between, two threads could each
    // store a record, and edits made to the first would be lost.
    if (auto record = cvhooks::storedRecord(self)) return record;
    auto record = std::make_shared<CorvaneData>(0, ns::Dictionary{}, std::vector<std::string>{});
    cvhooks::storeRecord(self, record);
    return record;
}

void saveToStoreIncludingGmail(MCMessage* self, bool includingGmail) {
    // Sent as a message, not called directly, so a class with its own save method receives it. The
    // base version below does nothing.
    objc::send(self, "saveToStoreIncludingGmailStores:", includingGmail);
}

bool hasKeywords(const CorvaneData& record) {
    auto keywords = record.keywords();
    // An empty keyword list counts as no keywords, the same as a missing one.
    return keywords && !keywords->empty();
}

// One filled field is enough. Task and event lists must have an entry to count, and colour counts
// only on request, so a message with nothing but a colour gives true or false depending on the
// argument. The notes-as-subject flag alone is not a tag.
bool hasTags(MCMessage* self, bool includingColor) {
    auto record = corvaneData(self);
    if (!record) return false;
    return hasKeywords(*record) || record->project() || !record->importance().isNull() || record->tickleDate() ||
           record->notes() || (includingColor && record->color()) || (record->tasks() && !record->tasks()->empty()) ||
           (record->events() && !record->events()->empty());
}

// Gives the note only when the record's own flag asks for it. The note may be missing or empty
// even then, so callers must check it before showing it.
std::optional<std::string> alternateSubject(MCMessage* self) {
    auto record = corvaneData(self);
    if (!record || !record->notesAsSubjectFlag()) return std::nullopt;
    return record->notes();
}

// The note in place of the subject, when a list flag asks for it and the note has a character.
std::optional<std::string> noteAsSubject(MCMessage* self) {
    // Either flag is enough. Both belong to the thread, so a list being sorted on one thread
    // doesn't change the subjects that another thread reads.
    if (!CVThread::corvaneThreadFlag(kCVSortWithNotesAsSubjectFlag) &&
        !CVThread::corvaneThreadFlag(kCVListRowUpdatingSubjectFlag))
        return std::nullopt;
    // Two conditions meet here: the thread flag allows a replacement, and the message's own flag,
    // tested behind this call, picks the messages that get one.
    auto note = objc::send<std::optional<std::string>>(self, "corvaneAlternateSubject");
    if (note && !note->empty()) return note;
    return std::nullopt;
}

objc::Class mcMessageBuildProvider() {
    objc::ClassBuilder provider("MCMessage_CV", CVSwizzle::cls());
    provider
        // ---- Record and dictionary ----
        .method("corvaneData", [](MCMessage* self) { return baseCorvaneData(self); })
        .method("corvaneDictionary",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    return record ? record->dictionaryRepresentation() : ns::Dictionary{};
                })
        .method("setCorvaneData:forKey:",
                [](MCMessage* self, ns::Value value, std::string key) {
                    if (auto record = corvaneData(self)) record->setTagData(value, key);
                })
        .method("setCorvaneDataFromDictionary:",
                [](MCMessage* self, ns::Dictionary tags) {
                    if (auto record = corvaneData(self)) record->setTagsDataFromDictionary(tags);
                })
        .method("copyCorvaneData:",
                [](MCMessage* self, CorvaneDataRef record) {
                    // Stores a copy, so that later edits on one message don't show up on the
                    // other. A null record is stored as null.
                    cvhooks::storeRecord(self, record ? record->copy() : nullptr);
                })
        .method("copyCorvaneDataFromMessage:",
                [](MCMessage* self, mail::MessageRef source) {
                    // Copying a message onto itself would only replace its record with a copy, so
                    // it stops here, as it does for a null source.
                    if (!source || source.get() == self) return;
                    objc::send(self, "copyCorvaneData:", corvaneData(source.get()));
                    // False keeps the source from being given details just because it was asked.
                    auto details = objc::send<RuleActionDetailsRef>(source, "ruleActionDetailsCreateIfNeeded:", false);
                    // Unlike the tags, the staged details are not copied: both messages then refer
                    // to the same object. The setter also queues this message for finalizing.
                    if (details) objc::send(self, "setRuleActionDetails:", details);
                })
        .method("hasCorvaneDataIncludingColorData:", [](MCMessage* self, bool color) { return hasTags(self, color); })
        .method("hasCorvaneData",
                [](MCMessage* self) { return objc::send<bool>(self, "hasCorvaneDataIncludingColorData:", false); })
        .method("hasListViewTagData",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    if (!record) return false;
                    // Narrower than the general tag test: notes and colour don't count, and dates
                    // count through the earliest due date instead of through the separate fields.
                    return hasKeywords(*record) || record->project() || !record->importance().isNull() ||
                           CVearliestDueDate(*record).has_value();
                })
        .method("corvaneExtraDataForKey:",
                [](MCMessage* self, std::string key) {
                    // Builds the whole dictionary for one lookup, so it costs more than the single
                    // getters. A key that isn't there gives a null value, which looks the same as
                    // a key stored with null.
                    auto tags = objc::send<ns::Dictionary>(self, "corvaneDictionary");
                    auto it = tags.find(key);
                    return it == tags.end() ? ns::Value() : it->second;
                })
        .method("corvaneSetExtraData:forKey:",
                [](MCMessage* self, ns::Value value, std::string key) {
                    if (auto record = corvaneData(self)) record->setTagData(value, key);
                })
        .method("corvaneRemoveExtraDataForKey:",
                [](MCMessage* self, std::string key) {
                    if (key.empty()) return;
                    // Removal is a write of a null value through the same setter that stores tags.
                    if (auto record = corvaneData(self)) record->setTagData(ns::Value(), key);
                })
        // ---- Getters ----
        .method("corvaneKeywords",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // An absent list becomes an empty one here, so callers can loop without a
                    // test. The project, notes, date and colour getters keep "absent" as a
                    // separate answer.
                    return (record ? record->keywords() : std::nullopt).value_or(std::vector<std::string>{});
                })
        .method("corvaneProject",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    return record ? record->project() : std::nullopt;
                })
        .method("corvaneProjectArray",
                [](MCMessage* self) -> std::optional<std::vector<std::string>> {
                    // A message without a project gives no value, not an empty array.
                    auto project = objc::send<std::optional<std::string>>(self, "corvaneProject");
                    if (!project) return std::nullopt;
                    return std::vector<std::string>{*project};
                })
        .method("corvaneImportance",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // Importance has no optional wrapper: a null value stands for "not set", which
                    // is why the tag tests above use isNull().
                    return record ? record->importance() : ns::Value();
                })
        .method("corvanePriority", [](MCMessage* self) { return objc::send<ns::Value>(self, "corvaneImportance"); })
        .method("corvaneNotes",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    return record ? record->notes() : std::nullopt;
                })
        .method("corvaneAnnotation",
                [](MCMessage* self) { return objc::send<std::optional<std::string>>(self, "corvaneNotes"); })
        .method("corvaneNotesAsSubject",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // False both when the flag is off and when there is no record.
                    return record && record->notesAsSubjectFlag();
                })
        .method("corvaneAlternateSubject", [](MCMessage* self) { return alternateSubject(self); })
        .method("corvaneTickleDate",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    return record ? record->tickleDate() : std::nullopt;
                })
        .method("corvaneDueDate",
                [](MCMessage* self) { return objc::send<std::optional<ns::Date>>(self, "corvaneTickleDate"); })
        .method(
            "corvaneDueDateState",
            [](MCMessage* self) { return objc::send<std::optional<ns::Date>>(self, "corvaneTickleDate").has_value(); })
        .method("corvaneColor",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    return record ? record->color() : std::nullopt;
                })
        .method("earliestDueDate",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // Worked out from the record on each call, not stored, so it follows changes
                    // to the record.
                    return record ? CVearliestDueDate(*record) : std::nullopt;
                })
        .method("isGMailIMAPmessage", [](MCMessage*) { return false; })
        .method("canSaveCorvaneOnServer", [](MCMessage*) { return false; })
        // ---- Setters: the record saves itself; the store is asked to carry the change on ----
        .method("setCorvaneKeywords:",
                [](MCMessage* self, std::vector<std::string> keywords) {
                    // The record is changed before the save request is sent, so whoever handles
                    // the request finds the new keywords. The three keyword setters pass true to
                    // include the Gmail stores; the other setters here pass false.
                    if (auto record = corvaneData(self)) record->setKeywords(std::optional(keywords));
                    saveToStoreIncludingGmail(self, true);
                })
        .method("addKeywords:",
                [](MCMessage* self, std::vector<std::string> keywords) {
                    if (auto record = corvaneData(self)) record->addKeywords(keywords);
                    // The request goes out whether or not the keywords really changed, as nothing
                    // here compares old and new.
                    saveToStoreIncludingGmail(self, true);
                })
        .method("removeKeywords:",
                [](MCMessage* self, std::vector<std::string> keywords) {
                    if (auto record = corvaneData(self)) record->removeKeywords(keywords);
                    saveToStoreIncludingGmail(self, true);
                })
        .method("setCorvaneProject:",
                [](MCMessage* self, std::optional<std::string> project) {
                    if (auto record = corvaneData(self))
                        record->setProject(project ? ns::Value(*project) : ns::Value());
                    // An absent project was handed to the record as a null value, and the save
                    // request still follows, so that clearing a project is carried on like setting
                    // one.
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvaneImportance:",
                [](MCMessage* self, ns::Value importance) {
                    if (auto record = corvaneData(self)) record->setImportance(importance);
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvaneNotes:",
                [](MCMessage* self, std::optional<std::string> notes) {
                    // Absent notes become a null value, while an empty text is passed on as a
                    // text. noteAsSubject treats the two alike.
                    if (auto record = corvaneData(self)) record->setNotes(notes ? ns::Value(*notes) : ns::Value());
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvaneNotesAsSubject:",
                [](MCMessage* self, bool flag) {
                    if (auto record = corvaneData(self)) record->setNotesAsSubjectFlag(flag);
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvaneTickleDate:",
                [](MCMessage* self, std::optional<ns::Date> date) {
                    // The date goes in as an optional, so no value is the way to clear it;
                    // corvaneDueDateState then reports false.
                    if (auto record = corvaneData(self)) record->setTickleDate(date);
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvaneColor:",
                [](MCMessage* self, std::optional<ns::Color> color) {
                    if (auto record = corvaneData(self)) record->setColor(color);
                    saveToStoreIncludingGmail(self, false);
                })
        .method("setCorvanePriority:",
                [](MCMessage* self, ns::Value priority) { objc::send(self, "setCorvaneImportance:", priority); })
        .method("setCorvaneAnnotation:",
                [](MCMessage* self, std::optional<std::string> notes) { objc::send(self, "setCorvaneNotes:", notes); })
        .method("setCorvaneDueDate:",
                [](MCMessage* self, std::optional<ns::Date> date) {
                    objc::send(self, "setCorvaneTickleDate:", date);
                    saveToStoreIncludingGmail(self, false);
                })
        // ---- Save requests: a message without a store of its own has nowhere to carry them ----
        .method("saveToStore", [](MCMessage*) {})
        .method("saveToStoreImmediately", [](MCMessage*) {})
        .method("saveToStoreIncludingGmailStores:", [](MCMessage*, bool) {})
        // ---- Outgoing-message flags ----
        .method("_cvOutgoingMessage",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // Without a record the message counts as not outgoing.
                    return record && record->flag(kCVMsgFlag_isOutgoingMessage);
                })
        .method("_cvSetOutgoingMessage:",
                [](MCMessage* self, bool state) {
                    // Kept as a flag on the tag record, and set without a save request, unlike the
                    // tag setters above.
                    if (auto record = corvaneData(self)) record->setFlag(kCVMsgFlag_isOutgoingMessage, state);
                })
        .method("_cvIncludeTagsInDeliveredMessage",
                [](MCMessage* self) {
                    auto record = corvaneData(self);
                    // A separate flag from the outgoing one; neither setter touches the other's
                    // state.
                    return record && record->flag(kCVMsgFlag_includeDataInOutgoingMessage);
                })
        .method("_cvSetIncludeTagsInDeliveredMessage:",
                [](MCMessage* self, bool state) {
                    if (auto record = corvaneData(self))
                        record->setFlag(kCVMsgFlag_includeDataInOutgoingMessage, state);
                })
        // ---- Subject replacements ----
        .method("CVsubject",
                [](MCMessage* self) {
                    // The note wins if there is one.
                    if (auto note = noteAsSubject(self)) return *note;
                    // This sends the method's own name on purpose: once the replacement has been
                    // swapped in, that name leads to the host's implementation. Without the swap
                    // the call would recurse without end.
                    return objc::send<std::string>(self, "CVsubject");
                })
        .method("CVsubjectIfAvailable",
                [](MCMessage* self) {
                    if (auto note = noteAsSubject(self)) return *note;
                    return objc::send<std::string>(self, "CVsubjectIfAvailable");
                })
        .method("CVsubjectNotIncludingReAndFwdPrefix",
                [](MCMessage* self) {
                    // The note is returned whole, with no search for a reply or forward prefix in
                    // it.
                    if (auto note = noteAsSubject(self)) return *note;
                    return objc::send<std::string>(self, "CVsubjectNotIncludingReAndFwdPrefix");
                })
        .method("CVsubjectAndPrefixLength:", [](MCMessage* self, uint64_t* prefixLength) {
            // Only the sorting flag counts here; the row-updating flag, which the other three
            // replacements also accept, has no effect. The note is read straight from the record,
            // not through corvaneAlternateSubject.
            if (CVThread::corvaneThreadFlag(kCVSortWithNotesAsSubjectFlag)) {
                auto record = corvaneData(self);
                auto note = record && record->notesAsSubjectFlag() ? record->notes() : std::nullopt;
                if (note && !note->empty()) {
                    // The note replaces prefix and subject together, so there is no prefix to
                    // skip. A length left over from elsewhere would cut into the note's start.
                    // Callers may pass null if they don't need it.
                    if (prefixLength) *prefixLength = 0;
                    return *note;
                }
            }
            // The host fills in the length itself on this path.
            return objc::send<std::string>(self, "CVsubjectAndPrefixLength:", prefixLength);
        });
    // The other method groups must be added before registerClass below, since the class is built
    // from what the builder holds at that point.
    MCMessage_CVAddRuleActionMethods(provider);
    MCMessage_CVAddCalendarMethods(provider);
    MCMessage_CVAddReplyMethods(provider);
    MCMessage_CVAddTagHeaderMethods(provider);
    MCMessage_CVAddColourMethods(provider);
    // Splits the four subject replacements between two protocols: the prefix-length one in the
    // first, the other three in the second. A replacement added above needs its entry in the
    // matching list.
    provider.protocol("MCMessage_CV_10_9_MAX", {"-CVsubjectAndPrefixLength:"})
        .protocol("MCMessage_CV_10_10_MIN",
                  {"-CVsubjectNotIncludingReAndFwdPrefix", "-CVsubject", "-CVsubjectIfAvailable"});
    // May give null, in which case the protocol work is skipped and the caller gets the null.
    objc::Class cls = provider.registerClass();
    // The class's own protocol has no methods of its own: it adopts the two versioned ones.
    if (cls) {
        // The runtime returns null if a protocol of this name already exists; the class is then
        // returned without adopting it here.
        if (objc::Protocol* all = objc::objc_allocateProtocol("MCMessage_CV")) {
            objc::protocol_addProtocol(all, objc::objc_getProtocol("MCMessage_CV_10_9_MAX"));
            objc::protocol_addProtocol(all, objc::objc_getProtocol("MCMessage_CV_10_10_MIN"));
            // Adopting the two protocols has to come before this call, because a protocol can't be
            // changed once registered.
            objc::objc_registerProtocol(all);
            objc::class_addProtocol(cls, all);
        }
    }
    return cls;
}

}  // namespace

objc::Class MCMessage_CVClass() {
    // The local static is built on first use, and the language makes racing threads wait for it.
    // The class name is therefore registered only once, and a null result is kept as well and not
    // tried again.
    static objc::Class provider = mcMessageBuildProvider();
    return provider;
}
