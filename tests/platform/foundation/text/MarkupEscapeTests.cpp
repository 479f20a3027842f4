// Text into markup: & < > always become entities; quotes only as the place the text goes needs.
#include <gtest/gtest.h>

#include "platform/foundation/MarkupEscape.h"

namespace {

using ns::MarkupQuotes;

TEST(MarkupEscapeTest, EntitiesFollowWhereTheTextGoes) {
    const struct {
        const char* text;
        MarkupQuotes quotes;
        const char* expected;
    } cases[] = {
        {"a & b <c> d", MarkupQuotes::None, "a &amp; b &lt;c&gt; d"},
        {"say \"hi\" it's", MarkupQuotes::None, "say \"hi\" it's"},
        {"say \"hi\" it's", MarkupQuotes::Double, "say &quot;hi&quot; it's"},
        {"say \"hi\" it's", MarkupQuotes::DoubleAndSingle, "say &quot;hi&quot; it&#39;s"},
        {"&amp;", MarkupQuotes::Double, "&amp;amp;"},  // an entity in the text is text, not markup
        {"Grüße", MarkupQuotes::DoubleAndSingle, "Grüße"},
        {"", MarkupQuotes::Double, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::escapeMarkup(c.text, c.quotes), c.expected) << c.text;
}

}  // namespace
