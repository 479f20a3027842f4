/*
 * Lets bubble tests run without the real window: a controller answers the bubble's questions from
 * plain lists and logs its requests, while items supply key views from a vector. Ownership runs
 * one way, since the controller holds its items strongly but items refer back to it, and it to the
 * bubble, through weak pointers. A test must therefore keep both alive and set these links itself.
 * The animation delegate hands the animation to each bubble among its targets at the start, and
 * again when it ends or is stopped.
 */
#pragma once
// A stand-in for the tagging window: items that own key views, and a controller that records what
// the bubble asks of it and closes the bubble as the real one does (only while it is visible).
#include <memory>
#include <string>
#include <vector>

#include "src/controls/CVTaggingWindowInterface.h"
#include "src/controls/TagBubble.h"

namespace cvtest {

class FakeItem : public CVTaggingWindowItem {
public:
    std::weak_ptr<CVTaggingWindowBubbleDelegate> controller;
    std::vector<std::shared_ptr<appkit::View>> keyViews;
    int recalculated = 0;
    std::shared_ptr<appkit::View> recalculateKeyViewLoop() override {
        ++recalculated;
        return lastKeyView();
    }
    std::shared_ptr<CVTaggingWindowBubbleDelegate> windowDelegate() const override { return controller.lock(); }
    std::shared_ptr<appkit::View> firstKeyView() const override {
        return keyViews.empty() ? nullptr : keyViews.front();
    }
    std::shared_ptr<appkit::View> lastKeyView() const override { return keyViews.empty() ? nullptr : keyViews.back(); }
};

class FakeController : public CVTaggingWindowBubbleDelegate {
public:
    std::weak_ptr<TagBubble> bubble;
    std::vector<std::shared_ptr<CVTaggingWindowItem>> items;
    std::vector<int64_t> closeCodes;
    int ignored = 0;
    bool handlesCommandKeys = false;
    std::vector<std::string> commandKeys;

    std::vector<std::shared_ptr<CVTaggingWindowItem>> itemControllers() const override { return items; }
    std::shared_ptr<CVTaggingWindowItem> itemControllerAfterController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const override {
        // The bound is i + 1 < size() because size() - 1 would wrap around on an empty list. The
        // last item and an unknown one both give null.
        for (size_t i = 0; i + 1 < items.size(); ++i)
            if (items[i] == item) return items[i + 1];
        return nullptr;
    }
    std::shared_ptr<CVTaggingWindowItem> itemControllerBeforeController(
        const std::shared_ptr<CVTaggingWindowItem>& item) const override {
        for (size_t i = 1; i < items.size(); ++i)
            if (items[i] == item) return items[i - 1];
        return nullptr;
    }
    bool handleCommandKeyEvent(const appkit::Event& event) override {
        // The key is logged whether or not the event is then reported as handled.
        commandKeys.push_back(event.characters());
        return handlesCommandKeys;
    }
    void ignoreEvent(const appkit::Event& event) override {
        // Key events are left out of the count, so ignored rises only for other event types.
        if (event.type() != appkit::EventType::KeyDown && event.type() != appkit::EventType::KeyUp) ++ignored;
    }
    void closeWindow(objc::Object*, int64_t code) override {
        // The locked pointer keeps the bubble alive through close(). A request made while it is
        // hidden adds no code, so closeCodes counts real closings.
        auto b = bubble.lock();
        if (!b || !b->isVisible()) return;
        closeCodes.push_back(code);
        b->close();
    }
};

// The owner's side of the opening animation: the snapshot goes in when it starts and out at the end.
class FakeOpener : public appkit::AnimationDelegate {
public:
    int ended = 0, stopped = 0;
    bool animationShouldStart(appkit::Animation& a) override {
        // The cast to a reference throws std::bad_cast for another kind of animation.
        auto& animation = dynamic_cast<CVOpenCloseWindowAnimation&>(a);
        for (const auto& info : animation.viewAnimations())
            if (auto b = std::dynamic_pointer_cast<TagBubble>(info.target)) b->prepareForAnimation(animation);
        return true;
    }
    void finalize(appkit::Animation& a) {
        auto& animation = dynamic_cast<CVOpenCloseWindowAnimation&>(a);
        appkit::disableScreenUpdates();
        for (const auto& info : animation.viewAnimations())
            if (auto b = std::dynamic_pointer_cast<TagBubble>(info.target)) b->finalizeAnimation(animation);
        appkit::enableScreenUpdates();
    }
    void animationDidEnd(appkit::Animation& a) override { ++ended, finalize(a); }
    void animationDidStop(appkit::Animation& a) override { ++stopped, finalize(a); }
};

}  // namespace cvtest
