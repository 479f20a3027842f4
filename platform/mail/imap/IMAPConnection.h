#pragma once
// The host's IMAP connection (runtime class "IMAPConnection"). libetpan builds every command and
// parses every response; the connection gives it its transport, whose three data methods are
// runtime-dispatched so that a plug-in's replacement sees each line:
//   -_writeData:dontLogBytesInRange:error:   (string, IMAPByteRange, ns::Error*) → bool: the bytes
//                                            libetpan sends; the range marks the LOGIN password
//   -_readLineIntoData:error:                (string*, ns::Error*) → bool: one response line with
//                                            its CRLF; what it leaves in the string is what
//                                            libetpan parses
//   -_readBytesIntoData:desiredLength:error: (string*, uint64_t, ns::Error*) → bool: a literal
// Framing (lines, and the literal "{n}" at a line's end announces) is IMAPLineReader's: a line over
// 1 MB, an over-limit literal or a dropped connection fails the command, and nothing of a half-read
// response reaches the caller. No wait on the server is endless: a read that gets no byte, or a write
// the server takes nothing of, within CORVANE_IMAP_COMMAND_SECONDS (default 60) fails the command
// with an error naming it ("APPEND: no answer from the server within 60 s"); the connection then
// counts as failed and the next command connects anew.
//
// Each FETCH message libetpan parsed becomes an IMAPFetchResult made by its runtime init
// (-initWithConnection:) at once, on the connection's thread, before the next line is read.
// Untagged EXISTS, EXPUNGE and VANISHED responses of a command go, one by one, through the
// runtime-dispatched -_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:
// (IMAPResponse, IMAPCommand, bool, bool, bool) → bool into the connection's sync state (the
// selected mailbox's UIDs in message-number order: -syncStateUIDs, -removeMessageNumber:).
//
// -_sendCommand: (IMAPCommand) → bool sends a command object's text (its command data without a
// tag) as the host's command classes execute (IMAPCommands.h).
// Other runtime methods: -account, -displayName, -currentConnectionState (0 none, 1 connected,
// 2 authenticated, 3 a mailbox selected), -selectedIMAPMailboxName ("" when none), -currentCommand,
// -capabilities (vector<string>: what the host's decisions and the account's facts go by).
// Plain IMAP without TLS is only made to a loopback address.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/runtime/Runtime.h"

namespace mail {

struct IMAPByteRange {
    uint64_t location = 0;
    uint64_t length = 0;  // 0: nothing to leave out
};

// The items of one message of a FETCH response.
class IMAPFetchResult : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPFetchResult(objc::Class c) : Object(c) {}
    uint32_t sequenceNumber = 0;
    uint32_t uid = 0;
    uint32_t size = 0;
    bool hasFlags = false;
    std::vector<std::string> flags;
    int64_t internalDate = 0;  // seconds since 1970, UTC
    uint64_t modSequence = 0;
    std::string headerData;  // BODY.PEEK[HEADER] or [HEADER.FIELDS (...)]
    std::string bodyData;    // BODY.PEEK[] or BODY.PEEK[TEXT]
    // Filled by hooks from what the line read carried (Gmail items the host does not parse).
    uint64_t gmailMessageID = 0;
    std::vector<std::string> gmailLabels;
    // X-GM-LABELS as the host itself read it from the response (nullopt: the response had none).
    std::optional<std::vector<std::string>> parsedGmailLabels;
};
using FetchResultRef = std::shared_ptr<IMAPFetchResult>;

// An untagged response on its way to the sync state: "IMAPExistsResponse", "IMAPExpungeResponse"
// (-number, -setNumber:) and "IMAPVanishedResponse" (-uids, -setUids:), all of class IMAPResponse.
// "IMAPStoreResponse" is a FETCH answer to a store command (the server's echo of the message's
// new flags or labels): -fetchResults (FetchResults, its one result), -uid, -setWasHandled: /
// -wasHandled; a prepared command keeps them as its untagged responses. "IMAPFetchResponse" is
// one message's answer to a fetch as the mailbox sync hands it on: -uidFetchResult (its result),
// -gmailLabelsFetchResult (the labels the host read, nullopt for none).
class IMAPResponse : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPResponse(objc::Class c) : Object(c) {}
    static std::shared_ptr<IMAPResponse> make(const char* className);
    uint64_t number = 0;
    std::vector<uint32_t> uids;
    std::shared_ptr<IMAPFetchResult> fetchResult;
    bool wasHandled = false;
};
using ResponseRef = std::shared_ptr<IMAPResponse>;

