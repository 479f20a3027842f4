// The host stand-in's message world: header blocks, OS-ranged methods, identity classes, the
// library database's message columns and the one-object-per-row rule.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MVMailBundle.h"

namespace {

// A fresh home and system root emulating one macOS release.
struct HostWorld {
    std::string home;
    // The variables and the version file are in place before the reset, so the next version lookup
    // reads this root, and the classes are registered after that. Environment and message table
    // belong to the whole process: keep one world alive at a time.
    explicit HostWorld(const std::string& version = "10.13.6") {
        home = ns::makeTemporaryDirectory("cv-host-world-");
        setenv("HOME", home.c_str(), 1);
        setenv("CORVANE_SYSTEM_ROOT", (home + "/root").c_str(), 1);
        ns::createDirectory(home + "/root/System/Library/CoreServices", true);
        ns::writePropertyListFile(home + "/root/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", version}});
        mail::resetHostOSVersionForTesting();
        mail::registerHostClasses();
        mail::LibraryMessages::reset();
    }
    // The variable goes before the version reset, so a later lookup no longer reads the removed
    // root. The message table is emptied so that rows do not reach the next test.
    ~HostWorld() {
        unsetenv("CORVANE_SYSTEM_ROOT");
        ns::removeItem(home);
        mail::resetHostOSVersionForTesting();
        mail::LibraryMessages::reset();
    }
};

// Holds a field folded with a tab, an encoded subject folded before two blanks, and X-Corvane as
// the last field, which the long-value test relies on. The closing empty line makes it a complete
// block.
const std::string kBlock =
    "Received: from mx.example.org\n\tby mail.example.org; Mon, 1 Jan 2024 10:00:00 +0000\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus\n  Bern\n"
    "Message-ID: <one@example.org>\n"
    "X-Corvane: {\"old\":1}\n"
    "\n";

// Splits at each LF and drops it. The text must end in a line end, as encoded blocks do: "a\n\n"
// gives "a" and an empty string for the closing line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The release is kept per thread between calls; it must still follow a root switched without a
// reset, a root switched back, the default root, and a rewritten file once reset.
TEST(HostRelease, FollowsTheRootAndTheReset) {
    HostWorld eleven("10.11.6");
    EXPECT_EQ(mail::hostOSMinorVersion(), 11);
    // A second root with its own version file, so that switching the variable alone is enough to
    // change the release.
    const std::string other = ns::makeTemporaryDirectory("cv-host-world-other-");
    ns::createDirectory(other + "/System/Library/CoreServices", true);
    ns::writePropertyListFile(other + "/System/Library/CoreServices/SystemVersion.plist",
                              ns::Dictionary{{"ProductVersion", std::string("10.9.5")}});
    // Kept in a variable because the steps below store its c_str(), which must stay valid through
    // the loop.
    const std::string elevenRoot = eleven.home + "/root";
    struct Step {
        const char* root;  // nullptr: the variable unset
        int minor;
    };
    const Step steps[] = {{other.c_str(), 9}, {elevenRoot.c_str(), 11}, {nullptr, 13}, {other.c_str(), 9}};
    for (const auto& step : steps) {
        if (step.root)
            setenv("CORVANE_SYSTEM_ROOT", step.root, 1);
        else
            unsetenv("CORVANE_SYSTEM_ROOT");
        EXPECT_EQ(mail::hostOSMinorVersion(), step.minor) << (step.root ? step.root : "default root");
        // Asked a second time with nothing changed, so an answer taken from the kept release has
        // to agree with the first one.
        EXPECT_EQ(mail::hostOSMinorVersion(), step.minor);
    }
    // The same root with a rewritten file: kept until the reset.
    ns::writePropertyListFile(other + "/System/Library/CoreServices/SystemVersion.plist",
                              ns::Dictionary{{"ProductVersion", std::string("10.12.6")}});
    // The file now says 10.12.6, but the variable did not change, so the kept 9 still answers. The
    // reset below makes the file count again.
    EXPECT_EQ(mail::hostOSMinorVersion(), 9);
    mail::resetHostOSVersionForTesting();
    EXPECT_EQ(mail::hostOSMinorVersion(), 12);
    ns::removeItem(other);
}

TEST(HostHeaders, ParsesUnfoldsAndDecodes) {
    HostWorld world;
    auto headers = mail::MCMessageHeaders::withHeaderData(kBlock);
    // Names match whatever their case. Unfolding removes the line end but not the two blanks after
    // it, which is why two stand before Bern.
    EXPECT_EQ(headers->firstHeaderForKey("subject"), "Grüße aus  Bern");
    EXPECT_EQ(headers->firstHeaderForKey("Message-Id"), "<one@example.org>");
    // A missing field answers an empty string, the same as a field with no value, so this call
    // cannot tell the two apart.
    EXPECT_EQ(headers->firstHeaderForKey("Absent"), "");
}

