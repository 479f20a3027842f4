#pragma once
// The three kinds of search suggestion (keywords, projects, notes) and what differs between them;
// everything else about them is one code path. Internal to src/rules/suggestions.
#include <cstdint>

#include "platform/runtime/Runtime.h"

namespace CVSuggestionKinds {

struct Kind {
    const char* suggesterClass;
    const char* tokenClass;
    const char* rawCategoryClass;
    const char* attribute;   // the token's attribute name
    const char* listGetter;  // the suggester's list property
    const char* listSetter;
    const char* geniusGetter;  // the list on the host's query genius
    const char* geniusSetter;
    const char* geniusKey;  // the genius's associated object
    const char* disableSetting;
    const char* sharedCategoryName;
    bool sharedCategoryIsRaw;  // the notes share a category of their raw-text class
    int64_t scope;
    int64_t stopScope;     // 0: never stops
    const char* matchKey;  // the entry's value the typed text is matched against
    const char* title;
    const char* identifier;
    const char* queryAttribute;
    const char* rawAttribute;
    const char* menuKey;
    const char* criterionIdentifier;
    const char* representedMaker;
    const char* categoryMaker;
};

inline const Kind kAll[3] = {
    {"SGTKeywordSuggester",
     "SGTCorvaneKeywordSuggestion",
     "SGTKeywordCategory",
     "SGTItemMailKeywords",
     "keywords",
     "setKeywords:",
     "corvaneKeywords",
     "setCorvaneKeywords:",
     "CorvaneKeywordSuggestions",
     "disableKeywordsSearchSuggestions",
     "Keywords",
     false,
     8,
     0,
     "displayName",
     "Keyword",
     "quenbry.Corvane.keyword",
     "kMDItemKeywords",
     "SGTMailKeyword",
     "RAW_SEARCH_SUGGESTION_KEYWORDS",
     "Corvane KeyWord",
     "representedObjectForMailKeywordRepresentedObject:",
     "keywordsCategory"},
    {"SGTProjectSuggester",
     "SGTCorvaneProjectSuggestion",
     "SGTProjectCategory",
     "SGTItemMailProjects",
     "projects",
     "setProjects:",
     "corvaneProjects",
     "setCorvaneProjects:",
     "CorvaneProjectSuggestions",
     "disableProjectsSearchSuggestions",
     "Projects",
     false,
     9,
     9,
     "displayName",
     "Project",
     "quenbry.Corvane.project",
     "kMDItemProjects",
     "SGTMailProject",
     "RAW_SEARCH_SUGGESTION_PROJECT",
     "Corvane Project",
     "representedObjectForMailProjectRepresentedObject:",
     "projectsCategory"},
    {"SGTNoteSuggester",
     "SGTCorvaneNoteSuggestion",
     "SGTNoteCategory",
     "SGTItemMailNotes",
     "notes",
     "setNotes:",
     "corvaneNotes",
     "setCorvaneNotes:",
     "CorvaneNotesSuggestions",
     "disableNotesSearchSuggestions",
     "Notes",
     true,
     13,
     13,
     "representedObject",
     "Notes",
     "quenbry.Corvane.notes",
     "kMDItemComments",
     "SGTMailNotes",
     "RAW_SEARCH_SUGGESTION_NOTES",
     "Corvane Comment",
     "representedObjectForMailNotesRepresentedObject:",
     "notesCategory"},
};
inline const Kind& kKeyword = kAll[0];
inline const Kind& kProject = kAll[1];
inline const Kind& kNotes = kAll[2];

// The kind's classes, registered on first use.
objc::Class tokenClassOf(const Kind& kind);
objc::Class rawCategoryClassOf(const Kind& kind);
objc::Class suggesterClassOf(const Kind& kind);

}  // namespace CVSuggestionKinds
