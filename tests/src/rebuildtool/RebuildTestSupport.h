/*
 * Gives each test a throwaway home folder laid out like the mail host's. SetUp points HOME at a
 * new temporary folder, makes the mail folder and an envelope index in it, and picks a database
 * path without creating the database. A test then fills mailboxes with writeMessage, for one
 * message with chosen headers and tags, or with generate, for many at once; both use the fixture's
 * mail folder and library UUID, so the paths agree with the index. Once the code under test has
 * built the database, the free functions read it back as text over a read-only connection.
 * TearDown removes the whole folder.
 */
#pragma once
// Shared pieces of the rebuild tool's tests: a fresh HOME with the host's mail folder and its
// "Envelope Index", message files written to measure, and raw SQLite reads of the built database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"
#include "platform/mail/EnvelopeIndex.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVTagJSON.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace rebuildtest {

inline constexpr const char* kUUID = "6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10";

class RebuildHomeTest : public ::testing::Test {
public:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cvrebuild-test-");
        // Order matters: the mail paths follow from HOME and are remembered, so HOME is set and
        // the remembered paths are dropped before CVmailV2Path is asked. Otherwise a later test in
        // the same process could get the folder of an earlier one.
        setenv("HOME", home_.c_str(), 1);
        CVResetRememberedPathsForTesting();
        CVSetMailLibraryUUIDSourceForTesting(std::nullopt, std::nullopt);
        mailFolder_ = CVmailV2Path();
        ns::createDirectory(mailFolder_, true);
        writeEnvelopeIndex(kUUID);
        database_ = ns::appendPathComponent(home_, "Rebuilt.db");
    }
    void TearDown() override {
        CVSetMailLibraryUUIDSourceForTesting(std::nullopt, std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // With nullopt the index holds no library UUID. A test may call this again after SetUp, before
    // it builds an engine.
    void writeEnvelopeIndex(const std::optional<std::string>& uuid) {
        ASSERT_TRUE(
            mail::createEnvelopeIndex(mail::envelopeIndexPath(CVmailV2MailDataPath()), uuid, {{1, 1, "first"}}));
        // The UUID may already have been read from an earlier index, so it is forgotten after each
        // write.
        CVResetMailLibraryUUIDForTesting();
    }

    // The folder of a mailbox's message files in the host's layout.
    std::string messagesFolder(const std::string& mailbox, const std::string& account = "Local") const {
        emlxgen::Options options;
        options.outputFolder = mailFolder_;
        options.account = account;
        options.libraryUUID = kUUID;
        std::string folder = emlxgen::messagesFolder(options, mailbox);
        // Made here so that callers can write into the returned path at once.
        ns::createDirectory(folder, true);
        return folder;
    }

    struct Message {
        std::string name{};  // file name, e.g. "12.emlx"
        std::string messageID = "";
        // Tags in the message text, as an X-Corvane header; plistTags go into the property list
        // instead. A message may have either, both or neither.
        std::optional<ns::Dictionary> headerTags{};
        std::optional<ns::Dictionary> plistTags{};
        // 0 leaves the key out of the property list.
        uint64_t gmailID = 0;
        std::string subject = "A subject";
    };

    // Writes one message file into the mailbox; answers its path.
    std::string writeMessage(const std::string& mailbox, const Message& m) const {
        std::string headers = "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + m.subject +
                              "\nDate: Mon, 3 Mar 2025 10:00:00 +0000\n";
        if (!m.messageID.empty()) headers += "Message-ID: " + m.messageID + "\n";
        if (m.headerTags) headers += "X-Corvane: " + corvaneJSON(*m.headerTags) + "\n";
        ns::Dictionary plist{{"flags", ns::Value(0)}};
        if (m.plistTags) plist["corvane"] = ns::Value(*m.plistTags);
        if (m.gmailID) plist["gmailMessageID"] = ns::Value(m.gmailID);
        std::string path = ns::appendPathComponent(messagesFolder(mailbox), m.name);
        // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
        // returns a value. The newline added after the headers is the blank line that ends them.
        EXPECT_TRUE(emlxgen::writeFixtureFile(path, emlxgen::emlxFileContents(headers + "\nBody text.\n", plist)));
        return path;
    }

    // Generated messages in the host's layout.
    std::vector<emlxgen::Message> generate(const std::vector<std::string>& mailboxes, size_t perMailbox,
                                           uint64_t firstID = 1, double gmail = 0) const {
        emlxgen::Options options;
        options.outputFolder = mailFolder_;
        options.mailboxes = mailboxes;
        options.messagesPerMailbox = perMailbox;
        options.firstLibraryID = firstID;
        options.gmailShare = gmail;
        options.libraryUUID = kUUID;
        ns::Error error;
        auto messages = emlxgen::generate(options, &error);
        EXPECT_FALSE(messages.empty()) << error.message;
        return messages;
    }

    std::string home_;
    std::string mailFolder_;
    std::string database_;
};

// Every row of a query, each as its columns' texts ("<null>" for NULL).
inline std::vector<std::vector<std::string>> rows(const std::string& path, const std::string& sql) {
    return cvtest::sqliteRows(path, sql, SQLITE_OPEN_READONLY);
}

// The first column of every row.
inline std::vector<std::string> column(const std::string& path, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : rows(path, sql)) out.push_back(row.empty() ? "" : row[0]);
    return out;
}

inline std::string scalar(const std::string& path, const std::string& sql) {
    auto values = column(path, sql);
    return values.empty() ? "<none>" : values[0];
}

}  // namespace rebuildtest
