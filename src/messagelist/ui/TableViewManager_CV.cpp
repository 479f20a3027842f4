/*
 * Adds the tag columns to the host's message list by exchanging methods on its table manager,
 * table view and column manager, and reaches the host's own version under the CV-prefixed name.
 * Installing puts the three provider classes in place under one lock, then sets up the sorting,
 * row, rich-list and conversation hooks; uninstalling goes backwards. A reload stores the font
 * size and colouring setting on the table before the host reloads, and the cell methods read the
 * size from there. A cell's value starts as the host's answer and is replaced from the message
 * that CVMessageForRow finds.
 */
#include "src/messagelist/ui/TableViewManager_CV.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/appkit/FontArchive.h"
#include "platform/appkit/Text.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/messagelist/CVMessageListColumns.h"
#include "src/messagelist/ui/CVListRows.h"
#include "src/messagelist/ui/CVRichListRows.h"
#include "src/messagelist/ui/CVConversations.h"
#include "platform/mail/ui/MessageListViews.h"
#include "src/messagelist/ui/CVListSorting.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"

using mail::CellValue;
using mail::MailTableViewRef;
using mail::MessageListCellRef;
using mail::MessageListColumnRef;
using mail::MessageRef;

namespace {

// The addresses of these two constants are the association keys and their values are not read, so
// each setting needs its own object. Folding them into one would let the colour flag overwrite the
// font size.
const char kCachedFontSizeKey = 0;
const char kColorByTagsKey = 0;

// Null until installation looks it up; while it is null, CVMessageForRow uses the filtered-message
// selector.
objc::Class gMessageListItemClass = nullptr;

// An empty identifier counts as 0, below the tag columns, so setupColumns keeps a host column that
// has none; "25" gives 25.
int64_t identifierNumber(const std::string& identifier) {
    return identifier.empty() ? 0 : ns::leadingInteger(identifier);
}

// The index set holds long, hence the cast. A null table counts as nothing selected, so its cells
// are drawn unhighlighted.
bool selected(const MailTableViewRef& table, int64_t row) {
    return table && table->selectedRowIndexes().count(static_cast<long>(row));
}

// Reads what cacheReloadState stored at the last reload, not the live setting, so cells drawn
// between two reloads share one size. A null table, or one that has not reloaded yet, gives 11.
double cachedFontSize(const MailTableViewRef& table) {
    return table ? objc::associatedValue<double>(table.get(), &kCachedFontSizeKey).value_or(11.0) : 11.0;
}

// The list's font size: the host's archived list font, else the date column's cached size, else 11.
double listFontSize() {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // The result is always above zero: an archive that does not decode, or decodes to a size of 0,
    // falls through to the date column's cache, and a cached size that is not positive falls
    // through to 11. An archived 13-point font gives 13 whatever the cache holds.
    const ns::Value archived = defaults.mailDefaultForKey("MessageListFont");
    if (archived.isData())
        if (auto font = appkit::unarchivedFont(archived.asData()); font && font->pointSize > 0) return font->pointSize;
    const double cached = defaults.mailDefaultForKey("DateCellWidthCache")["FontSize"].doubleValue();
    return cached > 0 ? cached : 11.0;
}

// Stores both values on the table object itself, so two lists keep separate copies and the values
// go away with their table. Must run before the host's reload, because cells filled by it read the
// font size through cachedFontSize.
void cacheReloadState(objc::Object* table) {
    objc::objc_setAssociatedObject(table, &kCachedFontSizeKey, listFontSize());
    objc::objc_setAssociatedObject(table, &kColorByTagsKey,
                                   CVDefaults::sharedDefaults().boolForKey("colorMessageUsingTagData"));
}

// "showMessageID" is read until it has a value, then kept.
bool showMessageID() {
    // Guards the kept value, which outlives the call; without it two threads asking at once could
    // write it together.
    static std::mutex lock;
    static std::optional<bool> kept;
    std::lock_guard guard(lock);
    if (kept) return *kept;
    const ns::Value v = CVDefaults::sharedDefaults().defaultForKey("showMessageID");
    // A missing value is not kept, so setting it later still takes effect at the next call. Once a
    // value has been seen, changing it has no effect until the process restarts.
    if (!v.isNull()) kept = v.boolValue();
    return v.boolValue();
}

// "📔 " and the note, the note made italic (oblique and lowered without an italic face).
appkit::AttributedString noteAsSubject(objc::Object* manager, const std::string& note, const MessageRef& message,
                                       int64_t row) {
    // The note is an argument only: whatever it holds shows as typed.
    appkit::AttributedString text = objc::send<appkit::AttributedString>(
        manager, "_truncatedAttributedStringForString:message:row:shouldIndent:", "\xF0\x9F\x93\x94 " + note, message,
        row, false);
    // Rebuilt run by run so that the other attributes the host gave a run, such as its colour,
    // carry over. The leading sign goes through the same step as the note.
    appkit::AttributedString out;
    for (const auto& run : text.runs()) {
        appkit::TextAttributes a = run.attributes;
        const appkit::Font font = a.font.value_or(appkit::Font::systemFontOfSize(12));
        const appkit::Font italic = appkit::Font::convertToItalic(font);
        // Getting the same font back means the conversion found no other face to use, so the slant
        // is imitated instead.
        if (italic == font) {
            a.obliqueness = 0.16;
            a.baselineOffset = -2.0;
        } else {
            a.font = italic;
        }
        out.append(appkit::AttributedString(run.text, a));
    }
    return out;
}

// The identifier is the column's number as text, and the saved name is looked up from that number,
// empty when it has none. An empty title key skips the string lookup, as for the icon column.
MessageListColumnRef tagColumn(const std::string& identifier, const std::string& titleKey, double width) {
    auto column = std::make_shared<mail::MessageListColumn>();
    column->identifier = identifier;
    column->title = titleKey.empty() ? "" : CVPluginLocalizedString(titleKey, "CorvaneStrings");
    column->width = width;
    column->saveName = CVColumnNameFromNumber(ns::leadingInteger(identifier)).value_or("");
    return column;
}

// ---- TableViewManager_CV -----------------------------------------------------------------------

void setupColumns(objc::Object* self) {
    // The host sets up its own columns first, because the list read below has to contain them.
    objc::send(self, "CV_setupColumnsForTableView");
    auto table = objc::send<MailTableViewRef>(self, "tableView");
    std::vector<MessageListColumnRef> columns;
    // Drops tag columns left from an earlier set-up, so that the list never holds them twice: an
    // old "25" goes and the new one below takes its place.
    for (const auto& c : objc::send<std::vector<MessageListColumnRef>>(self, "_tableColumns"))
        if (c && identifierNumber(c->identifier) < kCVFirstTagColumn) columns.push_back(c);
    const std::vector<MessageListColumnRef> added{
        tagColumn(kCVColumnIdentifierProject, "Project", 50), tagColumn(kCVColumnIdentifierKeywords, "Keyword", 95),
        tagColumn(kCVColumnIdentifierTickleDate, "Due Date", 50),
        tagColumn(kCVColumnIdentifierImportance, "Priority", 50), tagColumn(kCVColumnIdentifierIcon, "", 16)};
    // The icon column is the last of the list, and a mask of 0 keeps it from being resized along
    // with the others. A column added after it here would receive the mask instead.
    added.back()->resizingMask = 0;
    // The table gets each column directly and the manager gets the full list through
    // setTableColumns: below. Both must know them: setupWidths searches the manager's list, while
    // isColumnVisible asks the table.
    for (const auto& c : added) {
        if (table) objc::send(table, "addTableColumn:", c);
        columns.push_back(c);
    }
    objc::send(self, "_configureColumnForEndTruncation:", std::string(kCVColumnIdentifierProject));
    objc::send(self, "_configureColumnForEndTruncation:", std::string(kCVColumnIdentifierKeywords));
    objc::send(self, "setTableColumns:", columns);
    objc::send(self, "_configureColumnForImageCell:alignment:", std::string(kCVColumnIdentifierIcon), int64_t{0});
}

// The width a due date's lozenge takes in the list's font, with the cell's margins: the date
// column is never narrower, so a date shows whole whatever the date format (61 points hold only
// the platform's short dates). Measured on the widest of a date far ahead and tomorrow's word.
double dueDateLozengeWidth() {
    // Reads the live setting rather than a table's cached size, since no table is at hand here and
    // none may have reloaded yet.
    const double size = listFontSize();
    const ns::Date now = ns::Clock::now();
    double widest = 0;
    for (const ns::Date date : {ns::Date{now.seconds + 86400}, ns::Date{now.seconds + 5 * 365.25 * 86400 + 40 * 86400}})
        widest = std::max(
            widest,
            appkit::TextLayout(CorvaneDataDisplay::tickleTagForItem(ns::Value(date), false, size)).size().width);
    // Rounds up before adding 6 points for the margins: a widest lozenge of 70.2 points gives 71 +
    // 6 = 77.
    return std::ceil(widest) + 6;
}

// The host's sizing runs first, so the limits set here have the last word. A column that is not in
// the manager's list is skipped.
void setupWidths(objc::Object* self) {
    objc::send(self, "CV_setupTableColumnWidths");
    const auto columns = objc::send<std::vector<MessageListColumnRef>>(self, "_tableColumns");
    auto find = [&](const char* identifier) -> MessageListColumnRef {
        for (const auto& c : columns)
            if (c && c->identifier == identifier) return c;
        return nullptr;
    };
    if (auto icon = find(kCVColumnIdentifierIcon)) {
        // Room for three digits in the list's font. Equal minimum, maximum and width then leave
        // the column no range to be resized in.
        const double w = appkit::sizeOfString("666", objc::send<appkit::Font>(self, "font")).width;
        icon->minWidth = icon->maxWidth = icon->width = w;
        icon->headerImage = CVbundleImageNamed("CorvaneHeaderCellIcon");
        icon->headerAccessibilityTitle = "Corvane";
    }
    // Raises the minimum and leaves the current width alone. A needed width of 77 makes the
    // minimum 77, while one of 50 leaves it at 61.
    if (auto due = find(kCVColumnIdentifierTickleDate)) due->minWidth = std::max(61.0, dueDateLozengeWidth());
}

// Host columns keep the host's answer. A tag column is looked up in the table, which answers -1
// for an identifier it does not hold; without a table the answer is false.
bool isColumnVisible(objc::Object* self, int64_t column) {
    if (!CVIsTagColumn(column)) return objc::send<bool>(self, "CVisColumnVisible:", column);
    auto table = objc::send<MailTableViewRef>(self, "tableView");
    return table && objc::send<int64_t>(table, "columnWithIdentifier:", std::to_string(column)) != -1;
}

CellValue objectValue(objc::Object* self, MailTableViewRef table, MessageListColumnRef column, int64_t row) {
    // Asked even for tag columns, because this answer is the fallback when there is no column or
    // message and for identifiers not handled below. A tag column whose message has no such tag
    // returns nullopt instead.
    CellValue host = objc::send<CellValue>(self, "CVtableView:objectValueForTableColumn:row:", table, column, row);
    if (!column) return host;
    const MessageRef message = CVMessageForRow(self, row);
    if (!message) return host;
    const bool highlighted = selected(table, row);
    const double size = cachedFontSize(table);
    const std::string& id = column->identifier;
    if (id == "4") {
        // Column "4" is taken over only while the setting is on. A remote ID "57" and a message ID
        // "abc" show as "57/abc"; without a remote ID just "abc" shows.
        if (!showMessageID()) return host;
        column->maxWidth = 100.0;
        const std::string remote = objc::send<std::string>(message, "remoteID");
        const std::string text = (remote.empty() ? "" : remote + "/") + objc::send<std::string>(message, "messageID");
        return objc::send<appkit::AttributedString>(
            self, "_truncatedAttributedStringForString:message:row:shouldIndent:", text, message, row, false);
    }
    if (id == kMFMessageListColumnIdentifierSubject) {
        auto note = objc::send<std::optional<std::string>>(message, "corvaneAlternateSubject");
        // An absent note keeps the host's subject; a note that is present but empty still replaces
        // it.
        if (!note) return host;
        return noteAsSubject(self, *note, message, row);
    }
    if (id == kCVColumnIdentifierProject) {
        auto projects = objc::send<std::optional<std::vector<std::string>>>(message, "corvaneProjectArray");
        if (!projects || projects->empty()) return std::nullopt;
        return CorvaneDataDisplay::attributedStringForProjects(*projects, highlighted, size);
    }
    if (id == kCVColumnIdentifierKeywords) {
        auto keywords = objc::send<std::vector<std::string>>(message, "corvaneKeywords");
        if (keywords.empty()) return std::nullopt;
        // Keywords are drawn 2 points below the list's size, so an 11-point list shows them at 9.
        return CorvaneDataDisplay::attributedStringForKeywords(keywords, true, size - 2.0);
    }
    // The builders set an alignment of their own for these strings, so a left paragraph style is
    // laid over the text before it goes into a table cell.
    auto leftAligned = [](appkit::AttributedString text) {
        appkit::ParagraphStyle left;
        left.alignment = appkit::TextAlignment::Left;
        text.addParagraphStyle(left);
        return text;
    };
    if (id == kCVColumnIdentifierImportance) {
        const ns::Value priority = objc::send<ns::Value>(message, "corvanePriority");
        if (priority.isNull()) return std::nullopt;
        // The builder takes an array and draws its first value, so the single priority is wrapped
        // in an array of one.
        return leftAligned(CorvaneDataDisplay::attributedStringForPriorities(ns::Array{priority}, highlighted, size));
    }
    if (id == kCVColumnIdentifierTickleDate) {
        auto due = objc::send<std::optional<ns::Date>>(message, "earliestDueDate");
        if (!due) return std::nullopt;
        return leftAligned(
            CorvaneDataDisplay::attributedStringForTickleDates(ns::Array{ns::Value(*due)}, highlighted, size));
    }
    return host;
}

void willDisplayCell(objc::Object* self, MailTableViewRef table, MessageListCellRef cell, MessageListColumnRef column,
                     int64_t row) {
    // The host prepares the cell first, so that the image and the editing flag set below are not
    // overwritten by it.
    objc::send(self, "CVtableView:willDisplayCell:forTableColumn:row:", table, cell, column, row);
    if (!cell || !column) return;
    const int64_t number = identifierNumber(column->identifier);
    if (column->identifier == kCVColumnIdentifierIcon) {
        const MessageRef message = CVMessageForRow(self, row);
        auto image = CVbundleImageNamed("corvaneListViewIcon");
        if (message && image && objc::send<bool>(message, "hasCorvaneData")) {
            // Both limits take the image's height, which holds the icon to a square: an image 16
            // points high is limited to 16 by 16. A message without tag data leaves the cell's
            // image as the host set it.
            cell->maxHeight = cell->maxWidth = image->size().height;
            cell->image = image;
        }
    }
    // Tag cells show strings built from the message's tags, so editing in place is turned off
    // whatever the host decided.
    if (CVIsTagColumn(number) && cell->editable) cell->editable = false;
}

// A view-based row whose message shows its note as subject: "📔 " and the note, the note's part
// in the italic face of the subject's font (oblique 0.16 without one; no lowering here).
void prepareCell(objc::Object* self, std::shared_ptr<appkit::View> cell, MessageRef message) {
    // The host fills the row first, since its subject text supplies the attributes copied below.
    // The selector is tested before subjectView is asked for, because not each cell class needs to
    // have one.
    objc::send(self, "CV_prepareCell:withMessage:", cell, message);
    if (CV_OSVersion() < 10 || !cell || !message || !objc::respondsToSelector(cell, "subjectView")) return;
    auto note = objc::send<std::optional<std::string>>(message, "corvaneAlternateSubject");
    if (!note) return;
    auto subject = objc::send<std::shared_ptr<mail::MessageListTextField>>(cell, "subjectView");
    if (!subject) return;
    // The first run's attributes stand for the whole subject. A subject without runs starts from
    // default attributes, and the 12-point system font then serves to find the italic face.
    const appkit::TextRun* first = subject->value.runAtIndex(0);
    const appkit::TextAttributes start = first ? first->attributes : appkit::TextAttributes{};
    appkit::TextAttributes slanted = start;
    const appkit::Font font = start.font.value_or(appkit::Font::systemFontOfSize(12));
    const appkit::Font italic = appkit::Font::convertToItalic(font);
    if (italic == font)
        slanted.obliqueness = 0.16;
    else
        slanted.font = italic;
    // The note is an argument only: whatever it holds shows as typed.
    appkit::AttributedString text("\xF0\x9F\x93\x94", start);
    text.append(appkit::AttributedString(" " + *note, slanted));
    objc::send(subject, "setAttributedStringValue:", text);
}

// Built on the first call and kept, so the class name is registered once. The class is a source of
// methods for CVProviderInstallation to put on the host's table manager.
objc::Class tableViewManagerProvider() {
    static objc::Class cls =
        CVAddRowMethods(CVAddSortColumnMethods(objc::ClassBuilder("TableViewManager_CV", CVSwizzle::cls())))
            .method("CV_setupColumnsForTableView", [](objc::Object* self) { setupColumns(self); })
            .method("CV_setupTableColumnWidths", [](objc::Object* self) { setupWidths(self); })
            .method("CVisColumnVisible:",
                    [](objc::Object* self, int64_t column) { return isColumnVisible(self, column); })
            .method("CVtableView:objectValueForTableColumn:row:", &objectValue)
            .method("CVtableView:willDisplayCell:forTableColumn:row:", &willDisplayCell)
            .method("CV_isColumnVisibleInSettings:",
                    [](objc::Object* self, int64_t column) {
                        // Once the methods are exchanged, this name reaches the host's own method,
                        // so the send does not recurse; the host's answer is passed on unchanged.
                        // The row count below works the same way.
                        return objc::send<bool>(self, "CV_isColumnVisibleInSettings:", column);
                    })
            .method("CVnumberOfRowsInTableView:",
                    [](objc::Object* self, MailTableViewRef table) {
                        return objc::send<int64_t>(self, "CVnumberOfRowsInTableView:", table);
                    })
            .method("cvMessageListController",
                    [](objc::Object* self) {
                        // The controller has a different selector from version 12 on.
                        // CVMessageForRow gets its controller through this method, so the choice
                        // is made in one place.
                        return objc::send<std::shared_ptr<objc::Object>>(
                            self, CV_OSVersion() >= 12 ? "messageListContentController" : "messageMall");
                    })
            .method("cvMessageForRow:", [](objc::Object* self, int64_t row) { return CVMessageForRow(self, row); })
            .method("CV_prepareCell:withMessage:", &prepareCell)
            .protocol("TableViewManager_CV_10_9_MIN", {"-CV_prepareCell:withMessage:"})
            .protocol(
                "TableViewManager_CV",
                {"-CV_setupColumnsForTableView", "-CV_setupTableColumnWidths", "-CVisColumnVisible:",
                 "-CVtableView:objectValueForTableColumn:row:", "-CVtableView:willDisplayCell:forTableColumn:row:",
                 "-CV_isColumnVisibleInSettings:", "-CVnumberOfRowsInTableView:", "-CVsortColumn",
                 "-CVsetSortColumn:ascending:", "-CVsortByStringForColumn:", "-CVclearSearch"})
            .registerClass();
    return cls;
}

// ---- MailTableView_CV --------------------------------------------------------------------------

objc::Class tableViewProvider() {
    // Both reload methods refresh the state kept on the table and then hand over to the host. The
    // two added getters read it back, giving 11 points and false before the first reload.
    static objc::Class cls =
        CVAddTableViewRowMethods(objc::ClassBuilder("MailTableView_CV", CVSwizzle::cls()))
            .method("CVreloadData",
                    [](objc::Object* self) {
                        // A whole reload (a layout switch among its causes) reads the host's and the
                        // tag row's settings afresh; between reloads they are kept for 5 seconds.
                        CVDefaults::sharedDefaults().resetCache();
                        CVForgetTagRowSettings();
                        // Has to follow the cache reset, because listFontSize reads through
                        // CVDefaults and could otherwise store an old size again, and has to
                        // precede the host's reload, which fills cells from the stored size.
                        cacheReloadState(self);
                        objc::send(self, "CVreloadData");
                    })
            .method("CVreloadDataForRowIndexes:columnIndexes:",
                    [](objc::Object* self, std::vector<int64_t> rows, std::vector<int64_t> columns) {
                        // Unlike a whole reload, this leaves the settings cache alone, so the
                        // values stored here can lag behind a change for as long as that cache is
                        // kept.
                        cacheReloadState(self);
                        objc::send(self, "CVreloadDataForRowIndexes:columnIndexes:", rows, columns);
                    })
            .method("cvCachedFontSize",
                    [](objc::Object* self) {
                        return objc::associatedValue<double>(self, &kCachedFontSizeKey).value_or(11.0);
                    })
            .method(
                "cvColorMessageUsingTags",
                [](objc::Object* self) { return objc::associatedValue<bool>(self, &kColorByTagsKey).value_or(false); })
            .protocol("MailTableView_CV", {"-CVreloadData", "-CVreloadDataForRowIndexes:columnIndexes:"})
            .registerClass();
    return cls;
}

// ---- MessageListColumnManager_CV ---------------------------------------------------------------

ns::Dictionary preferencesOfMailboxes(objc::Object* self, const std::vector<std::string>& mailboxes,
                                      int64_t* typeOut = nullptr) {
    // The host's call writes this flag through the pointer and so needs a place for it. The
    // preferences are looked up by mailbox type alone.
    bool multiple = false;
    const int64_t type = objc::send<int64_t>(self, "typeOfMailboxes:multiple:", mailboxes, &multiple);
    if (typeOut) *typeOut = type;
    return objc::send<ns::Dictionary>(self, "_tableColumnPreferencesForMailboxType:", type);
}

ns::Value settingForColumn(objc::Object* self, int64_t column, std::string key, std::vector<std::string> mailboxes) {
    // Answers from the preferences for host and tag columns alike, without calling the host's
    // version. Keys are column numbers as text, so 25 is looked up as "25"; a column without an
    // entry gives a null value.
    const ns::Dictionary prefs = preferencesOfMailboxes(self, mailboxes);
    auto entry = prefs.find(std::to_string(column));
    return entry != prefs.end() ? entry->second[key] : ns::Value();
}

ns::Array visibleSettings(objc::Object* self, std::vector<std::string> mailboxes, bool multiple, int64_t type,
                          double lastViewed, bool threaded, bool searching, int64_t searchTarget,
                          std::string searchField, MailTableViewRef table) {
    // The host's answer is a flat list of pairs, identifier then width, with identifiers at the
    // even indexes. The search and the insertions below depend on that layout.
    ns::Array out = objc::send<ns::Array>(
        self,
        "CV_visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:withLastViewedDate:isThreaded:isSearching:"
        "searchTarget:searchField:tableView:",
        mailboxes, multiple, type, lastViewed, threaded, searching, searchTarget, searchField, table);
    const ns::Dictionary prefs = objc::send<ns::Dictionary>(self, "_tableColumnPreferencesForMailboxType:", type);
    auto location = prefs.find(kMFMessageListColumnIdentifierMailbox);
    const bool locationVisible = location != prefs.end() && location->second["isVisible"].boolValue();
    // The key under which a width is stored also depends on whether the mailbox column shows, so
    // that has to be known before the key is asked for.
    const std::string widthKey =
        objc::send<std::string>(self, "_widthKeyForMailboxType:isThreaded:isSearching:locationIsVisible:", type,
                                threaded, searching, locationVisible);
    // Collected first and inserted later in ascending position, so a column placed at 2 is already
    // counted when the one for 5 goes in. The multimap keeps columns that share a position instead
    // of dropping one.
    std::multimap<int64_t, std::pair<std::string, ns::Value>> collected;
    for (const auto& [key, entry] : prefs) {
        const int64_t number = identifierNumber(key);
        // The second test refuses a key such as "25x", whose leading number is 25 but which is not
        // the column's identifier.
        if (!CVIsTagColumn(number) || key != std::to_string(number)) continue;
        bool present = false;
        // Steps by two so that a width is never mistaken for an identifier. A column the host has
        // already listed is not added again.
        for (size_t i = 0; i < out.size(); i += 2) present = present || out[i].stringValue() == key;
        if (present || !entry["isVisible"].boolValue()) continue;
        ns::Value width = entry[widthKey];
        // A column with no width stored for this kind of view gets 50, given as text.
        if (width.isNull()) width = ns::Value("50");
        collected.insert({entry["position"].integerValue(), {key, width}});
    }
    const int64_t offset = threaded ? 0 : -1;
    for (const auto& [position, pair] : collected) {
        // Turns a position into an index of the flat list, two slots a column: position 3 gives (3
        // - 1) * 2 = 4 in an unthreaded list and 3 * 2 = 6 in a threaded one. A negative index, or
        // one at or past the end, appends the pair instead.
        const int64_t index = (position + offset) * 2;
        if (index >= 0 && index < static_cast<int64_t>(out.size())) {
            out.insert(out.begin() + index, {ns::Value(pair.first), pair.second});
        } else {
            out.push_back(ns::Value(pair.first));
            out.push_back(pair.second);
        }
    }
    return out;
}

objc::Class columnManagerProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListColumnManager_CV", CVSwizzle::cls())
            .method("CV_settingForColumn:forKey:forMailboxes:", &settingForColumn)
            .method(
                "CV_visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:withLastViewedDate:isThreaded:"
                "isSearching:searchTarget:searchField:tableView:",
                &visibleSettings)
            .protocol("MessageListColumnManager_CV",
                      {"-CV_settingForColumn:forKey:forMailboxes:",
                       "-CV_visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:withLastViewedDate:"
                       "isThreaded:isSearching:searchTarget:searchField:tableView:"})
            .registerClass();
    return cls;
}

