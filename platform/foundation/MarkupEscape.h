#pragma once
// Text put into XML or HTML: the characters that would end or change markup become entities.
#include <string>
#include <string_view>

namespace ns {

// Which quotes become entities besides & < >: none (element text), double (attribute values in
// double quotes) or both (text that may land in either kind of attribute).
enum class MarkupQuotes { None, Double, DoubleAndSingle };

std::string escapeMarkup(std::string_view text, MarkupQuotes quotes);
// The same, appended to out (no string of its own: for writers that build one document).
void appendEscapedMarkup(std::string& out, std::string_view text, MarkupQuotes quotes);

}  // namespace ns
