// The message store hooks (junk marking, routing, colour) and the importer hooks, against the
// host's store calls and importers for each release form.
#include <filesystem>
#include <stdexcept>

#include "platform/foundation/FileManager.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMessageStoreCalls.h"
#include "platform/mail/MailImporters.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/MessageFiles.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/mail_hooks/MailImporters_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::recordOf;
using OptionalColor = std::optional<ns::Color>;

// The same colour as the "255 0 0" that the tag record test stores in the preferences, so there it
// counts as a plug-in colour.
const ns::Color kRed = ns::Color::calibratedRGB(1, 0, 0);

// Runs every test once per release string. The tests drive the store through host calls, then
// compare three things: the colour the host holds, the message's tag record and the staged rule
// action details.
class StoreHooksTest : public hookstest::HooksTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string release() const override { return GetParam(); }
    void SetUp() override {
        HooksTest::SetUp();
        // The recorded calls live outside the fixture, so they are cleared here; the tests check
        // exact call counts and would otherwise see calls from earlier tests.
        mail::clearRecordedStoreCalls();
        store_ = mail::MFMessageStore::make(mail::hostClass("MFMessageStore"), nullptr);
    }
    static OptionalColor junk() { return mail::MFMessageRouter::junkMailRule()->color(); }
    // Builds a message in a known starting state. The colour goes straight onto the message, not
    // through the store's colour call, so the record stays without a colour.
    static mail::MessageRef message(OptionalColor own, uint64_t flags = 0) {
        auto m = hookstest::recordingMessage();
        mail::setMessageColor(m, own);
        m->setMessageFlags(flags);
        return m;
    }
    // Passes false so that looking does not create the details; a null result therefore shows that
    // nothing was staged for the message.
    static RuleActionDetailsRef details(const mail::MessageRef& m) {
        return objc::send<RuleActionDetailsRef>(m, "ruleActionDetailsCreateIfNeeded:", false);
    }
    // Skips the three characters "10." and lets stoi stop at the next dot: "10.9.5" gives 9 and
    // "10.13.6" gives 13. It relies on a two-digit major version.
    int minor() const { return std::stoi(std::string(GetParam()).substr(3)); }

    mail::StoreRef store_;
};

TEST_P(StoreHooksTest, NotJunkClearsOnlyTheJunkRulesOwnColourAndJunkChangesNoRecord) {
    ASSERT_TRUE(junk());
    // Each message varies one condition. This one has the junk colour and the not-junk flag, so
    // its colour goes; the next has the colour without the flag, and the third has the flag with a
    // different colour, so both keep theirs.
    auto ruled = message(junk(), mail::kMessageFlagNotJunk | mail::kMessageFlagJunk);
    auto sameColour = message(junk());
    auto otherColour = message(kRed, mail::kMessageFlagNotJunk);
    mail::setJunkMailLevel(store_, 0, {ruled, sameColour, otherColour});
    // The host receives white for the cleared colour.
    EXPECT_EQ(mail::messageColor(ruled), ns::Color::whiteColor());
    EXPECT_EQ(mail::messageColor(sameColour), junk());
    EXPECT_EQ(mail::messageColor(otherColour), kRed);
    // The message started with both flags set, so this shows that level 0 also takes the junk flag
    // off.
    EXPECT_FALSE(ruled->messageFlags() & mail::kMessageFlagJunk);

    auto marked = message(kRed);
    mail::setJunkMailLevel(store_, 1, {marked});
    EXPECT_EQ(mail::messageColor(marked), junk());  // the host's junk rule colours it
    // The junk colour is the host's alone: it must reach neither the tag record nor the staged
    // details, or it would be saved as if it were a tag colour.
    EXPECT_EQ(recordOf(marked)->color(), std::nullopt);
    EXPECT_EQ(details(marked), nullptr);

    // One recorded call per setJunkMailLevel above: first level 0 with three messages, then level
    // 1 with one. The size is asserted first because the lines below index into the list.
    const auto calls = mail::recordedJunkLevelCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].selector, minor() < 11 ? "async_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:"
                                              : "setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:");
    EXPECT_EQ(calls[0].messages.size(), 3u);
    EXPECT_EQ(calls[1].level, 1);
}