// Held while the provider classes are put in place or taken out, so two callers cannot do either
// at once. The list below doubles as the installed flag: not empty means the methods are
// exchanged.
std::mutex gTableViewManagerLock;
std::vector<CVProviderInstallation> gTableViewManagerInstalled;

}  // namespace

MessageRef CVMessageForRow(objc::Object* manager, int64_t row) {
    // A table's -1 for no row ends here, as does a null manager.
    if (!manager || row < 0) return nullptr;
    auto controller = objc::send<std::shared_ptr<objc::Object>>(manager, "cvMessageListController");
    if (!controller) return nullptr;
    // From version 13 the controller hands out list items, which the item class turns into
    // messages. A row without messages gives null; if there are several, the first stands for the
    // row.
    if (CV_OSVersion() >= 13 && gMessageListItemClass) {
        auto items = objc::send<std::vector<std::shared_ptr<objc::Object>>>(
            controller, "messageListItemsAtIndexes:", std::vector<int64_t>{row});
        auto messages = objc::send<mail::MessageList>(gMessageListItemClass, "messagesFromMessageListItems:", items);
        return messages.empty() ? nullptr : messages.front();
    }
    // The selector is tested because a controller need not have it. An object that is not a
    // message fails the cast and gives null.
    if (objc::respondsToSelector(controller, "_CV_filteredMessageAtIndex:"))
        return std::dynamic_pointer_cast<mail::MCMessage>(
            objc::send<std::shared_ptr<objc::Object>>(controller, "_CV_filteredMessageAtIndex:", row));
    return nullptr;
}