// Fields are kept as the bytes they were read from: a copy, a change and a removal leave every
// other field's bytes and value as read, and repeated fields answer in order.
TEST(HostHeaders, CopiesAndChangesKeepTheOtherFieldsAsRead) {
    HostWorld world;
    // Two fields appear twice, interleaved, one of them encoded and one folded, so order, decoding
    // and raw bytes can all be checked on one block. In a Q-encoded word the underscore stands for
    // a blank.
    const std::string block = "Received: a\nX-Tag: =?UTF-8?Q?one_=C3=A9?=\nReceived: b\n\tc\nX-Tag: two\n\n";
    auto headers = mail::MCMessageHeaders::withHeaderData(block);
    auto copy = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(headers, "mutableCopy");
    // The original goes before the copy is read, so the copy must not depend on the other object
    // staying alive.
    headers.reset();
    EXPECT_EQ(copy->headersForKey("x-tag"), (std::vector<std::string>{"one \xC3\xA9", "two"}));
    EXPECT_EQ(copy->headersForKey("RECEIVED"), (std::vector<std::string>{"a", "b\tc"}));
    EXPECT_EQ(copy->encoded(), block);
    // Both X-Tag fields give way to a single one, which takes the place of the first and not the
    // end of the block.
    copy->setHeader("three", "X-Tag");
    EXPECT_EQ(copy->encoded(), "Received: a\nX-Tag: three\nReceived: b\n\tc\n\n");
    // Removal takes every field of that name, whatever the case of the key, and the folded "\tc"
    // line goes along with its field.
    objc::send(copy, "removeHeaderForKey:", std::string("received"));
    EXPECT_EQ(copy->encoded(), "X-Tag: three\n\n");
    EXPECT_EQ(objc::send<std::vector<std::string>>(copy, "allHeaderKeys"), std::vector<std::string>{"X-Tag"});
}

