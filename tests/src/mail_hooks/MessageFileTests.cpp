// Message files of library messages: the writer's tag property list and its rename, the reader of
// the property list, and the rewrite of the header block after a tag change, per OS release.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageColors.h"
#include "platform/spotlight/CSSearchableItem.h"
#include "src/database/CVDBController.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mail_hooks/CVMessageFileServices.h"
#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/support/TagHeaderLines.h"

namespace {

using hookstest::recordOf;

constexpr const char* kHeaders = "From: a@example.com\nSubject: Hello\nMessage-ID: <m7@example.com>\n\n";
constexpr const char* kBody = "Body line\n";

ns::Data bytesOf(std::string_view s) { return ns::Data(s.begin(), s.end()); }

std::string plistText(const ns::Dictionary& d) {
    auto data = ns::dataFromPropertyList(ns::Value(d));
    return std::string(data.begin(), data.end());
}

constexpr int64_t kMailbox = 3;

class MessageFileTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        spotlight::SearchableIndex::resetForTesting();
        folder_ = ns::makeTemporaryDirectory("cv-emlx-");
        path_ = folder_ + "/7.emlx";
        mail::MFLibraryLookups::setMessagesFolder(kMailbox, folder_);
        // The tag store without a database file: tag ids are computed and files read, saves go nowhere.
        controller_ = CVDBController::initWithDatabasePath(std::nullopt);
        CVDataLibrary::install(controller_);
        message_ = mail::LibraryMessages::addMessage({7, "<m7@example.com>", "Hello", 0, kMailbox, ""});
        record_ = recordOf(message_);
        CVDataLibrary::setTagData(record_, 7);  // the cache's record of the message
        record_->setResident(true);
        // A record with a database row: nothing to read again from the file.
        record_->removeInternalFlag(kCVInternalFlag_rereadFromFile);
        record_->setInCorvaneDatabase(true);
        record_->setCorvaneID(std::string("0123456789abcdef"));
        record_->setMessageIDHeader(std::string("<m7@example.com>"));
    }
    void TearDown() override {
        mail::LibraryFiles::waitForFileUpdates();
        message_.reset();
        record_.reset();
        CVDataLibrary::uninstall();
        controller_.reset();
        ns::removeItem(folder_);
        HooksTest::TearDown();
    }

    void writeFile(const ns::Dictionary& plist, const std::string& message = std::string(kHeaders) + kBody) {
        ASSERT_TRUE(ns::writeFileAtomically(path_, mail::LibraryFiles::emlxBytes(message, plistText(plist))));
    }
    mail::EmlxParts readParts() {
        auto bytes = ns::readFile(path_);
        EXPECT_TRUE(bytes);
        auto parts = mail::LibraryFiles::split(bytes.value_or(""));
        EXPECT_TRUE(parts);
        return parts.value_or(mail::EmlxParts{});
    }
    ns::Dictionary plistOfFile() {
        auto plist = ns::propertyListFromData(std::string_view(readParts().plist));
        return plist && plist->isDictionary() ? plist->asDictionary() : ns::Dictionary{};
    }
    bool write(const std::string& message, const ns::Dictionary& hostPlist, ns::Error* error = nullptr) {
        return objc::send<bool>(mail::MFLibrary::cls(), "writeEmlxFile:forMessage:withBodyData:plistData:error:", path_,
                                mail::MessageRef(message_), bytesOf(message), bytesOf(plistText(hostPlist)), error);
    }
    void updateAfterChange() {
        mail::LibraryMessages::queueMessagesChanged({message_}, {}, true);
        mail::LibraryFiles::waitForFileUpdates();
    }

    std::string folder_, path_;
    mail::LibraryMessageRef message_;
    CorvaneDataRef record_;
    std::shared_ptr<CVDBController> controller_;
};

// The writer at each release: "corvane" replaces the older per-value keys, host keys stay, the
// temporary file is gone and the pending file change is done.
class MessageFileWriterTest : public MessageFileTest, public ::testing::WithParamInterface<const char*> {
    std::string release() const override { return GetParam(); }
};

