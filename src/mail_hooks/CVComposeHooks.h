#pragma once
// The composer and delivery hooks: the providers below, each installed on the host class of its
// name without the "_CV" ending.
//
// Composer (ComposeBackEnd_CV.cpp), host "ComposeBackEnd" and friends:
//   ComposeBackEnd_CV            the composer tag dictionary (setCorvaneDictionary:,
//                                corvaneDictionary; std::optional<ns::Dictionary>, nil removes),
//                                draft saves ("CVSavingDraft" around the host's save and the Drafts
//                                store's doCompact), the outbox append ("CVIsAppendingMessageToOutbox"),
//                                and the made message's tags, flags and calendar links.
//   ComposeBackEnd_Scripting_CV  the "outgoing message" scripting accessors, on the class the host
//                                class lookup answers for "ComposeBackEnd_Scripting" (the back end
//                                itself when the host has no class of that name).
//   DocumentEditor_CV            the composer's side: _savedTagDictionary, setCorvaneDictionary:, and
//                                the starting options value from "corvaneEmbedOutgoingByDefault"
//                                when the editor finishes loading.
//   ComposeManager_CV            no composer controller for a warm-up compose context (10.11 on).
//   MCMessageGenerator_CV        a copy without attachments keeps the source message's tags.
// Outgoing data (MCOutgoingMessage_CV.cpp), host "MCOutgoingMessage", 10.11 to 10.13: drafts, notes
//   and messages sent with the option on carry the tag header family in their data.
// Delivery (DeliveryQueue_CV.cpp):
//   DeliveryQueue_CV    tag saves of the delivery thread wait for its end; each delivery is marked
//                       ("quenbry.Corvane.DeliveryQueue"); after the thread's first delivery through
//                       an Exchange account its Sent mailbox is fetched once.
//   MFLibraryThread_CV  CVaddMessages:toStore:: rebuild data, pending tags of sent Exchange
//                       messages, or the "X-Corvane" merge, before the host adds the messages.
//   MFSMTPDeliverer_CV  addCVData:toMutableHeaders: (ns::Dictionary*, header block) → bool: an
//                       outbox-rule dictionary merged into the block's "X-Corvane".
#include <functional>

#include "platform/runtime/Runtime.h"
#include "src/foundation/CVServices.h"

inline constexpr const char* kCVComposerTagDictionaryKey = "quenbry.Corvane.tagDictForSave";
inline constexpr const char* kCVAppendingToOutboxThreadFlag = "CVIsAppendingMessageToOutbox";
inline constexpr const char* kCVDeliveryQueueThreadFlag = "quenbry.Corvane.DeliveryQueue";
inline constexpr const char* kCVDeliveryThreadDidFetchFlag = "DeliveryThreadDidFetch";
inline constexpr const char* kCVAppliedPendingEWSTagsThreadFlag = "HasAppliedPendingTagsToDeliveredEWSMessages";
inline constexpr const char* kCVEmbedOutgoingByDefaultKey = "corvaneEmbedOutgoingByDefault";

objc::Class ComposeBackEnd_CVClass();
objc::Class ComposeBackEnd_Scripting_CVClass();
objc::Class DocumentEditor_CVClass();
objc::Class ComposeManager_CVClass();
objc::Class MCMessageGenerator_CVClass();
objc::Class MCOutgoingMessage_CVClass();
objc::Class DeliveryQueue_CVClass();
objc::Class MFLibraryThread_CVClass();
objc::Class MFSMTPDeliverer_CVClass();

// What the delivery hooks use of the outside world: the wait before the Exchange Sent-mailbox
// fetch (seconds). Empty: the real clock's sleep. Tests install one that does not sleep.
struct CVDeliveryServices {
    std::function<void(double seconds)> sleep{};
};
CVServiceSlot<CVDeliveryServices>& CVDeliveryServicesSlot();
