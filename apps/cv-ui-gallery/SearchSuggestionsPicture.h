#pragma once
#include <string>

// search-suggestions.png into the folder.
bool searchSuggestionsPicture(const std::string& dir);
