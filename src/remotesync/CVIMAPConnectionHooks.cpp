/*
 * These hooks stand around the host's IMAP connection: each replacement does its own work and
 * calls the `CV_` selector of the same name, which reaches the host's implementation. Reads pass
 * through the host first, then the traffic log, the Gmail scan and the UIDPLUS test mode, so later
 * steps see a line that earlier ones may have changed. The scan hands its findings on through the
 * thread's dictionary, and a thread-local pointer carries it over a literal from one line to the
 * next. Untagged responses are adjusted only for commands that were marked beforehand through an
 * associated value.
 */
#include "src/remotesync/CVIMAPConnectionHooks.h"

#include <strings.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPLineReader.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVGmailScanners.h"
#include "src/remotesync/CVIMAPTrafficLog.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::IMAPByteRange;
using mail::IMAPCommandRef;
using mail::ResponseRef;

// Only the address of this constant matters, as the key of the associated value; its content is
// never read.
const char kOwnCommandKey = 0;

// The default value, kind None with no UIDs, stands for a command that is not the plug-in's own.
struct OwnCommandMark {
    CVOwnCommand kind = CVOwnCommand::None;
    std::set<uint32_t> uids{};
};

// A null command and an unmarked one both give the default mark, so callers compare the kind
// without checking either case first.
OwnCommandMark markOf(objc::Object* command) {
    if (!command) return {};
    return objc::associatedValue<OwnCommandMark>(command, &kOwnCommandKey).value_or(OwnCommandMark{});
}

CVDefaults& defaults() { return CVDefaults::sharedDefaults(); }

// Asks before sending, so a connection class without the selector gives an empty name instead of
// an unknown-selector failure.
std::string displayNameOf(objc::Object* connection) {
    return objc::respondsToSelector(connection, "displayName") ? objc::send<std::string>(connection, "displayName")
                                                               : "";
}

std::string mailboxOf(objc::Object* connection) {
    return objc::respondsToSelector(connection, "selectedIMAPMailboxName")
               ? objc::send<std::string>(connection, "selectedIMAPMailboxName")
               : "";
}

// The traffic log of one line; the text is made only when the line is to be written.
void logTraffic(objc::Object* connection, bool isWrite, const std::string& bytes,
                std::optional<std::pair<size_t, size_t>> dontLog) {
    // Reads and writes have separate switches for each connection; the `logIMAPTraffic` default is
    // the other way in.
    const bool directionSwitch =
        isWrite ? CVIMAPConnectionLogsWrites(connection) : CVIMAPConnectionLogsReads(connection);
    // Leaves before any name is asked for when neither the switch nor the default is on, since
    // this runs for every line and byte block of the connection.
    if (!directionSwitch && !defaults().boolForKey("logIMAPTraffic")) return;
    const std::string name = displayNameOf(connection);
    const std::string mailbox = mailboxOf(connection);
    // The final decision also depends on the connection's name and mailbox, so passing the first
    // test does not yet mean that the line is written.
    if (!CVShouldLogIMAPTraffic(directionSwitch, name, mailbox)) return;
    CVLogIMAPTrafficLine({.isWrite = isWrite, .connection = connection, .displayName = name, .mailbox = mailbox},
                         CVIMAPLoggableText(bytes, dontLog));
}

bool isGmailConnection(objc::Object* connection) {
    if (!objc::respondsToSelector(connection, "account")) return false;
    auto account = objc::send<ObjectRef>(connection, "account");
    return account && objc::respondsToSelector(account, "isGmailAccount") &&
           objc::send<bool>(account, "isGmailAccount");
}

// The connection whose FETCH response goes on after a literal on this thread (its next line
// continues the response's items).
thread_local const objc::Object* tContinuedFetch = nullptr;

// Looks only at the start of the line: "* ", at least one digit, then " FETCH " in any case. For
// "* 12 FETCH (UID 9)" the digits end at i = 4, and the seven characters from there must match. `i
// > 2` turns away a line without a number.
bool isFetchLine(const std::string& line) {
    size_t i = 2;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    return line.rfind("* ", 0) == 0 && i > 2 && line.size() >= i + 7 &&
           strncasecmp(line.c_str() + i, " FETCH ", 7) == 0;
}