void CVInstallMessageListHooks() {
    std::lock_guard guard(gTableViewManagerLock);
    // A second call while installed does nothing, because exchanging a pair of methods again would
    // undo the first exchange.
    if (!gTableViewManagerInstalled.empty()) return;
    // The host's classes exist before their methods are exchanged.
    mail::TableViewManager::cls();
    mail::MailTableView::cls();
    mail::MessageListColumnManager::cls();
    mail::MessageListItem::cls();
    // Comes after the cls() calls, so that the lookup by name can find the class, and before the
    // exchange, so that the first row asked for already has it.
    gMessageListItemClass = CVclassFromName("MessageListItem");
    for (auto [provider, name] :
         {std::pair{tableViewManagerProvider(), "TableViewManager"}, std::pair{tableViewProvider(), "MailTableView"},
          std::pair{columnManagerProvider(), "MessageListColumnManager"}}) {
        CVProviderInstallation installation;
        // An installation that fails is not recorded, so uninstalling deals with just those that
        // took effect.
        if (installation.install(provider, CVclassFromName(name)))
            gTableViewManagerInstalled.push_back(std::move(installation));
    }
    CVInstallListSortingHooks();
    CVInstallListRowObservers();
    CVInstallRichListHooks();
    CVInstallConversationHooks();
}

// Puts back the host's own methods of the names installed and removes the ones it did not have.
void CVUninstallMessageListHooks() {
    // The four groups go in the reverse of the order they were installed, before the methods they
    // were added after.
    CVUninstallConversationHooks();
    CVUninstallRichListHooks();
    CVUninstallListRowObservers();
    CVUninstallListSortingHooks();
    std::lock_guard guard(gTableViewManagerLock);
    // The last provider installed is the first taken out. Clearing the list afterwards lets a
    // later install run again.
    for (auto it = gTableViewManagerInstalled.rbegin(); it != gTableViewManagerInstalled.rend(); ++it) it->uninstall();
    gTableViewManagerInstalled.clear();
}
