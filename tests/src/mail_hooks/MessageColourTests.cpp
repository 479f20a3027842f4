// The colour of a message from its tags, its own colour, its junk state and the colour priorities.
#include <mutex>
#include <vector>

#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MessageColors.h"
#include "src/foundation/CVFoundationServices.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using namespace hookstest;
using OptionalColor = std::optional<ns::Color>;

const ns::Color kRed = ns::Color::calibratedRGB(1, 0, 0);
const ns::Color kBlue = ns::Color::calibratedRGB(0, 0, 1);

class MessageColourTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::registerMessageColorMethods();
        mail::LibraryDatabase::registerClasses();
        CVDefaults::sharedDefaults().setObject(ns::Dictionary{{"PriorityUrgent", "255 0 255"}}, "corvaneColors");
        CVFoundationServicesSlot().update([](CVFoundationServices& services) {
            services.projectColor = [](const std::string& project) -> OptionalColor {
                if (project == "Blue") return kBlue;
                return std::nullopt;
            };
        });
    }
    static void priorities(std::initializer_list<std::pair<const char*, bool>> entries) {
        ns::Array list;
        for (const auto& [key, on] : entries) list.push_back(ns::Dictionary{{"Key", key}, {"Enabled", on}});
        CVDefaults::sharedDefaults().setObject(list, "colorPriorities");
    }
    static OptionalColor colour(const mail::MessageRef& m, bool ignoring = true) {
        return objc::send<OptionalColor>(m, "colorBasedOnTagDataIgnoringTextColor:", ignoring);
    }
    static mail::MessageRef message(OptionalColor own = std::nullopt, uint64_t flags = 0) {
        auto m = recordingMessage();
        mail::setMessageColor(m, own);
        m->setMessageFlags(flags);
        return m;
    }
    static OptionalColor junk() { return mail::MFMessageRouter::junkMailRule()->color(); }
};

TEST_F(MessageColourTest, TheFirstActiveEntryThatAppliesWins) {
    const ns::Color magenta = ns::Color::calibratedRGB(1, 0, 1);
    auto m = message(kRed);
    objc::send(m, "setCorvaneProject:", std::optional<std::string>("Blue"));
    objc::send(m, "setCorvaneImportance:", ns::Value(int64_t{5}));

    priorities({{"IMPORTANCE", true}, {"PROJECT", true}, {"MESSAGE_COLOR", true}});
    EXPECT_EQ(colour(m), magenta);
    priorities({{"PROJECT", true}, {"IMPORTANCE", true}, {"MESSAGE_COLOR", true}});
    EXPECT_EQ(colour(m), kBlue);
    priorities({{"IMPORTANCE", false}, {"PROJECT", false}, {"MESSAGE_COLOR", true}});
    EXPECT_EQ(colour(m), kRed);

    // A project without a colour, first and active, gives no colour.
    objc::send(m, "setCorvaneProject:", std::optional<std::string>("Grey"));
    priorities({{"PROJECT", true}, {"IMPORTANCE", true}, {"MESSAGE_COLOR", true}});
    EXPECT_EQ(colour(m), std::nullopt);
}

TEST_F(MessageColourTest, OwnColourJunkAndTextColourCases) {
    priorities({{"MESSAGE_COLOR", true}, {"PROJECT", true}});
    // Only a note: the own colour; the priorities are not consulted.
    auto noted = message(kRed);
    objc::send(noted, "setCorvaneNotes:", std::optional<std::string>("n"));
    EXPECT_EQ(colour(noted), kRed);

    // Junk with a project and MESSAGE_COLOR first: the junk rule's colour.
    auto junkMessage = message(kRed, mail::kMessageFlagJunk);
    objc::send(junkMessage, "setCorvaneProject:", std::optional<std::string>("Blue"));
    EXPECT_EQ(colour(junkMessage), junk());

    // Marked not junk, own colour the junk colour, no tags: no colour.
    EXPECT_EQ(colour(message(junk(), mail::kMessageFlagNotJunk)), std::nullopt);

    // A text colour and no tags: no colour when ignoring; the background is nil whatever the tags.
    auto text = message(kRed, mail::kMessageFlagTextColor);
    EXPECT_EQ(colour(text, true), std::nullopt);
    EXPECT_EQ(colour(text, false), kRed);
    objc::send(text, "setCorvaneProject:", std::optional<std::string>("Blue"));
    EXPECT_EQ(objc::send<OptionalColor>(text, "backgroundColorBasedOnTagData"), std::nullopt);

    // White never wins through MESSAGE_COLOR; with no entry applying, the message colour stays.
    auto white = message(ns::Color::whiteColor());
    objc::send(white, "setCorvaneImportance:", ns::Value(int64_t{2}));  // no colour set for "PriorityLow"
    priorities({{"MESSAGE_COLOR", true}, {"IMPORTANCE", false}});
    EXPECT_EQ(colour(white), ns::Color::whiteColor());
}

TEST_F(MessageColourTest, SettingTheBackgroundGoesThroughTheStore) {
    auto m = message(kRed, mail::kMessageFlagTextColor);
    auto store = mail::MFMessageStore::make(mail::MFMessageStore::cls(), nullptr);
    mail::setDataSource(m, store);
    objc::send(m, "_CVsetBackgroundToColor:", OptionalColor(kBlue));  // main thread: queued
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::messageColor(m), kBlue);
    EXPECT_EQ(m->messageFlags() & mail::kMessageFlagTextColor, 0u);
}

// The worker thread turns no run loop: a tag change the store makes there (the record did not have
// the colour yet, as when the tagging window's own change of the record comes after the store's)
// is saved when the work ends, not left for a turn that never comes.
TEST_F(MessageColourTest, APluginColourTheStoreGivesARecordOnTheWorkerThreadIsSaved) {
    CVDefaults::sharedDefaults().setObject(ns::Dictionary{{"color1", "0 0 255"}}, "messageColors");
    std::mutex lock;
    std::vector<CorvaneDataRef> saved;
    CVFoundationServicesSlot().update([&](CVFoundationServices& services) {
        services.backgroundSaveTagData = [&](const CVQueuedObjects& records) {
            std::lock_guard guard(lock);
            for (const auto& record : records)
                if (auto data = record.asObject<CorvaneData>()) saved.push_back(data);
        };
    });
    auto m = mail::LibraryMessages::addMessage({7, "<c@example.org>", "Colour", 0});
    auto store = mail::MFMessageStore::make(mail::MFMessageStore::cls(), nullptr);
    mail::setDataSource(m, store);
    ASSERT_EQ(recordOf(m)->color(), std::nullopt);
    objc::send(m, "_CVsetBackgroundToColor:", OptionalColor(kBlue));  // main thread: queued
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::messageColor(m), kBlue);
    EXPECT_EQ(recordOf(m)->color(), kBlue);
    std::lock_guard guard(lock);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->libraryID(), 7u);
    EXPECT_EQ(saved[0]->color(), kBlue);
}

}  // namespace