TEST_P(MessageFileWriterTest, WritesTheTagPropertyListThroughARename) {
    writeFile({{"flags", ns::Value(int64_t{1})}});
    record_->setKeywords(std::vector<std::string>{"Work", "Home"});
    record_->addInternalFlag(kCVInternalFlag_saveToFile);
    ns::setXattr(path_, "com.example.kept", "x");
    ::chmod(path_.c_str(), 0640);
    const ns::Dictionary host{{"flags", ns::Value(int64_t{1})},
                              {"corvane", ns::Value(ns::Dictionary{{"old", ns::Value("x")}})},
                              {"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Old")})},
                              {"gmailMessageID", ns::Value(int64_t{55})}};
    ASSERT_TRUE(write(std::string(kHeaders) + kBody, host));

    const auto parts = readParts();
    EXPECT_EQ(parts.message, std::string(kHeaders) + kBody);
    const auto plist = plistOfFile();
    EXPECT_EQ(plist.at("corvane").asDictionary(), record_->plistRepresentation());
    EXPECT_FALSE(plist.count("corvaneKeyWords"));
    EXPECT_EQ(plist.at("flags").integerValue(), 1);
    EXPECT_EQ(plist.at("gmailMessageID").integerValue(), 55);  // a Gmail id of 0 leaves the host's value
    EXPECT_FALSE(ns::fileExists(folder_ + "/7.CVtemp"));
    EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
    // The replacing file keeps what the old one carried beside its bytes.
    EXPECT_EQ(ns::getXattr(path_, "com.example.kept"), std::optional<std::string>("x"));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(parts.plist.find("<?xml"), std::string::npos);

    // An untagged record writes an empty "corvane", never a missing key.
    record_->setKeywords(std::optional<std::vector<std::string>>());
    ASSERT_TRUE(write(std::string(kHeaders) + kBody, host));
    EXPECT_EQ(plistOfFile().at("corvane").asDictionary(), ns::Dictionary{});
}

TEST_P(MessageFileWriterTest, UpdateAfterATagChangeRewritesHeadersAndPropertyList) {
    writeFile({{"flags", ns::Value(int64_t{0})}, {"host-key", ns::Value("kept")}});
    record_->setKeywords(std::vector<std::string>{"Work", "Home"});
    record_->addInternalFlag(kCVInternalFlag_saveToFile);
    updateAfterChange();

    const auto parts = readParts();
    auto headers = mail::MCMessageHeaders::withHeaderData(parts.message.substr(0, parts.message.find("\n\n") + 2));
    EXPECT_EQ(headers->firstHeaderForKey("X-Corvane-Version"), "4") << parts.message;
    EXPECT_EQ(ns::parseJSON(headers->firstHeaderForKey("X-Corvane")),
              ns::Value(record_->jsonDictionaryForSaveFormat(1)))
        << parts.message;
    EXPECT_EQ(headers->firstHeaderForKey("Subject"), "Hello");
    EXPECT_NE(parts.message.find("\n\nBody line\n"), std::string::npos);
    const auto plist = plistOfFile();
    EXPECT_EQ(plist.at("corvane").asDictionary(), record_->plistRepresentation());
    EXPECT_EQ(plist.at("host-key").asString(), "kept");
    EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
    if (std::string(GetParam()) >= "10.12") {
        const auto items = spotlight::SearchableIndex::indexedItems();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0]->attributeSet()->attribute("pellmar_corvane_tagged").boolValue());
        EXPECT_EQ(items[0]->attributeSet()->contentURL(), path_);
    }
}

