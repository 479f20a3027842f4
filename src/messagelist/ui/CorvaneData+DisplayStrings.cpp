/*
 * Builds the attributed strings that show a record's keywords, projects, priority, follow-up date
 * and notes, and works out how tall they will be. The string builders reduce a list to its
 * distinct titles or its first item, then call the matching per-item builder, which makes a cell,
 * fills it, gives it a nominal size from measured text and wraps it as an attachment.
 * attributedStringForData joins these strings into lines, while heightOfTagData counts a fixed
 * height per lozenge line and lays out only notes. Two process-wide tables, one of text attributes
 * and one of note heights, save repeated work.
 */
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/appkit/Text.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/messagelist/ui/CVTagTextAttachmentCell.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

using appkit::AttributedString;

namespace {

// Guards the attribute table. The mutex is allocated once and never deleted, so it stays usable by
// code that runs while static objects are being destroyed at exit.
std::mutex& attributeLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Empty text counts as zero width without a layout, so a lozenge with no label is sized from its
// fixed allowances alone.
double measuredWidth(const std::string& text, const appkit::TextAttributes& attributes) {
    return text.empty() ? 0 : appkit::TextLayout(AttributedString(text, attributes)).size().width;
}
// Empty text is measured as a single space, so a lozenge without a label still gets the height of
// one line in its font.
double measuredHeight(const std::string& text, const appkit::TextAttributes& attributes) {
    return appkit::TextLayout(AttributedString(text.empty() ? " " : text, attributes)).size().height;
}

// Last step of each per-item builder. The attachment shares ownership of the cell, so the caller
// may drop its own pointer.
AttributedString lozenge(std::shared_ptr<CVTagTextAttachmentCell> cell) {
    return AttributedString::attachment(std::make_shared<appkit::TextAttachment>(std::move(cell)));
}

// The distinct titles in display order with their occurrence counts.
struct CountedTitles {
    std::vector<std::string> order;
    // Holds a key for each title in the order list, so looking up a listed title with at() cannot
    // throw.
    std::map<std::string, int64_t> counts;
};

// Counts duplicates while keeping the order of first appearance: "b", "a", "b" gives the order b,
// a with counts 2 and 1. A sort option of 0 leaves that order as it is, and the preferred lists
// are then ignored.
CountedTitles countedTitles(const std::vector<std::string>& titles, int64_t sortOption,
                            std::optional<std::vector<std::string>> preferredKeywords,
                            std::optional<std::vector<std::string>> preferredProjects) {
    CountedTitles out;
    for (const auto& title : titles)
        if (out.counts[title]++ == 0) out.order.push_back(title);
    if (sortOption != 0) {
        CVCountedSortContext context;
        // Copied rather than moved, because the counts are also part of the result.
        context.countedSet = out.counts;
        context.sortOptions = sortOption;
        context.preferredKeywords = std::move(preferredKeywords);
        context.preferredProjects = std::move(preferredProjects);
        // The sort is stable, so titles the comparison treats as equal stay in order of first
        // appearance. The comparison's signed result must be tested with a strict "less than":
        // accepting 0 as well would break the ordering the sort requires.
        std::stable_sort(out.order.begin(), out.order.end(), [&](const std::string& a, const std::string& b) {
            return descendingCountedSort(a, b, context) < 0;
        });
    }
    return out;
}

AttributedString rightAligned(AttributedString text) {
    appkit::ParagraphStyle style;
    style.alignment = appkit::TextAlignment::Right;
    text.addParagraphStyle(style);
    return text;
}

// A follow-up item's text: a date's relative text, a string as itself (noted), else nothing.
std::string tickleLabel(const ns::Value& item) {
    if (item.isDate()) return CVrelativeDateString(item.asDate());
    if (item.isString()) {
        ns::SystemLog::log("com.apple.mail", "NSLog", "follow-up item is text: " + item.stringValue());
        return item.stringValue();
    }
    return "";
}

// The note-height cache: a key of the dictionary, the width and the font size (so a list-font change
// never meets a height laid out for another size).
std::unordered_map<std::string, double>& heightCache() {
    // Each entry is the complete height for its key, including the lozenge lines beside the note,
    // so a hit can be returned as it stands. Entries are not removed here.
    static auto* cache = new std::unordered_map<std::string, double>;
    return *cache;
}

}  // namespace

