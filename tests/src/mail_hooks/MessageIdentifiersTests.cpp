// Message identifiers, descriptions and release-independent data access on host messages, and
// agreement of the host's header encoder with the tag database's header reader.
#include <gtest/gtest.h>

#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/CorvaneData.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MVMailBundle.h"
#include "src/database/DisembodiedMessage.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

namespace ids = CVMessageIdentifiers;

// Each test builds one of these before touching a message. The emulated system is a member, so it
// is constructed before the constructor body runs, and the reset and registrations happen with the
// requested version already in place.
struct Hooks {
    EmulatedSystem system;
    explicit Hooks(const std::string& version = "10.13.6") : system(version) {
        mail::resetHostOSVersionForTesting();
        mail::registerHostClasses();
        mail::LibrarySearch::registerClasses();
        CVInstallMessageIdentifiers();
    }
};

// Gives the text expected wherever an identifier or description falls back to the object's
// address. The cast to objc::Object comes first because a base subobject's address can differ from
// that of the derived object.
std::string addressOf(const mail::MessageRef& m) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(static_cast<objc::Object*>(m.get())));
    return text;
}

TEST(MessageDescriptions, OptionBitsBuildTheLine) {
    Hooks hooks;
    // The top bit checks that the library id is printed as signed: 2^63 comes out as
    // -9223372036854775808.
    auto message = mail::makeMessageOfClass("MFLibraryIMAPMessage", 1ULL << 63);
    message->setSubject("Zürich 東京 🚀 trip");
    message->setMessageFlags(mail::kMessageFlagDeleted | 1);
    message->setMessageIDHeader("<one@example.org>");
    // The closing bracket is left to each tail, so mask 0 expects just the class and address. The
    // subject is cut after five characters, not bytes: "Zürich" becomes "Züric" although ü takes
    // two bytes.
    const std::string head = "<MFLibraryIMAPMessage: " + addressOf(message);
    struct Case {
        int64_t mask;
        std::string tail;
    } cases[] = {
        {0, ">"},
        {0x1, " |Subject: Züric...>"},
        {0x2, " | #-9223372036854775808>"},
        {0x800, " |Status: DeletedRead>"},
        {0x8 | 0x2, " | #-9223372036854775808 |IDDigest: " + mail::messageIDHeaderDigestOf("<one@example.org>") + ">"},
    };
    for (const auto& c : cases) EXPECT_EQ(ids::descriptionWithDetails(message, c.mask), head + c.tail) << c.mask;

    // A three-character subject is shown whole, yet still gets the ellipsis. With no flags set,
    // the status reads Unread.
    auto shortSubject = mail::MCMessage::make();
    shortSubject->setSubject("東京🚀");
    EXPECT_EQ(ids::descriptionWithDetails(shortSubject, 1),
              "<MCMessage: " + addressOf(shortSubject) + " |Subject: 東京🚀...>");
    EXPECT_EQ(ids::descriptionWithDetails(shortSubject, 0x800),
              "<MCMessage: " + addressOf(shortSubject) + " |Status: Unread>");
}

TEST(MessageIdentifiers, CountIdentifierIsTheRowDigestElseMessageIDElseAddress) {
    Hooks hooks;
    auto withHeader = mail::makeMessageOfClass("MFLibraryMessage", 5);
    withHeader->setMessageIDHeader("<five@example.org>");
    EXPECT_EQ(ids::messageCountIdentifier(withHeader), *mail::envelopeMessageIDDigest("<five@example.org>"));

    // With no Message-ID header there is no digest to use, so the library id in decimal is the
    // identifier.
    auto withoutHeader = mail::makeMessageOfClass("MFLibraryMessage", 6);
    EXPECT_EQ(ids::messageCountIdentifier(withoutHeader), "6");

    auto loose = mail::MCMessage::make();
    // The order matters: asking once before the header exists fixes the address as the identifier,
    // and the header added afterwards must not change it.
    const std::string first = ids::messageCountIdentifier(loose);
    EXPECT_EQ(first, addressOf(loose));
    loose->setMessageIDHeader("<later@example.org>");
    EXPECT_EQ(ids::messageCountIdentifier(loose), first);
}

