// The composer's tags: what drafts, sent messages and notes carry in their data, the made
// message's record and flags, the scripting accessors, warm-up contexts and attachment-free copies.
#include <stdexcept>

#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/DeliveryQueue.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/scripting/ScriptValues.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/calendar/CalendarTestSupport.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using hookstest::recordOf;

const char* const kMake =
    "_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:shouldSkipSignature:shouldBePlainText:";

// The "note" key is there only for notes; for ordinary mail it is left out, not set to false.
ns::Dictionary contents(bool note = false) {
    ns::Dictionary c{{"from", ns::Value("me@example.com")},
                     {"to", ns::Value("you@example.com")},
                     {"subject", ns::Value("Plans")},
                     {"body", ns::Value("See you.\n")}};
    if (note) c["note"] = ns::Value(true);
    return c;
}

// The option is stored even when it is false, so the key itself is in the dictionary either way.
ns::Dictionary workTags(bool option) {
    return ns::Dictionary{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Work")})},
                          {kCVComposerOptionsDataKey, ns::Value(option)}};
}

// The header block at the start of message data.
std::shared_ptr<mail::MCMessageHeaders> headersOfData(const std::string& data) {
    // The cut keeps the blank line that ends the headers: for "A: 1\n\nbody" the find gives 4 and
    // the first 6 characters are taken. Data without a blank line is passed whole. The npos test
    // is needed because npos + 2 wraps round to 1 and would leave a single character.
    const size_t end = data.find("\n\n");
    return mail::MCMessageHeaders::withHeaderData(end == std::string::npos ? data : data.substr(0, end + 2));
}

// All three headers have to be there, and the version has to be exactly "4".
bool hasFamily(const std::string& data) {
    auto headers = headersOfData(data);
    return !headers->firstHeaderForKey("X-Corvane").empty() &&
           !headers->firstHeaderForKey("X-Corvane-TimeStamp").empty() &&
           headers->firstHeaderForKey("X-Corvane-Version") == "4";
}
// Not the opposite of hasFamily: data with just one or two of the headers fails both. A test that
// expects no family therefore has to ask this as well.
bool hasNone(const std::string& data) {
    auto headers = headersOfData(data);
    for (const char* name : {"X-Corvane", "X-Corvane-TimeStamp", "X-Corvane-Version"})
        if (!headers->firstHeaderForKey(name).empty()) return false;
    return true;
}

// A composer on an account with a Drafts mailbox; the library records the data of what the host
// adds, as its writer reads it while the save runs.
class ComposerTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::DeliveryQueue::resetForTesting();
        account_ = mail::makeAccount();
        drafts_ = mail::MFMailbox::make();
        mail::setMailboxAccount(drafts_, account_);
        mail::setAccountSpecialMailbox(account_, mail::kMailboxTypeDrafts, drafts_);
        draftStore_ = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), drafts_);
        mail::setMailboxStore(drafts_, draftStore_);
        // The callback captures the fixture, so TearDown must take it out before the fixture is
        // gone.
        mail::LibraryStore::setBackend(
            {.addMessages = [this](const mail::MessageList& messages, const mail::MailboxRef&) {
                // The data is read inside the callback because the thread's saving flag is on only
                // during the save; the draft test checks that it is off again afterwards.
                for (const auto& m : messages)
                    written_.push_back(objc::send<std::string>(m, "cvMessageDataIncludingFromSpace:", false));
                return messages;
            }});
    }
    void TearDown() override {
        // Goes first, as the backend still points to this fixture.
        mail::LibraryStore::setBackend({});
        mail::DeliveryQueue::resetForTesting();
        HooksTest::TearDown();
    }

    // Without tags the composer keeps the dictionary it starts with, which is what the test of the
    // default option needs. The fixture holds the composer in composer_ and the caller gets only
    // its back end; opening another one replaces it.
    mail::ComposeBackEndRef open(const std::optional<ns::Dictionary>& tags, bool note = false) {
        composer_ = mail::openComposer(account_, contents(note));
        auto backEnd = mail::backEndOf(composer_);
        if (tags) objc::send(composer_, "setCorvaneDictionary:", tags);
        return backEnd;
    }
    void saveDraft(const mail::ComposeBackEndRef& backEnd) {
        // The save method has a different name and argument by release: a flag from 10.12 on,
        // nothing on 10.10 and 10.11, and the contents before that. For "10.11.6" the minor
        // version is 11, so the middle form is sent.
        const int os = mail::hostOSMinorVersion();
        if (os >= 12)
            objc::send(backEnd, "_saveThreadSaveContentsUserInitiated:", true);
        else if (os >= 10)
            objc::send(backEnd, "_saveThreadSaveContents");
        else
            objc::send(backEnd, "_saveThreadSaveContents:", contents());
    }
    // Appends to the outbox; answers the made message and the data the outgoing message gives.
    std::pair<mail::MessageRef, std::string> send(const mail::ComposeBackEndRef& backEnd, bool note = false) {
        // The data is read after the append has returned, unlike a draft's, which is read while
        // the save is still running.
        objc::send(backEnd, "_synchronouslyAppendMessageToOutboxWithContents:", contents(note));
        auto message = backEnd->lastOutgoingMessage();
        return {message, objc::send<std::string>(message, "cvMessageDataIncludingFromSpace:", false)};
    }

    mail::AccountRef account_;
    mail::MailboxRef drafts_;
    mail::StoreRef draftStore_;
    std::shared_ptr<objc::Object> composer_;
    std::vector<std::string> written_;
};

