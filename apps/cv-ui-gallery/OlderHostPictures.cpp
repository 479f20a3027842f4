// The gallery's pictures of older hosts, each drawn under its emulated release: the header's tag
// button among the action buttons (10.10), the tag segment of the action control (10.9), the
// composer strip in a document editor's compose area with a sibling plug-in's view (10.10) and the
// cell-based sidebar with the tag sections (10.8). Each picture must show ink inside the frame the
// host reports for the button, segment, strip or outline.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/DocumentEditor.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/mail/ui/MessageViewController.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/ui/CVSidebarSections.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/DocumentEditorComposer_CV.h"
#include "src/viewer/MessageViewController_CV.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"

namespace {

using appkit::makeRect;

// The process runs as on that release until the scope ends.
class EmulatedRelease {
public:
    explicit EmulatedRelease(const std::string& version) {
        root_ = ns::makeTemporaryDirectory("cv-gallery-root-");
        ns::createDirectory(root_ + "/System/Library/CoreServices", true);
        ns::createDirectory(root_ + "/Applications/Mail.app/Contents", true);
        ns::writePropertyListFile(root_ + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", ns::Value(version)}});
        ns::writePropertyListFile(root_ + "/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", ns::Value("3445.9.1")}});
        const char* old = std::getenv("CORVANE_SYSTEM_ROOT");
        if (old) old_ = old;
        setenv("CORVANE_SYSTEM_ROOT", root_.c_str(), 1);
        forget();
    }
    ~EmulatedRelease() {
        if (old_.empty())
            unsetenv("CORVANE_SYSTEM_ROOT");
        else
            setenv("CORVANE_SYSTEM_ROOT", old_.c_str(), 1);
        forget();
        ns::removeItem(root_);
    }

private:
    static void forget() {
        mail::resetHostOSVersionForTesting();
        CVResetVersionsForTesting();
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
    }
    std::string root_, old_;
};

// Whether the window's picture has ink (anything but the background white) inside the view's frame.
bool inkInside(appkit::Window& window, const appkit::View& view) {
    auto picture = window.snapshot();
    if (!picture) return false;
    const appkit::Rect r = view.convertRectToView(view.bounds(), nullptr);
    for (int y = static_cast<int>(r.minY()) + 1; y < static_cast<int>(r.maxY()) - 1; ++y)
        for (int x = static_cast<int>(r.minX()) + 1; x < static_cast<int>(r.maxX()) - 1; ++x) {
            const appkit::Pixel p = picture->pixelAt(x, y);  // rows count up from the bottom, as y does
            if (p.alpha > 0 && (p.red < 200 || p.green < 200 || p.blue < 200)) return true;
        }
    return false;
}

bool report(bool inked, const std::string& what) {
    if (!inked) std::fprintf(stderr, "cv-ui-gallery: no ink inside the %s's frame\n", what.c_str());
    return inked;
}

// A message view in a viewer-sized window showing a message's header with its action buttons.
struct ShownHeader {
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<mail::MessageViewController> controller;
};

ShownHeader showHeader() {
    ShownHeader shown;
    mail::registerMessageViewClasses();
    CVInstallHeaderStripHooks();
    // As high as the header's two lines and the action buttons beside them.
    shown.window = appkit::Window::make(makeRect(120, 120, 640, 48), "Inbox");
    shown.controller = mail::makeMessageViewController(makeRect(0, 0, 640, 48));
    shown.window->contentView()->addSubview(shown.controller->view);
    auto message = mail::MCMessage::make();
    message->setSubject("Launch plans");
    // Shown as the host shows a message, without the plug-in's strip (the picture is the buttons').
    shown.controller->representedObject = mail::MessageViewItem::make(message);
    shown.controller->headerViewController->textView->setString(
        "From: Anna Berg <anna@example.org>\nSubject: Launch plans");
    shown.controller->view->setHidden(false);
    return shown;
}

void takeDown(ShownHeader& shown) {
    objc::send(shown.controller, "dealloc");
    shown.window->close();
    CVUninstallHeaderStripHooks();
}

bool headerButton(const std::string& dir) {
    EmulatedRelease release("10.10.5");
    ShownHeader shown = showHeader();
    objc::send(shown.controller, "_updateHeaderMouseOver");
    shown.controller->view->prepareForDisplay();
    auto button = objc::send<std::shared_ptr<appkit::View>>(shown.controller, "corvaneRolloverButton");
    bool ok = button && button->superview() == shown.controller->actionButtons &&
              report(inkInside(*shown.window, *button), "header tag button");
    ok = galleryWriteWindow(shown.window, dir + "/header-button-10.10.png",
                            "10.10: the tag button and its divider at the right end of the header's action buttons") &&
         ok;
    takeDown(shown);
    return ok;
}

