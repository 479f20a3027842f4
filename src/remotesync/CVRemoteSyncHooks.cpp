/*
 * Builds the runtime classes whose methods are added to the host's IMAP, POP, account and message
 * classes, plus the command that stores Gmail labels by UID. Each class built here sits in a
 * function-local static, so it is made once, on first use. A method with a CV prefix that sends
 * its own selector again is a wrapper: once installed, that selector reaches the host's
 * implementation. Tag headers of cached and POP messages both pass through applyTagHeader, which
 * filters them with CVTagsFromServerHeader. CVInstallRemoteSyncHooks fixes the order, registering
 * groups of host classes ahead of the installs that need them.
 */
#include "src/remotesync/CVRemoteSyncHooks.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPSync.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/bridging/CVBundleUtilities.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVGmailScanners.h"
#include "src/remotesync/CVIMAPConnectionHooks.h"
#include "src/remotesync/CVIMAPLibraryHooks.h"
#include "src/remotesync/CVIMAPSyncHooks.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::MailboxRef;
using mail::MFMailAccount;
using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;

// Compared with std::string::size(), so the limit counts bytes and is inclusive: of letters that
// take two bytes in UTF-8, 127 fit and 128 do not.
constexpr size_t kMaxWordLength = 255;
// 65536 bytes, inclusive. Size is the one limit on a note's text, so line breaks and tabs in it
// are kept.
constexpr size_t kMaxNoteBytes = 64 * 1024;

CVDefaults& defaults() { return CVDefaults::sharedDefaults(); }

// ---- account facts --------------------------------------------------------------------------

bool isGmailAccount(MFMailAccount* self) { return objc::send<bool>(self, "isGmailAccount"); }

// The lookup has a different selector by system: CV_OSVersion() is the minor number of macOS 10.x,
// so 10.11 and later use the first, 10.9 and 10.10 the second, older ones the third. A host
// without the chosen selector gives null, which callers here treat like a mailbox that does not
// exist.
MailboxRef mailboxForName(MFMailAccount* self, const std::string& name) {
    const int64_t os = CV_OSVersion();
    const char* selector = os >= 11 ? "mailboxForName:" : os >= 9 ? "_mailboxForName:" : "_mailboxUidForName:";
    if (!objc::respondsToSelector(self, selector)) return nullptr;
    return objc::send<MailboxRef>(self, selector, name);
}

MailboxRef allMailMailbox(MFMailAccount* self) {
    if (CV_OSVersion() >= 9)
        return objc::respondsToSelector(self, "allMailMailbox") ? objc::send<MailboxRef>(self, "allMailMailbox")
                                                                : nullptr;
    // Before 10.9 the mailbox is found by its name. Gmail calls the parent folder "[Google Mail]"
    // for some accounts, so that spelling is tried when the first finds nothing.
    if (auto mailbox = objc::send<MailboxRef>(self, "_mailboxUidForName:", std::string("[Gmail]/All Mail")))
        return mailbox;
    return objc::send<MailboxRef>(self, "_mailboxUidForName:", std::string("[Google Mail]/All Mail"));
}

