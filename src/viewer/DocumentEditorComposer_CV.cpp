/*
 * Puts the tag strip into the compose area of the host's DocumentEditor on systems below version
 * 11 and hands the draft's tags to the back end before a save. addCorvaneArea inserts the strip,
 * which needs a superview before resizeForCorvane can give it a height;
 * adjustLayoutConstraintsForCorvaneView: then has stackArea place it among its neighbours. Below
 * version 10 this rests on frames and autoresizing, with observers that retile the strip; from 10
 * on it rests on constraints built from visual formats. The steps reach each other through
 * selectors sent to the editor, and per-draft state hangs on the editor as associated objects.
 */
#include "src/viewer/DocumentEditorComposer_CV.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/CVViewerWindowHooks.h"
#include "src/viewer/ComposeViewController_CV.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"

namespace {

using O = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using StripRef = std::shared_ptr<CVComposerTagViewController>;
using ItemRef = std::shared_ptr<mail::ToolbarItem>;

constexpr double kFirstStripHeight = 36;

// Registering the same selector name returns the same pointer each time, which makes the string
// usable as a stable key for the associated object.
const void* observersKey() { return objc::sel_registerName("quenbry.Corvane.composeAreaObservers"); }

StripRef stripOf(O* editor) { return objc::send<StripRef>(editor, "composerTagViewController"); }

// False for a null view and also when no class of that name is found, so callers treat a missing
// host class like a missing view. Subclasses match too.
bool isKind(const ViewRef& view, const char* className) {
    objc::Class cls = CVclassFromName(className);
    return view && cls && objc::class_isSubclassOf(objc::object_getClass(view.get()), cls);
}

// The compose area: the web view's superview, or that one's superview when it is the find bar.
struct Area {
    ViewRef container, findBar;
};
Area composeArea(O* editor) {
    auto web =
        objc::respondsToSelector(editor, "composeWebView") ? objc::send<ViewRef>(editor, "composeWebView") : nullptr;
    Area area;
    area.container = web ? web->superview() : nullptr;
    // With a find bar around the web view the real container is one level further out. findBar
    // stays null without one, and container is null when there is no web view or no superview, so
    // callers must check both.
    if (isKind(area.container, "FindBarContainer")) {
        area.findBar = area.container;
        area.container = area.container->superview();
    }
    return area;
}

// Searches direct subviews only, and the last match wins. The container must not be null.
ViewRef lastOfKind(const ViewRef& container, const char* className) {
    ViewRef found;
    for (const auto& sub : container->subviews())
        if (isKind(sub, className)) found = sub;
    return found;
}

// Texts of the views and constraints in the compose area's debugging lines.
std::string describe(const ViewRef& view) {
    if (!view) return "(null)";
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(view.get()));
    return std::string("<") + objc::class_getName(objc::object_getClass(view.get())) + ": " + address +
           "; frame = " + appkit::stringFromRect(view->frame()) + ">";
}
template <class List, class Describe>
std::string describeList(const List& items, Describe describeItem) {
    // Items a and b give an opening parenthesis, then each on its own indented line with a comma
    // after a, then a closing parenthesis; an empty list gives just the two parentheses on
    // separate lines.
    std::string out = "(";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\n    " : "\n    ") + describeItem(items[i]);
    return out + "\n)";
}
void logArea(bool before, const ViewRef& container) {
    // Leaves before the descriptions are built, so their cost arises only while this bug number is
    // being debugged.
    if (CVgitBugNum() != 1237) return;
    const std::string subviews = describeList(container->subviews(), describe);
    const std::string constraints =
        describeList(container->constraints(), [](const auto& c) { return c->equationDescription(); });
    if (before)
        CVLogBug(1237, "Before container: %s\nSubviews:%s", describe(container).c_str(), subviews.c_str());
    else
        CVLogBug(1237, "After container: %s\nSubviews:%s", describe(container).c_str(), subviews.c_str());
    CVLogBug(1237, "Constraints %s", constraints.c_str());
}

