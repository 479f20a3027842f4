// Rich text read into an attributed string: the text, its paragraphs and its bold runs; tables and
// destinations skipped.
#include <gtest/gtest.h>

#include "platform/appkit/RTFText.h"

namespace {

TEST(RTFText, ReadsTextParagraphsAndStyles) {
    const std::string rtf =
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}{\\colortbl;\\red255\\green0\\blue0;}"
        "{\\*\\expandedcolortbl;;}\\f0\\b\\fs28 Corvane\\b0\\fs24 \\\nMade by Quenbry \\'96 caf\\u233?\\par "
        "a \\{brace\\} and \\\\ slash}";
    const appkit::AttributedString text = appkit::attributedStringFromRTF(rtf);
    EXPECT_EQ(text.string(), "Corvane\nMade by Quenbry \u2013 caf\u00e9\na {brace} and \\ slash");
    ASSERT_FALSE(text.runs().empty());
    EXPECT_EQ(text.runs().front().text, "Corvane");
    EXPECT_TRUE(text.runs().front().attributes.font->bold);
    EXPECT_EQ(text.runs().front().attributes.font->pointSize, 14);
    EXPECT_FALSE(text.runs().back().attributes.font->bold);
    EXPECT_EQ(appkit::attributedStringFromRTF("plain words").string(), "plain words");
}

}  // namespace
