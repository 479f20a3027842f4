#pragma once
// The tagging window of one host (a viewer, a composer ...). The host makes one controller and
// keeps it; for each opening it hands over the messages' details and their tag dictionary and asks
// for a window with a list of item identifiers. The controller builds one item per identifier,
// shows them in its bubble controller's window and merges every edit the items report into the
// edited dictionary (a null value removes a key, "corvaneClearTags" empties it), telling the host
// at once; when the window closes the host is told how, and reads both dictionaries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Button.h"
#include "platform/foundation/Value.h"
#include "src/tagwindow/CVInterfaceItemController.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"

class CorvaneController;

// What a host answers (all optional but the first).
class CorvaneControllerDelegate {
public:
    virtual ~CorvaneControllerDelegate() = default;
    // After every merge that changed the edited dictionary, and after every clear-all.
    virtual void corvaneControllerDidChangeTagDictionary(CorvaneController& controller, const ns::Dictionary& tags) = 0;
    // nullopt: not answered.
    virtual std::optional<int64_t> orderOfIdentifier(const std::string&) { return std::nullopt; }
    virtual std::optional<std::vector<std::string>> panelItemIdentifiers() { return std::nullopt; }
    virtual std::optional<std::vector<std::string>> windowItemIdentifiers() { return std::nullopt; }
    // Closed by Escape (0) or Command-Return / a click outside (1).
    virtual void tagsControllerDidCloseTagWindow(CorvaneController&, int64_t /*returnCode*/) {}
    // Closed by the host, the toggle-panel action or the loss of focus.
    virtual void tagsControllerDidCloseTagWindow(CorvaneController&) {}
    virtual void tagOriginal() {}
    // Whether the composer's tag-original button is to show; nullopt: the button stays as built.
    virtual std::optional<bool> shouldEnableTagOriginal() { return std::nullopt; }
};

class CorvaneController : public objc::Object,
                          public CVInterfaceItemControllerDelegate,
                          public TagWindowControllerDelegate,
                          public appkit::AnimationDelegate {
public:
    static objc::Class cls();  // "CorvaneController"
    static std::shared_ptr<CorvaneController> make(const std::shared_ptr<CorvaneControllerDelegate>& delegate);
    explicit CorvaneController(objc::Class cls);
    // Clears the delegate, then saves the open window's edits into the current dictionary.
    ~CorvaneController() override;

    // ---- The host's side ---------------------------------------------------------------------------
    void setInitialTags(std::optional<ns::Dictionary> tags);
    const ns::Dictionary& initialTagDictionary() const { return initial_; }
    void setInitialTagDictionary(ns::Dictionary tags) { initial_ = std::move(tags); }
    const ns::Dictionary& currentTagDictionary() const { return current_; }
    void setCurrentTagDictionary(ns::Dictionary tags) { current_ = std::move(tags); }
    ns::Array messageDetails() const override { return messageDetails_; }
    void setMessageDetails(ns::Array details) { messageDetails_ = std::move(details); }

    std::shared_ptr<appkit::Window> popupWindowForIdentifiers(const std::vector<std::string>& identifiers,
                                                              const std::shared_ptr<appkit::View>& sender,
                                                              appkit::Rect screenRect);
    std::shared_ptr<appkit::Window> popupFullWindowFromSender(const std::shared_ptr<appkit::View>& sender,
                                                              appkit::Rect screenRect);
    void popupFullWindow(const std::shared_ptr<appkit::View>& sender);
    std::shared_ptr<appkit::Window> popupWindowForControllers(
        const std::vector<std::shared_ptr<CVInterfaceItemController>>& items,
        const std::shared_ptr<appkit::View>& sender, appkit::Rect screenRect);
    void closePopupWindow();
    void closeBubble(objc::Object* sender);
    bool isPopupWindowVisible() const;
    appkit::Rect defaultBubbleFrame() const;
    const ns::Dictionary& currentTagsFromTagWindow();
    std::vector<std::string> windowItemIdentifiers();

    std::shared_ptr<CVPopUpTaggingWindowController> taggingWindowController() const { return bubbleController_; }
    int64_t ignoredEventID() const { return ignoredEventID_; }
    void setIgnoredEventID(int64_t id) { ignoredEventID_ = id; }
    bool shouldHideUnusedTags() const { return shouldHideUnusedTags_; }
    void setShouldHideUnusedTags(bool on) { shouldHideUnusedTags_ = on; }
    void setObserveChanges(bool on) { observeChanges_ = on; }
    std::shared_ptr<appkit::Button> addTagButton() const { return addTagButton_.lock(); }
    void setAddTagButton(const std::shared_ptr<appkit::Button>& button) { addTagButton_ = button; }
    std::shared_ptr<CorvaneControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CorvaneControllerDelegate>& d) { delegate_ = d; }

    // ---- The items' side -----------------------------------------------------------------------------
    std::shared_ptr<appkit::Window> popupWindowForItemController(const std::shared_ptr<CVInterfaceItemController>& item,
                                                                 const std::shared_ptr<appkit::View>& sender) override;
    // The merge.
    void tagDataWasChanged(const ns::Dictionary& changes) override;
    bool observeChanges() const override { return observeChanges_; }
    int64_t orderOfIdentifier(const std::string& identifier) override;
    void itemViewDidChangeHeight(CVItemView& view) override;
    void tagOriginal() override;

    // ---- The bubble controller's side -------------------------------------------------------------
    void tagBubbleWillClose(CVPopUpTaggingWindowController&) override { observeChanges_ = false; }
    void tagBubbleDidClose(CVPopUpTaggingWindowController&, int64_t returnCode) override;
    void tagBubbleDidClose(CVPopUpTaggingWindowController&) override;
    void ignoreEvent(const appkit::Event& event) override { ignoredEventID_ = event.eventNumber(); }

    // ---- The opening animation ------------------------------------------------------------------------
    bool animationShouldStart(appkit::Animation& animation) override;
    void animationDidEnd(appkit::Animation& animation) override { finalize(animation); }
    void animationDidStop(appkit::Animation& animation) override { finalize(animation); }

private:
    std::shared_ptr<CorvaneController> self();
    void finalize(appkit::Animation& animation);

    bool shouldHideUnusedTags_ = false;
    bool observeChanges_ = false;
    int64_t ignoredEventID_ = 0;
    std::weak_ptr<CorvaneControllerDelegate> delegate_;
    std::shared_ptr<CVPopUpTaggingWindowController> bubbleController_;
    std::weak_ptr<appkit::Animation> opening_;  // the window's grow animation while it runs
    ns::Dictionary current_, initial_;
    ns::Array messageDetails_;
    std::weak_ptr<appkit::Button> addTagButton_;
};
