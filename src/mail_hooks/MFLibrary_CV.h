#pragma once
// MFLibrary_CV — the plug-in's extension of the host's library class "MFLibrary" (class methods).
//
// Tag-criterion searches (MFLibrary_CV+Searches.cpp): the host's searches learn tag criteria. The
// set evaluator (CVCriterionServices.h) turns the tag part of a criterion into library row ids and
// the host is handed something it can run, restricted to them:
//   +CVsendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:   (10.11 on) the
//       asynchronous search; type 51 and searches of a thread loading conversation members pass
//       through; a search into a library store resets the store, stores the tag row ids on it
//       (setMessageIndexesMatchingCorvaneCriteria:) and starts a Spotlight-only search; the main
//       count store runs its Spotlight query alone
//   +cvSendMessagesMatchingCriterion:…async:, +cv_sendMessagesMatchingCorvaneBasedCriterion:…async:
//       the routing and the tag search for a library store
//   +CVmessagesMatchingCriterion:options:searchType:   (10.11 on) the synchronous search: a tag
//       criterion becomes a message-number criterion ("0" for none); the returned messages' tags
//       are loaded into the tag cache
//   +CVqueryForCriterion:options:baseTable:isSubquery:fixUpCriterion:   (10.11 on) the SQL text:
//       " AND messages.ROWID in (…)" before the last " ORDER BY", else at the end
//   +messageIndexesMatchingCriterion:options:searchType: → CVIndexSet   the row ids of a search
//
// What the searches call on other objects, by selector: the consumer's "_libraryStore"
// (valueForKey:, an ns::Value::object(std::shared_ptr<objc::Object>)), the store's mailbox,
// setMessageIndexesMatchingCorvaneCriteria: (std::shared_ptr<CVIndexSet>, null clears) and
// cvSetLibraryStoreHasFinishedOpening: (bool), the mailbox's cvPersistentIdentifier (string),
// isCorvaneMailbox and setCriterionForCorvaneSearchCollation: (CriterionRef). Missing ones are
// skipped.
#include <cstdint>
#include <string>

#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVIndexSet.h"

// The provider class, registered on first use.
objc::Class MFLibrary_CVClass();
// Adds the search methods and their protocols to the provider being built.
void MFLibrary_CVAddSearchMethods(objc::ClassBuilder& provider);

// The thread-dictionary entry that sends every search of this thread to the host untouched while
// the host loads the members of a conversation. The scope removes it on every way out.
inline constexpr const char* kCVLoadingConversationKey = "pellmar.CVloadingConversation";
class CVLoadingConversationScope {
public:
    CVLoadingConversationScope();
    ~CVLoadingConversationScope();
    CVLoadingConversationScope(const CVLoadingConversationScope&) = delete;
    CVLoadingConversationScope& operator=(const CVLoadingConversationScope&) = delete;
};

// Calls of the search methods, dispatched through the runtime.
struct MFLibrary_CV {
    static CVIndexSet messageIndexesMatchingCriterion(const mail::CriterionRef& criterion, int64_t options,
                                                      int64_t searchType);
};
