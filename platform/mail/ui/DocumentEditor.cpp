/*
 * Builds the compose editor window for hosts up to 10.10 and registers the runtime class behind
 * it. Accessors sit on MailDocumentEditor, while the handlers added to its base "DocumentEditor"
 * cast the receiver back to the C++ editor to reach its counters and toolbar. Opening an editor
 * makes the back end, then the window with its headers above a body area, then the toolbar; after
 * that it sets the delegate, shows the window and sends finishLoadingEditor. The body area is laid
 * out by constraints on 10.10 and by autoresizing masks before it.
 */
#include "platform/mail/ui/DocumentEditor.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;

// The window's content is kAreaHeight + kHeadersHeight = 490 high. kSiblingHeight is repeated as
// the literal 24 in the vertical layout format below, so the two must change together.
constexpr double kWidth = 600, kAreaHeight = 400, kHeadersHeight = 90, kSiblingHeight = 24;

// A view class painted in one shade (so that a picture shows where each part of the area is).
class ShadedView : public appkit::View {
public:
    explicit ShadedView(objc::Class cls) : appkit::View(cls) {}
    double shade = 1;
    // Fills the whole bounds, not just the rectangle asked for, and draws nothing when there is no
    // current context.
    void drawRect(const appkit::Rect&) override {
        if (auto* c = appkit::GraphicsContext::current())
            c->fillRect(bounds(), appkit::Color::calibratedWhite(shade, 1));
    }
};

// Looks the name up before registering it, so repeated calls answer the same class. A class
// already registered under the name is used as it is, even if its instances are not ShadedView.
objc::Class viewClass(const char* name) {
    if (objc::Class existing = objc::objc_getClass(name)) return existing;
    return objc::ClassBuilder(name, appkit::View::cls()).instancesAre<ShadedView>().registerClass();
}

// The shade takes effect only when the class makes ShadedView instances; for a plain appkit::View
// the cast fails and the value is ignored.
ViewRef shaded(objc::Class cls, appkit::Rect frame, const char* identifier, double shade) {
    auto view = objc::createInstance<appkit::View>(cls);
    view->setFrame(frame);
    view->setIdentifier(identifier);
    if (auto s = std::dynamic_pointer_cast<ShadedView>(view)) s->shade = shade;
    return view;
}

}  // namespace

objc::Class findBarContainerClass() { return viewClass("FindBarContainer"); }
objc::Class composeStatusViewClass() { return viewClass("ComposeStatusView"); }
objc::Class siblingColourViewClass() { return viewClass("BKOColourBackgroundView"); }