struct IMAPEndpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 143;
    std::string user{};
    std::string password{};
    std::string displayName{};  // when the connection has no account
};

struct IMAPFetchItems {
    bool uid = true;
    bool flags = false;
    bool size = false;
    bool internalDate = false;
    bool modSequence = false;
    bool header = false;                      // the whole header
    std::vector<std::string> headerFields{};  // or these fields only
    bool body = false;                        // the whole message
    bool gmail = false;                       // X-GM-MSGID and X-GM-LABELS (Gmail servers)
    // The CONDSTORE modifier: only messages changed since this modification sequence (0: all).
    std::optional<uint64_t> changedSince{};
};

class IMAPConnection : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPConnection(objc::Class c);
    ~IMAPConnection() override;
    // A connection of the class (a runtime subclass of IMAPConnection; null: IMAPConnection).
    static std::shared_ptr<IMAPConnection> make(std::shared_ptr<objc::Object> account = nullptr,
                                                objc::Class cls = nullptr);
    // The connection an account keeps as its own: it holds the account weakly, so that the two do
    // not keep each other (and the socket) alive once the account is let go.
    static std::shared_ptr<IMAPConnection> makeKeptBy(const std::shared_ptr<objc::Object>& account,
                                                      objc::Class cls = nullptr);

    // Connects (loopback only), reads the greeting and logs in.
    bool connectAndLogin(const IMAPEndpoint& endpoint, ns::Error* error = nullptr);
    void logout();
    bool isConnected() const;
    // Whether a command can still go out on the connection, found without waiting: false when it
    // failed, was never made, or the server has ended it meanwhile (its side of the socket closed,
    // or a BYE waiting, as after a restart of the server); such a connection counts as failed.
    bool isStillOpen();
    // What the connection takes the server to offer: its runtime -capabilities (by default the
    // server's own list, serverCapabilities).
    std::vector<std::string> capabilities();
    std::vector<std::string> serverCapabilities();
    bool hasCapability(const std::string& name);
    // ENABLE QRESYNC (the server then answers expunges with VANISHED).
    bool enableQResync(ns::Error* error = nullptr);

    // Every command takes a mailbox by its shown name (UTF-8, "/" between levels) and sends it in
    // the server's form: modified UTF-7, the levels joined by the server's delimiter (learnt by a
    // LIST "" "" the first time a name needs it). A name the server cannot have fails the command.
    // The name a command sends for a shown mailbox name; nullopt, with *error, for a name the server
    // cannot have. For commands whose text is written here (sendCommandText).
    std::optional<std::string> serverMailboxName(const std::string& shown, ns::Error* error = nullptr);

    struct Selection {
        uint32_t exists = 0;
        uint32_t uidValidity = 0;
        uint32_t uidNext = 0;
        std::vector<std::string> permanentFlags{};
    };
    std::optional<Selection> select(const std::string& mailbox, ns::Error* error = nullptr);

    // A mailbox as LIST answers it: its name as shown (IMAPMailboxNames.h: UTF-8, "/" between
    // levels; "" for a name that cannot be shown as a folder), the hierarchy delimiter (0: none),
    // whether it can be selected (not \Noselect or \NonExistent) and its name as the server has it.
    struct ListedMailbox {
        std::string name;
        char delimiter = 0;
        bool selectable = true;
        std::string wire{};
    };
    // LIST "" "*": every mailbox of the account on the server, in the server's order.
    std::optional<std::vector<ListedMailbox>> list(ns::Error* error = nullptr);

    // UID FETCH of the set ("1:*" when empty), in the server's order.
    std::optional<std::vector<FetchResultRef>> uidFetch(const UIDSet& uids, const IMAPFetchItems& items,
                                                        ns::Error* error = nullptr);
    // FETCH by message numbers first..last (last 0: to the mailbox's last message, "*").
    std::optional<std::vector<FetchResultRef>> fetchNumbers(uint32_t first, uint32_t last, const IMAPFetchItems& items,
                                                            ns::Error* error = nullptr);
    // APPEND with flags and internal date; the new UID when the server said (APPENDUID), else 0.
    // `command` (optional) is the command object the untagged responses are recorded for.
    std::optional<uint32_t> append(const std::string& mailbox, const std::string& data,
                                   const std::vector<std::string>& flags, int64_t internalDate,
                                   IMAPCommandRef command = nullptr, ns::Error* error = nullptr);
    // APPENDs of several messages to one mailbox, one outcome per message in order: its new UID
    // (0 when the server did not say), or nullopt when that APPEND failed (its error in *errors,
    // when given). With LITERAL+ the commands go out together and their answers are read after
    // them, so a batch costs one round trip; without it they run one after another. After a
    // dropped connection every APPEND not answered fails (the server may still have stored it).
    struct AppendItem {
        const std::string* data = nullptr;
        std::vector<std::string> flags{};
        int64_t internalDate = 0;  // 0: the server's time
        IMAPCommandRef command{};  // the object its untagged responses are recorded for (optional)
    };
    std::vector<std::optional<uint32_t>> appendAll(const std::string& mailbox, const std::vector<AppendItem>& items,
                                                   std::vector<ns::Error>* errors = nullptr);
    // appendAll in two steps, so the caller can work while the server stores the messages:
    // sendAppends writes the APPENDs (with LITERAL+ and more than one item; otherwise they run
    // and are answered at once), finishAppends reads their answers, with the same outcome as
    // appendAll. Any other command on the connection reads the answers first, so a command never
    // takes an APPEND's answer for its own. The items' data need not outlive sendAppends.
    class PendingAppends;
    using PendingAppendsRef = std::shared_ptr<PendingAppends>;
    PendingAppendsRef sendAppends(const std::string& mailbox, const std::vector<AppendItem>& items);
    std::vector<std::optional<uint32_t>> finishAppends(const PendingAppendsRef& pending,
                                                       std::vector<ns::Error>* errors = nullptr);
    bool uidStoreFlags(const UIDSet& uids, bool add, const std::vector<std::string>& flags, ns::Error* error = nullptr);
    // UID COPY of the (non-empty) set of the selected mailbox to `mailbox`: the server's own copy,
    // its bytes, flags, keywords and INTERNALDATE as it holds them. Answers each source UID's new
    // UID where the server said (COPYUID), an empty map where it did not; nullopt when refused.
    std::optional<std::map<uint32_t, uint32_t>> uidCopy(const UIDSet& uids, const std::string& mailbox,
                                                        ns::Error* error = nullptr);
    bool uidExpunge(const UIDSet& uids, IMAPCommandRef command = nullptr, ns::Error* error = nullptr);
    // UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE of the same (non-empty) set, written
    // together and answered in one round trip (UIDPLUS); true when both answered OK. `command` is
    // the expunge's command object. An expunge behind a store that failed still removes only
    // messages of the set that are flagged deleted.
    bool uidDeleteAndExpunge(const UIDSet& uids, IMAPCommandRef command = nullptr, ns::Error* error = nullptr);
    // UID SEARCH HEADER <name> <value>; the value travels as a quoted string or literal built by
    // the library, never pasted into the command.
    std::optional<std::vector<uint32_t>> uidSearchHeader(const std::string& name, const std::string& value,
                                                         ns::Error* error = nullptr);
    // UID SEARCH of the messages carrying every one of the (name, value) headers, values built the
    // same way.
    std::optional<std::vector<uint32_t>> uidSearchHeaders(
        const std::vector<std::pair<std::string, std::string>>& headers, ns::Error* error = nullptr);
    // The same, of the messages from UID `from` on that carry none of the `absent` headers either.
    std::optional<std::vector<uint32_t>> uidSearchHeaders(
        const std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& absent,
        uint32_t from, ns::Error* error = nullptr);
    // A prepared command text (without tag or CRLF); false on NO, BAD or a failed connection. The
    // FETCH answers of a store command become the command's untagged responses (IMAPStoreResponse).
    bool sendCommandText(const std::string& text, IMAPCommandRef command = nullptr, ns::Error* error = nullptr);
    bool noop(ns::Error* error = nullptr);

    // The sync state of the selected mailbox (UIDs in message-number order, 0 where not known).
    std::vector<uint32_t> syncStateUIDs();
    uint64_t messageCount();

    // The text of the last tagged response (for tests and logs).
    std::string lastResponseText();

    struct State;

private:
    std::unique_ptr<State> state_;
    friend struct IMAPConnectionAccess;
};
using IMAPConnectionRef = std::shared_ptr<IMAPConnection>;

// Registers the classes above (idempotent).
void registerIMAPConnectionClasses();

}  // namespace mail