// Publishes the Gmail id and labels of one response line for the thread and cuts the id item out
// of `data`. For example "* 3 FETCH (X-GM-MSGID 77 UID 9)" reaches the host as "* 3 FETCH (UID
// 9)", with 77 in the dictionary.
void scanGmailItems(objc::Object* connection, std::string* data) {
    ns::Dictionary& thread = ns::Thread::current().threadDictionary();
    // Must be read before the pointer is set again below, because it tells whether the previous
    // line of this connection ended in a literal.
    const bool continuation = tContinuedFetch == connection;
    const bool fetch = continuation || isFetchLine(*data);
    // Set ahead of the UTF-8 test, so that a line that is not scanned still marks the next one as
    // its continuation. A response with several literals stays marked from line to line until one
    // announces no further literal.
    tContinuedFetch = fetch && mail::IMAPLineReader::announcedLiteral(*data) ? connection : nullptr;
    // A new response starts clean; a continuation keeps what its first lines carried.
    if (!continuation) {
        thread.erase("GMailLabels");
        thread.erase("GMailMsgIdNumber");
    }
    // Leaves only after the old entries were cleared, so an unreadable new response does not keep
    // the id of the one before it.
    if (!ns::isValidUTF8(*data)) return;
    std::string working = *data;
    const std::string id = CVScanForGmailMsgId(*data, &working, continuation);
    std::vector<std::string> labels;
    if (!id.empty()) {
        std::string ignored;
        // Labels are looked for only beside an id on the same line and only when the lowest bit of
        // `gmailLabelPolicy` is set. The shortened text goes to `ignored`, so the label item stays
        // in the line the host parses.
        labels = CVScanForGmailLabels(working, &ignored, (defaults().integerForKey("gmailLabelPolicy") & 1) != 0,
                                      continuation);
    }
    if (working != *data) *data = working;
    if (!id.empty()) {
        ns::Array array;
        for (const auto& label : labels) array.emplace_back(label);
        // Both entries are written together; with label reading off, or no labels on the line, the
        // array is there but empty.
        thread["GMailLabels"] = ns::Value(std::move(array));
        thread["GMailMsgIdNumber"] = ns::Value(static_cast<int64_t>(CVullValue(id)));
    }
}

// An empty tag means that no append of the plug-in's own is under way; the test mode then leaves
// tagged replies alone and rewrites capability lines only.
std::string ownAppendTag(objc::Object* connection) {
    if (!objc::respondsToSelector(connection, "currentCommand")) return "";
    auto command = objc::send<IMAPCommandRef>(connection, "currentCommand");
    if (!command || markOf(command.get()).kind != CVOwnCommand::Append) return "";
    return objc::send<std::string>(command, "tag");
}

bool writeData(objc::Object* self, std::string data, IMAPByteRange range, ns::Error* error) {
    // Nothing is logged while the connection state is 1 or lower, or when the connection cannot
    // tell its state.
    const bool authenticated = objc::respondsToSelector(self, "currentConnectionState") &&
                               objc::send<int64_t>(self, "currentConnectionState") > 1;
    if (authenticated) {
        std::optional<std::pair<size_t, size_t>> dontLog;
        // A zero length means that there is nothing to leave out of the log.
        if (range.length > 0) dontLog = std::make_pair(range.location, range.length);
        logTraffic(self, true, data, dontLog);
    }
    return objc::send<bool>(self, "CV_writeData:dontLogBytesInRange:error:", data, range, error);
}

bool readLine(objc::Object* self, std::string* data, ns::Error* error) {
    const bool ok = objc::send<bool>(self, "CV_readLineIntoData:error:", data, error);
    if (!ok || !data) return ok;
    // Logged before the scan and the test mode, so the log shows the line as the host's read
    // returned it, not as it is passed on.
    logTraffic(self, false, *data, std::nullopt);
    if (isGmailConnection(self)) scanGmailItems(self, data);
    if (defaults().boolForKey("mimicNoUIDPlus"))
        if (auto rewritten = CVMimicNoUIDPlusLine(*data, ownAppendTag(self))) *data = *rewritten;
    return ok;
}

bool readBytes(objc::Object* self, std::string* data, uint64_t length, ns::Error* error) {
    const bool ok = objc::send<bool>(self, "CV_readBytesIntoData:desiredLength:error:", data, length, error);
    // Literal bytes are logged but not scanned, and the continuation pointer is left as it was for
    // the line that follows them.
    if (ok && data) logTraffic(self, false, *data, std::nullopt);
    return ok;
}