objc::Class MailDocumentEditor::cls() {
    using E = MailDocumentEditor;
    // Function statics make the registration and the method additions below run once each, in this
    // order. registerComposeClasses goes first, as the builder refers to its superclass by name.
    static objc::Class cls = [] {
        registerComposeClasses();
        return objc::ClassBuilder("MailDocumentEditor", "DocumentEditor")
            .instancesAre<E>()
            .method("backEnd", [](E* self) { return ObjectRef(self->backEnd); })
            .method("window", [](E* self) { return self->window; })
            .method("settings", [](E* self) { return self->settings; })
            .method("composeWebView", [](E* self) { return self->composeWebView; })
            .registerClass();
    }();
    // The editor's own handling lives on the host's "DocumentEditor", where replacements meet it.
    static const bool added = [] {
        // These methods take a plain Object because the base class may have instances that are not
        // a MailDocumentEditor; for those the cast gives null and the counting is skipped.
        objc::Class base = objc::objc_getClass("DocumentEditor");
        objc::addMethod(base, "saveDocument:", [](objc::Object* self, objc::Object*) {
            if (auto* e = dynamic_cast<E*>(self)) ++e->documentSaves;
        });
        objc::addMethod(base, "saveChangedDocument:", [](objc::Object* self, objc::Object*) {
            if (auto* e = dynamic_cast<E*>(self)) ++e->changedDocumentSaves;
        });
        objc::addMethod(base, "validateMenuItem:", [](objc::Object* self, objc::Object* item) {
            auto* e = dynamic_cast<E*>(self);
            auto* menuItem = dynamic_cast<appkit::MenuItem*>(item);
            // Records the tag of each item asked about, then enables the item whatever it is.
            if (e && menuItem) e->validatedMenuTags.push_back(menuItem->tag());
            return true;
        });
        objc::addMethod(base, "windowDidBecomeMain:", [](objc::Object* self, ns::Notification) {
            if (auto* e = dynamic_cast<E*>(self)) ++e->becameMain;
        });
        // A bare editor of the type with the settings; the window comes with openDocumentEditor.
        objc::addClassMethod(
            base, "createEditorWithType:settings:", [](objc::Class, int64_t, ns::Dictionary settings) -> ObjectRef {
                // The type argument is ignored and only the settings are filled in, so "toolbar"
                // answers null and "_toolbarItems" an empty value on such an editor.
                auto editor = objc::createInstance<E>(MailDocumentEditor::cls());
                editor->settings = std::move(settings);
                return editor;
            });
        objc::addMethod(base, "validateToolbarItem:", [](objc::Object*, objc::Object*) { return true; });
        objc::addMethod(base, "toolbar", [](objc::Object* self) {
            auto* e = dynamic_cast<E*>(self);
            return e ? e->toolbar : nullptr;
        });
        objc::addMethod(base, "_toolbarItems", [](objc::Object* self) {
            auto* e = dynamic_cast<E*>(self);
            return e && e->toolbar ? e->toolbar->configureToolbarItems() : ns::Value();
        });
        objc::addMethod(
            base, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
            [](objc::Object* self, ObjectRef, std::string identifier, bool) -> std::shared_ptr<ToolbarItem> {
                // The definitions are fetched by a send, not read from the toolbar member, so a
                // replaced "_toolbarItems" also decides which items can be made here.
                return ToolbarItem::fromDefinition(identifier,
                                                   objc::send<ns::Value>(self, "_toolbarItems")[identifier]);
            });
        objc::addMethod(base, "configureSegmentedItem:withDictionary:forSegment:",
                        [](objc::Object*, std::shared_ptr<ToolbarItem> item, ns::Value definition, int64_t) {
                            if (item) item->configure(definition);
                        });
        objc::addMethod(base, "_saveMessageDueToUserAction:", [](objc::Object*, bool) {
            requireHostOS("_saveMessageDueToUserAction:", 10, 10);
        });
        objc::addMethod(base, "dealloc", [](objc::Object*) {});
        return true;
    }();
    (void)added;
    return cls;
}