// Reads a setting leniently: a missing value, or one that is not an array, gives an empty list,
// and elements that are not strings are skipped. A plain string is not taken as a list of one.
std::vector<std::string> stringsOf(const ns::Value& value) {
    std::vector<std::string> out;
    if (value.isArray())
        for (const auto& v : value.asArray())
            if (v.isString()) out.push_back(v.asString());
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Opt-in per account: with "annotateAccounts" missing or empty the answer is false whatever the
// server offers. The account's host name must match an entry exactly, and only then are the
// capabilities asked for, where either spelling of the extension is enough.
bool supportsAnnotate(MFMailAccount* self) {
    if (!objc::respondsToSelector(self, "_URLPersistenceHostname")) return false;
    const auto allowed = stringsOf(defaults().objectForKey("annotateAccounts"));
    if (allowed.empty() || !contains(allowed, objc::send<std::string>(self, "_URLPersistenceHostname"))) return false;
    if (!objc::respondsToSelector(self, "lastKnownCapabilities")) return false;
    const auto capabilities = objc::send<std::vector<std::string>>(self, "lastKnownCapabilities");
    return contains(capabilities, "ANNOTATE") || contains(capabilities, "ANNOTATE-EXPERIMENT-1");
}

// Both settings are matched against the account's display name, not its server's host name:
// "traceAccountCommunication" holds a single name, "logForIMAPServers" a list. Renaming the
// account therefore stops a match.
bool logServerTraffic(MFMailAccount* self) {
    const std::string name = objc::send<std::string>(self, "displayName");
    const ns::Value traced = defaults().objectForKey("traceAccountCommunication");
    if (traced.isString() && traced.asString() == name) return true;
    return contains(stringsOf(defaults().objectForKey("logForIMAPServers")), name);
}

objc::Class accountProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MFIMAPAccount_CV", CVSwizzle::cls())
            // The account's facts follow the UIDPLUS test mode as its sessions do.
            .method("CVlastKnownCapabilities",
                    [](MFMailAccount* self) {
                        auto capabilities = objc::send<std::vector<std::string>>(self, "CVlastKnownCapabilities");
                        // The setting is read on each call, so a change shows in the next answer
                        // without installing the hooks again.
                        return defaults().boolForKey("mimicNoUIDPlus") ? CVMimicNoUIDPlusCapabilities(capabilities)
                                                                       : capabilities;
                    })
            .method("cvIsGmailAccount", [](MFMailAccount* self) { return isGmailAccount(self); })
            .method("cvAllMailMailbox", [](MFMailAccount* self) { return allMailMailbox(self); })
            .method("cv_mailboxForName:",
                    [](MFMailAccount* self, std::string name) { return mailboxForName(self, name); })
            .method("gmailReferenceMailboxName",
                    [](MFMailAccount* self) -> std::optional<std::string> {
                        if (!isGmailAccount(self)) return std::nullopt;
                        const std::string name = defaults().stringForKey("gmailReferenceMailboxName");
                        // The setting is shared by all accounts, so its name is given out only
                        // when this account really has such a mailbox.
                        if (name.empty() || !mailboxForName(self, name)) return std::nullopt;
                        return name;
                    })
            .method("gmailReferenceMailbox",
                    [](MFMailAccount* self) -> MailboxRef {
                        if (!isGmailAccount(self)) return nullptr;
                        // All Mail wins over the setting, which serves only accounts where All
                        // Mail is not found. With both present, this returns All Mail while
                        // gmailReferenceMailboxName still answers the name from the setting.
                        if (auto all = allMailMailbox(self)) return all;
                        const std::string name = defaults().stringForKey("gmailReferenceMailboxName");
                        return name.empty() ? nullptr : mailboxForName(self, name);
                    })
            .method("supportsGMailLabels", [](MFMailAccount* self) { return isGmailAccount(self); })
            .method("supportsAnnotate", [](MFMailAccount* self) { return supportsAnnotate(self); })
            .method("cvLogServerTraffic", [](MFMailAccount* self) { return logServerTraffic(self); })
            // A fetch's thread shows whose mail it fetches (in a debugger, a sample, the thread list).
            .method("CVfetchSynchronouslyIsAuto:",
                    [](MFMailAccount* self, bool isAuto) {
                        // The thread is named before the host's method is called, because the
                        // fetch runs inside that call on this same thread. The name is left in
                        // place when the fetch returns.
                        const std::string name = "fetch for " + objc::send<std::string>(self, "displayName");
                        ns::Thread::current().setName(name);
                        ns::Thread::nameCurrentThread(name);
                        objc::send(self, "CVfetchSynchronouslyIsAuto:", isAuto);
                    })
            .protocol("MFIMAPAccount_CV", {"-CVlastKnownCapabilities"})
            .protocol("MFIMAPAccount_CV_10_11_1_MAX", {"-CVfetchSynchronouslyIsAuto:"})
            .registerClass();
    return cls;
}

// ---- messages -------------------------------------------------------------------------------