// On the file thread the update takes the file its host's update has just written from what the
// writer kept, instead of reading it back: the file it leaves is byte for byte the one the update
// leaves where it must read it back (called on a thread without a batch, whose writes are in place
// at once), for every shape of message and property list.
TEST_P(MessageFileWriterTest, UpdateOnTheFileThreadLeavesTheBytesOfTheUpdateThatReadsTheFileBack) {
    const ns::Dictionary hostKeys{{"flags", ns::Value(int64_t{8590196737})},
                                  {"date-received", ns::Value(int64_t{1700000000})},
                                  {"remote-id", ns::Value("4711")},
                                  {"X-Gmail-Labels", ns::Value(ns::Array{ns::Value("\\Inbox"), ns::Value("Ünïcode")})},
                                  {"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Old")})}};
    struct Case {
        const char* name;
        std::string message;
        ns::Dictionary plist;
    } cases[] = {
        {"LF", std::string(kHeaders) + kBody, {{"flags", ns::Value(int64_t{0})}}},
        {"CRLF, host keys", "From: a@example.com\r\nSubject: Hello\r\n\r\nBody\r\n", hostKeys},
        {"no body", "From: a@example.com\nSubject: Hello\n\n", hostKeys},
        {"headers only", "From: a@example.com\r\nSubject: Hello\r\n", {}},
        {"tags already in the file",
         "From: a@example.com\nX-Corvane-Version: 4\nX-Corvane: {\"corvaneKeyWords\":[\"Old\"]}\n\n" +
             std::string(3000, 'x') + "\n",
         {{"corvane", ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Old")})}})}}},
    };
    record_->setKeywords(std::vector<std::string>{"Work", "Home"});
    record_->setNotes(std::string("Call back <soon> & \"then\""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.plist, c.message);
        record_->addInternalFlag(kCVInternalFlag_saveToFile);
        updateAfterChange();
        const auto onFileThread = ns::readFile(path_);
        ASSERT_TRUE(onFileThread);
        EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);

        writeFile(c.plist, c.message);
        record_->addInternalFlag(kCVInternalFlag_saveToFile);
        objc::send(mail::MFLibrary::cls(), "updateFileForMessage:", mail::MessageRef(message_));
        EXPECT_EQ(ns::readFile(path_), onFileThread);
        EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
        EXPECT_NE(onFileThread->find("Call back"), std::string::npos);
    }
}

// The rewrite after a tag change keeps every byte of the message but the tag lines, whatever line
// ends the file mixes: the body and the header lines as they were, the empty line that ends the
// block included; the tag lines end as the block's lines do. A last header line without a line end
// gets one before the tag lines, a block without an empty line is written with one, and a record
// without a tag id takes it from the file once the header block has its end.
TEST_F(MessageFileTest, UpdateKeepsEveryByteButTheTagLinesForEveryMixOfLineEnds) {
    struct Case {
        const char* name;
        std::string headers, body;
        std::string added;  // what the rewrite adds besides the tag lines: the block's end
        const char* lineEnd;
    } cases[] = {
        {"LF", "From: a@example.com\nSubject: Hello\n\n", "Body line\n\nSecond\n", "", "\n"},
        {"CRLF", "From: a@example.com\r\nSubject: Hello\r\n\r\n", "Body line\r\n\r\nSecond\r\n", "", "\r\n"},
        {"CRLF block, bare-LF folded Subject", "From: a@example.com\r\nSubject: Hello\n there\r\n\r\n", "Body line\r\n",
         "", "\r\n"},
        {"CRLF block ended by a bare LF", "From: a@example.com\r\nSubject: Hello\r\n\n", "Body\n\nline\r\n", "",
         "\r\n"},
        {"LF block, body with CRLF and LF LF", "From: a@example.com\nSubject: Hello\n\n", "a\r\n\r\nb\n\nc", "", "\n"},
        {"CRLF folded line", "From: a@example.com\r\nSubject: Hello\r\n\tthere\r\n\r\n", "Body\n\n", "", "\r\n"},
        {"CRLF with old tag lines",
         "From: a@example.com\r\nX-Corvane-Version: 4\r\nX-Corvane: {}\r\nSubject: Hi\r\n\r\n", "Body\r\n", "", "\r\n"},
        {"bare CR inside a header", "From: a@example.com\nSubject: one\rtwo\n\n", "Body\n", "", "\n"},
        {"no body", "From: a@example.com\r\nSubject: Hello\r\n\r\n", "", "", "\r\n"},
        {"headers only, no empty line", "From: a@example.com\r\nSubject: Hello\r\n", "", "\r\n", "\r\n"},
        {"headers only, no final line end", "From: a@example.com\nSubject: Hello\nMessage-ID: <d4@example.com>", "",
         "\n\n", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile({}, c.headers + c.body);
        record_->setCorvaneID(std::nullopt);
        record_->setKeywords(std::vector<std::string>{"Work"});
        record_->addInternalFlag(kCVInternalFlag_saveToFile);
        updateAfterChange();

        const std::string message = readParts().message;
        ASSERT_GE(message.size(), c.body.size()) << message;
        const std::string headers = message.substr(0, message.size() - c.body.size());
        EXPECT_EQ(message.substr(headers.size()), c.body) << message;
        EXPECT_EQ(CVHeaderBlockEnd(message), headers.size()) << message;
        const auto split = cvtest::splitTagHeaderLines(message);
        EXPECT_EQ(split.rest, cvtest::splitTagHeaderLines(c.headers + c.added + c.body).rest);
        // Three tag lines, each ended as the block's lines are.
        size_t lines = 0;
        for (size_t at = split.tagLines.find('\n'); at != std::string::npos; at = split.tagLines.find('\n', at + 1)) {
            ++lines;
            EXPECT_EQ(split.tagLines.substr(at + 1 - std::strlen(c.lineEnd), std::strlen(c.lineEnd)), c.lineEnd)
                << split.tagLines;
        }
        EXPECT_EQ(lines, 3u) << split.tagLines;
        auto parsed = mail::MCMessageHeaders::withHeaderData(headers);
        EXPECT_EQ(parsed->firstHeaderForKey("X-Corvane-Version"), "4") << message;
        EXPECT_NE(parsed->firstHeaderForKey("X-Corvane").find("Work"), std::string::npos) << message;
        EXPECT_EQ(parsed->firstHeaderForKey("From"), "a@example.com") << message;
        EXPECT_EQ(record_->corvaneID(), DisembodiedMessage::shaIDFromHeaderDictionary(
                                            DisembodiedMessage::headerDictionaryFromData(c.headers + c.added)));
        EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
    }
}

// The searchable item of each release carries the tags; an untagged message's item clears them.
// The message file named by the item is kept by the message once found.
TEST_P(MessageFileWriterTest, SearchableItemCarriesTheTagsAndNamesTheFile) {
    const std::string release = GetParam();
    auto item = [&] {
        auto m = mail::MessageRef(message_);
        if (release >= "10.13")
            return objc::send<spotlight::SearchableItemRef>(
                m, "searchableItemWithHTML:messageBody:updatableAttributesOnly:", std::string(), ns::Value(), false);
        if (release >= "10.12")
            return objc::send<spotlight::SearchableItemRef>(
                m, "searchableItemWithHTML:parsedMessage:updatableAttributesOnly:", std::string(), ns::Value(), false);
        return objc::send<spotlight::SearchableItemRef>(m, "searchableItemWithHTML:includingText:", std::string(),
                                                        false);
    };
    record_->setKeywords(std::vector<std::string>{"Work", "Home"});
    record_->setNotes(std::string("Call back"));
    auto tagged = item()->attributeSet();
    EXPECT_TRUE(tagged->attribute("pellmar_corvane_tagged").boolValue());
    EXPECT_EQ(tagged->attribute("kMDItemKeywords"), ns::Value(ns::Array{ns::Value("Work"), ns::Value("Home")}));
    EXPECT_EQ(tagged->attribute("kMDItemOMUserTags"), tagged->attribute("kMDItemKeywords"));
    EXPECT_EQ(tagged->attribute("kMDItemComment").asString(), "Call back");
    EXPECT_EQ(tagged->attribute("kMDItemCorvaneTimeStamp").asString().substr(19), " +0000");
    EXPECT_FALSE(tagged->mailMessageID().empty());

    record_->setKeywords(std::optional<std::vector<std::string>>());
    record_->setNotes(ns::Value());
    auto untagged = item()->attributeSet();
    EXPECT_FALSE(untagged->attribute("pellmar_corvane_tagged").boolValue());
    EXPECT_TRUE(untagged->hasAttribute("pellmar_corvane_tagged"));
    EXPECT_FALSE(untagged->hasAttribute("kMDItemKeywords"));
    EXPECT_FALSE(untagged->hasAttribute("kMDItemOMUserTags"));

    EXPECT_EQ(objc::send<std::string>(message_, "cvEmlxPath"), path_);
    mail::MFLibraryLookups::setMessagesFolder(kMailbox, "/elsewhere");
    EXPECT_EQ(objc::send<std::string>(message_, "cvEmlxPath"), path_);
}

INSTANTIATE_TEST_SUITE_P(Releases, MessageFileWriterTest, ::testing::Values("10.11.6", "10.12.6", "10.13.6"));

// The tag id comes from the header block before the write; a message whose record the writer was
// not handed takes the id of the written file afterwards; a message of headers only is all header block.
TEST_F(MessageFileTest, TagIdIsFilledBeforeOrAfterTheWrite) {
    const std::string headers = "From: a@example.com\nSubject: Hello\nMessage-ID: <m7@example.com>\n";
    const std::string expected =
        DisembodiedMessage::shaIDFromHeaderDictionary(DisembodiedMessage::headerDictionaryFromData(headers));
    ASSERT_GE(expected.size(), 10u);
    struct Case {
        std::string message;
        bool handOtherRecord;  // the writer gets a record of its own, already with an id
        std::optional<std::string> id;
    } cases[] = {{headers + "\nBody\n", false, expected},
                 {headers + "\nBody\n", true, expected},
                 {headers, false, expected}};  // headers only: all header lines
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + (c.handOtherRecord ? " (other record)" : ""));
        writeFile({}, c.message);
        record_->setCorvaneID(std::nullopt);
        if (c.handOtherRecord) {
            auto other =
                std::make_shared<CorvaneData>(7, 0, std::string("other-id-0123"), ns::Dictionary{}, std::nullopt);
            ASSERT_TRUE(objc::send<bool>(mail::MFLibrary::cls(),
                                         "writeEmlxFile:forMessage:withBodyData:plistData:corvaneData:error:", path_,
                                         mail::MessageRef(message_), bytesOf(c.message), bytesOf(plistText({})), other,
                                         static_cast<ns::Error*>(nullptr)));
            EXPECT_EQ(other->corvaneID(), "other-id-0123");
        } else {
            ASSERT_TRUE(write(c.message, {}));
        }
        EXPECT_EQ(record_->corvaneID(), c.id);
    }
}