// Returns a copy of the attribute set for a size, building it on first use. The lock is held
// through both lookup and build, so two callers cannot build or insert the same size at once.
CorvaneDataDisplay::RecordAttributes CorvaneDataDisplay::attributesForFontSize(double fontSize) {
    static auto* table = new std::map<double, RecordAttributes>;
    std::lock_guard guard(attributeLock());
    if (auto found = table->find(fontSize); found != table->end()) return found->second;
    // A size of 0 asks the platform for its standard size.
    const double size = fontSize > 0 ? fontSize : appkit::Font::systemFontSize();
    appkit::ParagraphStyle truncating;
    truncating.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
    // Makes one attribute set: a font, a grey level from 0 (black) to 1 (white), and optionally
    // the paragraph style that cuts long text off at the tail.
    auto set = [&](appkit::Font font, double white, bool paragraph) {
        appkit::TextAttributes a;
        a.font = font;
        a.foregroundColor = appkit::Color::deviceWhite(white, 1);
        if (paragraph) a.paragraphStyle = truncating;
        return a;
    };
    // The sets are matched to the record's fields by position, so their order must follow the
    // declaration: dark bold, dark regular, white bold, white regular, then white bold without the
    // truncating style.
    RecordAttributes built{
        set(appkit::Font::boldSystemFontOfSize(size), 0.2, true), set(appkit::Font::systemFontOfSize(size), 0.2, true),
        set(appkit::Font::boldSystemFontOfSize(size), 1.0, true), set(appkit::Font::systemFontOfSize(size), 1.0, true),
        set(appkit::Font::boldSystemFontOfSize(size), 1.0, false)};
    (*table)[fontSize] = built;
    return built;
}

// ---- One lozenge -------------------------------------------------------------------------------

AttributedString CorvaneDataDisplay::keywordTagForItem(const std::string& keyword, int64_t index, int64_t count,
                                                       int64_t numberOfKeywords, bool showKeywordsAsLabels,
                                                       double fontSize) {
    KeywordManager& manager = KeywordManager::sharedInstance();
    std::shared_ptr<CVKeywordTextAttachmentCell> cell;
    const auto labels = showKeywordsAsLabels ? manager.gmailLabelStrings() : std::vector<std::string>{};
    // A Gmail label wins over a Finder tag of the same name, since the tags are searched only when
    // this test fails. With labels switched off the list is empty and the test cannot succeed.
    if (std::find(labels.begin(), labels.end(), keyword) != labels.end()) {
        cell = std::make_shared<CVGmailLabelTextAttachmentCell>();
    } else {
        for (const auto& tag : manager.finderTags()) {
            if (tag->title() != keyword) continue;
            cell = std::make_shared<CVFinderTagTextAttachmentCell>();
            // Only the Finder look is given a colour here; the other two leave the cell's colour
            // unset.
            cell->setColor(tag->color());
            break;
        }
        if (!cell) cell = std::make_shared<CVKeywordTextAttachmentCell>();
    }
    cell->setLabel(keyword);
    cell->setCount(count);
    cell->setIndex(index);
    cell->setFontSize(fontSize);
    cell->setCountItemsInString(numberOfKeywords);
    // A size of 0 is measured at 11 points, but the cell above received the size exactly as
    // passed.
    const RecordAttributes a = attributesForFontSize(fontSize > 0 ? fontSize : 11);
    const double c = count > 1 ? 15 : 0;
    // A count above 1 reserves 15 points more. For text 40.6 wide and a count of 3, floor(40.6 +
    // 15 + 6) + 3 gives 64; a Finder tag then adds 14, making 78.
    double width = std::floor(measuredWidth(keyword, a.normal) + c + 6) + 3;
    if (std::dynamic_pointer_cast<CVFinderTagTextAttachmentCell>(cell)) width += 14;
    cell->setCellSize({width, measuredHeight(keyword, a.normal) + 3});
    return lozenge(cell);
}

AttributedString CorvaneDataDisplay::projectTagForItem(const std::string& project, int64_t index, int64_t count,
                                                       int64_t numberOfProjects, bool highlighted, double fontSize) {
    auto cell = std::make_shared<CVProjectTextAttachmentCell>();
    cell->setLabel(project);
    cell->setColor(ProjectManager::sharedInstance().colorForProject(project));
    cell->setCount(count);
    cell->setIndex(index);
    cell->setFontSize(fontSize);
    cell->setCountItemsInString(numberOfProjects);
    cell->setHighlighted(highlighted);
    // Unlike the other lozenges, a size of 0 is passed on here and so measures at the system font
    // size, not 11.
    const RecordAttributes a = attributesForFontSize(fontSize);
    // Even a count of 1 reserves 10 points here. Bold text 40.6 wide then gives floor(40.6 + 10 +
    // 6) + 2 = 58.
    const double c = count > 1 ? 15 : 10;
    cell->setCellSize({std::floor(measuredWidth(project, a.bold) + c + 6) + 2, measuredHeight(project, a.bold) + 4});
    return lozenge(cell);
}

