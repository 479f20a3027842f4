#pragma once
// The tagging window's vocabulary, as the tag data model answers it (CorvaneData's class methods
// for the window): item identifiers, their labels, their order from the setting
// "windowItemOrder", their tag-dictionary keys and their controller classes. Kept beside the
// window rather than in the record's header, which most of the plug-in includes.
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "src/tagdata/CVTagDisplay.h"  // the identifiers

namespace CVWindowItems {

// The identifiers of the window from "windowItemOrder": visible dictionary entries and plain
// strings, "ClearTags" appended when missing, the default order when nothing is left.
std::vector<std::string> windowItemIdentifiers();
// The eight identifiers in the default order.
std::vector<std::string> panelItemIdentifiers();
std::vector<std::string> allItemIdentifiers();
// Every identifier that has an item controller: the eight, then "ComposerOptions" and
// "MultiMessageKeywords".
std::vector<std::string> knownItemIdentifiers();
// "<IDENTIFIER>_FULL_LABEL" from "CorvaneStrings" (the key itself when missing).
std::string localizedLabelForIdentifier(const std::string& identifier);
// Empty for an unknown identifier and for "MultiMessageKeywords".
std::vector<std::string> dataKeysForIdentifier(const std::string& identifier);
std::string firstDataKeyForIdentifier(const std::string& identifier);
// The controller class, found by name at run time: null for an unknown identifier or a class
// that is not registered.
objc::Class interfaceItemControllerClassForIdentifier(const std::string& identifier);

// Nine keys map back; everything else gives "" / null.
std::string identifierForDataKey(const std::string& key);
objc::Class interfaceItemControllerClassForTagKey(const std::string& key);

// Whether a keyword or project name typed here (`what`: "keyword", "project") is refused, as a
// script's set refuses it (CVNameRefusal): the window beeps and the log says why.
bool refusesTypedName(const std::string& text, const char* what);

}  // namespace CVWindowItems