// When the temporary file cannot replace the message file, the old file is untouched, the write
// reports NO with an error and the pending file change is kept.
TEST_F(MessageFileTest, FailedRenameKeepsTheOldFileAndThePendingChange) {
    writeFile({{"flags", ns::Value(int64_t{0})}});
    const auto before = ns::readFile(path_);
    record_->addInternalFlag(kCVInternalFlag_saveToFile);
    // A host writer that leaves a folder where the temporary file should be: rename(2) then fails.
    objc::Class meta = objc::object_getClass(mail::MFLibrary::cls());
    objc::SEL hostWriter = objc::sel_registerName("CVwriteEmlxFile:forMessage:withBodyData:plistData:error:");
    objc::Method method = objc::class_getInstanceMethod(meta, hostWriter);
    ASSERT_TRUE(method);
    objc::IMP original = objc::method_getImplementation(method);
    objc::method_setImplementation(
        method, objc::imp([](objc::Class, std::string temp, mail::MessageRef, ns::Data, ns::Data, ns::Error*) {
            ::mkdir(temp.c_str(), 0700);
            const std::string inside = temp + "/x";
            ns::writeFileAtomically(inside, "x");
            return true;
        }));
    ns::Error error;
    EXPECT_FALSE(write(std::string(kHeaders) + kBody, {}, &error));
    objc::method_setImplementation(method, original);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(ns::readFile(path_), before);
    EXPECT_TRUE(record_->internalFlags() & kCVInternalFlag_saveToFile);
    // A temporary file would be removed; the stand-in folder is left as the writer made it.
    bool isFolder = false;
    EXPECT_TRUE(ns::fileExists(folder_ + "/7.CVtemp", &isFolder) && isFolder);
}