TEST(MessageIdentifiers, UniqueIDKeepsItsFirstFormAndDescendantIsUnsigned) {
    Hooks hooks;
    auto plain = mail::makeMessageOfClass("MFLibraryMessage", 12);
    EXPECT_EQ(ids::corvaneUniqueID(plain), "12");

    // A message whose tag record carries a Gmail id: the first id made is kept.
    static CorvaneDataRef record = std::make_shared<CorvaneData>(uint64_t{13}, uint64_t{1500000000000000013ULL},
                                                                 std::nullopt, ns::Dictionary{}, std::nullopt);
    // The class and its record are static, so the captureless lambda can reach the record and the
    // class name is registered only once per process.
    static objc::Class gmailClass = objc::ClassBuilder("TestGmailLibraryMessage", mail::MFLibraryMessage::cls())
                                        .instancesAre<mail::MFLibraryMessage>()
                                        .method("corvaneData", [](mail::MFLibraryMessage*) { return record; })
                                        .registerClass();
    auto message = objc::createInstance<mail::MFLibraryMessage>(gmailClass);
    message->setStoredLibraryID(13);
    EXPECT_EQ(ids::corvaneUniqueID(message), "GM1500000000000000013");
    // An id rebuilt from the changed record would be GM42, so getting the old text back shows that
    // the first result was kept.
    record->setGmailMsgID(42);
    EXPECT_EQ(ids::corvaneUniqueID(message), "GM1500000000000000013");

    EXPECT_EQ(ids::descendentLibraryId(message), 0u);
    // This value is 2^64 - 16, which would read as -16 if it passed through a signed type. Zero is
    // both the unset value and a value that can be stored again.
    ids::setDescendentLibraryId(message, 0xFFFFFFFFFFFFFFF0ULL);
    EXPECT_EQ(ids::descendentLibraryId(message), 0xFFFFFFFFFFFFFFF0ULL);
    ids::setDescendentLibraryId(message, 0);
    EXPECT_EQ(ids::descendentLibraryId(message), 0u);
}

TEST(MessageData, EachReleaseReachesItsOwnHostMethods) {
    const std::string data = "Subject: hi\nMessage-ID: <d@example.org>\n\nbody\n";
    for (const char* version : {"10.10.5", "10.11.6", "10.12.6", "10.13.6"}) {
        // Constructed inside the loop so that one version's emulation is torn down before the next
        // begins. The message is created after it, once the host classes are registered.
        Hooks hooks(version);
        auto message = mail::makeMessageOfClass("MFLibraryMessage", 3);
        message->setMessageData(data);
        EXPECT_EQ(ids::messageData(message, true), data) << version;
        EXPECT_EQ(ids::messageData(message, false), data) << version;
        // The header part keeps the blank line that ends it and leaves out the body.
        EXPECT_EQ(ids::headerData(message), "Subject: hi\nMessage-ID: <d@example.org>\n\n") << version;
        EXPECT_EQ(ids::headers(message)->firstHeaderForKey("Message-ID"), "<d@example.org>") << version;
        EXPECT_EQ(ids::headersIfAvailable(message)->firstHeaderForKey("Subject"), "hi") << version;
    }
}

TEST(HeaderAgreement, EncodedTagHeaderReadsBackThroughDisembodiedMessage) {
    Hooks hooks;
    // Starts at 22 bytes and grows by 20 per pass, as size() counts UTF-8 bytes, so it stops at
    // 3002 after 149 passes. The long non-ASCII value makes encoder and reader agree on far more
    // than a short plain line.
    std::string json = "{\"corvaneAnnotation\":\"";
    while (json.size() < 3000) json += "Zürich 東京 🚀 ";
    json += "\"}";
    auto headers = mail::MCMessageHeaders::withHeaderData("From: a@example.org\nSubject: plain\n\n", true);
    headers->setHeader(json, "X-Corvane");
    // Held in a named string because the reader is given only a view of it.
    const std::string encoded = headers->encoded();
    const ns::Dictionary dict = DisembodiedMessage::headerDictionaryFromData(std::string_view(encoded));
    auto values = firstHeaderInDictionaryForKey(dict, "X-Corvane");
    // Stops the test here if the header was not found, since the next line dereferences the
    // optional.
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, json);
    EXPECT_EQ(*firstHeaderInDictionaryForKey(dict, "Subject"), "plain");
}

}  // namespace