bool isGmailIMAPMessage(objc::Object* self) {
    if (!objc::respondsToSelector(self, "account")) return false;
    auto account = objc::send<ObjectRef>(self, "account");
    objc::Class imap = CVclassFromName("MFIMAPAccount");
    // The account must be of the MFIMAPAccount kind before its capabilities are read, so a message
    // of another account type answers false.
    if (!account || !imap || !objc::class_isSubclassOf(objc::object_getClass(account.get()), imap) ||
        !objc::respondsToSelector(account, "lastKnownCapabilities"))
        return false;
    // X-GM-EXT-1 is the capability Gmail's IMAP servers announce for their extensions. The test
    // uses the last known list, so an account whose list is still empty counts as not Gmail.
    return contains(objc::send<std::vector<std::string>>(account, "lastKnownCapabilities"), "X-GM-EXT-1");
}

void applyTagHeader(mail::MCMessage* self, const HeadersRef& headers) {
    if (!headers) return;
    const std::string value = headers->firstHeaderForKey("x-corvane");
    if (value.empty()) return;
    // Text that is not tag JSON gives no tags, and the message keeps those it has.
    auto tags = CVTagsFromServerHeader(value);
    // An empty dictionary still counts as a value: a header of "{}", or one whose keys were all
    // dropped, reaches the setter, whereas text that is not JSON does not.
    if (tags && objc::respondsToSelector(self, "setCorvaneDataFromDictionary:"))
        objc::send(self, "setCorvaneDataFromDictionary:", *tags);
}

std::string address(const void* object) {
    // Room for "0x", the 16 digits of a 64-bit pointer and the terminator, 19 characters; snprintf
    // cuts off anything longer.
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

objc::Class imapMessageProvider() {
    static objc::Class cls = [] {
        objc::ClassBuilder provider("IMAPMessage_CV", CVSwizzle::cls());
        provider.method("isGMailIMAPmessage", [](mail::MCMessage* self) { return isGmailIMAPMessage(self); });
        // Has to come before registerClass(), so that the sync methods belong to the same provider
        // and are installed on IMAPMessage along with it.
        CVAddIMAPMessageSyncMethods(provider);
        return provider.registerClass();
    }();
    return cls;
}

objc::Class cachedMessageProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPMessageWithCache_CV", CVSwizzle::cls())
            .method("loadCachedHeaderValuesFromHeaders:type:",
                    [](mail::MCMessage* self, HeadersRef headers, int64_t type) {
                        objc::Class host = CVclassFromName("IMAPMessageWithCache");
                        // The search starts above IMAPMessageWithCache, named explicitly, not
                        // above the object's own class: for an object of a subclass, the latter
                        // would find this method again and recurse. The tags are applied
                        // afterwards, when the inherited loading is done.
                        if (host) objc::sendSuper(host, self, "loadCachedHeaderValuesFromHeaders:type:", headers, type);
                        applyTagHeader(self, headers);
                    })
            .method("inReplyToIDHeader",
                    [](mail::MCMessage* self) -> std::string {
                        if (!objc::respondsToSelector(self, "cvHeaders")) return "";
                        auto headers = objc::send<HeadersRef>(self, "cvHeaders");
                        if (!headers) return "";
                        std::string id =
                            objc::send<std::string>(headers, "firstMessageIDForKey:", std::string("in-reply-to"));
                        // "<a@b>" has 5 characters, so substr(1, 3) gives "a@b"; an id without
                        // both brackets is returned as it is. The size test comes first because
                        // front() and back() must not be called on an empty string, which is what
                        // a missing header may give.
                        if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
                        return id;
                    })
            .method("libraryID", [](mail::MCMessage*) { return uint64_t{0}; })
            .method("description",
                    [](mail::MCMessage* self) {
                        return "<" + std::string(objc::class_getName(objc::object_getClass(self))) + ": " +
                               address(self) + "  |  uid: " + self->messageID() + "  |  subject: " + self->subject() +
                               "  |  size: " + std::to_string(self->storedMessageData().size()) + ">";
                    })
            .registerClass();
    return cls;
}