// Every write leaves the written file with a fresh time stamp, unchanged tags and skipped Spotlight
// imports included.
TEST_F(MessageFileTest, EveryWriteStampsTheWrittenFile) {
    auto stampOf = [this] {
        auto item = filetags::metadataItemForPath(path_);
        if (!item || !item->attributes.count(filetags::kCorvaneTimeStampName)) return ns::Value();
        return item->attributes.at(filetags::kCorvaneTimeStampName);
    };
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "Spotlight imports skipped" : "Spotlight imports on");
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(skip), "skipSpotlightImport");
        writeFile({});
        ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("kept"), filetags::kCorvaneTimeStampName, path_));
        ASSERT_TRUE(write(std::string(kHeaders) + kBody, {}));
        CVWaitForSpotlightUpdates();
        EXPECT_TRUE(filetags::timeStampFromValue(stampOf())) << stampOf().description();
    }
}

// The reader's checks of the count line and offsets, each with its log line.
TEST_F(MessageFileTest, ReaderChecksTheCountLineAndOffsets) {
    struct Case {
        std::string file;
        std::optional<std::string> plist;
        std::string line;
    } cases[] = {
        {"12345678901\nabc", std::nullopt, "(plist offset too large)"},
        {"3\nab", std::nullopt, "(can't read plist offset)"},
        {"99\nFrom: a@b\n\n", std::nullopt, "(plist offset is beyond file size: 102)"},
        {"11\nFrom: a@b\n\n", std::string(), ""},
        {"11\nFrom: a@b\n\n<dict/>", std::string("<dict/>"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ns::SystemLog::clearCaptured();
        ASSERT_TRUE(ns::writeFileAtomically(path_, c.file));
        auto data = objc::send<std::optional<ns::Data>>(
            mail::MFLibrary::cls(), "_CVplistDataFromEmlxFile:forMessage:", path_, mail::MessageRef(message_));
        EXPECT_EQ(data.has_value(), c.plist.has_value());
        if (data && c.plist) {
            EXPECT_EQ(std::string(data->begin(), data->end()), *c.plist);
        }
        std::string log;
        for (const auto& line : ns::SystemLog::capturedLines()) log += line + "\n";
        if (!c.line.empty()) {
            EXPECT_NE(log.find("[Corvane] error reading cache file " + c.line), std::string::npos) << log;
            EXPECT_NE(log.find("File: " + path_), std::string::npos) << log;
        }
    }
    // Messages of other classes are not served.
    auto other = mail::makeMessageOfClass("MCOutgoingMessage");
    EXPECT_FALSE(objc::send<std::optional<ns::Data>>(mail::MFLibrary::cls(),
                                                     "_CVplistDataFromEmlxFile:forMessage:", path_, other));
}

// Without a pending file change only the host updates the file (with "corvane" in its list); an
// invalid file stops the rewrite, and its change ends with the host's update (which put the tags
// into its property list) and one log line: retried, it would never end.
TEST_F(MessageFileTest, UpdateRewritesOnlyPendingValidFiles) {
    writeFile({});
    record_->setKeywords(std::vector<std::string>{"Work"});
    record_->removeInternalFlag(kCVInternalFlag_saveToFile);
    updateAfterChange();
    EXPECT_EQ(readParts().message.find("X-Corvane"), std::string::npos);
    EXPECT_EQ(plistOfFile().at("corvane").asDictionary(), record_->plistRepresentation());

    // No colon in the first 1,020 bytes: not a message file.
    ASSERT_TRUE(ns::writeFileAtomically(
        path_, mail::LibraryFiles::emlxBytes("no headers here\n\n" + std::string(1100, 'b'), "")));
    record_->setKeywords(std::vector<std::string>{"Home"});
    ns::SystemLog::clearCaptured();
    updateAfterChange();
    EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
    EXPECT_EQ(readParts().message.find("X-Corvane"), std::string::npos);
    EXPECT_EQ(plistOfFile().at("corvane").asDictionary(), record_->plistRepresentation());
    int logged = 0;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged += line.find("UpdateFileForMessage: emlx file doesn't appear valid:  ") != std::string::npos;
    EXPECT_EQ(logged, 1);
}

// Many messages updated in one turn (their files committed in parts while later ones are written,
// two of them queued twice): every file ends with the tags in its header block and property list,
// nothing of the writing is left beside them, and no change stays pending.
TEST_F(MessageFileTest, ManyUpdatesInOneTurnAllReachTheirFiles) {
    constexpr int64_t kFirst = 100, kCount = 300;
    mail::MessageList messages;
    std::vector<CorvaneDataRef> records;
    for (int64_t id = kFirst; id < kFirst + kCount; ++id) {
        const std::string messageID = "<m" + std::to_string(id) + "@example.com>";
        const std::string file = folder_ + "/" + std::to_string(id) + ".emlx";
        ASSERT_TRUE(ns::writeFileAtomically(
            file, mail::LibraryFiles::emlxBytes(
                      "From: a@example.com\nSubject: Hello\nMessage-ID: " + messageID + "\n\n" + kBody,
                      plistText({{"flags", ns::Value(int64_t{0})}}))));
        auto message =
            mail::LibraryMessages::addMessage({static_cast<uint64_t>(id), messageID, "Hello", 0, kMailbox, ""});
        auto record = recordOf(message);
        CVDataLibrary::setTagData(record, static_cast<uint64_t>(id));
        record->setResident(true);
        record->removeInternalFlag(kCVInternalFlag_rereadFromFile);
        record->setInCorvaneDatabase(true);
        record->setCorvaneID("0123456789" + std::to_string(id));
        record->setMessageIDHeader(messageID);
        record->setKeywords(std::vector<std::string>{"Work", "Batch " + std::to_string(id)});
        record->addInternalFlag(kCVInternalFlag_saveToFile);
        messages.push_back(message);
        records.push_back(record);
    }
    // Again just after the first part went to be committed, and again within the last part.
    messages.insert(messages.begin() + 130, messages.front());
    messages.push_back(messages[kCount - 1]);
    mail::LibraryMessages::queueMessagesChanged(messages, {}, true);
    mail::LibraryFiles::waitForFileUpdates();

    for (int64_t i = 0; i < kCount; ++i) {
        const std::string file = folder_ + "/" + std::to_string(kFirst + i) + ".emlx";
        auto parts = mail::LibraryFiles::split(ns::readFile(file).value_or(""));
        ASSERT_TRUE(parts) << file;
        auto headers =
            mail::MCMessageHeaders::withHeaderData(parts->message.substr(0, parts->message.find("\n\n") + 2));
        EXPECT_EQ(ns::parseJSON(headers->firstHeaderForKey("X-Corvane")),
                  ns::Value(records[i]->jsonDictionaryForSaveFormat(1)))
            << file;
        auto plist = ns::propertyListFromData(std::string_view(parts->plist));
        ASSERT_TRUE(plist && plist->isDictionary()) << file;
        EXPECT_EQ(plist->asDictionary().at("corvane").asDictionary(), records[i]->plistRepresentation()) << file;
        EXPECT_FALSE(records[i]->internalFlags() & kCVInternalFlag_saveToFile) << file;
    }
    for (const auto& name : ns::contentsOfDirectory(folder_)) EXPECT_EQ(ns::pathExtension(name), "emlx") << name;
    EXPECT_EQ(ns::contentsOfDirectory(folder_).size(), static_cast<size_t>(kCount));
}

// On the file thread a written file takes its tag attributes as it takes its place, none left to a
// queued update: the new file carries the record's tags, not those the old file had, beside what
// other programs put on it.
TEST_F(MessageFileTest, AFileUpdatedOnTheFileThreadTakesItsTagAttributesWithItsPlace) {
    ns::removeItem(folder_);
    folder_ = system_->home + "/Library/Mail/V5/Box.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(folder_, true));
    path_ = folder_ + "/7.emlx";
    mail::MFLibraryLookups::setMessagesFolder(kMailbox, folder_);
    int queued = 0;
    auto previous = CVMessageFileServicesSlot().update([&queued](CVMessageFileServices& services) {
        services.updateSpotlightForMessageFile = [&queued](const ns::Dictionary&, const mail::MessageRef&,
                                                           const std::string&, bool) { ++queued; };
        services.finalAttributesForMessageFile = CVFinalAttributesForMessageFile;
    });
    writeFile({});
    ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Old"}, path_));
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value(ns::Array{"Old"}), "kMDItemKeywords", path_));
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("old note"), "kMDItemComment", path_));
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("old stamp"), filetags::kCorvaneTimeStampName, path_));
    ASSERT_TRUE(ns::setXattr(path_, "com.example.kept", "x"));
    record_->setKeywords(std::vector<std::string>{"Work", "Home"});
    record_->addInternalFlag(kCVInternalFlag_saveToFile);
    updateAfterChange();
    CVMessageFileServicesSlot().restore(previous);

    EXPECT_EQ(queued, 0);
    const auto metadata = filetags::metadataItemForPath(path_)->attributes;
    const ns::Value tags(ns::Array{"Work", "Home"});
    EXPECT_EQ(metadata.at("kMDItemKeywords"), tags);
    EXPECT_EQ(metadata.at("kMDItemOMUserTags"), tags);
    EXPECT_EQ(metadata.count("kMDItemComment"), 0u);
    EXPECT_TRUE(filetags::timeStampFromValue(metadata.at(filetags::kCorvaneTimeStampName)));
    EXPECT_EQ(ns::getXattr(path_, "com.example.kept"), std::optional<std::string>("x"));
    EXPECT_EQ(plistOfFile().at("corvane").asDictionary(), record_->plistRepresentation());
    EXPECT_FALSE(record_->internalFlags() & kCVInternalFlag_saveToFile);
}

