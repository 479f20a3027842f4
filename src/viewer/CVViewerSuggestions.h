#pragma once
// The keyword, project and note values the viewer's search-field genius offers as suggestions.
//
// Methods of the host's viewer:
//   CVsetupSuggestionsSearchField   replaces the host's setupSuggestionsSearchField: after the
//                                   host's set-up, one refresh now and one after every
//                                   "CorvaneSuggestionTagsDidChange" (observed once per viewer)
//   _asyncUpdateSuggestionKeywords: (ns::Value, ignored)  starts a refresh on a background queue
//   _updateSuggestionsKeywordsAndProjects   builds the lists on the calling thread and hands them
//                                   to the genius of the viewer's "_searchField" on the main queue
// The lists are {"displayName", "representedObject"} dictionaries of the database's distinct
// keywords, projects and notes (a note's line breaks shown as blanks); a list whose setting
// "disableKeywordsSearchSuggestions", "disableProjectsSearchSuggestions" or
// "disableNotesSearchSuggestions" is on is not built and the genius keeps what it had; with all
// three on nothing reaches the genius. A newer refresh replaces a running one: only the latest
// hands its lists over.
// The genius's setCorvaneKeywords:, setCorvaneProjects:, setCorvaneNotes: (ns::Array) and getters
// (ns::Value: null until set) are the search suggestions' (src/rules/suggestions).
#include <optional>

#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"

struct CVSuggestionLists {
    std::optional<ns::Array> keywords, projects, notes;
};
// The lists as the settings allow, from the tag cache's database (empty lists without one).
CVSuggestionLists CVBuildSuggestionLists();
// Waits until the refreshes started so far have handed their lists over (main thread).
void CVWaitForSuggestionRefreshes();

void CVAddSuggestionMethods(objc::ClassBuilder& provider);
// Installs the search suggestions (the genius's value methods) and the refreshes' idle waiter.
void CVAddGeniusValueMethods();
