#pragma once
// The keyword editor: one shared pop-over window that opens below a keyword token and edits that
// keyword of the vocabulary: its title and type (keyword, Gmail label, muted label), and at once
// copy, delete, rename in every message that carries it, remove from every message, or show those
// messages. A changed title or type is not stored here: on Return or a click outside the edited
// copy goes to the delegate for approval and then to the opener's completion handler. Finder tags
// and shared keywords cannot be changed: a grey banner, and any key or outside click cancels.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Animation.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Matrix.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "src/tagdata/CorvaneKeyword.h"

class CVTokenButton;
class CVKeywordTokenEditingWindowController;

class CVKeywordTokenEditingDelegate {
public:
    virtual ~CVKeywordTokenEditingDelegate() = default;
    // 0 accepts the edited copy, anything else refuses it; nullopt: the delegate does not answer.
    virtual std::optional<int> keywordEditorShouldSaveKeyword(CVKeywordTokenEditingWindowController&,
                                                              const CorvaneKeywordPtr&) {
        return std::nullopt;
    }
};

// 0 cancelled (no keyword), 1 saved (the edited copy), 2 deleted (no keyword).
using CVKeywordEditCompletion = std::function<void(int result, const CorvaneKeywordPtr& keyword)>;

class CVKeywordTokenEditingWindow : public appkit::Window {
public:
    static objc::Class cls();  // "CVKeywordTokenEditingWindow", a borderless, shaped window
    static std::shared_ptr<CVKeywordTokenEditingWindow> make(appkit::Rect frame);
    explicit CVKeywordTokenEditingWindow(objc::Class cls) : appkit::Window(cls) {}
    bool canBecomeKeyWindow() const override { return true; }
    const std::optional<appkit::Color>& bannerColor() const { return bannerColor_; }
    void setBannerColor(std::optional<appkit::Color> color) { bannerColor_ = std::move(color); }

private:
    std::optional<appkit::Color> bannerColor_;
};

class CVKeywordTokenEditingWindowContentView : public appkit::View {
public:
    static objc::Class cls();  // "CVKeywordTokenEditingWindowContentView" (not flipped)
    static std::shared_ptr<CVKeywordTokenEditingWindowContentView> make(appkit::Rect frame);
    explicit CVKeywordTokenEditingWindowContentView(objc::Class cls) : appkit::View(cls) {}
    // The pop-over shape: a rounded body below T = height - 10 and a 20-wide arrow up to the top at x.
    static appkit::BezierPath pathForRect(appkit::Rect r, double radius, double arrowLocation);
    void drawRect(const appkit::Rect& dirty) override;
};

class CVKeywordTokenEditingWindowController : public objc::Object, public appkit::AnimationDelegate {
public:
    static objc::Class cls();  // "CVKeywordTokenEditingWindowController" with the editor's actions
    explicit CVKeywordTokenEditingWindowController(objc::Class cls);
    static std::shared_ptr<CVKeywordTokenEditingWindowController> sharedController();
    std::string nibName() const { return "KeywordEditingWindow"; }

    // Opens the editor on the button's keyword; an editor already open is first cancelled (result 0).
    static void editKeywordTokenButton(CVTokenButton& button,
                                       const std::shared_ptr<CVKeywordTokenEditingDelegate>& delegate,
                                       CVKeywordEditCompletion completion);
    // The final frame for a token at Tk (screen): centred on it, its top on the token's bottom.
    static appkit::Rect finalFrameForToken(appkit::Rect Tk, appkit::Size windowSize);

    const CorvaneKeywordPtr& keyword() const { return keyword_; }
    void setKeyword(CorvaneKeywordPtr keyword);
    std::shared_ptr<CVKeywordTokenEditingDelegate> delegate() const { return delegate_.lock(); }
    bool isGmailLabel() const { return isGmailLabel_; }
    bool isMuted() const { return isMuted_; }
    std::string editValue() const { return editField ? editField->stringValue() : std::string(); }
    std::string bannerTitle() const;
    std::string keywordCountStatistic() const;
    bool isOpen() const { return eventMonitor_.has_value(); }
    bool isOpening() const { return savedContentView_ != nullptr; }

    void copyKeyword(objc::Object* sender);
    void deleteKeyword(objc::Object* sender);
    void applyChangeToAllAction(objc::Object* sender);
    void removeKeywordFromMessagesAction(objc::Object* sender);
    void viewMessages(objc::Object* sender);
    bool validateMenuItem(const std::string& action) const;
    // The copy the delegate and the handler get: the edited keyword with the field's title and the
    // chosen type as its source (keeping the local bit when asked).
    CorvaneKeywordPtr editedCopy(bool keepLocal) const;

    void animateOpenFromRect(appkit::Rect from, appkit::Rect to);
    void monitorForEvents();
    // What the monitor does with one event: null swallows it.
    std::shared_ptr<appkit::Event> handleEvent(const std::shared_ptr<appkit::Event>& event);
    // Returns when the rename and remove work queued so far has ended.
    static void waitForMessageWork();

    bool animationShouldStart(appkit::Animation& animation) override;
    void animationDidEnd(appkit::Animation& animation) override { finishOpening(); }
    void animationDidStop(appkit::Animation& animation) override { finishOpening(); }

    std::shared_ptr<CVKeywordTokenEditingWindow> window;
    std::shared_ptr<appkit::TextField> editField;
    std::shared_ptr<appkit::Matrix> keywordTypeMatrix;
    std::shared_ptr<appkit::TextField> keywordCountField;
    std::shared_ptr<appkit::TextField> bannerField;

private:
    void loadWindow();
    void keywordDidChange();
    void refreshTexts();
    void close(int result, const CorvaneKeywordPtr& keyword);
    void removeMonitor();
    void finishOpening();
    void runOnMessages(bool rename);
    // Whether the title typed is one no keyword takes (a script's set refuses it so): the banner
    // then says why. A title left as it was is not judged again.
    bool refusesEditedTitle();

    CorvaneKeywordPtr keyword_;
    std::weak_ptr<CVKeywordTokenEditingDelegate> delegate_;
    CVKeywordEditCompletion completion_;
    bool isGmailLabel_ = false, isMuted_ = false;
    std::shared_ptr<appkit::View> savedContentView_;
    std::shared_ptr<appkit::Animation> animation_;
    std::optional<uint64_t> eventMonitor_;
    std::string refusal_;  // why the title typed was refused, shown in the banner until the next keyword
};