// A field set, replaced or added is written with the block's own line end, and every byte read stays
// as it was, the empty line that ended the block included: a last line read without a line end gets
// one before the new field, and a block read without an empty line is written with one. A copy
// keeps how the block ends its lines.
TEST(HostHeaders, ChangedFieldsTakeTheBlocksLineEndsAndTheReadBytesStay) {
    HostWorld world;
    const std::string fold(60, 'w');  // with its name past one line: folded into encoded words
    // The last member is the whole expected block, except in the folded case, where it is just the
    // beginning, up to the start of the first encoded word.
    struct Case {
        const char* name;
        std::string block, value, encoded;
    } cases[] = {
        {"LF", "From: a@b\nSubject: s\n\n", "v", "From: a@b\nSubject: s\nX-Tag: v\n\n"},
        {"CRLF", "From: a@b\r\nSubject: s\r\n\r\n", "v", "From: a@b\r\nSubject: s\r\nX-Tag: v\r\n\r\n"},
        {"CRLF, the tag header replaced in place", "From: a@b\r\nX-Tag: old\r\nSubject: s\r\n\r\n", "v",
         "From: a@b\r\nX-Tag: v\r\nSubject: s\r\n\r\n"},
        {"CRLF, folded in encoded words", "From: a@b\r\n\r\n", "\xC3\xA9" + fold + fold,
         "From: a@b\r\nX-Tag: =?UTF-8?B?"},
        {"CRLF ended by a bare LF", "From: a@b\r\nSubject: s\r\n\n", "v", "From: a@b\r\nSubject: s\r\nX-Tag: v\r\n\n"},
        {"mostly CRLF, one bare-LF folded line", "From: a@b\r\nSubject: s\n t\r\nTo: c@d\r\n\r\n", "v",
         "From: a@b\r\nSubject: s\n t\r\nTo: c@d\r\nX-Tag: v\r\n\r\n"},
        {"LF, no empty line", "From: a@b\nSubject: s\n", "v", "From: a@b\nSubject: s\nX-Tag: v\n\n"},
        {"LF, no final line end", "From: a@b\nMessage-ID: <d4@b>", "v", "From: a@b\nMessage-ID: <d4@b>\nX-Tag: v\n\n"},
        {"CRLF, no final line end", "From: a@b\r\nMessage-ID: <d4@b>", "v",
         "From: a@b\r\nMessage-ID: <d4@b>\r\nX-Tag: v\r\n\r\n"},
        {"CRLF, cut after the CR", "From: a@b\r\nMessage-ID: <d4@b>\r", "v",
         "From: a@b\r\nMessage-ID: <d4@b>\r\nX-Tag: v\r\n\r\n"},
        {"bare CR inside a header", "Subject: one\rtwo\nFrom: a@b\n\n", "v",
         "Subject: one\rtwo\nFrom: a@b\nX-Tag: v\n\n"},
        {"empty block", "", "v", "X-Tag: v\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = mail::MCMessageHeaders::withHeaderData(c.block);
        auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(read, "mutableCopy");
        headers->setHeader(c.value, "X-Tag");
        const std::string encoded = headers->encoded();
        // The folded value has 122 bytes, two for the accented letter and 120 for the fold text,
        // while each other value is one letter. The length therefore tells which check applies.
        if (c.value.size() < 100) {
            EXPECT_EQ(encoded, c.encoded);
        } else {
            // Every line of the folded value ends as the block's lines do.
            EXPECT_EQ(encoded.rfind(c.encoded, 0), 0u) << encoded;
            // The first CRLF ends the field's last line and the second is the empty line that
            // closes the block.
            EXPECT_EQ(encoded.substr(encoded.size() - 4), "\r\n\r\n") << encoded;
            for (size_t at = encoded.find('\n'); at != std::string::npos; at = encoded.find('\n', at + 1))
                EXPECT_EQ(encoded[at - 1], '\r') << encoded;
        }
        // Whatever the line ends, the written block must read back to the value that was set,
        // folded or not.
        EXPECT_EQ(mail::MCMessageHeaders::withHeaderData(encoded)->firstHeaderForKey("X-Tag"), c.value);
        // With the field gone again, the block's own bytes are back (an empty line added to one
        // read without).
        objc::send(headers, "removeHeaderForKey:", std::string("X-Tag"));
        const std::string without = headers->encoded();
        // The case that replaced an older X-Tag has lost that field, so removing the new one
        // cannot bring back the block it started from.
        if (c.block.find("X-Tag") != std::string::npos) continue;
        // When the header length covers the whole input, the input must come back byte for byte.
        // Otherwise it need only be the start of the result, since an empty line may have been
        // added.
        if (mail::headerBlockLength(c.block) == c.block.size())
            EXPECT_EQ(without, c.block);
        else
            EXPECT_EQ(without.rfind(c.block, 0), 0u) << without;
    }
}

// A value loses its line ends and its outer blanks, whether it was folded or on one line.
TEST(HostHeaders, ValuesAreUnfoldedAndTrimmed) {
    // At a fold just the line end goes and the blank or tab after it stays, so "folded\r\n line"
    // keeps one space. Between two encoded words the whole gap goes, so a and b join as "ab".
    // Blanks inside a value are not merged.
    const struct {
        const char* raw;
        const char* value;
    } cases[] = {
        {"  plain \t", "plain"},
        {"\t inner  blanks kept ", "inner  blanks kept"},
        {"folded\r\n line", "folded line"},
        {" folded\n\tagain\r\n ", "folded\tagain"},
        {" \t ", ""},
        {"", ""},
        {" =?UTF-8?Q?caf=C3=A9?= ", "caf\xC3\xA9"},
        {"=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::decodeHeaderValue(c.raw), c.value) << c.raw;
}

TEST(HostHeaders, LongUnicodeValueRoundTripsInShortASCIILines) {
    HostWorld world;
    // Characters of two, three and four bytes are mixed with plain words and repeated past 3000
    // bytes, so many encoded words are needed and their limits fall at varying places in a
    // character.
    std::string json = "{\"corvaneAnnotation\":\"Zürich → 東京 🚀 ";
    while (json.size() < 3000) json += "Zürich 東京 🚀 plain words ";
    json += "\"}";
    auto headers = mail::MCMessageHeaders::withHeaderData(kBlock, true);
    headers->setHeader(json, "X-Corvane");
    const std::string encoded = headers->encoded();

    // Every untouched field keeps its bytes and place; the changed one stays where it was.
    EXPECT_EQ(encoded.rfind(kBlock.substr(0, kBlock.find("X-Corvane")), 0), 0u);
    EXPECT_EQ(encoded.substr(encoded.size() - 2), "\n\n");
    // The offset from kBlock holds in the encoded text because the bytes before the field are
    // unchanged. The field is the last one, so the rest is its own lines and the closing empty
    // line.
    for (const std::string& line : lines(encoded.substr(kBlock.find("X-Corvane")))) {
        EXPECT_LE(line.size(), 78u) << line;
        for (unsigned char c : line) EXPECT_TRUE(c < 0x80 && c != '\r') << line;
    }
    // Each encoded word decodes on its own: no character is split between two words.
    for (const std::string& line : lines(encoded)) {
        // Looks at Base64 words alone. The Subject in kBlock is Q-encoded and kept as read, so its
        // line is passed over.
        const size_t start = line.find("=?UTF-8?B?");
        if (start == std::string::npos) continue;
        // 75 characters is the longest encoded word the mail standard allows, counted from its
        // opening "=?".
        EXPECT_LE(line.size() - start, 75u);
        EXPECT_NE(mail::decodeHeaderValue(line.substr(start)).find('\xEF'), 0u);
    }
    auto reread = mail::MCMessageHeaders::withHeaderData(encoded);
    EXPECT_EQ(reread->firstHeaderForKey("X-Corvane"), json);
    // Setting the value replaced the old field. A second one added beside it would make this two.
    EXPECT_EQ(reread->headersForKey("X-Corvane").size(), 1u);
}

TEST(HostHeaders, ValueWrittenAsIsOnlyWhenPlainAndShort) {
    HostWorld world;
    struct Case {
        // The name, colon and blank take 11 bytes, so 980 characters make a line of 991 and fit in
        // 998, while 990 make 1001 and do not. Text that looks like an encoded word would be
        // decoded on reading, and a leading blank would be trimmed, so neither can be written as
        // it is.
        std::string value;
        bool asIs;
    } cases[] = {
        {"{\"corvaneKeyWords\":[\"a\"]}", true},
        {"", true},
        {"looks =?like?= a word", false},
        {" leading blank", false},
        {"tab\there", false},
        {std::string(990, 'x'), false},  // with "X-Corvane: " past 998 octets
        {std::string(980, 'x'), true},
    };
    for (const auto& c : cases) {
        auto headers = mail::MCMessageHeaders::withHeaderData("From: a@b\n\n", true);
        headers->setHeader(c.value, "X-Corvane");
        const std::string encoded = headers->encoded();
        // The search includes the line end, so the value must fill the rest of one line. A folded
        // or encoded value does not match.
        EXPECT_EQ(encoded.find("X-Corvane: " + c.value + "\n") != std::string::npos, c.asIs) << c.value;
        // However the value was written, reading it back must give the same bytes, the leading
        // blank and the tab included.
        EXPECT_EQ(mail::MCMessageHeaders::withHeaderData(encoded)->firstHeaderForKey("X-Corvane"), c.value);
    }
}

TEST(HostHeaders, ReleaseChoosesClassEncoderAndRawBytesKey) {
    // Each row pairs the name a release answers with the one it must refuse. The class name
    // changes after 10.8.5, the raw bytes key between 10.10.5 and 10.12.6, and the encoder between
    // 10.12.6 and 10.13.6, so the three cannot be derived from one another.
    struct Case {
        std::string version;
        std::string className;
        const char* encoder;
        const char* wrongEncoder;
        const char* rawKey;
        const char* wrongRawKey;
    } cases[] = {
        {"10.8.5", "MessageHeaders", "encodedHeadersIncludingFromSpace:", "encodedHeaders", "_data", "_headerData"},
        {"10.10.5", "MCMessageHeaders", "encodedHeadersIncludingFromSpace:", "encodedHeaders", "_data", "_headerData"},
        {"10.12.6", "MCMessageHeaders", "encodedHeadersIncludingFromSpace:", "encodedHeaders", "_headerData", "_data"},
        {"10.13.6", "MCMessageHeaders", "encodedHeaders", "encodedHeadersIncludingFromSpace:", "_headerData", "_data"},
    };
    for (const auto& c : cases) {
        HostWorld world(c.version);
        auto headers = mail::MCMessageHeaders::withHeaderData(kBlock);
        EXPECT_EQ(objc::class_getName(objc::object_getClass(headers.get())), c.className) << c.version;
        // encoded() gives the same bytes on every release listed, so its callers need not know
        // which encoder the class has.
        EXPECT_EQ(headers->encoded(), kBlock) << c.version;
        // The two encoders take different arguments, none for encodedHeaders and a bool for the
        // other, so the refused call is written out for each.
        if (std::string(c.wrongEncoder) == "encodedHeaders")
            EXPECT_THROW(objc::send<std::string>(headers.get(), "encodedHeaders"), objc::UnrecognizedSelector);
        else
            EXPECT_THROW(objc::send<std::string>(headers.get(), c.wrongEncoder, false), objc::UnrecognizedSelector);
        const ns::Value raw = objc::send<ns::Value>(headers.get(), "valueForKey:", std::string(c.rawKey));
        EXPECT_EQ(raw.asData().size(), kBlock.size());
        EXPECT_THROW(objc::send<ns::Value>(headers.get(), "valueForKey:", std::string(c.wrongRawKey)),
                     objc::UnrecognizedSelector);
    }
}

TEST(HostClasses, MessageAndStoreClassesKeepTheirIdentity) {
    HostWorld world;
    struct Case {
        const char* name;
        const char* ancestor;
    } cases[] = {{"MCOutgoingMessage", "MCMessage"},   {"MFLibraryIMAPMessage", "MFLibraryMessage"},
                 {"MFPOPMessage", "MFLibraryMessage"}, {"MFEWSMessage", "MFLibraryMessage"},
                 {"MFLibraryStore", "MFMessageStore"}, {"MFLibraryIMAPStore", "MFLibraryStore"},
                 {"MFEWSStore", "MFLibraryStore"},     {"MFIMAPAccount", "MFMailAccount"}};
    for (const auto& c : cases) {
        objc::Class cls = mail::hostClass(c.name);
        ASSERT_NE(cls, nullptr) << c.name;
        bool found = false;
        // The walk starts at the class itself and goes up to the root. No row names a class as its
        // own ancestor, so a match means a real superclass, direct or further up.
        for (objc::Class k = cls; k; k = objc::class_getSuperclass(k))
            found = found || objc::class_getName(k) == c.ancestor;
        EXPECT_TRUE(found) << c.name;
    }
    // Asks the class without making an instance. The selector belongs to the IMAP account, as the
    // lines below show, and a POP message must not answer it.
    EXPECT_FALSE(objc::class_respondsToSelector(mail::hostClass("MFPOPMessage"),
                                                objc::sel_registerName("lastKnownCapabilities")));
    auto account = objc::class_createInstance(mail::hostClass("MFIMAPAccount"));
    mail::setIMAPCapabilities(account.get(), {"IMAP4rev1", "X-GM-EXT-1"});
    EXPECT_EQ(objc::send<std::vector<std::string>>(account, "lastKnownCapabilities"),
              (std::vector<std::string>{"IMAP4rev1", "X-GM-EXT-1"}));
}

TEST(HostClasses, DataMethodsExistOnlyOnTheirReleases) {
    struct Case {
        std::string version;
        const char* present;
    } cases[] = {
        {"10.11.6", "headerData"}, {"10.12.6", "headers"}, {"10.13.6", "headerDataFetchIfNotAvailable:allowPartial:"}};
    // On 10.13.6 the new method must work and headerData must be refused. On the two older
    // releases the check is that the new method is refused.
    for (const auto& c : cases) {
        HostWorld world(c.version);
        auto message = mail::MCMessage::make();
        message->setMessageData("Subject: hi\n\nbody\n");
        if (std::string(c.present) == "headerDataFetchIfNotAvailable:allowPartial:") {
            // The header data runs up to and includes the empty line, and the body is left out.
            EXPECT_EQ(objc::send<std::string>(message, c.present, false, false), "Subject: hi\n\n");
            EXPECT_THROW(objc::send<std::string>(message, "headerData"), objc::UnrecognizedSelector);
        } else {
            EXPECT_THROW(objc::send<std::string>(message, "headerDataFetchIfNotAvailable:allowPartial:", false, false),
                         objc::UnrecognizedSelector);
        }
    }
}

TEST(HostLibraryRows, EnvelopeIndexKeepsDigestFlagsAndColour) {
    HostWorld world;
    const std::string path = world.home + "/MailData/Envelope Index";
    mail::EnvelopeMessage withID{1, 1, "One"};
    withID.messageID = "<one@example.org>";
    withID.flags = mail::kEnvelopeFlagRead | mail::kEnvelopeFlagJunk | mail::kEnvelopeFlagTextColor;
    withID.color = 0xFF0000;
    withID.remoteID = "42";
    withID.sender = "a@example.org";
    withID.dateReceived = 1700000000;
    // Has neither message ID nor colour, so that its row shows how absent values are stored.
    mail::EnvelopeMessage withoutID{2, 1, "Two"};
    ASSERT_TRUE(mail::createEnvelopeIndex(path, std::string("UUID-1"), {withID, withoutID}));

    // The file is read with plain SQLite, so the check does not depend on the code that wrote it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // ifnull gives NULL columns a visible value, 'NULL' or -1. Without it a NULL message_id would
    // come back as a null pointer, which must not be made into a std::string.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT ifnull(message_id,'NULL'), remote_id, flags, sender, date_received,"
                                 " ifnull(color,-1) FROM messages ORDER BY ROWID",
                                 -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The column holds a digest of the Message-ID header and not its text, so a lookup by ID has
    // to compute the same digest first.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
              mail::messageIDHeaderDigestOf("<one@example.org>"));
    // The read, junk and text colour flags together. The number is written out so that a change to
    // any of the constants shows up here, as it would no longer match the stored layout.
    EXPECT_EQ(sqlite3_column_int64(s, 2), 0x41000001);
    EXPECT_EQ(sqlite3_column_int64(s, 5), 0xFF0000);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "NULL");
    EXPECT_EQ(sqlite3_column_int64(s, 5), -1);
    // The statement is finalized first because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(HostLibraryRows, OneObjectPerLibraryIDWhileHeldAndStoresHoldTheirMessages) {
    HostWorld world;
    // The returned object is not kept. The row stays known, so the lookup by library ID below can
    // still answer for it.
    mail::LibraryMessages::addMessage({7, "<seven@example.org>", "Seven", 0});
    auto first = mail::LibraryMessages::messageWithLibraryID(7);
    EXPECT_EQ(mail::LibraryMessages::messageWithLibraryID(7), first);
    auto store = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), mail::MFMailbox::make());
    store->addMessages({first});
    // A plain address, good for comparing identity without holding the message. Another shared
    // pointer here would keep it resident and spoil the last check.
    const void* held = first.get();
    first.reset();
    EXPECT_EQ(mail::LibraryMessages::residentMessageWithLibraryID(7).get(), held);
    // The store was the last holder, so the message goes with it. The resident lookup then answers
    // null and does not make a new object.
    store.reset();
    EXPECT_EQ(mail::LibraryMessages::residentMessageWithLibraryID(7), nullptr);
}

