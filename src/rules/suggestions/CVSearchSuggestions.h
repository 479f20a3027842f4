#pragma once
// The plug-in's search tokens and suggesters on the host's Suggestions framework: a keyword token
// ("SGTCorvaneKeywordSuggestion") and a project token ("SGTCorvaneProjectSuggestion"), subclasses of
// the host's SGTSuggestion, and their suggesters ("SGTKeywordSuggester", "SGTProjectSuggester",
// subclasses of SGTSuggester) with the class methods that make what a token stands for and its
// category:
//   +representedObjectForMailKeywordRepresentedObject: / +representedObjectForMailProjectRepresentedObject:
//       (string) → ns::Value: {"SGTItemMailKeywords": keyword} / {"SGTItemMailProjects": project}
//   +keywordsCategory / +projectsCategory → ObjectRef: the shared category ("Keywords", "Projects"),
//       made once per process
// Tokens answer tokenTitle ("Keyword", "Project"), _identifier ("quenbry.Corvane.keyword",
// "quenbry.Corvane.project"), displayNameForScope: (the title), scopes (none), queryStringFragment
// ("kMDItemKeywords = (…)", "kMDItemProjects = (…)") and propertyListRepresentation
// ("SGTItemMailKeywords=…" through the host's genius). The value inside a query fragment or a
// property-list text is quoted with its quotes and backslashes escaped, so a tag text cannot end
// the query early or add to it.
#include <memory>
#include <string>

#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVKeywordTokenAttribute = "SGTItemMailKeywords";
inline constexpr const char* kCVProjectTokenAttribute = "SGTItemMailProjects";

// The classes, registered on first use.
objc::Class CVKeywordSuggestionClass();
objc::Class CVProjectSuggestionClass();
objc::Class CVKeywordSuggesterClass();
objc::Class CVProjectSuggesterClass();

// A token for one keyword or project, as a search for it puts into the search field: attribute
// names, display name and values from the text, the represented object of its suggester, its
// category, the scope given and the genius.
std::shared_ptr<objc::Object> CVKeywordSearchToken(const std::string& keyword, int64_t scope,
                                                   const std::shared_ptr<objc::Object>& genius);
std::shared_ptr<objc::Object> CVProjectSearchToken(const std::string& project, int64_t scope,
                                                   const std::shared_ptr<objc::Object>& genius);

// The text quoted for a query string: "…" with every quote and backslash escaped.
std::string CVQuotedQueryValue(const std::string& text);