// A record marked for reading again takes the file's tags: the fresh record becomes the cache's
// record of the library id, with no pending file change, so the header block is left alone.
TEST_F(MessageFileTest, RecordMarkedForRereadTakesTheFilesTags) {
    auto fromFile = std::make_shared<CorvaneData>(7, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    fromFile->setKeywords(std::vector<std::string>{"FromFile"});
    writeFile({{"corvane", ns::Value(fromFile->plistRepresentation())}});
    record_->addInternalFlag(kCVInternalFlag_rereadFromFile | kCVInternalFlag_saveToFile);
    updateAfterChange();

    auto cached = CVDataLibrary::residentTagDataForLibraryID(7);
    ASSERT_TRUE(cached);
    EXPECT_NE(cached, record_);
    EXPECT_EQ(cached->keywords(), std::vector<std::string>{"FromFile"});
    EXPECT_FALSE(cached->internalFlags() & (kCVInternalFlag_saveToFile | kCVInternalFlag_rereadFromFile));
    EXPECT_EQ(readParts().message.find("X-Corvane"), std::string::npos);

    // Tags set on the placeholder before its file was read are newer than the file's: they win key
    // by key, the file's other tags stay, and both reach the file.
    fromFile->setProject(ns::Value("Apollo"));
    writeFile({{"corvane", ns::Value(fromFile->plistRepresentation())}});
    auto placeholder = std::make_shared<CorvaneData>(7, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    CVDataLibrary::setTagData(placeholder, 7);
    placeholder->setResident(true);
    placeholder->setKeywords(std::vector<std::string>{"Edited"});
    placeholder->addInternalFlag(kCVInternalFlag_rereadFromFile | kCVInternalFlag_saveToFile);
    updateAfterChange();
    cached = CVDataLibrary::residentTagDataForLibraryID(7);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->keywords(), std::vector<std::string>{"Edited"});
    EXPECT_EQ(cached->project(), std::optional<std::string>("Apollo"));
    EXPECT_EQ(plistOfFile().at("corvane").asDictionary(), cached->plistRepresentation());
    EXPECT_NE(readParts().message.find("X-Corvane: "), std::string::npos);
}

// Tags set on a record still marked for reading (a placeholder edited before its file was read)
// are kept on the fresh record from the file, next to the file's own, and reach the header block.
// The fresh record takes the placeholder's place in the cache only once it holds those edits:
// whoever looks at the message meanwhile (here each save request) finds them.
TEST_F(MessageFileTest, EditsOfARecordMarkedForRereadAreKept) {
    auto fromFile = std::make_shared<CorvaneData>(7, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    fromFile->setKeywords(std::vector<std::string>{"FromFile"});
    writeFile({{"corvane", ns::Value(fromFile->plistRepresentation())}});
    record_->setProject(ns::Value("Edited"));
    record_->addInternalFlag(kCVInternalFlag_rereadFromFile | kCVInternalFlag_saveToFile);

    struct Watching : CVSaveQueueInterface {
        std::shared_ptr<CVSaveQueueInterface> inner;
        std::mutex lock;
        std::vector<std::optional<std::string>> seen;
        void queueTagDataForSave(const std::shared_ptr<CorvaneData>& record) override {
            if (auto cached = CVDataLibrary::residentTagDataForLibraryID(7)) {
                std::lock_guard guard(lock);
                seen.push_back(cached->project());
            }
            inner->queueTagDataForSave(record);
        }
        void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>& messages) override {
            inner->queueObjectsForChangeNotification(messages);
        }
    };
    auto watching = std::make_shared<Watching>();
    CVTagDataServicesSlot().update([&](CVTagDataServices& services) {
        watching->inner = services.saveQueue;
        services.saveQueue = watching;
    });
    updateAfterChange();

    auto cached = CVDataLibrary::residentTagDataForLibraryID(7);
    ASSERT_TRUE(cached);
    EXPECT_NE(cached, record_);
    EXPECT_EQ(cached->project(), std::optional<std::string>("Edited"));
    EXPECT_EQ(cached->keywords(), std::vector<std::string>{"FromFile"});
    std::lock_guard guard(watching->lock);
    EXPECT_FALSE(watching->seen.empty());
    for (const auto& project : watching->seen) EXPECT_EQ(project, std::optional<std::string>("Edited"));
    EXPECT_NE(readParts().message.find("X-Corvane"), std::string::npos);
}

// The host's update may change the message's colour: the colour the message showed before comes
// back; a colour the update left alone is not set again; a colour the plug-in wrote from another
// thread while the update ran (the tagging window's, on the host's worker) is newer and stays.
TEST_F(MessageFileTest, HostUpdateThatChangesTheColourGetsItPutBack) {
    mail::registerMessageColorMethods();
    const ns::Color red = ns::Color::calibratedRGB(1, 0, 0, 1), blue = ns::Color::calibratedRGB(0, 0, 1, 1);
    const ns::Color green = ns::Color::calibratedRGB(0, 1, 0, 1);
    auto store = mail::MFMessageStore::make(mail::hostClass("MFMessageStore"), nullptr);
    mail::setDataSource(message_, store);
    bool hostChanges = false, pluginWrites = false;
    int sets = 0;
    // The host's update, reached under the replacement's name, and the message's colour setter,
    // counted; both are put back at the end.
    objc::Class meta = objc::object_getClass(mail::MFLibrary::cls());
    objc::SEL hostUpdate = objc::sel_registerName("CVupdateFileForMessage:");
    const std::string hostTypes = objc::method_getTypeEncoding(objc::class_getOwnMethod(meta, hostUpdate));
    auto fakeUpdate = [&](objc::Class, mail::MessageRef m) {
        if (hostChanges) objc::send(m, "setColor:", std::optional<ns::Color>(blue));
        if (pluginWrites)
            std::thread([&] { objc::send(m, "_CVsetBackgroundToColor:", std::optional<ns::Color>(green)); }).join();
    };
    objc::IMP previous = objc::class_replaceMethod(meta, hostUpdate, objc::imp(fakeUpdate), hostTypes);
    auto countingSetter = [&](mail::MFLibraryMessage* self, std::optional<ns::Color> color) {
        ++sets;
        objc::sendSuper(mail::MFLibraryMessage::cls(), self, "setColor:", color);
    };
    objc::SEL setColor = objc::sel_registerName("setColor:");
    ASSERT_TRUE(objc::class_addMethod(mail::MFLibraryMessage::cls(), setColor, objc::imp(countingSetter),
                                      objc::typeEncodingOf(countingSetter)));
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        objc::class_replaceMethod(meta, hostUpdate, previous, hostTypes);
        objc::class_removeMethod(mail::MFLibraryMessage::cls(), setColor);
    }};

    struct Case {
        std::optional<ns::Color> before;
        bool hostChanges, pluginWrites;
        std::optional<ns::Color> after;
        int sets;  // the host's change, the plug-in's and the one putting the colour back
    };
    const Case cases[] = {{red, true, false, red, 2},
                          {std::nullopt, true, false, std::nullopt, 2},
                          {red, false, false, red, 0},
                          {std::nullopt, false, true, green, 1},
                          {red, true, true, green, 2}};
    for (const auto& c : cases) {
        writeFile({});
        record_->addInternalFlag(kCVInternalFlag_saveToFile);
        mail::setMessageColor(message_, c.before);
        hostChanges = c.hostChanges;
        pluginWrites = c.pluginWrites;
        sets = 0;
        objc::send(mail::MFLibrary::cls(), "updateFileForMessage:", mail::MessageRef(message_));
        EXPECT_EQ(mail::messageColor(message_), c.after) << c.hostChanges << c.pluginWrites;
        EXPECT_EQ(sets, c.sets) << c.hostChanges << c.pluginWrites;
    }
}