// Every save tells the host; a long session must not keep every request, only the latest.
TEST(HostLibraryRows, ALongSessionKeepsOnlyTheLatestChangeRequests) {
    HostWorld world;
    auto message = mail::LibraryMessages::addMessage({7, "<seven@example.org>", "Seven", 0});
    const size_t kept = mail::LibraryMessages::kKeptMessagesChangedRequests;
    // Three times the limit is queued, numbered from 0. The first two thirds must be dropped,
    // leaving 2 * kept up to 3 * kept - 1, oldest first.
    for (size_t n = 0; n < 3 * kept; ++n)
        mail::LibraryMessages::queueMessagesChanged({message}, ns::Dictionary{{"n", static_cast<int64_t>(n)}}, false);
    auto requests = mail::LibraryMessages::messagesChangedRequests();
    ASSERT_EQ(requests.size(), kept);
    EXPECT_EQ(requests.front().flags, (ns::Dictionary{{"n", static_cast<int64_t>(2 * kept)}}));
    EXPECT_EQ(requests.back().flags, (ns::Dictionary{{"n", static_cast<int64_t>(3 * kept - 1)}}));
    EXPECT_EQ(requests.back().libraryIDs, std::vector<uint64_t>{7});
}

// A burst of changes from a background thread waits while the file thread is behind, and goes on
// once it has caught up; the main thread is never held.
TEST(HostLibraryRows, ABackgroundBurstWaitsForTheFileThreadToCatchUp) {
    HostWorld world;
    mail::LibraryFiles::setRoomForUpdates(1, 60);
    std::vector<mail::MessageRef> messages;
    for (uint64_t id = 1; id <= 3; ++id)
        messages.push_back(mail::LibraryMessages::addMessage({id, "<m@example.org>", "M", 0}));
    // Holds the file thread at a known point until set_value, so the burst meets a busy thread
    // without any sleeping or guessed timing.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mail::LibraryFiles::postOnFileThread([released] { released.wait(); });
    // Called from the test's own thread with more messages than the room of 1. It has to return
    // with the file thread still stopped, or the test would go no further.
    mail::LibraryMessages::queueMessagesChanged({messages[0], messages[1]}, {}, true);
    // Written by the burst thread and read by this one while it runs, hence atomic.
    std::atomic<bool> returned = false;
    std::thread burst([&] {
        mail::LibraryMessages::queueMessagesChanged({messages[2]}, {}, true);
        returned = true;
    });
    while (mail::LibraryFiles::callersWaitingForRoom() == 0 && !returned) std::this_thread::yield();
    // The loop above ends when a caller is waiting or when the burst has returned, so it cannot
    // spin on after an early return. The file thread is still stopped here, so a return would mean
    // the burst did not wait.
    EXPECT_FALSE(returned);
    // Must come before the join: the burst waits for the file thread, and the file thread waits
    // for this.
    release.set_value();
    burst.join();
    mail::LibraryFiles::waitForFileUpdates();
    EXPECT_EQ(mail::LibraryFiles::callersWaitingForRoom(), 0u);
    // One request for each call and not for each message: the first call carried two messages, the
    // burst one.
    EXPECT_EQ(mail::LibraryMessages::messagesChangedRequests().size(), 2u);
}