bool recordUntagged(objc::Object* self, ResponseRef response, IMAPCommandRef command, bool exists, bool receivedExists,
                    bool fromIDLE) {
    auto original = [&] {
        return objc::send<bool>(self, "CV_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:", response,
                                command, exists, receivedExists, fromIDLE);
    };
    const OwnCommandMark mark = markOf(command.get());
    if (mark.kind == CVOwnCommand::None || !response) return original();
    // The exact class name decides, so a subclass under another name counts as Other.
    const std::string kind = objc::class_getName(objc::object_getClass(response.get()));
    CVUntaggedResponse adjusted;
    adjusted.kind = kind == "IMAPExistsResponse"     ? CVUntaggedResponse::Kind::Exists
                    : kind == "IMAPExpungeResponse"  ? CVUntaggedResponse::Kind::Expunge
                    : kind == "IMAPVanishedResponse" ? CVUntaggedResponse::Kind::Vanished
                                                     : CVUntaggedResponse::Kind::Other;
    adjusted.number = objc::send<uint64_t>(response, "number");
    adjusted.uids = objc::send<std::vector<uint32_t>>(response, "uids");
    // The callbacks let the adjustment read this connection's sync-state UIDs and drop a message
    // number from it.
    CVSyncStateAccess syncState{
        .removeMessageNumber = [self](uint64_t number) { objc::send(self, "removeMessageNumber:", number); },
        .uids = [self] { return objc::send<std::vector<uint32_t>>(self, "syncStateUIDs"); },
    };
    const bool record = CVAdjustOwnCommandResponse(mark.kind, adjusted, mark.uids, syncState);
    // The adjusted number and UIDs go back into the response object before the host sees it, as
    // the host's method reads them from there.
    objc::send(response, "setNumber:", adjusted.number);
    objc::send(response, "setUids:", adjusted.uids);
    // A response that is not to be recorded skips the host's method and is reported as handled.
    return record ? original() : true;
}

}  // namespace

// Has to run before the answers to the command arrive, since the record hook looks the mark up for
// each response. A null command is ignored.
void CVMarkOwnIMAPCommand(objc::Object* command, CVOwnCommand kind, std::set<uint32_t> uids) {
    if (command) objc::objc_setAssociatedObject(command, &kOwnCommandKey, OwnCommandMark{kind, std::move(uids)});
}

CVOwnCommand CVOwnIMAPCommandKind(objc::Object* command) { return markOf(command).kind; }

objc::Class CVIMAPConnectionHooksClass() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPConnection_CV", CVSwizzle::cls())
            .method("CV_writeData:dontLogBytesInRange:error:", writeData)
            .method("CV_readLineIntoData:error:", readLine)
            .method("CV_readBytesIntoData:desiredLength:error:", readBytes)
            .method("CV_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:", recordUntagged)
            // The UIDPLUS test mode also holds for a session that began before it was switched on.
            .method("CVcapabilities",
                    [](objc::Object* self) {
                        // Sends its own selector, which reaches the host's list once the methods
                        // are exchanged.
                        auto capabilities = objc::send<std::vector<std::string>>(self, "CVcapabilities");
                        return defaults().boolForKey("mimicNoUIDPlus") ? CVMimicNoUIDPlusCapabilities(capabilities)
                                                                       : capabilities;
                    })
            .method("cvLogReads", [](objc::Object* self) { return CVIMAPConnectionLogsReads(self); })
            .method("cvLogWrites", [](objc::Object* self) { return CVIMAPConnectionLogsWrites(self); })
            .method("setCvLogTraffic:",
                    [](objc::Object* self, bool on) {
                        CVSetIMAPConnectionLogReads(self, on);
                        CVSetIMAPConnectionLogWrites(self, on);
                    })
            .method("setCvLogReads:", [](objc::Object* self, bool on) { CVSetIMAPConnectionLogReads(self, on); })
            .method("setCvLogWrites:", [](objc::Object* self, bool on) { CVSetIMAPConnectionLogWrites(self, on); })
            .protocol("IMAPConnection_CV", {"-CV_writeData:dontLogBytesInRange:error:", "-CV_readLineIntoData:error:",
                                            "-CV_readBytesIntoData:desiredLength:error:", "-CVcapabilities"})
            .protocol("IMAPConnection_CV_10_11_MIN",
                      {"-CV_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:"})
            .registerClass();
    return cls;
}
