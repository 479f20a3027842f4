#pragma once
// MFLibraryMessage_CV — what a message stored in the host's library does differently from the tag
// interface of every message (MCMessage_CV.h), added to the host class "MFLibraryMessage":
//   corvaneData → CorvaneDataRef     the tag cache's record for the message's library id; the slot
//                                    "corvaneData" is only a shortcut, trusted while the record is
//                                    resident, so a record the cache replaced is fetched again
//   _uncacheCorvaneData              empties the shortcut
//   copyCorvaneData: (CorvaneDataRef), copyCorvaneDataFromMessage: (mail::MessageRef)
//                                    the copy becomes the cache's record for this library id
//   setCorvaneDataFromDictionary: (ns::Dictionary), clearAllTags
//                                    switch a record's change observation back on first, so the
//                                    change is saved
//   handleClearAllTags:, handleClearTickleDate: (ns::Value command) → ns::Value
//                                    the script commands "clear all tags" and "clear due date"
//   saveToStore, saveToStoreImmediately, saveToStoreIncludingGmailStores: (bool)
//                                    forwarded to the message's store (saveTagsForMessage: /
//                                    immediatelySaveTagsForMessage:) when it has one; without Gmail
//                                    stores a Gmail message's request goes nowhere
//   canSaveCorvaneOnServer → bool    the store's answer; NO without a store
// The tags themselves reach the tag database through the record's own save queue.
// Indexing and the message file (MFLibraryMessage_CV+Spotlight.cpp):
//   searchableItemWithHTML:includingText: (10.11), …:parsedMessage:updatableAttributesOnly: (10.12),
//   …:messageBody:updatableAttributesOnly: (10.13)   the host's item with the tag attributes added:
//                                    "pellmar_corvane_tagged", kMDItemKeywords, kMDItemOMUserTags,
//                                    kMDItemProjects, kMDItemCorvaneTimeStamp, kMDItemComment, the
//                                    user tags (with "strictFinderTagIndexing") and the mail message id
//   cvEmlxPath → std::string         the message file (the item's content address), kept once found
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

// The provider class, registered on first use.
objc::Class MFLibraryMessage_CVClass();

// The methods kept in the files beside this one, added to the provider as it is built.
void MFLibraryMessage_CVAddSpotlightMethods(objc::ClassBuilder& provider);
void MFLibraryMessage_CVAddServerMethods(objc::ClassBuilder& provider);
void MFLibraryMessage_CVAddUndoAndRuleMethods(objc::ClassBuilder& provider);
void MFLibraryMessage_CVAddMessageDataMethods(objc::ClassBuilder& provider);

// While one lives on a thread, the searchable items made there are asked for their content address
// alone: the tag attributes, which nobody then reads, are not added to them.
class CVSearchableItemForPlaceOnly {
public:
    CVSearchableItemForPlaceOnly();
    ~CVSearchableItemForPlaceOnly();
    CVSearchableItemForPlaceOnly(const CVSearchableItemForPlaceOnly&) = delete;
    CVSearchableItemForPlaceOnly& operator=(const CVSearchableItemForPlaceOnly&) = delete;
};