// Expects the strip's frame to have its final height already, because the find bar's height, the
// positions above it and the strip's height constraint are all derived from it.
void stackArea(O* editor, const ViewRef& strip) {
    const bool tenTen = CV_OSVersion() >= 10;
    // Otherwise the strip's autoresizing mask would be turned into constraints that compete with
    // the ones made below.
    if (tenTen) strip->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto container = composeArea(editor).container;
    if (!container) return;
    auto findBar = lastOfKind(container, "FindBarContainer");
    auto sibling = lastOfKind(container, "BKOColourBackgroundView");
    auto status = lastOfKind(container, "ComposeStatusView");
    auto frameOf = [](const ViewRef& v) { return v ? v->frame() : appkit::Rect{}; };
    const appkit::Rect c = container->frame();
    appkit::Rect fb = frameOf(findBar), b = frameOf(sibling), s = strip->frame(), t = frameOf(status);
    // The find bar takes the height the others leave, and they are stacked upwards from its top
    // edge; an absent view counts as height 0. In a container of 600 with a sibling of 40, a strip
    // of 36 and no status view, the find bar gets 524; if its y is 0, the strip lands at 524 and
    // the sibling at 560, ending at 600.
    fb.size.height = c.height() - b.height() - s.height() - t.height();
    s.origin.y = fb.minY() + fb.height();
    t.origin.y = s.minY() + s.height();
    b.origin.y = t.minY() + t.height();
    if (findBar) findBar->setFrame(fb);
    strip->setFrame(s);
    if (sibling) sibling->setFrame(b);
    if (status) status->setFrame(t);
    // Below version 10 the frames just set are the result: one layout pass follows and the
    // container's constraints stay as they are.
    if (!tenTen) {
        logArea(true, container);
        appkit::LayoutEngine::layout(*container);
        logArea(false, container);
        return;
    }
    const CVComposerAreaLayout layout =
        CVComposerAreaLayoutFor(sibling != nullptr, b.height(), s.height(), findBar != nullptr);
    // These keys must match the names inside the formats, and each optional view is added under
    // the same condition that puts its name into a format.
    appkit::VisualFormatViews views{{"corvaneView", strip}};
    if (sibling) views["briskoView"] = sibling;
    if (findBar) views["find_bar_container"] = findBar;
    std::vector<std::shared_ptr<appkit::LayoutConstraint>> made;
    for (const auto& format : layout.formats) {
        auto constraints = appkit::constraintsWithVisualFormat(format, layout.metrics, views);
        made.insert(made.end(), constraints.begin(), constraints.end());
    }
    // Taken before the constraints are exchanged and put back afterwards, so that the new set is
    // laid out within the size the container had.
    const appkit::Size size = container->frame().size;
    // Loops over a copy, since removeConstraint alters the container's own list.
    for (const auto& old : std::vector<std::shared_ptr<appkit::LayoutConstraint>>(container->constraints()))
        container->removeConstraint(old);
    container->addConstraints(made);
    container->setFrameSize(size);
    appkit::LayoutEngine::layout(*container);
}

void resizeForCorvane(O* editor) {
    auto strip = stripOf(editor);
    auto view = strip->view();
    auto parent = view->superview();
    // Tiling at the parent's width yields the height the strip needs. Without a parent it still
    // tiles, at width 0, but no frame is set and nothing is restacked.
    const double height = strip->tileForWidth(parent ? parent->frame().width() : 0);
    if (!parent) return;
    // The old origin is kept below version 10; from 10 on the strip starts at 0, 0 because
    // stackArea, reached by the send below, works out its y.
    if (CV_OSVersion() < 10)
        view->setFrame(appkit::makeRect(view->frame().minX(), view->frame().minY(), parent->frame().width(), height));
    else
        view->setFrame(appkit::makeRect(0, 0, parent->frame().width(), height));
    objc::send(editor, "adjustLayoutConstraintsForCorvaneView:", ViewRef(view));
}