TEST_P(StoreHooksTest, ColourGoesIntoTagRecordsOnlyForPluginColoursWithoutHighlight) {
    // The number in the key is the index into the preferred colours, so "color1" is read back at
    // [1]. The assertion stops the test here if the preference is not picked up, since every later
    // expectation depends on it.
    CVDefaults::sharedDefaults().setObject(ns::Dictionary{{"color1", "255 0 0"}}, "messageColors");
    ASSERT_EQ(preferredCorvaneMessageColors()[1], kRed);
    auto setColour = [&](OptionalColor colour, bool highlight, const mail::MessageList& messages) {
        objc::send(store_, "setColor:highlightTextOnly:forMessages:", colour, highlight, messages);
    };

    // Three messages, one whose record already has the colour: two records change and are staged
    // for saving with a server update.
    auto a = message(std::nullopt), b = message(std::nullopt), already = message(std::nullopt);
    // Sets the colour on the record directly, which stages nothing; the null details checked
    // further down then prove that an unchanged record is skipped.
    recordOf(already)->setColor(OptionalColor(kRed));
    setColour(kRed, false, {a, b, already});
    for (const auto& m : {a, b}) {
        EXPECT_EQ(recordOf(m)->color(), kRed);
        ASSERT_TRUE(details(m));
        EXPECT_EQ(details(m)->tagData()->color(), kRed);
        EXPECT_TRUE(details(m)->tagsWereModified());
        EXPECT_TRUE(details(m)->needsServerUpdate());
    }
    EXPECT_EQ(details(already), nullptr);
    // The host still colours all three messages, including the one whose record needed no change.
    for (const auto& m : {a, b, already}) EXPECT_EQ(mail::messageColor(m), kRed);

    // The host field is the colour the message should end up with in the host. In each case the
    // record must stay without a colour and no details may be staged.
    struct Case {
        const char* name;
        OptionalColor colour;
        bool highlight;
        OptionalColor host;
    };
    for (const Case& c : {Case{"highlight only", kRed, true, kRed},
                          Case{"no colour: the host gets white", std::nullopt, false, ns::Color::whiteColor()},
                          Case{"not a plug-in colour", ns::Color::calibratedRGB(0, 0.5, 0), false,
                               ns::Color::calibratedRGB(0, 0.5, 0)}}) {
        auto m = message(std::nullopt);
        setColour(c.colour, c.highlight, {m});
        EXPECT_EQ(mail::messageColor(m), c.host) << c.name;
        EXPECT_EQ(recordOf(m)->color(), std::nullopt) << c.name;
        EXPECT_EQ(details(m), nullptr) << c.name;
    }
}

TEST_P(StoreHooksTest, RoutingIsTheHostsExceptDuringARebuild) {
    auto m = message(std::nullopt);
    // Of the releases listed below, only 10.9.5 takes the short routing selector; the others use
    // the one with the body fetching arguments.
    const bool old = minor() < 10;
    auto routeOnce = [&] {
        return old ? objc::send<std::optional<mail::MessageList>>(
                         store_, "routeMessages:isUserAction:", mail::MessageList{m}, true)
                   : objc::send<std::optional<mail::MessageList>>(
                         store_,
                         "routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:", mail::MessageList{m}, true,
                         true, mail::MessageList{m});
    };
    {
        // The entry lasts until the end of this block, so the second routeOnce runs without it. An
        // empty dictionary is enough, as the presence of the entry is what marks a rebuild.
        CVScopedThreadEntry rebuilding(kCVRebuildDataThreadKey, ns::Value(ns::Dictionary{}));
        EXPECT_EQ(routeOnce(), std::nullopt);
    }
    // Checked before the second call, so it shows that the host's routing was not reached at all,
    // rather than reached with its result dropped.
    EXPECT_TRUE(mail::recordedRoutingCalls().empty());
    EXPECT_EQ(routeOnce(), std::optional<mail::MessageList>(mail::MessageList{m}));
    const auto calls = mail::recordedRoutingCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector,
              old ? "routeMessages:isUserAction:" : "routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:");
    // The short selector has no argument for fetching bodies, so its recorded call keeps false and
    // an empty list; the long one passes on true and the one message.
    EXPECT_EQ(calls[0].fetchingBodies, !old);
    EXPECT_EQ(calls[0].messagesNeedingBodies.size(), old ? 0u : 1u);
}

// The values lie on both sides of the two limits used above: minor 10 for the routing selector and
// minor 11 for the junk level selector.
INSTANTIATE_TEST_SUITE_P(Releases, StoreHooksTest, ::testing::Values("10.9.5", "10.10.5", "10.11.6", "10.13.6"));