// Each search hands the library the messages it found; the record of them keeps the latest lists
// only, so a long session neither grows it without end nor keeps every message ever found resident.
TEST(HostLibraryRows, TheStoresRecordLetsGoOfOldSearchesMessages) {
    HostWorld world;
    mail::LibraryDatabase::registerClasses();
    mail::LibraryDatabase::reset();
    auto first = mail::LibraryMessages::addMessage({7, "<seven@example.org>", "Seven", 0});
    objc::send(mail::MFLibrary::cls(), "setStoresForMessages:", mail::MessageList{first});
    // From here on the record made by the call above is what keeps the message resident, as the
    // next check confirms.
    first.reset();
    ASSERT_NE(mail::LibraryMessages::residentMessageWithLibraryID(7), nullptr);
    // Empty lists count as entries too. After 3000 of them the first list has fallen out of the
    // 1000 kept, and its message is released with it.
    for (int n = 0; n < 3000; ++n) objc::send(mail::MFLibrary::cls(), "setStoresForMessages:", mail::MessageList{});
    EXPECT_EQ(mail::LibraryDatabase::storesSetForMessages().size(), 1000u);
    EXPECT_EQ(mail::LibraryMessages::residentMessageWithLibraryID(7), nullptr);
    // The record outlives the test, so it is emptied here and the next one starts without these
    // lists.
    mail::LibraryDatabase::reset();
}

