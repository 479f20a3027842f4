#pragma once
// The record class's display strings: tag values as lozenge strings (one attachment per keyword,
// project, priority or follow-up date, drawn by the lozenge cells) for the message list's columns,
// the rich list's tag row and the tag strips; the per-size text attributes that measure them; and
// the height a tag-data dictionary needs at a width.
//
// A tag-data dictionary maps the tagging window's item identifiers ("Project", "Keywords",
// "TickleDate", "Priority", "Notes") to arrays of values; other keys draw nothing.
// Builders and heights run on the main thread; attributesForFontSize from any thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/foundation/Value.h"

class CorvaneDataDisplay {
public:
    // The five record attribute sets of one font size ("Bold", "Normal", "HighlightBold",
    // "HighlightNormal", "IdentifierBold"); built once per size.
    struct RecordAttributes {
        appkit::TextAttributes bold, normal, highlightBold, highlightNormal, identifierBold;
    };
    static RecordAttributes attributesForFontSize(double fontSize);

    // One lozenge each.
    static appkit::AttributedString keywordTagForItem(const std::string& keyword, int64_t index, int64_t count,
                                                      int64_t numberOfKeywords, bool showKeywordsAsLabels,
                                                      double fontSize);
    static appkit::AttributedString projectTagForItem(const std::string& project, int64_t index, int64_t count,
                                                      int64_t numberOfProjects, bool highlighted, double fontSize);
    static appkit::AttributedString priorityTagForItem(const ns::Value& priority, bool highlighted, double fontSize);
    static appkit::AttributedString tickleTagForItem(const ns::Value& date, bool highlighted, double fontSize);

    // Strings of lozenges. Keyword and project arrays may repeat titles (a conversation's members):
    // each title shows once with its count.
    static appkit::AttributedString attributedStringForKeywords(const std::vector<std::string>& keywords,
                                                                bool gmailLabels, double fontSize);
    static appkit::AttributedString attributedStringForProjects(const std::vector<std::string>& projects,
                                                                bool highlighted, double fontSize);
    // The first value only, right-aligned.
    static appkit::AttributedString attributedStringForPriorities(const ns::Array& priorities, bool highlighted,
                                                                  double fontSize);
    static appkit::AttributedString attributedStringForTickleDates(const ns::Array& dates, bool highlighted,
                                                                   double fontSize);
    // The first note as plain text in the 11-point system font.
    static appkit::AttributedString attributedStringForNotes(const ns::Array& notes, bool highlighted, double fontSize);
    // Every non-empty entry on its own line, in the dictionary's key order.
    static appkit::AttributedString attributedStringForData(const ns::Dictionary& data, bool highlighted,
                                                            double fontSize);

    // 19 points per keyword or project line (and then nothing else), else 19 per priority or date
    // line plus the laid-out height of the note. Note heights are cached per width and font size.
    static double heightOfTagData(const ns::Dictionary& data, double width, double fontSize);
};