TEST_F(ComposerTest, DraftSavesAreMarkedOnEveryReleaseAndCarryTheFamilyWhereTheDataIsHooked) {
    // The outgoing data is hooked on 10.11 to 10.13 only; the save itself from 10.9 on.
    const struct {
        const char* release;
        bool family;
    } cases[] = {{"10.13.6", true}, {"10.12.6", true}, {"10.11.6", true}, {"10.10.5", false}, {"10.9.5", false}};
    // The composer's option is off in every round, so a draft that carries the family does so
    // without it.
    for (const auto& c : cases) {
        reinstallFor(c.release);
        // The version has to be asked for anew after each reinstall, since saveDraft picks its
        // method by it.
        mail::resetHostOSVersionForTesting();
        written_.clear();
        // The store is shared by all rounds and its call list keeps growing, so each round
        // compares with the length before its own save and expects exactly one more call, a
        // "doCompact".
        const size_t compactions = mail::storeCalls(draftStore_.get()).size();
        auto backEnd = open(workTags(false));
        saveDraft(backEnd);
        ASSERT_EQ(written_.size(), 1u) << c.release;
        EXPECT_EQ(hasFamily(written_[0]), c.family) << c.release << "\n" << written_[0];
        auto draft = backEnd->lastDraft();
        ASSERT_TRUE(draft);
        // A draft must not be taken for an outgoing message, whose tags depend on the composer's
        // option.
        EXPECT_FALSE(objc::send<bool>(draft, "_cvOutgoingMessage"));
        EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVSavingDraftThreadFlag)) << c.release;
        const auto calls = mail::storeCalls(draftStore_.get());
        EXPECT_EQ(calls.size(), compactions + 1) << c.release;
        EXPECT_EQ(calls.back(), "doCompact") << c.release;
    }
}

TEST_F(ComposerTest, SentMessagesCarryTheFamilyOnlyWithTheOptionAndTags) {
    // The option alone is not enough: with no tags there is nothing to carry and no header is
    // written. A note with tags gets the family even when the option is off.
    const struct {
        const char* name;
        ns::Dictionary tags;
        bool note, family;
    } cases[] = {
        {"option off", workTags(false), false, false},
        {"option on", workTags(true), false, true},
        {"option on without tags", ns::Dictionary{{kCVComposerOptionsDataKey, ns::Value(true)}}, false, false},
        {"note, option off", workTags(false), true, true},
    };
    for (const auto& c : cases) {
        auto backEnd = open(c.tags, c.note);
        auto [message, data] = send(backEnd, c.note);
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(hasFamily(data), c.family) << c.name << "\n" << data;
        if (!c.family) {
            EXPECT_TRUE(hasNone(data)) << c.name;
        }
        // The outgoing mark does not depend on the family; messages without the headers have it
        // too.
        EXPECT_TRUE(objc::send<bool>(message, "_cvOutgoingMessage")) << c.name;
        // The option travels as a message flag, never as a tag value.
        const auto sentTags = objc::send<ns::Dictionary>(message, "corvaneDictionary");
        EXPECT_FALSE(sentTags.count(kCVComposerOptionsDataKey)) << c.name;
        EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVAppendingToOutboxThreadFlag));
    }
}