void observeArea(O* editor, const Area& area) {
    auto& center = ns::NotificationCenter::defaultCenter();
    std::vector<ns::ScopedObserver> tokens;
    // The editor holds the tokens and their registered block refers back to it, so a strong
    // reference here could keep the editor alive for good.
    std::weak_ptr<objc::Object> weak = editor->weak_from_this();
    for (const ViewRef& v : {area.findBar, area.container}) {
        if (!v) continue;
        v->setPostsFrameChangedNotifications(true);
        tokens.emplace_back(center, center.addObserver(
                                        appkit::ViewFrameDidChangeNotification,
                                        [weak](const ns::Notification& n) {
                                            if (auto self = weak.lock())
                                                objc::send(self, "containerViewFrameDidChange:", n);
                                        },
                                        v.get()));
    }
    // Ties the observers to the editor's lifetime; a second call replaces the earlier set under
    // the same key instead of adding to it.
    objc::objc_setAssociatedObject(editor, observersKey(),
                                   std::make_shared<std::vector<ns::ScopedObserver>>(std::move(tokens)));
}

void addCorvaneArea(O* editor) {
    auto strip = stripOf(editor);
    auto view = strip->view();
    // A strip that already sits in a window has been placed, so a repeated call changes nothing.
    if (view->window()) return;
    const Area area = composeArea(editor);
    if (CV_OSVersion() < 10) {
        const appkit::Rect f = area.findBar ? area.findBar->frame() : appkit::Rect{};
        if (area.findBar)
            area.findBar->setFrame(appkit::makeRect(f.minX(), f.minY(), f.width(), f.height() - kFirstStripHeight));
        // The strip fills the 36 points cut from the top of the find bar: a bar at y 0 with height
        // 500 shrinks to 464, and the strip starts at y 464.
        view->setFrame(
            appkit::makeRect(f.minX(), f.minY() + f.height() - kFirstStripHeight, f.width(), kFirstStripHeight));
        // A flexible width and a flexible margin below keep the strip at the top edge while the
        // container grows.
        const unsigned mask = appkit::ViewWidthSizable | appkit::ViewMinYMargin;
        view->setAutoresizingMask(mask);
        strip->addToView(area.container);
        if (area.container) {
            // With the container's own constraints gone and the mask translated, the frames and
            // mask set above decide the strip's place in the layout pass.
            for (const auto& c : std::vector<std::shared_ptr<appkit::LayoutConstraint>>(area.container->constraints()))
                area.container->removeConstraint(c);
            view->setTranslatesAutoresizingMaskIntoConstraints(true);
            appkit::LayoutEngine::layout(*area.container);
        }
        view->setAutoresizingMask(mask);
        objc::send(editor, "adjustLayoutConstraintsForCorvaneView:", ViewRef(view));
        observeArea(editor, area);
        return;
    }
    // Insertion comes first because resizeForCorvane reads the superview's width and sets no frame
    // without one.
    strip->addToView(area.container);
    strip->setNeedRetiling(true);
    objc::send(editor, "resizeForCorvane");
    // In a container that is itself placed by constraints the strip gets no resizing mask;
    // otherwise the mask lets it follow the container's width.
    if (area.container && !area.container->translatesAutoresizingMaskIntoConstraints())
        view->setAutoresizingMask(appkit::ViewNotSizable);
    else
        view->setAutoresizingMask(appkit::ViewMinXMargin | appkit::ViewMaxXMargin | appkit::ViewWidthSizable |
                                  appkit::ViewMinYMargin);
    objc::send(editor, "adjustLayoutConstraintsForCorvaneView:", ViewRef(view));
}

// Only retiles the strip at its parent's new width. Restacking from here would set the find bar's
// frame, which is itself observed, and so could trigger this method again.
void containerFrameChanged(O* editor, const ns::Notification& notification) {
    auto strip = stripOf(editor);
    if (auto parent = strip->view()->superview()) {
        strip->setNeedRetiling(true);
        strip->tileForWidth(parent->frame().width());
    }
    CVLogBug(1237, "ContainerViewFrameDidChange %s",
             describe(notification.object.isObject() ? notification.object.asObject<appkit::View>() : nullptr).c_str());
}

