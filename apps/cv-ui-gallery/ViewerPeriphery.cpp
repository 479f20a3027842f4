// The viewer periphery's pictures: the printed tag rows, the log sheet, the small dialogs and a
// compose window as the host opens one.
#include "apps/cv-ui-gallery/ViewerPeriphery.h"

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Date.h"
#include "platform/mail/PrintingHTMLGenerator.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "platform/webkit/WebView.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/PrintingHTMLGenerator_CV.h"
#include "src/viewer/ui/CVLogSheet.h"
#include "src/viewer/ui/CorvaneExtraDialogsOwner.h"

namespace {

using namespace appkit;

// Makes a keyword list value in the order given; the texts go in as they are, so markup in them is
// left for the printing code to escape.
ns::Value titles(std::initializer_list<const char*> list) {
    ns::Array out;
    for (const char* s : list) out.emplace_back(s);
    return ns::Value(out);
}

// Puts together a whole HTML page, with the host's header rows first and the plug-in's tag rows
// after them in the same table, and has the web view turn it into a picture.
bool printHeader(const std::string& dir) {
    const ns::Date due{ns::Clock::now().seconds + 3 * 86400};
    // The third keyword holds a tag and a percent-marked word, and the note an ampersand and
    // quotes. They show whether the printed rows escape their texts: an unescaped "<b>" would turn
    // what follows bold instead of being printed.
    CorvaneData record(3, 0, std::nullopt,
                       {{kCVProjectDataKey, ns::Value("Budget 2027")},
                        {kCVKeywordDataKey, titles({"Finance", "Urgent", "<b>%EVENTS%"})},
                        {kCVPriorityDataKey, ns::Value(int64_t{4})},
                        {kCVTickleDateDataKey, ns::Value(due)},
                        {kCVNoteDataKey, ns::Value("Call Ann back about the figures & the \"Q3\" slides")}},
                       std::nullopt);
    // The to-do is set apart from the dictionary given to the constructor, and before the rows are
    // made from the record.
    record.setTasks(CVCalendarItemList{
        CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"title", ns::Value("Send the revised budget")}})});
    std::string rows;
    for (const auto& [label, value] :
         std::vector<std::pair<std::string, std::string>>{{"From", "Ann Example <ann@example.org>"},
                                                          {"Subject", "Budget figures for the third quarter"},
                                                          {"Date", "14 December 2026 at 09:12"},
                                                          {"To", "me@example.org"}})
        rows += "<tr><td class=\"label\">" + mail::escapedHTML(label) + ":</td><td class=\"content\">" +
                mail::escapedHTML(value) + "</td></tr>";
    // The same date is passed beside the record that already carries it. The result goes into the
    // table unescaped, as finished rows.
    rows += CVPrintedTagRowsHTML(record, due);
    const std::string page =
        "<html><head><style>body{font-family:sans-serif;font-size:12px;margin:16px;background-color:#fff;}"
        "td.label{color:#777;text-align:right;vertical-align:top;padding-right:6px;}"
        "#horizontalLine{border-top:1px solid #ccc;}</style></head><body><table width=\"100%\">" +
        rows + "</table><hr><pre>Hello,\n\nhere are the figures.</pre></body></html>";
    return galleryWriteCaptioned(
        webkit::WebView::imageOfPage(page, 640, 200), dir + "/print-header.png",
        "Printed message: the tag rows under the header (project and keywords left, date and priority "
        "right, a to-do, the note); a keyword \"<b>%EVENTS%\" prints as written");
}

// Shows a fixed log text with one-tab fields and two-tab value lines, and shrinks the sheet to
// that text before taking its picture.
bool logSheet(const std::string& dir) {
    const std::string text =
        "\t[0] MFLibraryMessage: \t0x55d0c3a1f2b0\n\tLibraryID: \t3\n\tSubject: \tBudget figures\n"
        "\tData: \t{\n\t\t    corvaneKeyWords = (Finance, Urgent);\n\t\t    corvaneProject = \"Budget 2027\";\n\t\t}\n"
        "\tFlags: \t{(resident)}\n\t------------\n";
    auto window = CVLogSheet::make(text, nullptr);
    // The sheet's text view is found by type: a subview that is no scroll view, or one whose
    // document is no text view, casts to null and is passed over.
    for (const auto& view : window->contentView()->subviews())
        if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(view))
            if (auto shown = std::dynamic_pointer_cast<appkit::TextView>(scroll->documentView()))
                galleryFitWindowToText(window, *scroll, *shown);
    return galleryWriteCaptioned(
        window->snapshot(), dir + "/log-sheet.png",
        "Log sheet of View Data for Messages: fields one tab in, a value's own lines two, OK and Copy");
}