AttributedString CorvaneDataDisplay::priorityTagForItem(const ns::Value& priority, bool highlighted, double fontSize) {
    auto cell = std::make_shared<CVPriorityTextAttachmentCell>();
    cell->setValue(priority);
    cell->setHighlighted(highlighted);
    cell->setFontSize(fontSize);
    // The cell gets no label, only the value, because its class derives the label from that value.
    // This copy serves for measuring, and must match what the cell shows for the size to fit.
    const std::string label = labelForPriority(priority);
    const RecordAttributes a = attributesForFontSize(fontSize > 0 ? fontSize : 11);
    cell->setCellSize({std::floor(measuredWidth(label, a.normal) + 16) + 3, measuredHeight(label, a.normal) + 5});
    return lozenge(cell);
}

AttributedString CorvaneDataDisplay::tickleTagForItem(const ns::Value& date, bool highlighted, double fontSize) {
    auto cell = std::make_shared<CVTickleTextAttachmentCell>();
    cell->setValue(date);
    cell->setHighlighted(highlighted);
    cell->setFontSize(fontSize);
    const std::string label = tickleLabel(date);
    const RecordAttributes a = attributesForFontSize(fontSize > 0 ? fontSize : 11);
    // The same size rule as for a priority: text 30.2 wide gives floor(30.2 + 16) + 3 = 49.
    cell->setCellSize({std::floor(measuredWidth(label, a.normal) + 16) + 3, measuredHeight(label, a.normal) + 5});
    return lozenge(cell);
}

// ---- Strings -----------------------------------------------------------------------------------

AttributedString CorvaneDataDisplay::attributedStringForKeywords(const std::vector<std::string>& keywords,
                                                                 bool gmailLabels, double fontSize) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    const int64_t option = defaults.integerForKey("keywordSortOption");
    const bool hideCounts = defaults.boolForKey("hideKeywordCountMarker");
    KeywordManager& manager = KeywordManager::sharedInstance();
    // The preferred titles are fetched only when a sort will use them.
    const CountedTitles titles =
        countedTitles(keywords, option, option != 0 ? std::optional(manager.titlesOfPreferredKeywords()) : std::nullopt,
                      std::nullopt);
    AttributedString out;
    // Counts distinct titles, including any system label skipped below, so each cell's index stays
    // within the total it is told.
    const auto total = static_cast<int64_t>(titles.order.size());
    for (int64_t i = 0; i < total; ++i) {
        const std::string& title = titles.order[static_cast<size_t>(i)];
        // A Gmail system label keeps its place (the later ones' indexes stay) but shows nothing.
        if (gmailLabels && KeywordManager::isGmailSystemLabelString(title)) continue;
        // Hiding counts passes 1 for each title, which also drops the extra width reserved for a
        // count. Sorting has already used the real counts.
        out.append(keywordTagForItem(title, i, hideCounts ? 1 : titles.counts.at(title), total, gmailLabels, fontSize));
    }
    return out;
}

AttributedString CorvaneDataDisplay::attributedStringForProjects(const std::vector<std::string>& projects,
                                                                 bool highlighted, double fontSize) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // Projects share the keywords' sort setting, but have their own setting for hiding counts.
    const int64_t option = defaults.integerForKey("keywordSortOption");
    const bool hideCounts = defaults.boolForKey("hideProjectCountMarker");
    const CountedTitles titles =
        countedTitles(projects, option, std::nullopt,
                      option != 0 ? std::optional(ProjectManager::sharedInstance().preferredProjects()) : std::nullopt);
    AttributedString out;
    const auto total = static_cast<int64_t>(titles.order.size());
    for (int64_t i = 0; i < total; ++i) {
        const std::string& title = titles.order[static_cast<size_t>(i)];
        out.append(projectTagForItem(title, i, hideCounts ? 1 : titles.counts.at(title), total, highlighted, fontSize));
    }
    return out;
}

// Shows only the first priority, however many the array holds; an empty array gives an empty
// string.
AttributedString CorvaneDataDisplay::attributedStringForPriorities(const ns::Array& priorities, bool highlighted,
                                                                   double fontSize) {
    if (priorities.empty()) return {};
    return rightAligned(priorityTagForItem(priorities.front(), highlighted, fontSize));
}