// Only the first entry of "Messages" counts as the source. A missing key or an empty array leaves
// it null, which stands for a new message.
void setStartingTags(O* editor) {
    mail::MessageRef source;
    if (objc::respondsToSelector(editor, "settings")) {
        const ns::Dictionary settings = objc::send<ns::Dictionary>(editor, "settings");
        if (auto it = settings.find("Messages"); it != settings.end() && !it->second.asArray().empty())
            source = it->second.asArray().front().asObject<mail::MCMessage>();
    }
    auto backEnd = objc::respondsToSelector(editor, "backEnd") ? objc::send<ObjectRef>(editor, "backEnd") : nullptr;
    // The back end is asked for its type only when there is a source message; in all other cases
    // the type is 0.
    const int64_t type =
        source && backEnd && objc::respondsToSelector(backEnd, "type") ? objc::send<int64_t>(backEnd, "type") : 0;
    CVComposerSetStartingTags(editor, source, type);
}

// Before the host's save of a changed document: the open tagging window's tags go to the back end.
void saveChangedDocument(O* editor, O* sender) {
    CVLog("logComposerWindow", "SavingChangedDocument: %p -> %p", static_cast<void*>(editor),
          static_cast<void*>(sender));
    // Reads the stored controller directly instead of sending tagWindowController, which would
    // create one. A draft that never had a controller therefore saves with the back end's tags
    // untouched.
    auto controller = objc::associatedValue<std::shared_ptr<CorvaneController>>(
        editor, objc::sel_registerName("quenbry.tagWindowController"));
    auto backEnd = objc::respondsToSelector(editor, "backEnd") ? objc::send<ObjectRef>(editor, "backEnd") : nullptr;
    if (controller && *controller && backEnd)
        objc::send(backEnd,
                   "setCorvaneDictionary:", std::optional<ns::Dictionary>((*controller)->currentTagDictionary()));
    // Comes last, so the back end already holds the current tags when the host's save starts.
    objc::send<void, objc::Object*>(editor, "CVsaveChangedDocument:", static_cast<objc::Object*>(sender));
}

// After the host's handling: the host menu item under tag 91, then 80, is validated again (its
// state follows the main window, and becoming main does not refresh it on 10.10).
void windowDidBecomeMain(O* editor, const ns::Notification& notification) {
    // The host's handling runs first, so the menu item is validated against the state it leaves
    // behind.
    objc::send(editor, "CVwindowDidBecomeMain:", notification);
    auto menu = appkit::mainMenu();
    auto outer = menu ? menu->itemWithTag(91) : nullptr;
    auto item = outer && outer->submenu() ? outer->submenu()->itemWithTag(80) : nullptr;
    // The answer is dropped because the call is made for its effect on the item; a missing menu,
    // submenu or item skips it.
    if (item) (void)objc::send<bool>(editor, "CVvalidateMenuItem:", static_cast<objc::Object*>(item.get()));
}

// A debugging run's editor made only to parse a message from a service is not made.
ObjectRef createEditor(objc::Class self, int64_t type, const ns::Dictionary& settings) {
    // All three conditions must hold: the environment variable is set, the settings have exactly
    // one entry, and that entry is the parsed message. Callers must then cope with a null editor.
    if (std::getenv("__XCODE_BUILT_PRODUCTS_DIR_PATHS") && settings.size() == 1 &&
        settings.count("ParsedMessageFromService"))
        return nullptr;
    return objc::send<ObjectRef>(self, "CVcreateEditorWithType:settings:", type, settings);
}

std::mutex gLock;
CVProviderInstallation gInstallation;

}  // namespace

// Each view present is pinned to both sides, and one vertical format stacks them from the top:
// sibling, strip, find bar. With a sibling of 40 and a strip of 36 both heights are fixed, and the
// find bar takes the rest but at least 100. A metric is added only if a format uses it, so the
// sibling's is left out along with the view.
CVComposerAreaLayout CVComposerAreaLayoutFor(bool siblingView, double siblingHeight, double stripHeight, bool findBar) {
    CVComposerAreaLayout layout;
    if (siblingView) layout.formats.push_back("|-0-[briskoView]-0-|");
    layout.formats.push_back("|-0-[corvaneView]-0-|");
    if (findBar) layout.formats.push_back("|-0-[find_bar_container]-0-|");
    std::string vertical = "V:|-0-";
    if (siblingView) vertical += "[briskoView(==briskoHeight)]-0-";
    vertical += "[corvaneView(==corvaneHeight)]-0-";
    if (findBar) vertical += "[find_bar_container(>=100)]-0-";
    vertical += "|";
    layout.formats.push_back(vertical);
    if (siblingView) layout.metrics["briskoHeight"] = siblingHeight;
    layout.metrics["corvaneHeight"] = stripHeight;
    return layout;
}