// The header block of downloaded message bytes (up to its empty line), or "" for none.
std::string headerBlock(const std::string& data) {
    const auto end = CVHeaderBlockEnd(data);
    return end ? data.substr(0, *end) : "";
}

objc::Class popMessageProvider() {
    static objc::Class cls = objc::ClassBuilder("MFPOPMessage_CV", CVSwizzle::cls())
                                 .method("CVsetMessageData:",
                                         [](mail::MCMessage* self, std::string data) {
                                             // The host takes the data first, so the tags are set
                                             // on a message that already has its content.
                                             objc::send(self, "CVsetMessageData:", data);
                                             // Only the header block is parsed, so an "X-Corvane:"
                                             // line in the body of a message cannot set tags. Data
                                             // without a block leaves the message's tags alone.
                                             const std::string block = headerBlock(data);
                                             if (!block.empty())
                                                 applyTagHeader(self, mail::MCMessageHeaders::withHeaderData(block));
                                         })
                                 .method("description",
                                         [](mail::MCMessage* self) {
                                             return "<MFPOPMessage: " + address(self) + "> id: " + self->messageID();
                                         })
                                 .protocol("MFPOPMessage_CV", {"-CVsetMessageData:"})
                                 .registerClass();
    return cls;
}

// ---- commands -------------------------------------------------------------------------------

objc::Class unselectProvider() {
    static objc::Class cls = objc::ClassBuilder("IMAPUnselectCommand_CV", CVSwizzle::cls())
                                 .method("CVexecuteOnConnection:",
                                         [](objc::Object* self, ObjectRef connection) {
                                             objc::Class close = CVclassFromName("IMAPCloseCommand");
                                             // All conditions must hold for the command to be
                                             // skipped: the setting, a command of the
                                             // IMAPCloseCommand kind, and a connection whose
                                             // account is Gmail. True then reports success though
                                             // nothing was sent, so the server keeps the mailbox
                                             // selected and this CLOSE does not expunge its
                                             // deleted messages. Any other case falls through to
                                             // the host.
                                             if (defaults().boolForKey("triggerBug717") && close &&
                                                 objc::class_isSubclassOf(objc::object_getClass(self), close) &&
                                                 connection && objc::respondsToSelector(connection, "account")) {
                                                 auto account = objc::send<ObjectRef>(connection, "account");
                                                 // cvIsGmailAccount comes from accountProvider, so
                                                 // accounts that did not get that provider lack it;
                                                 // they take the host's normal path.
                                                 if (account && objc::respondsToSelector(account, "cvIsGmailAccount") &&
                                                     objc::send<bool>(account, "cvIsGmailAccount"))
                                                     return true;
                                             }
                                             return objc::send<bool>(self, "CVexecuteOnConnection:", connection);
                                         })
                                 .protocol("IMAPUnselectCommand_CV", {"-CVexecuteOnConnection:"})
                                 .registerClass();
    return cls;
}

std::string uidText(objc::Object* command) { return mail::messageSetText(objc::send<mail::UIDSet>(command, "uids")); }

objc::Class copyProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPUIDCopyCommand_CV", CVSwizzle::cls())
            .method("CVinitWithMailboxName:UIDs:destinationMailboxName:",
                    [](objc::Object* self, std::string mailbox, mail::UIDSet uids, std::string destination) {
                        CVLogBug(690, "IMAPUIDCopyCommand init with uids: %s", mail::messageSetText(uids).c_str());
                        return objc::send<bool>(self, "CVinitWithMailboxName:UIDs:destinationMailboxName:", mailbox,
                                                uids, destination);
                    })
            .method("CVexecuteOnConnection:",
                    [](objc::Object* self, ObjectRef connection) {
                        // Reads the UIDs from the command itself, while the line at init logs the
                        // argument, so the log shows whether the set differs by the time the
                        // command runs.
                        CVLogBug(690, "IMAPUIDCopyCommand execute uids: %s", uidText(self).c_str());
                        return objc::send<bool>(self, "CVexecuteOnConnection:", connection);
                    })
            .protocol("IMAPUIDCopyCommand_CV_10_12",
                      {"-CVinitWithMailboxName:UIDs:destinationMailboxName:", "-CVexecuteOnConnection:"})
            .registerClass();
    return cls;
}