TEST_F(ComposerTest, TheComposerStartsWithTheDefaultOptionAndAnOptionsOnlyDictionaryGivesNoTags) {
    for (bool embed : {false, true}) {
        // Set before the composer is opened, because the composer takes its option from the
        // default when it starts.
        CVDefaults::sharedDefaults().setBool(embed, kCVEmbedOutgoingByDefaultKey);
        auto backEnd = open(std::nullopt);
        auto tags = objc::send<std::optional<ns::Dictionary>>(backEnd, "corvaneDictionary");
        ASSERT_TRUE(tags);
        EXPECT_EQ(*tags, (ns::Dictionary{{kCVComposerOptionsDataKey, ns::Value(embed)}}));
        auto [message, data] = send(backEnd);
        // The option is no tag, so the message counts as having no data. The flag still follows
        // the default, and even with the flag on the data gets no headers.
        EXPECT_FALSE(objc::send<bool>(message, "hasCorvaneData"));
        EXPECT_EQ(objc::send<bool>(message, "_cvIncludeTagsInDeliveredMessage"), embed);
        EXPECT_TRUE(hasNone(data));
    }
}

TEST_F(ComposerTest, ScriptingReadsAndWritesTheComposersTags) {
    // The option starts as true so that the writes below can be shown to leave it alone.
    auto backEnd = open(workTags(true));
    std::string error;
    ASSERT_TRUE(scripting::setValueForKey(backEnd.get(), ns::Value("Launch"), "corvaneProject", &error)) << error;
    ASSERT_TRUE(scripting::setValueForKey(backEnd.get(), ns::Value(int64_t{3}), "corvaneImportance", &error)) << error;
    // This is a copy of the composer's dictionary, so it has to be fetched again after each group
    // of writes.
    auto tags = *objc::send<std::optional<ns::Dictionary>>(backEnd, "corvaneDictionary");
    EXPECT_EQ(tags[kCVProjectDataKey], ns::Value("Launch"));
    EXPECT_EQ(tags[kCVPriorityDataKey].integerValue(), 3);
    EXPECT_TRUE(tags[kCVComposerOptionsDataKey].boolValue());

    // An empty list removes the keywords; reading them then gives an empty list.
    ASSERT_TRUE(scripting::setValueForKey(backEnd.get(), ns::Value(ns::Array{}), "corvaneKeywords", &error)) << error;
    tags = *objc::send<std::optional<ns::Dictionary>>(backEnd, "corvaneDictionary");
    EXPECT_FALSE(tags.count(kCVKeywordDataKey));
    EXPECT_EQ(*scripting::valueForKey(backEnd.get(), "corvaneKeywords", &error), ns::Value(ns::Array{}));
    // An empty string removes the project key, just as an empty list removes the keywords.
    ASSERT_TRUE(scripting::setValueForKey(backEnd.get(), ns::Value(""), "corvaneProject", &error)) << error;
    tags = *objc::send<std::optional<ns::Dictionary>>(backEnd, "corvaneDictionary");
    EXPECT_FALSE(tags.count(kCVProjectDataKey));

    // A back end without a composer refuses, logs and changes nothing.
    auto orphan = mail::ComposeBackEnd::make(account_, contents());
    // Cleared first, so that the line found below comes from this write and not from an earlier
    // one.
    ns::SystemLog::clearCaptured();
    // The scripting call itself still answers true; the refusal shows only in the log and in the
    // dictionary that stays missing.
    ASSERT_TRUE(scripting::setValueForKey(orphan.get(), ns::Value("X"), "corvaneProject", &error));
    EXPECT_TRUE(cvtest::logged("setCorvaneObject:forKey: failed"));
    EXPECT_FALSE(objc::send<std::optional<ns::Dictionary>>(orphan, "corvaneDictionary"));
    EXPECT_EQ(*scripting::valueForKey(orphan.get(), "corvaneKeywords", &error), ns::Value(ns::Array{}));
}

TEST_F(ComposerTest, WarmUpContextsGetNoControllerAndCopiesKeepTags) {
    auto manager = objc::class_createInstance(objc::objc_getClass("ComposeManager"));
    auto warmup = objc::class_createInstance(objc::objc_getClass("_WarmupComposeContext"));
    auto context = objc::class_createInstance(objc::objc_getClass("ComposeContext"));
    using ObjectRef = std::shared_ptr<objc::Object>;
    EXPECT_FALSE(objc::send<ObjectRef>(manager, "createControllerWithContext:", warmup));
    // The ordinary context is the counter-check: it shows that the null above is meant for the
    // warm-up class and is not a general failure to make controllers.
    EXPECT_TRUE(objc::send<ObjectRef>(manager, "createControllerWithContext:", context));

    auto backEnd = open(workTags(true));
    auto [message, data] = send(backEnd);
    auto generator = objc::class_createInstance(objc::objc_getClass("MCMessageGenerator"));
    // The copy is a new message, so the tags have to be carried over to it; "Work" comes from
    // workTags.
    auto copy = objc::send<mail::MessageRef>(generator, "newMessageByRemovingAttachmentsFromMessage:", message);
    ASSERT_TRUE(copy);
    EXPECT_EQ(objc::send<std::vector<std::string>>(copy, "corvaneKeywords"), std::vector<std::string>{"Work"});
}

