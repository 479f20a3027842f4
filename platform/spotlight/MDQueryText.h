#pragma once
// The metadata query language as the index reads it: comparisons of an attribute with a value,
// joined by "&&", "||", "!" and parentheses.
//
//   attribute op value        op: == = != < > <= >=
//   attribute                 a name (kMDItemSubject, _kMDQueryScope), or "**" / "*" for any text
//   value                     'text' or "text" with optional modifiers after the closing quote
//                             (c: ignore case, d: ignore diacritics, w: match at word starts),
//                             or a number; true and false stand alone as whole expressions
//
// Inside a quoted text "*" is a wildcard, and a backslash makes the next character stand for itself
// (\' \" \\ \*). Text that does not read is an error with the place and the reason; nothing runs.
//
// Matching: a text value matches when the pattern covers the whole value (with w: a stretch of it
// that begins and ends at word boundaries). An array value matches when one element does. A missing
// attribute satisfies "!=" and nothing else. "**" is tried on every text attribute and the body text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace spotlight {

// A quoted value: literal stretches split at the wildcards.
struct TextPattern {
    std::vector<std::string> pieces;  // between wildcards; size = wildcards + 1
    bool caseless = false;
    bool diacriticless = false;
    bool wordBased = false;
    bool hasWildcard() const { return pieces.size() > 1; }
};

struct QueryNode {
    enum class Kind { And, Or, Not, Compare, Constant };
    enum class Op { Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual };
    Kind kind = Kind::Constant;
    std::vector<std::shared_ptr<const QueryNode>> children;  // And/Or: two or more; Not: one
    std::string attribute;                                   // Compare
    Op op = Op::Equal;
    std::optional<TextPattern> text;  // Compare with a quoted value
    std::optional<double> number;     // Compare with a number
    bool constant = false;            // Constant
};
using QueryNodeRef = std::shared_ptr<const QueryNode>;

// The parsed query, or null with *error ("at <offset>: <reason>").
QueryNodeRef parseQueryText(std::string_view text, std::string* error = nullptr);

// The attribute names the query compares (without repeats, in order of appearance).
std::vector<std::string> attributesOfQuery(const QueryNodeRef& query);

// What an item answers for an attribute: its value, or null when it has none. "**" is asked once for
// each text attribute through `anyText`, which calls back with every text the item holds.
struct ItemValues {
    std::function<ns::Value(const std::string& attribute)> value;
    // When set, asked instead of `value`: the value where the item holds it (null when it has
    // none), compared in place rather than copied.
    std::function<const ns::Value*(const std::string& attribute)> find;
    std::function<bool(const std::function<bool(std::string_view)>& test)> anyText;
    // kMDItemTextContent when set (read in place, not copied into a value).
    std::optional<std::string_view> textContent;
};

bool evaluateQuery(const QueryNodeRef& query, const ItemValues& item);

// A text as a pattern with these modifiers sees it: lower case for caseless, diacritics removed
// for diacriticless (both Unicode).
std::string foldedText(std::string_view text, bool caseless, bool diacriticless);

// Whether the pattern (already folded as its modifiers say) covers `text` (folded the same way).
bool patternMatches(const TextPattern& folded, std::string_view text);

}  // namespace spotlight
