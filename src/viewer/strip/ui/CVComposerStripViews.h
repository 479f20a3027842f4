#pragma once
// The composer strip's small views.
//   CVComposerTagsView  the strip's background, one large button: light grey (white 0.95) while a
//                       press is over it, white otherwise; a press released inside sends the
//                       action to the target (not retained) with the view as sender. A release
//                       outside, no action, or a target that does not answer it sends nothing.
//   CVTextField         a text field that sends its action on the press itself; the press never
//                       starts editing or selection.
// The press is tracked from the window's queued events (EventQueue.h); a dry queue ends it as a
// release outside would. Main thread.
#include <memory>
#include <string>

#include "platform/appkit/TextField.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

class CVComposerTagsView : public CVColourBackgroundView {
public:
    static objc::Class cls();  // "CVComposerTagsView", a subclass of CVColourBackgroundView
    static std::shared_ptr<CVComposerTagsView> make(appkit::Rect frame = {});
    explicit CVComposerTagsView(objc::Class cls) : CVColourBackgroundView(cls) {}

    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    static appkit::Color pressedColour() { return appkit::Color::calibratedWhite(0.95); }
    void mouseDown(const appkit::Event& event) override;

private:
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

class CVTextField : public appkit::TextField {
public:
    static objc::Class cls();  // "CVTextField", a subclass of NSTextField
    static std::shared_ptr<CVTextField> make(std::string text = {});
    explicit CVTextField(objc::Class cls) : appkit::TextField(cls) {}
    void mouseDown(const appkit::Event& event) override;
};