// A record still marked for reading its file's tags takes them before the message hands out its
// data: the data carries the file's tags with the edits on top, and so does every later request.
TEST_F(MessageFileTest, MarkedRecordTakesTheFilesTagsBeforeItsDataIsBuilt) {
    auto fromFile = std::make_shared<CorvaneData>(7, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    fromFile->setKeywords(std::vector<std::string>{"FromFile"});
    writeFile({{"corvane", ns::Value(fromFile->plistRepresentation())}});
    record_->setProject(ns::Value("Edited"));
    record_->addInternalFlag(kCVInternalFlag_rereadFromFile);

    const std::string data = mail::messageDataOf(message_);
    const size_t headerEnd = data.find("\n\n");
    EXPECT_LT(data.find("FromFile"), headerEnd) << data;
    EXPECT_LT(data.find("Edited"), headerEnd) << data;
    EXPECT_TRUE(data.ends_with(kBody)) << data;
    auto cached = CVDataLibrary::residentTagDataForLibraryID(7);
    ASSERT_TRUE(cached);
    EXPECT_NE(cached, record_);
    EXPECT_FALSE(cached->internalFlags() & kCVInternalFlag_rereadFromFile);
    EXPECT_EQ(mail::messageDataOf(message_), data);
}

}  // namespace