// One dialogs owner serves all four pictures, and its windows exist only after the interface is
// loaded. From the second picture on, "ok &&" stands before the write, so the first failure stops
// the later pictures from being written.
bool dialogs(const std::string& dir) {
    auto owner = CorvaneExtraDialogsOwner::make();
    owner->loadInterfaceIfNeeded();
    owner->otherProjectField->setStringValue("Garden shed");
    owner->addToProjectListSwitch->setState(ControlState::On);
    bool ok = galleryWriteCaptioned(owner->otherProjectWindow->snapshot(), dir + "/dialog-other-project.png",
                                    "Other project: a name not yet in the list, to be added to the preferred projects");
    // Three rows cover the cases the caption names: a message keyword switched on, one switched
    // off, and a keyword of the preference type. The table is reloaded afterwards so that it reads
    // this list.
    owner->keywordList = {
        {{"label", ns::Value("Finance")}, {"state", ns::Value(true)}, {"type", ns::Value("message")}},
        {{"label", ns::Value("Urgent")}, {"state", ns::Value(false)}, {"type", ns::Value("message")}},
        {{"label", ns::Value("Home")}, {"state", ns::Value(true)}, {"type", ns::Value("preference")}}};
    owner->keywordTableView->reloadData();
    ok =
        ok && galleryWriteCaptioned(
                  owner->editKeywordWindow->snapshot(), dir + "/dialog-keyword-list.png",
                  "Keyword list: the message's keywords in italics, one switched off, a keyword from the list upright");
    // The check boxes are found by tag among the sheet's subviews. The cast is tested before the
    // tag is read, since labels and other views give null.
    for (const auto& view : owner->logPreferenceSheet->contentView()->subviews())
        if (auto box = std::dynamic_pointer_cast<Button>(view); box && (box->tag() == 1 || box->tag() == 4))
            box->setState(ControlState::On);
    ok = ok && galleryWriteCaptioned(owner->logPreferenceSheet->snapshot(), dir + "/dialog-log-switches.png",
                                     "Log switches: one check box per log bit, General and Searches on");
    // The sheet is reset first and its date switched on after that. In the other order the reset
    // would come last and could undo the choice shown.
    owner->resetDueDateSheet();
    owner->setDueDateOn();
    owner->setDateTo->setState(ControlState::On);
    ok =
        ok && galleryWriteCaptioned(
                  owner->setDueDateWindow->snapshot(), dir + "/dialog-due-date.png",
                  "Due date, its Set tab: set a date (the picker on) or remove it; the Move tab beside it moves dates");
    return ok;
}

// A new message's compose window as the host opens it: the address and subject fields, then the
// body, as high as a few lines of it.
bool newMessageComposer(const std::string& dir) {
    // The compose classes are registered before a window is asked for.
    mail::registerComposeClasses();
    auto composer = mail::openComposeWindow(
        nullptr, {{"to", ns::Value("Anna Berg <anna@example.org>")},
                  {"subject", ns::Value("Launch plans")},
                  {"body", ns::Value("Hi Anna,\n\nthe slides for the launch review are attached.")}});
    composer->window->setContentSize({480, 200});
    // The result is kept so that the window can be closed before returning, whether or not the
    // picture was written.
    const bool ok = galleryWriteWindow(composer->window, dir + "/composer.png",
                                       "A new message's compose window: the address and subject fields, the body");
    composer->window->close();
    return ok;
}

}  // namespace

bool viewerPeripheryPictures(const std::string& dir) {
    // Stops at the first failure: a log sheet that cannot be written leaves the dialogs and the
    // compose window undrawn.
    return printHeader(dir) && logSheet(dir) && dialogs(dir) && newMessageComposer(dir);
}