objc::Class DocumentEditorComposer_CVClass() {
    // The builder is a temporary passed along by reference, so the chain must end in registerClass
    // within this one expression. The static makes registration happen once.
    static objc::Class cls =
        CVAddSharedComposerReplacements(
            CVAddSharedComposerMethods(objc::ClassBuilder("DocumentEditorComposer_CV", CVSwizzle::cls())))
            .method("cvSetStartingTags", [](O* self) { setStartingTags(self); })
            .method("addCorvaneArea", [](O* self) { addCorvaneArea(self); })
            .method("resizeForCorvane", [](O* self) { resizeForCorvane(self); })
            .method("adjustLayoutConstraintsForCorvaneView:",
                    [](O* self, ViewRef view) {
                        if (view) stackArea(self, view);
                    })
            .method("containerViewFrameDidChange:", [](O* self, ns::Notification n) { containerFrameChanged(self, n); })
            .method("panelItemIdentifiers",
                    [](O*) {
                        // The identifier is appended to a local copy, so this composer's extra
                        // item comes last and the list used elsewhere is not changed.
                        auto items = CVWindowItems::panelItemIdentifiers();
                        items.push_back("ComposerOptions");
                        return items;
                    })
            .method("tagOriginal", [](O*) {})
            .method("CVsaveChangedDocument:", [](O* self, O* sender) { saveChangedDocument(self, sender); })
            .protocol("DocumentEditorComposer_CV", {"-CVdealloc", "-CVvalidateToolbarItem:", "-CVvalidateMenuItem:",
                                                    "-CVsaveChangedDocument:", "-CVsaveDocument:"})
            .method("CVwindowDidBecomeMain:", [](O* self, ns::Notification n) { windowDidBecomeMain(self, n); })
            .method("cvGiveStripTagDictionary:",
                    [](O* self, ns::Dictionary tags) { stripOf(self)->setTagDictionary(tags); })
            .classMethod("CVcreateEditorWithType:settings:",
                         [](objc::Class self, int64_t type, ns::Dictionary settings) {
                             return createEditor(self, type, settings);
                         })
            .protocol("DocumentEditorComposer_CV_10_10", {"-CV_saveMessageDueToUserAction:"})
            .protocol("DocumentEditorComposer_CV_10_10_MIN", {"-CVwindowDidBecomeMain:"})
            .protocol("DocumentEditorComposer_CV_10_9_MIN", {"+CVcreateEditorWithType:settings:"})
            .method("CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                    [](O* self, ObjectRef toolbar, std::string identifier, bool inserted) -> ItemRef {
                        if (identifier == kCVTogglePanelToolbarItem) return CVTagToolbarItem(self, identifier);
                        return objc::send<ItemRef>(self, "CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                                                   toolbar, identifier, inserted);
                    })
            .protocol(
                "DocumentEditorComposer_CV_10_10_MAX",
                {"+CVcreateEditorWithType:settings:", "-CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:"})
            .registerClass();
    return cls;
}

// Does nothing when already installed or from version 11 on. If the DocumentEditor class is not
// found, nothing is marked as installed, and a later call can try again.
void CVInstallDocumentEditorComposerHooks() {
    std::lock_guard guard(gLock);
    if (gInstallation.installed() || CV_OSVersion() >= 11) return;
    if (objc::Class host = CVclassFromName("DocumentEditor"))
        gInstallation.install(DocumentEditorComposer_CVClass(), host);
}

// Takes the same lock as the installation, so the two cannot overlap when called from different
// threads.
void CVUninstallDocumentEditorComposerHooks() {
    std::lock_guard guard(gLock);
    gInstallation.uninstall();
}