TEST(HostLibraryRows, AMailboxAndItsStoreGoWhenNothingElseHoldsThem) {
    HostWorld world;
    mail::registerComposeClasses();
    // The store a mailbox answers as its "store", and one set on it by hand: each is kept by the
    // mailbox, and neither keeps the mailbox.
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand);
        // Weak pointers declared outside the block, so they can tell whether the objects ended
        // with it and do not keep them alive themselves.
        std::weak_ptr<mail::MFMailbox> gone;
        std::weak_ptr<mail::MFMessageStore> goneStore;
        {
            auto mailbox = mail::MFMailbox::make();
            if (byHand)
                mail::setMailboxStore(mailbox, mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), mailbox));
            auto store = objc::send<mail::StoreRef>(mailbox, "store");
            ASSERT_TRUE(store);
            EXPECT_EQ(store->mailbox(), mailbox);
            // The second answer must be the same store, not a new one made for each call.
            EXPECT_EQ(objc::send<mail::StoreRef>(mailbox, "store"), store);
            gone = mailbox;
            goneStore = store;
        }
        // If the mailbox and its store held each other by shared pointers, neither count would
        // reach zero and both checks would fail.
        EXPECT_TRUE(gone.expired());
        EXPECT_TRUE(goneStore.expired());
    }
    // A store made on its own keeps the mailbox it was given.
    auto lone = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), mail::MFMailbox::make());
    EXPECT_TRUE(lone->mailbox());
}