objc::Class copyOperationProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPCopyActionSyncOperation_CV", CVSwizzle::cls())
            .method("CVinitWithDataSource:messageAction:",
                    [](objc::Object* self, ObjectRef dataSource, ObjectRef action) {
                        // Passes both arguments on unchanged and returns the host's result.
                        return objc::send<bool>(self, "CVinitWithDataSource:messageAction:", dataSource, action);
                    })
            .protocol("IMAPCopyActionSyncOperation_CV", {"-CVinitWithDataSource:messageAction:"})
            .registerClass();
    return cls;
}

// ---- the Gmail label command ----------------------------------------------------------------

const char kLabelsKey = 0;
// Only the addresses of these two constants are used, as keys for associated values. They must
// remain separate objects; their equal contents do not matter.
const char kAddKey = 0;

std::vector<std::string> labelsOf(objc::Object* self) {
    return objc::associatedValue<std::vector<std::string>>(self, &kLabelsKey).value_or(std::vector<std::string>{});
}

// Without a call to setAddFlags: or setAdd: this is false, and the command is written with "-",
// which removes the labels. A caller that wants to add them must say so before the command data is
// built.
bool addFlagsOf(objc::Object* self) { return objc::associatedValue<bool>(self, &kAddKey).value_or(false); }

// Builds the command in the order the server reads it: command string, UID set, then the label
// item. An empty UID set adds no argument.
std::shared_ptr<mail::IMAPClientData> newLabelCommandData(objc::Object* self) {
    auto data = mail::IMAPClientData::make(objc::send<std::string>(self, "newCommandString"));
    const mail::UIDSet uids = objc::send<mail::UIDSet>(self, "uids");
    if (!uids.empty())
        objc::send(
            data, "addStringArgument:",
            objc::send<std::string>(CVclassFromName("IMAPMessageSetFormatter"), "newMessageSetForIndexSet:", uids));
    std::string joined;
    for (const std::string& label : labelsOf(self)) {
        auto argument = CVGmailLabelArgument(label);
        if (!argument) {
            // One label that cannot be written does not stop the others. The log gets its size,
            // not its text, which keeps the control character out of the log.
            CVLog(kLogIMAPupdating, "Gmail label with a control character not sent: %s",
                  CVStringWithFormat("%zu bytes", label.size()).c_str());
            continue;
        }
        // The space depends on what has been joined so far, not on the position in the list, so a
        // skipped first label leaves no leading space.
        if (!joined.empty()) joined += ' ';
        joined += *argument;
    }
    // Adding the labels Work and To Do gives +X-GM-LABELS (Work "To Do"): the first is an atom,
    // the second is quoted because of its space.
    objc::send(data, "addStringArgument:",
               CVStringWithFormat("%sX-GM-LABELS (%s)", addFlagsOf(self) ? "+" : "-", joined.c_str()));
    objc::send(data, "freeze");
    return data;
}