TEST_F(ComposerTest, LinkedItemsPointAtTheSentMessageAndAreQueuedForTheCalendarStore) {
    CVRemoteCalendarStore::resetRegistryForTesting();
    // This fixture registers no calendar store of its own, so the test does it and empties the
    // registry at the end.
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", std::make_shared<caltest::RecordingStore>("EVENTKIT"));
    auto event = std::dynamic_pointer_cast<CVCalendarItem>(
        CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", "E1"}, {"storeType", "EVENTKIT"}}));
    // The task already has a URL that points elsewhere while the event has none. Both must end
    // with the sent message's URL, so an earlier link is replaced as well as a missing one filled
    // in.
    auto task = std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"uid", "T1"}, {"storeType", "EVENTKIT"}, {"url", "message:%3Celsewhere%3E"}}));
    ASSERT_TRUE(event && task);
    ns::Dictionary tags = workTags(true);
    // The values refer to the same item objects the test holds, which is why the URL and status
    // can be read through event and task after the send.
    tags[kCVICalDataKey] =
        ns::Value(ns::Dictionary{{kCVICalEventsSubKey, ns::Value(ns::Array{CVCalendarItemValue(event)})},
                                 {kCVICalToDosSubKey, ns::Value(ns::Array{CVCalendarItemValue(task)})}});
    auto [message, data] = send(open(tags));
    const std::string url = objc::send<std::string>(message, "URLString");
    // An empty URL would make the comparisons below worthless, so the test stops here without one.
    ASSERT_FALSE(url.empty());
    for (const auto& item : {event, task}) {
        EXPECT_EQ(item->URL(), url);
        // Read before the queues are drained, while the items are still waiting for the store.
        EXPECT_EQ(item->remoteStatus(), kCVRemoteStatusQueued);
    }
    // The queued work has to run while the store is still registered, so the drain comes before
    // the reset.
    cvtest::drainThreadQueues();
    CVRemoteCalendarStore::resetRegistryForTesting();
}

TEST_F(ComposerTest, TheSaveAndAppendMarksAreClearedWhenTheHostThrows) {
    auto backEnd = open(workTags(false));
    objc::Class cls = objc::objc_getClass("ComposeBackEnd");
    // These stand in for the host's methods under the prefixed names, so a send to the usual name
    // still goes through the hook, which sets its mark and then meets the exception.
    auto throwing = [](mail::ComposeBackEnd*, ns::Dictionary) { throw std::runtime_error("disk full"); };
    auto throwingSave = [](mail::ComposeBackEnd*, bool) { throw std::runtime_error("disk full"); };
    // After the exchange the host's own methods answer to the prefixed names.
    const auto append = objc::sel_registerName("CV_synchronouslyAppendMessageToOutboxWithContents:");
    const auto save = objc::sel_registerName("CV_saveThreadSaveContentsUserInitiated:");
    // The replaced implementation is kept, since the class is shared by the whole process and must
    // get it back.
    objc::IMP appendBefore =
        objc::class_replaceMethod(cls, append, objc::imp(throwing), objc::typeEncodingOf(throwing));
    objc::IMP saveBefore =
        objc::class_replaceMethod(cls, save, objc::imp(throwingSave), objc::typeEncodingOf(throwingSave));
    // The exception has to reach the caller; the hook may clear its mark but must not swallow the
    // error.
    EXPECT_THROW(objc::send(backEnd, "_synchronouslyAppendMessageToOutboxWithContents:", contents()),
                 std::runtime_error);
    EXPECT_THROW(objc::send(backEnd, "_saveThreadSaveContentsUserInitiated:", true), std::runtime_error);
    // Put back before the last checks, or later tests would go on throwing. The type strings say
    // void, object and selector, then an object argument here and a bool for the save.
    objc::class_replaceMethod(cls, append, appendBefore, "v@:@");
    objc::class_replaceMethod(cls, save, saveBefore, "v@:B");
    // The flags belong to the thread, so one left on would still be set for the next message this
    // thread handles.
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVAppendingToOutboxThreadFlag));
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVSavingDraftThreadFlag));
}

}  // namespace
