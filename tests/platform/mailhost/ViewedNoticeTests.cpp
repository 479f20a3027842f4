// The viewer's message view tells the library's observers when it shows a message: a flags notice
// that holds only "MessageHasBeenViewed", once per message shown.
#include <gtest/gtest.h>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mailhost/MessageViewCommands.h"

namespace {

mail::MessageRef message(const std::string& name) {
    auto m = mail::makeMessageOfClass("MCMemoryMessage");
    m->setMessageData("Message-ID: <" + name + "@example.org>\nSubject: " + name + "\n\nbody\n");
    return m;
}

TEST(ViewedNoticeTest, EachMessageTheViewShowsPostsOneViewedFlagNotice) {
    mailhost::registerMessageViewClasses();
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 600, 500), "Viewer");
    mailhost::addMessageView(*window, appkit::View::make());
    const auto a = message("a"), b = message("b");
    std::vector<std::pair<mail::MessageRef, ns::Value>> notices;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto token = center.addObserver("LibraryMessagesFlagsChangedNotification", [&](const ns::Notification& note) {
        const auto& messages = note.userInfo.at("messages").asArray();
        notices.emplace_back(messages.size() == 1 ? messages[0].asObject<mail::MCMessage>() : nullptr,
                             note.userInfo.at("flags"));
    });
    // Shown, shown again, another, two at once (no message shown), the first again.
    for (const mail::MessageList& selection : std::vector<mail::MessageList>{{a}, {a}, {b}, {a, b}, {a}})
        mailhost::showSelectionInMessageView(selection);
    center.removeObserver(token);
    const ns::Value viewed(ns::Dictionary{{"MessageHasBeenViewed", ns::Value(true)}});
    ASSERT_EQ(notices.size(), 3u);
    const std::vector<mail::MessageRef> expected{a, b, a};
    for (size_t i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i].first, expected[i]) << i;
        EXPECT_EQ(notices[i].second, viewed) << i;
    }
}

}  // namespace
