// The gallery's pictures of a 10.8 host's viewer: the email view's header with the tag strip and
// the roll-over bar's tag segment, and the multiple-selection placeholder with its "Tag Messages"
// button. The host's classes run under an emulated 10.8 system for these two pictures.
#include <cstdlib>
#include <optional>
#include <string>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/EmailView.h"
#include "platform/mail/ui/MultiSelectionPane.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/viewer/EmailViewController_CV.h"
#include "src/viewer/MessageViewingPaneController_CV.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

namespace {

using appkit::makeRect;

ns::Value strings(std::initializer_list<const char*> items) {
    ns::Array a;
    for (const char* s : items) a.push_back(ns::Value(s));
    return ns::Value(a);
}

// An emulated 10.8 system for as long as it lives; the release read before comes back after.
class TenEightSystem {
public:
    TenEightSystem() : root_(ns::makeTemporaryDirectory("cv-gallery-10.8-")) {
        if (const char* old = std::getenv("CORVANE_SYSTEM_ROOT")) saved_ = old;
        ns::createDirectory(root_ + "/System/Library/CoreServices", true);
        ns::createDirectory(root_ + "/Applications/Mail.app/Contents", true);
        ns::writePropertyListFile(root_ + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", ns::Value("10.8.5")}});
        ns::writePropertyListFile(root_ + "/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", ns::Value("3445.9.1")}});
        setenv("CORVANE_SYSTEM_ROOT", root_.c_str(), 1);
        forget();
        CVInstallEmailViewHooks();
        CVInstallMultiSelectionHooks();
    }
    ~TenEightSystem() {
        CVUninstallMultiSelectionHooks();
        CVUninstallEmailViewHooks();
        if (saved_)
            setenv("CORVANE_SYSTEM_ROOT", saved_->c_str(), 1);
        else
            unsetenv("CORVANE_SYSTEM_ROOT");
        forget();
        ns::removeItem(root_);
    }
    TenEightSystem(const TenEightSystem&) = delete;
    TenEightSystem& operator=(const TenEightSystem&) = delete;

private:
    static void forget() {
        CVResetVersionsForTesting();
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
        mail::resetHostOSVersionForTesting();
    }
    std::string root_;
    std::optional<std::string> saved_;
};

bool headerPicture(const std::string& dir) {
    // As high as the header with its strip; the message's body is not part of the picture.
    auto window = appkit::Window::make(makeRect(0, 0, 700, 150), "Inbox");
    auto controller = mail::makeEmailViewController(window->contentView()->bounds());
    // The email view grows downwards with the strip, as in the viewer's flipped message area.
    auto area = appkit::View::make(window->contentView()->bounds());
    area->setFlipped(true);
    area->addSubview(controller->emailView);
    window->contentView()->addSubview(area);
    auto& header = *controller->emailView->headerView;
    header.fields = "From: Anna Berg <anna@example.org>\nSubject: Launch plans\nTo: Team <team@example.org>";
    controller->headerDisplay->viewingState = mail::MessageViewingState::make(nullptr, true);
    auto strip = HeaderTagViewController::make(controller->headerDisplay);
    strip->setTagData({{kCVProjectDataKey, ns::Value("Apollo")},
                       {kCVKeywordDataKey, strings({"Work", "Urgent"})},
                       {kCVPriorityDataKey, ns::Value(int64_t{4})},
                       {kCVNoteDataKey, ns::Value("Call Anna about the contract before Friday.")}});
    CVStripRowData rows;
    rows.keywords = {{"Project", strings({"Apollo"})}, {"Keywords", strings({"Work", "Urgent"})}};
    rows.priority = {{"Priority", ns::Value(ns::Array{ns::Value(int64_t{4})})}};
    rows.notes = {
        {"Notes", ns::Value(ns::Array{ns::Value(CVStripNoteText("Call Anna about the contract before Friday."))})}};
    strip->fillRows(rows, false);
    strip->setColorViewColour(appkit::Color::calibratedRGB(1.0, 0.6, 0.2));
    objc::send(controller, "setTagViewController:", strip);
    strip->addViewsTo(controller->emailView);
    objc::send(controller->emailView, "tile");
    controller->attachments->configureButtons();
    controller->actionBar->hoverSegment(CVRolloverTagSegment());
    return galleryWriteWindow(window, dir + "/header-10.8.png",
                              "10.8 message header: the tag strip below the fields, the tag segment on the action bar");
}

bool multiSelectionPicture(const std::string& dir) {
    // The pane as high as its button and count need: the host centres them in whatever it is given.
    auto window = appkit::Window::make(makeRect(0, 0, 600, 320), "Inbox");
    auto pane = mail::MessageViewingPaneController::make(window->contentView()->bounds());
    window->contentView()->addSubview(pane->pane);
    auto thread = mail::MFMessageThread::make({});
    objc::send(pane, "updateSelectionDisplayWithMessages:",
               std::vector<std::shared_ptr<objc::Object>>{thread, mail::MFMessageThread::make({}), thread});
    return galleryWriteWindow(window, dir + "/multi-selection-10.8.png",
                              "10.8 multiple selection: the placeholder's Tag Messages button");
}

}  // namespace

bool legacyViewerPictures(const std::string& dir) {
    // The host has its classes before the plug-in's hooks go on them.
    mail::registerEmailViewClasses();
    mail::registerMultiSelectionPaneClasses();
    TenEightSystem system;
    const bool header = headerPicture(dir);
    return multiSelectionPicture(dir) && header;
}