// The importers hand their messages to the library thread's add path; the backend of the test
// watches the thread flag there and may fail.
class ImporterHooksTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        folder_ = ns::makeTemporaryDirectory("cv-import-");
        // Saved before the replacement is installed, so that TearDown can put it back.
        before_ = mail::LibraryStore::currentBackend();
        mail::LibraryStoreBackend backend;
        backend.addMessages = [this](const mail::MessageList& messages, const mail::MailboxRef&) {
            // Read before the possible throw, so the failing import also reports whether the flag
            // was set. The bodies are read here too, because the staged files are gone once the
            // import returns.
            flagDuringAdd_ = CVThread::corvaneThreadFlag(kCVImportingThreadFlag);
            if (fail_) throw std::runtime_error("library unavailable");
            for (const auto& m : messages)
                if (auto file = std::dynamic_pointer_cast<mail::RecoveredMessage>(m))
                    bodies_.push_back(mail::messageBytesOfFile(file->path).value_or("?"));
            return messages;
        };
        mail::LibraryStore::setBackend(backend);
        store_ = mail::LibraryStore::make(nullptr);
    }
    void TearDown() override {
        // The installed backend captures this fixture, so it has to be taken out before the
        // fixture is destroyed.
        mail::LibraryStore::setBackend(before_);
        std::filesystem::remove_all(folder_);
        HooksTest::TearDown();
    }
    // Staging lies inside the temporary folder, which lets the test check that it was removed and
    // lets TearDown sweep up whatever remains.
    bool import(objc::Class importer, const std::string& path) {
        return mail::MailboxImporter::make(importer)->importMailbox(
            ns::Dictionary{{"path", ns::Value(path)},
                           {"store", ns::Value::object(store_)},
                           {"staging", ns::Value(folder_ + "/staging")}});
    }

    std::string folder_;
    mail::LibraryStoreBackend before_;
    mail::StoreRef store_;
    bool fail_ = false;
    bool flagDuringAdd_ = false;
    std::vector<std::string> bodies_;
};

TEST_F(ImporterHooksTest, ImportingFlagIsSetForTheHostsImportAndClearedAfterItEvenWhenItThrows) {
    const std::string mbox = folder_ + "/in.mbox";
    // Two messages, split at the "From " lines. The blank line before the second separator is not
    // part of the first body, and the quoted ">From two" comes back as "From two".
    ns::writeFileAtomically(mbox, "From a\nSubject: 1\n\none\n\nFrom b\nSubject: 2\n\n>From two\n");
    ns::createDirectory(folder_ + "/export", true);
    ns::writeFileAtomically(folder_ + "/export/5.emlx", mail::emlxFileData("Subject: 3\n\nthree\n"));

    EXPECT_TRUE(import(mail::MailboxImporter::mailEmailImporterClass(), mbox));
    EXPECT_TRUE(flagDuringAdd_);
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVImportingThreadFlag));
    EXPECT_EQ(bodies_, (std::vector<std::string>{"Subject: 1\n\none\n", "Subject: 2\n\nFrom two\n"}));

    // Reset so that a true value left over from the first import cannot satisfy the check after
    // the second.
    flagDuringAdd_ = false;
    EXPECT_TRUE(import(mail::MailboxImporter::emailImporterClass(), folder_ + "/export"));
    EXPECT_TRUE(flagDuringAdd_);
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVImportingThreadFlag));
    EXPECT_EQ(bodies_.back(), "Subject: 3\n\nthree\n");
    // Two messages from the mbox file and one from the emlx folder, gathered in the same store.
    EXPECT_EQ(store_->messages().size(), 3u);

    fail_ = true;
    flagDuringAdd_ = false;
    // The backend's exception must reach the caller unchanged, and the thread flag must still be
    // cleared on the way out; otherwise later work on this thread would look like an import.
    EXPECT_THROW(import(mail::MailboxImporter::mailEmailImporterClass(), mbox), std::runtime_error);
    EXPECT_TRUE(flagDuringAdd_);
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVImportingThreadFlag));
    // The staged message files go with every import, the failed one included.
    EXPECT_FALSE(ns::fileExists(folder_ + "/staging"));
    // Cleaning up removes the staged copies but must leave the user's source files in place.
    EXPECT_TRUE(ns::fileExists(folder_ + "/export/5.emlx"));
}

}  // namespace
