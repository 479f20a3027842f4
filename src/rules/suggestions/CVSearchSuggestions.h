#pragma once
// The plug-in's search suggestions on the host's Suggestions framework: while the user types in
// the search field, keywords, projects and notes are offered as tokens, and the field's tokens
// become tag criteria.
//
// Per kind (keyword / project / notes):
//   suggester  "SGTKeywordSuggester" / "SGTProjectSuggester" / "SGTNoteSuggester" (SGTSuggester):
//              -setInput: offers the typed text as a raw token first, then one token per entry of
//              its list that the input matches (on "displayName"; notes on "representedObject");
//              nothing at all when "disableKeywordsSearchSuggestions" / "disableProjectsSearch
//              Suggestions" / "disableNotesSearchSuggestions" is on, or (projects and notes only)
//              when the field already holds a token of that scope (9 / 13).
//              -keywords / -projects / -notes and their setters (ns::Array of {"displayName",
//              "representedObject"} dictionaries, guarded); +keywordsCategory / +projectsCategory /
//              +notesCategory (shared, made once per process); +representedObjectForMail…
//              RepresentedObject: (string) → {"SGTItemMail…": value}
//   token      "SGTCorvaneKeywordSuggestion" / "…ProjectSuggestion" / "…NoteSuggestion" (SGTSuggestion):
//              tokenTitle and displayNameForScope: "Keyword" / "Project" / "Notes"; _identifier
//              "quenbry.Corvane.keyword|project|notes"; scope 8 / 9 / 13; scopes none;
//              queryStringFragment "kMDItemKeywords|Projects|Comments = (…)"; propertyListRepresentation
//              "SGTItemMail…=…" through the host's +_propertyListFromSuggestion:identifier:
//              representedObjectAsPlist:. The value in both texts is quoted with its quotes and
//              backslashes escaped, so a tag text cannot end the query early or add to it.
//   raw category "SGTKeywordCategory" / "SGTProjectCategory" / "SGTNoteCategory" (SGTCategory):
//              what a raw token stands for; rawSuggestionShouldCreateToken YES; the menu text is the
//              localised "RAW_SEARCH_SUGGESTION_…" and the typed text.
// Extensions of host classes (CVInstallSearchSuggestions):
//   SGTSuggester_CV              +CVsuggestersForMails: the host's suggesters and the three above
//   SGTMailQueryGenius_CV        -corvaneKeywords/-setCorvaneKeywords: (projects, notes alike): the
//                                list kept on the genius and handed to its suggesters of that kind;
//                                -CVdealloc clears the three lists first
//   MailSearchCriteriaHelper_CV  +CVcriterionForSuggestion:forSavedSearch: (a tag token → a tag
//                                leaf: raw keyword/project "contains" (0), listed ones "is equal
//                                to" (3), notes always 3 on the note text) and the plural forms of
//                                each release: a search made only of tag criteria also omits junk
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVKeywordTokenAttribute = "SGTItemMailKeywords";
inline constexpr const char* kCVProjectTokenAttribute = "SGTItemMailProjects";
inline constexpr const char* kCVNotesTokenAttribute = "SGTItemMailNotes";
inline constexpr int64_t kCVKeywordSuggestionScope = 8;
inline constexpr int64_t kCVProjectSuggestionScope = 9;
inline constexpr int64_t kCVNotesSuggestionScope = 13;

// The classes, registered on first use.
objc::Class CVKeywordSuggestionClass();
objc::Class CVProjectSuggestionClass();
objc::Class CVNoteSuggestionClass();
objc::Class CVKeywordSuggesterClass();
objc::Class CVProjectSuggesterClass();
objc::Class CVNoteSuggesterClass();
objc::Class CVKeywordCategoryClass();
objc::Class CVProjectCategoryClass();
objc::Class CVNoteCategoryClass();

// A token for one keyword or project, as a search for it puts into the search field: attribute
// names, display name and values from the text, the represented object of its suggester, its
// category, the scope given and the genius.
std::shared_ptr<objc::Object> CVKeywordSearchToken(const std::string& keyword, int64_t scope,
                                                   const std::shared_ptr<objc::Object>& genius);
std::shared_ptr<objc::Object> CVProjectSearchToken(const std::string& project, int64_t scope,
                                                   const std::shared_ptr<objc::Object>& genius);

// The text quoted for a query string: "…" with every quote and backslash escaped.
std::string CVQuotedQueryValue(const std::string& text);

// Installs the three extensions on the host's classes; a second call does nothing.
// CVUninstallSearchSuggestions puts the host's own methods back.
void CVInstallSearchSuggestions();
void CVUninstallSearchSuggestions();

// The criterion of one plug-in token (null for a token of another class).
mail::CriterionRef CVCriterionForTagSuggestion(const std::shared_ptr<objc::Object>& token);
// The field's criterion as the host made it, with the omit-junk criterion where the search is made
// only of tag criteria.
mail::CriterionRef CVCriterionOmittingJunk(const mail::CriterionRef& made);