// The provider is based on NSObject, but its methods run on the IMAPUIDCommand subclass made in
// CVIMAPUIDStoreGMailLabelCommandClass. Messages to self such as initWithMailboxName:UIDs: and
// newCommandString are answered there, not by a method defined here.
objc::Class labelCommandProvider() {
    static objc::Class cls =
        objc::ClassBuilder("CVIMAPUIDStoreGMailLabelCommand_CV", "NSObject")
            .method("initWithMailboxName:UIDs:labels:",
                    [](objc::Object* self, std::string mailbox, mail::UIDSet uids, std::vector<std::string> labels) {
                        if (!objc::send<bool>(self, "initWithMailboxName:UIDs:", mailbox, uids)) return false;
                        // The labels are attached only after the inherited initialiser succeeds.
                        // They are an associated value because the runtime-made class has no field
                        // for them; the add flag is kept the same way.
                        objc::objc_setAssociatedObject(self, &kLabelsKey, std::move(labels));
                        return true;
                    })
            .method("setAddFlags:",
                    [](objc::Object* self, bool add) { objc::objc_setAssociatedObject(self, &kAddKey, add); })
            .method("setAdd:",
                    [](objc::Object* self, bool add) { objc::objc_setAssociatedObject(self, &kAddKey, add); })
            .method("addFlags", [](objc::Object* self) { return addFlagsOf(self); })
            .method("add", [](objc::Object* self) { return addFlagsOf(self); })
            .method("labels", [](objc::Object* self) { return labelsOf(self); })
            .method("commandTypeString", [](objc::Object*) { return std::string("UID STORE"); })
            .method("executeOnConnection:",
                    [](objc::Object* self, ObjectRef connection) {
                        if (!connection || !objc::respondsToSelector(connection, "executeUIDStore:")) return false;
                        // shared_from_this() gives the connection an owning reference to the
                        // command, so the command must already be held by a shared_ptr.
                        return objc::send<bool>(connection, "executeUIDStore:", self->shared_from_this());
                    })
            .method("newCommandDataForLiteralPlus:", [](objc::Object* self, bool) { return newLabelCommandData(self); })
            .method("gmailLabels", [](objc::Object*) { return std::optional<std::vector<std::string>>(); })
            .method("serverFlags", [](objc::Object*) { return std::optional<std::vector<std::string>>(); })
            .registerClass();
    return cls;
}

// Bytes from 0x80 up are not control characters here, so UTF-8 text passes validWord, while
// isAtomChar refuses them separately.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 3501 ATOM-CHAR: any CHAR except "(" ")" "{" SP CTL "%" "*" '"' "\" "]".
bool isAtomChar(unsigned char c) {
    if (c >= 0x80 || isControl(c)) return false;
    return std::string_view("(){ %*\"\\]").find(static_cast<char>(c)) == std::string_view::npos;
}

