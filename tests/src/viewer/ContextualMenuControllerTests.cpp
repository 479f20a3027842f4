// The tag menu's controller hands each item's action to whichever window is in front: the viewer,
// a compose window, the open tagging window, or nobody.
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/viewer/CVContextualMenuController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

// Filled in call order by the methods that takerClass builds. The test clears it before each case,
// so an entry left by one case can't satisfy the next.
std::vector<std::string> gReceived;

// A window controller that takes the actions it names and records them.
objc::Class takerClass(const char* name, std::vector<std::string> actions) {
    objc::ClassBuilder builder(name, "NSObject");
    // Each action becomes a method that appends the class name and the action, such as
    // "CVTestComposer corvaneTagMessage:", so one string shows who was reached and with what. The
    // lambda copies both strings because it runs long after this function has returned.
    for (const auto& action : actions)
        builder.method(action, [n = std::string(name), action](objc::Object*, objc::Object*) {
            gReceived.push_back(n + " " + action);
        });
    return builder.registerClass();
}

class ContextualMenuRouting : public viewertest::ViewerTest {};

TEST_F(ContextualMenuRouting, ActionsReachTheWindowInFront) {
    // Static, so each class name is registered once even when the test is repeated in one process.
    static objc::Class viewerLike = takerClass("CVTestFrontViewer", {"corvaneClearAll:", "corvaneTagMessage:"});
    static objc::Class composer = takerClass("CVTestComposer", {"corvaneClearAll:", "corvaneTagMessage:"});
    static objc::Class bubble = takerClass("CVTestTagBubble", {"corvaneTogglePanel:"});
    auto controller = CVContextualMenuController::make(appkit::Menu::make("Corvane"));
    auto item = appkit::MenuItem::make("Clear All Tags", "corvaneClearAll:");
    struct Case {
        const char* name;
        objc::Class front;  // null: no window
        const char* action;
        std::vector<std::string> received;
    } cases[] = {
        {"a viewer in front", viewerLike, "corvaneClearAll:", {"CVTestFrontViewer corvaneClearAll:"}},
        {"a compose window in front", composer, "corvaneTagMessage:", {"CVTestComposer corvaneTagMessage:"}},
        {"the tagging window, key", bubble, "corvaneTogglePanel:", {"CVTestTagBubble corvaneTogglePanel:"}},
        {"no window", nullptr, "corvaneClearAll:", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gReceived.clear();
        // Clears what the previous case left, so that the front window is the one made below or,
        // in the last case, none.
        appkit::resetApplicationStateForTesting();
        // The window is given only a raw pointer to its controller. Declaring owner before window
        // makes it the last to be destroyed, so the pointer stays good for the window's whole
        // life.
        std::shared_ptr<objc::Object> owner;
        std::shared_ptr<appkit::Window> window;
        if (c.front) {
            owner = objc::class_createInstance(c.front);
            window = appkit::Window::make(appkit::makeRect(0, 0, 100, 100), c.name);
            window->setWindowController(owner.get());
            window->makeKeyAndOrderFront();
        }
        // The selector sent here picks the action; the item is only the sender argument, and stays
        // the same even in the cases that send another action.
        objc::send(controller, c.action, static_cast<objc::Object*>(item.get()));
        // Comparing the whole list also catches an action delivered twice, and in the last case
        // one delivered to anybody at all.
        EXPECT_EQ(gReceived, c.received);
        if (window) window->close();
    }
}

}  // namespace
