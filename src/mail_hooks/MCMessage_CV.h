#pragma once
// MCMessage_CV — the tag interface of every host message: the provider class "MCMessage_CV"
// (superclass CVSwizzle), whose methods are added to the host class "MCMessage" and so reach every
// kind of message. A getter reads the message's tag record; a setter changes the record (which
// queues its own save) and then sends the message a save request for its store. Library messages
// redefine the record and the save requests (MFLibraryMessage_CV.h).
//
// Selectors and their C++ signatures (receiver first, as objc::send calls them):
//   corvaneData → CorvaneDataRef            the record; a message without one gets an empty record
//                                           with library id 0, made once even under concurrent use
//   corvaneDictionary → ns::Dictionary      setCorvaneDataFromDictionary: (ns::Dictionary)
//   setCorvaneData:forKey: (ns::Value, std::string long tag key)   one field; a null value clears it
//   copyCorvaneData: (CorvaneDataRef)       copyCorvaneDataFromMessage: (mail::MessageRef)
//   hasCorvaneData, hasCorvaneDataIncludingColorData: (bool), hasListViewTagData → bool
//   corvaneExtraDataForKey: (std::string) → ns::Value
//   corvaneSetExtraData:forKey: (ns::Value, std::string); corvaneRemoveExtraDataForKey: (std::string)
//   corvaneKeywords → std::vector<std::string> (never none); corvaneProjectArray → std::optional<...>
//   corvaneProject, corvaneNotes, corvaneAnnotation, corvaneAlternateSubject → std::optional<std::string>
//   corvaneImportance, corvanePriority → ns::Value (a number 1..5 or null)
//   corvaneNotesAsSubject, corvaneDueDateState, isGMailIMAPmessage, canSaveCorvaneOnServer → bool
//   corvaneTickleDate, corvaneDueDate, earliestDueDate → std::optional<ns::Date>
//   corvaneColor → std::optional<ns::Color>
//   setCorvaneKeywords:, addKeywords:, removeKeywords: (std::vector<std::string>)
//   setCorvaneProject:, setCorvaneNotes:, setCorvaneAnnotation: (std::optional<std::string>)
//   setCorvaneImportance:, setCorvanePriority: (ns::Value)
//   setCorvaneNotesAsSubject: (bool); setCorvaneColor: (std::optional<ns::Color>)
//   setCorvaneTickleDate:, setCorvaneDueDate: (std::optional<ns::Date>)
//   saveToStore, saveToStoreImmediately, saveToStoreIncludingGmailStores: (bool)   (no-ops here)
//   _cvOutgoingMessage, _cvIncludeTagsInDeliveredMessage → bool, and their setters (bool)
// Subject replacements: on 10.10 and later subject, subjectIfAvailable and
// subjectNotIncludingReAndFwdPrefix answer the note while the thread carries "sortWithNotesAsSubject"
// or "quenbry.Corvane.MessageListObjectProxyUpdatingSubject" and the note-as-subject flag is on; on
// 10.9 and earlier subjectAndPrefixLength: (uint64_t*) does so for "sortWithNotesAsSubject" only.
// The rule-action details (MCMessage_CV+RuleActions.cpp) and calendar links (MCMessage_CV+Calendar.cpp)
// are methods of the same class, and so are the reply look-ups (MCMessage_CV+Replies.cpp):
//   inReplyToIDHeader → std::optional<std::string>; _CVallPriorMessages → std::optional<MessageList>
//   cvBestPriorMessageForContext: (int32_t), originatingMessage, _CVoriginatingMessage → MessageRef
//   ancestorMessageTagDictionaryForContext: (int32_t) → ns::Dictionary (cached; never none)
//   relatedTypeForMessage: (MessageRef) → int64_t
#include <functional>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVSortWithNotesAsSubjectFlag = "sortWithNotesAsSubject";
inline constexpr const char* kCVListRowUpdatingSubjectFlag = "quenbry.Corvane.MessageListObjectProxyUpdatingSubject";

// The provider class, registered on first use.
objc::Class MCMessage_CVClass();

// The methods kept in the files beside this one, added to the provider as it is built.
void MCMessage_CVAddRuleActionMethods(objc::ClassBuilder& provider);
void MCMessage_CVAddCalendarMethods(objc::ClassBuilder& provider);
void MCMessage_CVAddReplyMethods(objc::ClassBuilder& provider);
// Tag header family (MCMessage_CV+TagHeaders.cpp):
//   headerDataIncludingCorvane → std::optional<std::string> (nullopt on failure or when nested)
//   dictionaryForCorvaneXHeaders: (std::shared_ptr<mail::MCMessageHeaders>) → std::optional<ns::Dictionary>
void MCMessage_CVAddTagHeaderMethods(objc::ClassBuilder& provider);
// Colour from tags (MCMessage_CV+Colour.cpp):
//   colorBasedOnTagDataIgnoringTextColor: (bool), colorBasedOnTagData, backgroundColorBasedOnTagData
//   → std::optional<ns::Color>; _CVsetBackgroundToColor: (std::optional<ns::Color>)
void MCMessage_CVAddColourMethods(objc::ClassBuilder& provider);
// The plug-in's own writes of a host colour, counted per message: the file update puts back a colour
// the host's update changed only when no such write came meanwhile (a tagging window's colour, set
// on the host's worker while the file thread updates the file, must not be undone). `write` runs
// under the lock that the putting back takes too.
void CVWriteMessageColour(const mail::MessageList& messages, const std::function<void()>& write);
uint64_t CVColourWriteCount(const mail::MCMessage* message);
// Runs `put` and answers true unless a write came to the message since `count` was read.
bool CVPutColourBackUnlessWritten(const mail::MCMessage* message, uint64_t count, const std::function<void()>& put);