bool headerSegment(const std::string& dir) {
    EmulatedRelease release("10.9.5");
    ShownHeader shown = showHeader();
    objc::send(shown.controller, "_updateActionButtons");
    shown.controller->view->prepareForDisplay();
    auto control = std::dynamic_pointer_cast<appkit::SegmentedControl>(shown.controller->actionButtons);
    bool ok = control && control->segmentCount() == 5 && control->tagForSegment(4) == 666;
    if (ok) {
        // The segment's own rectangle, as a view of its frame for the ink test.
        auto segment = appkit::View::make(control->rectForSegment(4));
        control->addSubview(segment);
        ok = report(inkInside(*shown.window, *segment), "tag segment");
        segment->removeFromSuperview();
    }
    ok = galleryWriteWindow(shown.window, dir + "/header-segment-10.9.png",
                            "10.9: the tag segment after the host's four action segments") &&
         ok;
    takeDown(shown);
    return ok;
}

bool composer(const std::string& dir) {
    EmulatedRelease release("10.10.5");
    mail::MailDocumentEditor::cls();  // the host's classes exist before the hooks install
    CVInstallDocumentEditorComposerHooks();
    auto editor = mail::openDocumentEditor(
        nullptr, {{"subject", ns::Value("Launch plans")}, {"to", ns::Value("Anna Berg <anna@example.org>")}},
        {.messages = {}, .siblingView = true});
    auto strip = objc::send<std::shared_ptr<CVComposerTagViewController>>(editor, "composerTagViewController");
    ns::Array keywords{ns::Value("Work"), ns::Value("Urgent")};
    strip->setTagDictionary(ns::Dictionary{{kCVProjectDataKey, ns::Value("Apollo")},
                                           {kCVKeywordDataKey, ns::Value(keywords)},
                                           {kCVComposerOptionsDataKey, ns::Value(true)}});
    // The window as high as the fields, the bar, the strip and a few lines of the message.
    editor->window->setContentSize({600, 260});
    objc::send(editor, "addCorvaneArea");
    auto body = appkit::TextView::make(makeRect(20, 0, 560, 60));
    body->setString("Hi Anna,\n\nthe slides for the launch review are attached.");
    body->setDrawsBackground(false);
    body->setAutoresizingMask(appkit::ViewMinYMargin | appkit::ViewWidthSizable);
    editor->composeWebView->addSubview(body);
    body->setFrameOrigin({20, editor->composeWebView->bounds().height() - 70});
    bool ok = strip->view()->window() == editor->window &&
              report(inkInside(*editor->window, *strip->view()), "composer strip");
    ok = galleryWriteWindow(
             editor->window, dir + "/composer-10.10.png",
             "10.10 compose window: the address fields, the sibling plug-in's bar, the tag strip, then the body") &&
         ok;
    editor->window->close();
    CVUninstallDocumentEditorComposerHooks();
    return ok;
}

// The 10.8 sidebar: the host's cell-based outline, whose section rows take the plug-in's names from
// the data source, with the tag sections open.
bool olderSidebar(const std::string& dir) {
    EmulatedRelease release("10.8.5");
    auto& defaults = CVDefaults::sharedDefaults();
    const char* shown[] = {"showKeywordMailboxes", "showProjectMailboxes", "showTickleMailboxes"};
    for (const char* key : shown) defaults.setVolatileDefault(ns::Value(true), key);
    KeywordManager::sharedInstance().waitForInitialization();
    ProjectManager::sharedInstance().waitForInitialization();
    if (KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(false).empty())
        KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Work", "Family"});
    ProjectManager::sharedInstance().addPreferredProject("Garden");
    mail::registerSidebarClasses();
    mail::resetSidebarForTesting();
    CVInstallMailboxExtension();
    CVInstallSidebarSections();
    auto controller = mail::sidebarController();
    auto outline = mail::sidebarOutlineView();
    outline->reloadData();
    for (const char* section : {"KeywordSection", "ProjectSection", "TickleSection"})
        outline->expandItem(ns::Value(section));
    const double height = 16 + 22 * static_cast<double>(outline->numberOfRows());
    // As wide as its longest name needs, as a person sets a sidebar of short names.
    auto window = appkit::Window::make(makeRect(100, 100, 180, height), "Sidebar");
    outline->setFrame(window->contentView()->bounds());
    window->contentView()->addSubview(outline);
    window->orderFront();
    std::string keywords = CVPluginLocalizedString("KEYWORDS_FULL_LABEL");
    for (auto& c : keywords) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string title =
        objc::send<ns::Value>(controller, "outlineView:objectValueForTableColumn:byItem:", outline.get(), ns::Value(),
                              ns::Value("KeywordSection"))
            .stringValue();
    bool ok = outline->isCellBased() && title == keywords && report(inkInside(*window, *outline), "10.8 sidebar");
    if (title != keywords)
        std::fprintf(stderr, "cv-ui-gallery: the 10.8 keyword section reads \"%s\"\n", title.c_str());
    ok = galleryWriteWindow(window, dir + "/sidebar-10.8.png",
                            "10.8 sidebar: the tag sections named by the data source, their mailboxes below") &&
         ok;
    window->orderOut();
    CVUninstallSidebarSections();
    CVUninstallMailboxExtension();
    mail::resetSidebarForTesting();
    for (const char* key : shown) defaults.setVolatileDefault(ns::Value(), key);
    return ok;
}

}  // namespace

bool olderHostPictures(const std::string& dir) {
    return headerButton(dir) && headerSegment(dir) && composer(dir) && olderSidebar(dir);
}