TEST(HostLibraryRows, RemoteIDAndUIDTakeKeyValueAccess) {
    HostWorld world;
    auto message = mail::LibraryMessages::addMessage({8, "<eight@example.org>", "Eight", 0});
    message->setValueForKey(ns::Value(std::string("AAMk")), "_remoteID");
    // The largest unsigned 32-bit number. It must come back as it is, where a signed 32-bit field
    // would turn it into -1.
    message->setValueForKey(ns::Value(int64_t{4294967295}), "_uid");
    EXPECT_EQ(message->remoteID(), "AAMk");
    EXPECT_EQ(message->valueForKey("_uid").asInteger(), 4294967295);
    // An unknown key throws instead of answering an empty value, so a misspelt key does not pass
    // unnoticed.
    EXPECT_THROW(message->valueForKey("_nothing"), objc::UnrecognizedSelector);
}

TEST(HostLibraryRows, DataPathsByTypeAndTheBodyReaderOfTheRelease) {
    using mail::MFLibraryLookups;
    for (const std::string version : {"10.11.6", "10.13.6"}) {
        SCOPED_TRACE(version);
        HostWorld world(version);
        const std::string folder = world.home + "/Local/INBOX.mbox/UUID-1/Data/Messages";
        ASSERT_TRUE(ns::createDirectory(folder, true));
        MFLibraryLookups::setMessagesFolder(4, folder);
        // The last value, 4, is the mailbox row whose folder was set just above. The second
        // message is added without one, so no folder can be found for it.
        auto message = mail::LibraryMessages::addMessage({9, "<nine@example.org>", "Nine", 0, 4});
        auto elsewhere = mail::LibraryMessages::addMessage({10, "<ten@example.org>", "Ten", 0});
        // No message file exists yet, so a path asked for by type comes from the folder and the
        // library ID alone. Types 0 and 2 give the full file, 1 the partial one, and 3 gives no
        // path.
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message, 0), folder + "/9.emlx");
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message, 1), folder + "/9.partial.emlx");
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message, 2), folder + "/9.emlx");
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message, 3), "");
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(elsewhere, 0), "") << "no mailbox row";
        // The same answer from numbers in place of a message: library ID, mailbox row, type.
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(9, 4, 1), folder + "/9.partial.emlx");
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(9, 5, 0), "") << "unknown mailbox row";

        // Without a file the message's path is where its full file goes; with only the partial
        // one, that one.
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), folder + "/9.emlx");
        const std::string text = "Subject: Nine\n\nBody text\n";
        const std::string partial = folder + "/9.partial.emlx";
        // The layout is a first line with the message's length in bytes, here 25, then the
        // message, then the property list. The length tells the reader where the message stops, so
        // the list does not end up in the body.
        ASSERT_TRUE(
            ns::writeFileAtomically(partial, std::to_string(text.size()) + "\n" + text + "<?xml version=\"1.0\"?>\n"));
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), partial);

        // While one update holds its answer, the message's path stays the one first looked up (the
        // other message's is looked up as ever); after it, the files decide again.
        {
            MFLibraryLookups::DataPathOnce once;
            EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), partial);
            // The full file would normally win over the partial one. The next lookup must still
            // give the partial path, as that was the answer first given inside this scope.
            ASSERT_TRUE(ns::writeFileAtomically(folder + "/9.emlx", "x"));
            EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), partial);
            // Asked between two lookups of the first message, to show that another message does
            // not push out the held answer.
            EXPECT_EQ(MFLibraryLookups::dataPathForMessage(elsewhere), "");
            EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), partial);
        }
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), folder + "/9.emlx");
        ASSERT_TRUE(ns::removeItem(folder + "/9.emlx"));
        EXPECT_EQ(MFLibraryLookups::dataPathForMessage(message), partial);

        // Starts with old text so that the checks below prove it is overwritten, with the real
        // header first and then with an empty string when the file is missing.
        std::string header = "stale";
        EXPECT_EQ(MFLibraryLookups::bodyDataAtPath(partial, &header), "Body text\n");
        EXPECT_EQ(header, "Subject: Nine\n\n");
        EXPECT_EQ(MFLibraryLookups::bodyDataAtPath(folder + "/missing.emlx", &header), "");
        EXPECT_EQ(header, "");
        const bool modern = version == "10.13.6";
        // The reader has an underscore in its name on one of the two releases and none on the
        // other. Each is sent the name it does not have: on 10.13.6 the plain one must throw.
        EXPECT_THROW(objc::send<std::string>(mail::MFLibrary::cls(),
                                             modern ? "bodyDataAtPath:headerData:" : "_bodyDataAtPath:headerData:",
                                             partial, static_cast<std::string*>(nullptr)),
                     objc::UnrecognizedSelector);
        // This road starts from the message, finds the partial file by itself and accepts a null
        // header pointer. The cast is there because a bare nullptr would give the template the
        // wrong argument type.
        EXPECT_EQ(objc::send<std::string>(mail::MFLibrary::cls(), "bodyDataForMessage:andHeaderDataIfReadilyAvailable:",
                                          mail::MessageRef(message), static_cast<std::string*>(nullptr)),
                  "Body text\n");

        EXPECT_EQ(MFLibraryLookups::residentMessageForLibraryID(9), message);
        // The lookup does not hold the message, so dropping this last reference is enough to make
        // it answer null.
        message.reset();
        EXPECT_EQ(MFLibraryLookups::residentMessageForLibraryID(9), nullptr);
    }
}

}  // namespace

