/*
 * Replaces single ASCII characters and copies other bytes as they are, so multi-byte UTF-8 passes
 * through intact; text that already holds entities is escaped a second time.
 */
#include "platform/foundation/MarkupEscape.h"

namespace ns {

void appendEscapedMarkup(std::string& out, std::string_view text, MarkupQuotes quotes) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes == MarkupQuotes::None ? "\"" : "&quot;";
                break;
            case '\'':
                // The numeric form works in XML and HTML alike, while HTML 4 has no named entity
                // for the apostrophe.
                out += quotes == MarkupQuotes::DoubleAndSingle ? "&#39;" : "'";
                break;
            default:
                out += c;
        }
    }
}

std::string escapeMarkup(std::string_view text, MarkupQuotes quotes) {
    std::string out;
    out.reserve(text.size());
    appendEscapedMarkup(out, text, quotes);
    return out;
}

}  // namespace ns
