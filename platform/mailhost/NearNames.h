#pragma once
// The names a mistyped word may have meant, for refusals that say what would have worked: an
// unknown command, a control a window does not have.
#include <string>
#include <vector>

namespace mailhost {

// The names close to `word`, best first (at most `limit`): those it starts (a word cut short),
// those with its stem (the word without its trailing digits, "color-" of "color-9"), and those
// a letter or two away (a swapped, missing, extra or wrong letter). Letter case is ignored.
std::vector<std::string> nearNames(const std::string& word, const std::vector<std::string>& names, size_t limit = 4);

// `"a", "b" or "c"`: names quoted and joined for a sentence; "" for none.
std::string quotedChoice(const std::vector<std::string>& names, const char* last = "or");

}  // namespace mailhost