// The persistence manager replaces a message file in one rename: the file keeps its mode and its
// extended attributes, the property list follows the message and no temporary file is left.
TEST(HostMessageFiles, PersistenceManagerReplacesFileKeepingModeAndAttributes) {
    for (const char* version : {"10.12.6", "10.13.6"}) {
        SCOPED_TRACE(version);
        HostWorld world(version);
        const std::string path = world.home + "/7.emlx";
        ASSERT_TRUE(ns::writeFileAtomically(path, mail::LibraryFiles::emlxBytes("Subject: old\n\n", "")));
        // A newly made file usually gets 0644, or 0600 from mkstemp, so finding 0640 afterwards
        // shows that the mode was carried over to the replacement.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        ASSERT_TRUE(ns::setXattr(path, "com.example.kept", "x"));
        objc::Class manager = objc::objc_getClass("MFFileSystemPersistenceManager");
        ASSERT_TRUE(manager);
        const std::string mime = "Subject: new\n\nbody\n";
        const ns::Value plist(ns::Dictionary{{"flags", ns::Value(int64_t{3})}});
        ns::Error error;
        // 10.13.6 takes one argument more, compress, ahead of the error. Selector and arguments
        // must change together, so the whole call is written twice.
        const bool ok = std::string(version) == "10.12.6"
                            ? objc::send<bool>(manager, "writeMimeData:toURL:isPart:propertyList:outError:",
                                               ns::Data(mime.begin(), mime.end()), path, false, plist, &error)
                            : objc::send<bool>(manager, "writeMimeData:toURL:isPart:propertyList:compress:outError:",
                                               ns::Data(mime.begin(), mime.end()), path, false, plist, false, &error);
        ASSERT_TRUE(ok) << error.message;
        // An unreadable file counts as empty text, and the ASSERT below stops the test before
        // parts is used without a value.
        auto parts = mail::LibraryFiles::split(ns::readFile(path).value_or(""));
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->message, mime);
        EXPECT_EQ(ns::propertyListFromData(std::string_view(parts->plist))->asDictionary().at("flags").integerValue(),
                  3);
        EXPECT_EQ(ns::getXattr(path, "com.example.kept").value_or(""), "x");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask removes the file type bits that stat puts in the same number, leaving the
        // permissions.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ns::contentsOfDirectory(world.home).size(), 2u);  // the file and "root": no temporary left
    }
}

namespace {

TEST(HostLibraryRows, AStoresFlagChangeGoesToTheLibraryForTheLibraryMessagesItChanged) {
    HostWorld world;
    mail::MFMessageRule::cls();  // the rule roads add the store's flag change
    struct Kept {
        std::vector<uint64_t> ids;
        uint64_t bit;
        bool state;
        // Lets the final check compare the whole list of calls at once, so an extra or a missing
        // call fails as well as a wrong one.
        bool operator==(const Kept&) const = default;
    };
    // The flag change is asynchronous, so the callback may run on another thread. It appends to
    // the list under this lock, and the test takes the same lock to read it.
    std::mutex lock;
    std::vector<Kept> kept;
    const auto before = mail::LibraryStore::currentBackend();
    // A copy of the current backend with one callback replaced, so its other functions go on as
    // before. The callback refers to locals of this test, so the old backend must be back before
    // they go out of scope.
    auto backend = before;
    backend.storeFlagChange = [&](const std::vector<uint64_t>& ids, uint64_t bit, bool state) {
        std::lock_guard guard(lock);
        kept.push_back({ids, bit, state});
    };
    mail::LibraryStore::setBackend(backend);
    mail::LibraryMessages::addMessage({7, "<seven@example.org>", "Seven", 0});
    mail::LibraryMessages::addMessage({8, "<eight@example.org>", "Eight", mail::kEnvelopeFlagRead});
    // Held for the whole test, so the objects whose flags change are the ones looked up here.
    auto seven = mail::LibraryMessages::messageWithLibraryID(7);
    auto eight = mail::LibraryMessages::messageWithLibraryID(8);
    auto loose = objc::createInstance<mail::MCMessage>(mail::MCMessage::cls());  // in no library
    auto store = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), mail::MFMailbox::make());

    // Only the library message whose flag changed is handed on: eight was read already, the loose
    // message has no row, and an unflagged message stays as it was.
    objc::send(store, "async_setFlagWithKey:state:forMessages:", std::string("MessageIsRead"), true,
               mail::MessageList{seven, eight, loose});
    objc::send(store, "async_setFlagWithKey:state:forMessages:", std::string("MessageIsFlagged"), false,
               mail::MessageList{seven});
    // Must come before the backend is put back and the list is read: until the queued changes are
    // done, the callback may still be called.
    mail::MessageFlagging::waitForFlagChanges();
    mail::LibraryStore::setBackend(before);
    std::lock_guard guard(lock);
    // Two requests with four messages between them lead to a single call with a single ID. The
    // second request clears a flag that was not set, so it must add nothing, not even a call with
    // an empty list.
    EXPECT_EQ(kept, (std::vector<Kept>{{{7}, mail::kEnvelopeFlagRead, true}}));
    EXPECT_EQ(loose->messageFlags(), mail::kEnvelopeFlagRead) << "changed in memory all the same";
}

}  // namespace