// An empty text passes, as does one of exactly `limit` bytes.
bool validWord(const std::string& text, size_t limit) {
    if (text.size() > limit) return false;
    return std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<std::string> CVGmailLabelArgument(const std::string& label) {
    // The raw label is checked, before encoding. Modified UTF-7 writes a control character in
    // printable form, a CR as "&AA0-", which would then pass the atom test below and be sent.
    if (std::any_of(label.begin(), label.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    const std::string encoded = ns::encodeModifiedUTF7(label);
    // An empty label is not a valid atom, so it goes on to the quoted form and becomes a pair of
    // quotes.
    if (!encoded.empty() &&
        std::all_of(encoded.begin(), encoded.end(), [](char c) { return isAtomChar(static_cast<unsigned char>(c)); }))
        return encoded;
    std::string quoted = "\"";
    for (char c : encoded) {
        // The backslash goes in front of the character it escapes: \Inbox is no atom because of
        // its backslash, and comes out as "\\Inbox".
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::optional<ns::Dictionary> CVTagsFromServerHeader(const std::string& value) {
    auto parsed = CVDictionaryWithJsonString(value);
    if (!parsed) return std::nullopt;
    ns::Dictionary kept;
    std::vector<std::string> dropped;
    for (const auto& [key, v] : *parsed) {
        // Stays false unless a branch below accepts the value, so an unknown key or a value of the
        // wrong type ends up in `dropped`.
        bool keep = false;
        if (key == kCVKeywordDataKey) {
            // Keywords are filtered one by one: ["a", 5, "b"] keeps "a" and "b" and logs one
            // dropped element. The list is stored here, even when nothing is left in it, and
            // `continue` skips the keep-or-drop step for whole values.
            if (v.isArray()) {
                ns::Array words;
                for (const auto& word : v.asArray())
                    if (word.isString() && validWord(word.asString(), kMaxWordLength))
                        words.push_back(word);
                    else
                        dropped.push_back(key + " element");
                kept[key] = ns::Value(words);
                continue;
            }
        } else if (key == kCVProjectDataKey) {
            keep = v.isString() && validWord(v.asString(), kMaxWordLength);
        } else if (key == kCVNoteDataKey) {
            keep = v.isString() && v.asString().size() <= kMaxNoteBytes;
        } else if (key == kCVPriorityDataKey || key == kCVReplyStateDataKey || key == kCVTickleDateIsSetDataKey ||
                   key == kCVNoteAsSubjectDataKey) {
            keep = v.isInteger() || v.isBool();
        } else if (key == kCVTickleDateDataKey) {
            // JSON has no date type, so this relies on CVDictionaryWithJsonString having turned
            // the text into a date; a date that is still a string is dropped.
            keep = v.isDate();
        } else if (key == kCVColorDataKey) {
            keep = v.isString() && validWord(v.asString(), kMaxWordLength);
        } else if (key == kCVICalDataKey || key == kCVTasksDataKey || key == kCVEventsDataKey) {
            // Unlike keywords, these lists are kept or dropped whole: one element that is not a
            // dictionary drops the list, while an empty list passes.
            keep = v.isArray() && std::all_of(v.asArray().begin(), v.asArray().end(),
                                              [](const ns::Value& item) { return item.isDictionary(); });
        }
        if (keep)
            kept[key] = v;
        else
            dropped.push_back(key);
    }
    for (const std::string& what : dropped)
        CVLogAlways("X-Corvane header from the server: dropped %s", CVStringWithFormat("%.64s", what.c_str()).c_str());
    return kept;
}

objc::Class CVIMAPUIDStoreGMailLabelCommandClass() {
    static objc::Class cls = [] {
        // IMAPUIDCommand has to be registered before it is looked up as the superclass. The
        // installer makes the same call, so registering must tolerate being repeated.
        mail::registerIMAPCommandClasses();
        objc::Class made = CVBundleUtilities::subclass(CVclassFromName("IMAPUIDCommand"),
                                                       "CVIMAPUIDStoreGMailLabelCommand", labelCommandProvider());
        // If no subclass was made, a class already registered under this name is used.
        return made ? made : objc::objc_getClass("CVIMAPUIDStoreGMailLabelCommand");
    }();
    return cls;
}

// Only builds and lists the providers; installing is up to CVInstallRemoteSyncHooks. A provider
// added here needs a host there too. The IMAP sync hooks and the label command are set up by the
// installer and are not in this list.
std::vector<objc::Class> CVRemoteSyncHookProviders() {
    return {accountProvider(),
            imapMessageProvider(),
            cachedMessageProvider(),
            popMessageProvider(),
            unselectProvider(),
            copyProvider(),
            copyOperationProvider(),
            CVIMAPConnectionHooksClass(),
            CVIMAPLibraryInterfaceHooksClass(),
            CVIMAPTaskManagerHooksClass()};
}

void CVInstallRemoteSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install) {
    mail::registerIMAPCommandClasses();
    // The host's sync classes first: IMAPMessage's initialiser is one of them.
    mail::registerIMAPSyncClasses();
    install(accountProvider(), "MFIMAPAccount");
    install(imapMessageProvider(), "IMAPMessage");
    install(cachedMessageProvider(), "IMAPMessageWithCache");
    install(popMessageProvider(), "MFPOPMessage");
    install(unselectProvider(), "IMAPUnselectCommand");
    install(copyProvider(), "IMAPUIDCopyCommand");
    install(copyOperationProvider(), "IMAPCopyActionSyncOperation");
    // Connection and task classes are each registered just before the providers meant for them;
    // keep each pair in this order when moving lines.
    mail::registerIMAPConnectionClasses();
    install(CVIMAPConnectionHooksClass(), "IMAPConnection");
    mail::registerIMAPTaskClasses();
    install(CVIMAPLibraryInterfaceHooksClass(), "MFIMAPLibraryInterface");
    install(CVIMAPTaskManagerHooksClass(), "IMAPTaskManager");
    CVInstallIMAPSyncHooks(install);
    // Called for its effect: the label command's class then exists from installation on, not only
    // after its first use.
    CVIMAPUIDStoreGMailLabelCommandClass();
}
