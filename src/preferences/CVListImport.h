#pragma once
// Reading a file that a person imports into the keyword or project list of the preference pane:
// either a property-list array of entries (dictionaries with a "title", the list files' own form) or
// plain UTF-8 text with one title a line. Empty lines make no entry, so a final newline adds no
// empty keyword or project. A property-list array of another shape imports nothing.
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "src/tagdata/CorvaneKeyword.h"

struct CVListImport {
    // The entries of the file, in order (titles repeated in the file are all kept).
    ns::Array entries;
    bool fromPropertyList = false;
};

// Project entries: dictionaries as stored ({"title", …}), or {"title": line} per text line.
CVListImport CVReadProjectImport(const std::string& bytes);
// Keywords: each from its dictionary form, or one per text line; every one gets source 17
// (preferred and local).
CorvaneKeywordList CVReadKeywordImport(const std::string& bytes);
// The non-empty lines of a text, without a trailing carriage return.
std::vector<std::string> CVImportLines(const std::string& text);