AttributedString CorvaneDataDisplay::attributedStringForTickleDates(const ns::Array& dates, bool highlighted,
                                                                    double fontSize) {
    if (dates.empty()) return {};
    return rightAligned(tickleTagForItem(dates.front(), highlighted, fontSize));
}

// Shows the first note in the 11-point system font, whatever highlight or size the caller passes.
AttributedString CorvaneDataDisplay::attributedStringForNotes(const ns::Array& notes, bool, double) {
    if (notes.empty()) return {};
    appkit::TextAttributes a;
    a.font = appkit::Font::systemFontOfSize(11);
    appkit::ParagraphStyle left;
    left.alignment = appkit::TextAlignment::Left;
    a.paragraphStyle = left;
    return AttributedString(notes.front().stringValue(), a);
}

namespace {
// Drops values that are not strings, so they neither appear nor count towards the total.
std::vector<std::string> stringsOf(const ns::Array& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (v.isString()) out.push_back(v.stringValue());
    return out;
}
}  // namespace

// Lines follow the dictionary's own iteration order, not the order of the tests below.
AttributedString CorvaneDataDisplay::attributedStringForData(const ns::Dictionary& data, bool highlighted,
                                                             double fontSize) {
    AttributedString out;
    bool first = true;
    for (const auto& [key, value] : data) {
        // Skipped before the line break is added, so an absent or empty list leaves no blank line.
        if (!value.isArray() || value.asArray().empty()) continue;
        if (!first) out.append(AttributedString("\n"));
        first = false;
        const ns::Array& items = value.asArray();
        if (key == kCVProjectIdentifier) {
            out.append(attributedStringForProjects(stringsOf(items), highlighted, fontSize));
        } else if (key == kCVKeywordIdentifier) {
            // Passing false keeps Gmail labels in the plain or Finder look, and leaves system
            // labels visible.
            out.append(attributedStringForKeywords(stringsOf(items), false, fontSize));
        } else if (key == kCVTickleIdentifier) {
            out.append(attributedStringForTickleDates(items, highlighted, fontSize));
        } else if (key == kCVPriorityIdentifier) {
            out.append(attributedStringForPriorities(items, highlighted, fontSize));
        } else if (key == kCVNotesIdentifier) {
            out.append(attributedStringForNotes(items, highlighted, fontSize));
        }
    }
    return out;
}

// ---- Heights -----------------------------------------------------------------------------------

double CorvaneDataDisplay::heightOfTagData(const ns::Dictionary& data, double width, double fontSize) {
    if (data.empty()) return 0;
    // Yields true or false, which the sums below add as 1 or 0.
    auto nonEmpty = [&](const char* key) {
        auto found = data.find(key);
        return found != data.end() && found->second.isArray() && !found->second.asArray().empty();
    };
    // The mere presence of either key decides the result, and the other entries are then not
    // counted. Keywords and projects both filled give 38, one filled gives 19, and keys holding
    // only empty lists give 0.
    if (data.count(kCVKeywordIdentifier) || data.count(kCVProjectIdentifier))
        return 19.0 * (nonEmpty(kCVKeywordIdentifier) + nonEmpty(kCVProjectIdentifier));
    double height = 19.0 * (nonEmpty(kCVPriorityIdentifier) + nonEmpty(kCVTickleIdentifier));
    auto notes = data.find(kCVNotesIdentifier);
    if (notes == data.end()) return height;
    // Works on a copy, so the two added entries never reach the caller's data. The key covers the
    // whole dictionary, so a changed note, priority or date leads to a fresh measurement.
    ns::Dictionary keyDictionary = data;
    keyDictionary["drawWidth"] = ns::Value(width);
    keyDictionary["fontSize"] = ns::Value(fontSize);
    const ns::Data keyData = ns::dataFromPropertyList(ns::Value(keyDictionary), ns::PlistFormat::Binary);
    // Built from the full byte range, since binary data may contain zero bytes that would cut
    // short a C-style string.
    const std::string key(keyData.begin(), keyData.end());
    auto& cache = heightCache();
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    // The lozenge lines are counted above: only the note's own text is laid out here, so a note
    // beside a priority or a date adds its height once.
    ns::Dictionary noteOnly{{kCVNotesIdentifier, notes->second}};
    const AttributedString text = attributedStringForData(noteOnly, false, fontSize);
    // With no note text the height is just that of the lozenge lines, and it is cached as well.
    if (text.length() == 0) {
        cache[key] = height;
        return height;
    }
    // A priority beside a note that lays out 42 points high gives 19 + 42 = 61.
    height += appkit::TextLayout(text, width).size().height;
    cache[key] = height;
    return height;
}
