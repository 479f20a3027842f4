/*
 * Drives a real tagging window under a clock that moves only when a test says so, and logs what
 * the controller reports back. SetUp makes a new host and controller, open hands over the tags and
 * asks for the window, and choose and click send mouse events as a person would cause them.
 * Anything timed needs a call of run. A derived fixture calls this SetUp before its own work and
 * this TearDown after it.
 */
#pragma once
// What the tagging-window tests share: a home with fresh settings, one screen, a host that records
// what the window tells it, and an opening that runs the grow animation to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/foundation/RunLoop.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CorvaneController.h"
#include "tests/support/TestHome.h"

namespace cvtest {

// Changes and closings go into one list, so a test can check their order as well as their number.
class RecordingHost : public CorvaneControllerDelegate {
public:
    std::vector<std::string> calls;
    std::vector<ns::Dictionary> changes;
    // Set this before opening the window; nullopt means that the host names no items.
    std::optional<std::vector<std::string>> identifiers;
    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary& tags) override {
        calls.push_back("change");
        changes.push_back(tags);
    }
    std::optional<std::vector<std::string>> windowItemIdentifiers() override { return identifiers; }
    // The two closing callbacks leave different entries, "close:1" and plain "close", so a test
    // can tell which one was used.
    void tagsControllerDidCloseTagWindow(CorvaneController&, int64_t code) override {
        calls.push_back("close:" + std::to_string(code));
    }
    void tagsControllerDidCloseTagWindow(CorvaneController&) override { calls.push_back("close"); }
};

class TaggingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::resetApplicationStateForTesting();
        // The second rectangle leaves out 40 points at the bottom and 20 at the top: 40 + 740 =
        // 780 of 800.
        appkit::Screen::setScreensForTesting({{appkit::makeRect(0, 0, 1000, 800), appkit::makeRect(0, 40, 1000, 740)}});
        ns::Clock::setNowForTesting(ns::Date{1000});
        CVDefaults::resetSharedDefaultsForTesting();
        CVRegisterTaggingWindowClasses();
        host = std::make_shared<RecordingHost>();
        controller = CorvaneController::make(host);
        anchor = appkit::View::make(appkit::makeRect(0, 0, 10, 10));
    }
    void TearDown() override {
        // The controller goes first, as its release can still close a window and save. The run
        // below then uses up what is left, while the test clock is still in place.
        controller.reset();
        appkit::resetApplicationStateForTesting();
        appkit::Screen::setScreensForTesting({});
        run(1);
        ns::Clock::setNowForTesting(std::nullopt);
        CVDefaults::resetSharedDefaultsForTesting();
    }
    // The clock moves before the loop runs, so timers that fall due within the step fire in this
    // call.
    static void run(double seconds) {
        ns::Clock::advanceForTesting(seconds);
        ns::RunLoop::main().runUntilIdle();
    }
    // Opens the window for the identifiers against a rectangle in the middle of the screen and
    // lets the grow animation end.
    std::shared_ptr<TagBubble> open(const std::vector<std::string>& identifiers, ns::Dictionary tags = {}) {
        // The tags must be set before the window is requested, because the items are built from
        // them.
        controller->setInitialTags(std::move(tags));
        auto window = std::dynamic_pointer_cast<TagBubble>(
            controller->popupWindowForIdentifiers(identifiers, anchor, appkit::makeRect(450, 500, 100, 20)));
        run(1);
        return window;
    }
    // Null when the window has no Priority item.
    std::shared_ptr<appkit::PopUpButton> priorityPopUp() {
        auto item = controller->taggingWindowController()->itemControllerForIdentifier("Priority");
        return item ? std::dynamic_pointer_cast<appkit::PopUpButton>(item->windowItemView->viewWithTag(100)) : nullptr;
    }
    // A person's choice in a pop-up: a click on it with the entry as the choice.
    static void choose(const std::shared_ptr<appkit::PopUpButton>& popUp, const std::string& entry) {
        // The choice has to be waiting before the click, which would otherwise have no entry to
        // pick. It is cleared afterwards so that it cannot leak into a later click.
        appkit::PopUpButton::setPendingChoice(entry);
        auto window = popUp->window();
        appkit::Rect r = popUp->convertRectToView(popUp->bounds(), nullptr);
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {r.midX(), r.midY()}, 0, window));
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, {r.midX(), r.midY()}, 0, window));
        appkit::PopUpButton::setPendingChoice(std::nullopt);
    }
    static void click(const std::shared_ptr<appkit::View>& view) {
        auto window = view->window();
        // Mouse events carry window coordinates, hence the conversion to no view. The view must be
        // in a window.
        appkit::Rect r = view->convertRectToView(view->bounds(), nullptr);
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {r.midX(), r.midY()}, 0, window));
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, {r.midX(), r.midY()}, 0, window));
    }

    // A member outlives TearDown, so the home still exists when the settings are reset there.
    cvtest::TestHome home;
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<CorvaneController> controller;
    std::shared_ptr<appkit::View> anchor;
};

}  // namespace cvtest