std::shared_ptr<MailDocumentEditor> openDocumentEditor(std::shared_ptr<objc::Object> account, ns::Dictionary contents,
                                                       const DocumentEditorOptions& options) {
    requireHostOS("DocumentEditor", 0, 10);
    auto editor = objc::createInstance<MailDocumentEditor>(MailDocumentEditor::cls());
    std::string title = "New Message";
    // A subject that is absent, not a string or empty leaves the default title in place.
    if (auto it = contents.find("subject");
        it != contents.end() && it->second.isString() && !it->second.asString().empty())
        title = it->second.asString();
    // Copied before contents is moved into the back end on the next line; the header fields below
    // still need the values.
    const ns::Dictionary headerValues = contents;
    editor->backEnd = ComposeBackEnd::make(std::move(account), std::move(contents));
    // Only the first message becomes the back end's original, while settings["Messages"] lists
    // them all. With no messages the type goes unused and the setting is an empty array.
    if (!options.messages.empty()) editor->backEnd->setOriginalMessage(options.messages.front(), options.type);
    ns::Array messages;
    for (const auto& m : options.messages) messages.push_back(ns::Value::object(m));
    editor->settings["Messages"] = ns::Value(messages);

    editor->window = appkit::Window::make(appkit::makeRect(200, 160, kWidth, kAreaHeight + kHeadersHeight), title);
    auto content = editor->window->contentView();
    auto headers =
        shaded(appkit::View::cls(), appkit::makeRect(0, kAreaHeight, kWidth, kHeadersHeight), "composeHeaders", 1);
    // The flexible margin below keeps the headers at the top with their height fixed, so a taller
    // window gives the extra room to the compose area.
    headers->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewMinYMargin);
    content->addSubview(headers);
    // The address and subject fields, filled from the contents.
    const std::pair<const char*, const char*> fields[] = {{"To:", "to"}, {"Cc:", "cc"}, {"Subject:", "subject"}};
    // Starts at 82 and drops 26 before each row, putting the fields at y 56, 30 and 4. A fourth
    // row would land at -22, outside the headers view.
    double fieldY = kHeadersHeight - 8;
    for (const auto& [label, key] : fields) {
        fieldY -= 26;
        auto name = appkit::TextField::labelWithString(label);
        name->setAlignment(appkit::TextAlignment::Right);
        name->setFrame(appkit::makeRect(8, fieldY + 2, 64, 17));
        headers->addSubview(name);
        const auto value = headerValues.find(key);
        // A value that is missing or not a string shows as an empty field.
        auto field = appkit::TextField::make(
            value != headerValues.end() && value->second.isString() ? value->second.asString() : std::string(), true);
        field->setFrame(appkit::makeRect(78, fieldY, kWidth - 96, 21));
        field->setIdentifier(std::string("compose-") + key);
        field->setAutoresizingMask(appkit::ViewWidthSizable);
        headers->addSubview(field);
    }
    editor->composeArea = shaded(appkit::View::cls(), appkit::makeRect(0, 0, kWidth, kAreaHeight), "composeArea", 1);
    editor->composeArea->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    content->addSubview(editor->composeArea);

    // With a sibling view the container is 376 high and the sibling fills the strip from 376 to
    // 400; without one the container takes all 400.
    const double sibling = options.siblingView ? kSiblingHeight : 0;
    editor->findBarContainer = shaded(findBarContainerClass(), appkit::makeRect(0, 0, kWidth, kAreaHeight - sibling),
                                      "findBarContainer", 0.98);
    editor->composeWebView =
        shaded(appkit::View::cls(), appkit::makeRect(0, 0, kWidth, kAreaHeight - sibling), "composeBody", 1);
    editor->composeWebView->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    editor->findBarContainer->addSubview(editor->composeWebView);
    // Made with zero height at the container's top edge, so it takes no room from the body.
    editor->statusView =
        shaded(composeStatusViewClass(), appkit::makeRect(0, kAreaHeight - sibling, kWidth, 0), "composeStatus", 0.9);
    editor->composeArea->addSubview(editor->findBarContainer);
    editor->composeArea->addSubview(editor->statusView);
    if (options.siblingView) {
        editor->siblingView = shaded(siblingColourViewClass(),
                                     appkit::makeRect(0, kAreaHeight - sibling, kWidth, sibling), "siblingView", 0.85);
        editor->composeArea->addSubview(editor->siblingView);
    }
    if (hostOSMinorVersion() >= 10) {
        // 10.10 lays the area out with constraints.
        appkit::VisualFormatViews views{{"find_bar_container", editor->findBarContainer}};
        if (editor->siblingView) views["briskoView"] = editor->siblingView;
        // Without this the autoresizing mask would be turned into constraints of its own, which
        // could conflict with the ones added here.
        editor->findBarContainer->setTranslatesAutoresizingMaskIntoConstraints(false);
        for (const char* format : {"H:|[find_bar_container]|"})
            editor->composeArea->addConstraints(appkit::constraintsWithVisualFormat(format, {}, views));
        // Vertical formats read from top to bottom: the sibling takes 24 at the top and the
        // container the rest, matching the frames set above. Names used in a format must be keys
        // in views, so the sibling's format is chosen only when that view exists.
        editor->composeArea->addConstraints(appkit::constraintsWithVisualFormat(
            editor->siblingView ? "V:|[briskoView(24)][find_bar_container]|" : "V:|[find_bar_container]|", {}, views));
        if (editor->siblingView) {
            editor->siblingView->setTranslatesAutoresizingMaskIntoConstraints(false);
            editor->composeArea->addConstraints(appkit::constraintsWithVisualFormat("H:|[briskoView]|", {}, views));
        }
    } else {
        // The container absorbs height changes, while the status and sibling views keep their
        // height and stay at the top.
        editor->findBarContainer->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
        editor->statusView->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewMinYMargin);
        if (editor->siblingView)
            editor->siblingView->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewMinYMargin);
    }
    editor->window->setWindowController(editor.get());
    editor->toolbar =
        Toolbar::withIdentifier(options.messages.empty() ? "ComposeNewOrDraftTiger" : "ComposeReplyOrForwardTiger");
    // Needs editor->toolbar to be set already: filling asks the editor for "toolbar" and
    // "_toolbarItems", which have nothing to answer before that.
    fillToolbar(*editor);
    // Sent through the runtime so that a replacement of setDelegate: is met, and after the views
    // and toolbar are in place.
    objc::send(editor->backEnd, "setDelegate:", ObjectRef(editor));
    editor->window->makeKeyAndOrderFront();
    // Comes last, so whatever handles it finds the back end, views, toolbar and delegate set and
    // the window already ordered front.
    objc::send(editor, "finishLoadingEditor");
    return editor;
}

}  // namespace mail
