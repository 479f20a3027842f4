#include "platform/mail/imap/IMAPConnection.h"

#include <arpa/inet.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <tuple>

#include "platform/foundation/LoopbackAddress.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPLineReader.h"
#include "platform/mail/imap/IMAPMailboxNames.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

struct IMAPConnection::State {
    std::recursive_mutex lock;  // one command at a time
    int fd = -1;
    std::unique_ptr<IMAPLineReader> reader;
    mailimap* session = nullptr;
    mailstream_low* low = nullptr;
    std::shared_ptr<objc::Object> account;
    std::weak_ptr<objc::Object> keepingAccount;  // the account whose own connection this is
    std::string displayName;
    std::string selectedMailbox;
    // Text the next command line carries before its CRLF (a modifier libetpan does not write).
    std::string lineSuffix;
    std::atomic<int> connectionState{0};
    IMAPCommandRef currentCommand;
    // How long a read or write may wait on the server; a wait that runs out fails the command.
    int answerSeconds = 60;
    bool timedOut = false;
    // The server's hierarchy delimiter (0: none), once a LIST said it.
    char delimiter = 0;
    bool delimiterKnown = false;

    // Transport: what libetpan has still to take of the last line or literal read.
    std::string pending;
    size_t pendingAt = 0;
    uint64_t literalToRead = 0;
    bool transportFailed = false;
    ns::Error transportError;
    bool afterPrivateLiteral = false;  // the next private write is the secret itself

    // The thread's dictionary as each FETCH response's last line left it (after the read hooks),
    // in the order read; a line that follows a literal continues the response before it.
    std::vector<ns::Dictionary> fetchLineStates;
    bool continuesResponse = false;
    bool inFetchResponse = false;

    // The fetch results of the running command, and the sync state.
    std::vector<FetchResultRef> results;
    std::vector<uint32_t> syncUIDs;

    // APPENDs written whose answers are not read yet.
    std::shared_ptr<PendingAppends> unanswered;
};

class IMAPConnection::PendingAppends {
public:
    std::vector<IMAPCommandRef> commands;
    std::vector<std::string> tags;
    std::vector<std::optional<uint32_t>> uids;
    std::vector<ns::Error> errors;
    bool answered = false;
};

namespace {

std::string flagText(const mailimap_flag* flag) {
    switch (flag->fl_type) {
        case MAILIMAP_FLAG_ANSWERED:
            return "\\Answered";
        case MAILIMAP_FLAG_FLAGGED:
            return "\\Flagged";
        case MAILIMAP_FLAG_DELETED:
            return "\\Deleted";
        case MAILIMAP_FLAG_SEEN:
            return "\\Seen";
        case MAILIMAP_FLAG_DRAFT:
            return "\\Draft";
        case MAILIMAP_FLAG_KEYWORD:
            return flag->fl_data.fl_keyword ? flag->fl_data.fl_keyword : "";
        case MAILIMAP_FLAG_EXTENSION:
            return flag->fl_data.fl_extension ? std::string("\\") + flag->fl_data.fl_extension : "";
        default:
            return "";
    }
}

mailimap_flag* newFlag(const std::string& text) {
    if (text == "\\Answered") return mailimap_flag_new_answered();
    if (text == "\\Flagged") return mailimap_flag_new_flagged();
    if (text == "\\Deleted") return mailimap_flag_new_deleted();
    if (text == "\\Seen") return mailimap_flag_new_seen();
    if (text == "\\Draft") return mailimap_flag_new_draft();
    if (!text.empty() && text[0] == '\\') return mailimap_flag_new_flag_extension(strdup(text.c_str() + 1));
    return mailimap_flag_new_flag_keyword(strdup(text.c_str()));
}

mailimap_flag_list* newFlagList(const std::vector<std::string>& flags) {
    mailimap_flag_list* list = mailimap_flag_list_new_empty();
    for (const auto& flag : flags)
        if (!flag.empty()) mailimap_flag_list_add(list, newFlag(flag));
    return list;
}

// The set as a command carries it ("1:3,7"); "1:*" when empty.
std::string setText(const UIDSet& uids) {
    if (uids.empty()) return "1:*";
    std::string text;
    auto it = uids.begin();
    while (it != uids.end()) {
        uint32_t first = *it, last = *it;
        for (++it; it != uids.end() && *it == last + 1; ++it) last = *it;
        if (!text.empty()) text += ',';
        text += std::to_string(first);
        if (last != first) text += ':' + std::to_string(last);
    }
    return text;
}

mailimap_set* newSet(const UIDSet& uids) {
    if (uids.empty()) return mailimap_set_new_interval(1, 0);  // 1:*
    mailimap_set* set = mailimap_set_new_empty();
    auto it = uids.begin();
    while (it != uids.end()) {
        uint32_t first = *it, last = *it;
        for (++it; it != uids.end() && *it == last + 1; ++it) last = *it;
        mailimap_set_add_interval(set, first, last);
    }
    return set;
}

int64_t secondsOf(const mailimap_date_time* d) {
    std::tm tm{};
    tm.tm_year = d->dt_year - 1900;
    tm.tm_mon = d->dt_month - 1;
    tm.tm_mday = d->dt_day;
    tm.tm_hour = d->dt_hour;
    tm.tm_min = d->dt_min;
    tm.tm_sec = d->dt_sec;
    const int zone = d->dt_zone;  // ±hhmm
    const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
    return static_cast<int64_t>(timegm(&tm)) - offset;
}

mailimap_date_time* dateTimeOf(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return mailimap_date_time_new(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

// Whether every address of a resolved name is a loopback address.
bool allLoopback(const addrinfo* found) {
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (!ns::isLoopbackAddress(a->ai_addr)) return false;
    return found != nullptr;
}

// The longest wait for the server within a command: CORVANE_IMAP_COMMAND_SECONDS (1 to 3600), else
// a minute, so that a stalled server fails the command instead of holding it for good.
int answerSecondsFromEnvironment() {
    const char* text = std::getenv("CORVANE_IMAP_COMMAND_SECONDS");
    if (!text || !*text) return 60;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 3600) return 60;
    return static_cast<int>(seconds);
}

std::string trimmedCRLF(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    return text.substr(0, end);
}

// Where the secret sits in a write libetpan made while the stream was private (LOGIN): the last
// argument of the line (a quoted string or an atom), or the whole line after a literal announce.
IMAPByteRange secretRange(const std::string& data, bool wholeLine) {
    const std::string line = trimmedCRLF(data);
    if (line.empty()) return {};
    if (wholeLine) return {0, line.size()};
    if (line.back() == '}') return {};  // announces the literal that carries it
    size_t start = 0;
    if (line.back() == '"' && line.size() >= 2) {
        size_t i = line.size() - 1;
        while (i > 0) {
            --i;
            if (line[i] == '"') {
                size_t backslashes = 0;
                for (size_t j = i; j > 0 && line[j - 1] == '\\'; --j) ++backslashes;
                if (backslashes % 2 == 0) break;
            }
        }
        start = i;
    } else {
        const size_t space = line.rfind(' ');
        start = space == std::string::npos ? 0 : space + 1;
    }
    return {start, line.size() - start};
}

}  // namespace

struct IMAPConnectionAccess {
    using C = IMAPConnection;
    using S = IMAPConnection::State;

    // ---- libetpan's transport -------------------------------------------------------------

    static C* owner(mailstream_low* low) { return static_cast<C*>(low->data); }

    static std::shared_ptr<objc::Object> account(C* self) {
        return self->state_->account ? self->state_->account : self->state_->keepingAccount.lock();
    }

    static ssize_t lowRead(mailstream_low* low, void* buffer, size_t size) {
        C* self = owner(low);
        S& s = *self->state_;
        if (s.transportFailed) return -1;
        if (s.pendingAt >= s.pending.size()) {
            std::string data;
            ns::Error error;
            bool ok;
            if (s.literalToRead > 0) {
                const uint64_t wanted = s.literalToRead;
                ok = objc::send<bool>(self, "_readBytesIntoData:desiredLength:error:", &data, wanted, &error);
                s.literalToRead = 0;
            } else {
                ok = objc::send<bool>(self, "_readLineIntoData:error:", &data, &error);
                if (ok) noteLine(s, data);
            }
            if (!ok || data.empty()) {
                s.transportFailed = true;
                s.transportError =
                    error.message.empty() ? ns::Error{"mail.IMAPConnection", 2, "the connection ended"} : error;
                return -1;
            }
            s.pending = std::move(data);
            s.pendingAt = 0;
        }
        const size_t n = std::min(size, s.pending.size() - s.pendingAt);
        std::memcpy(buffer, s.pending.data() + s.pendingAt, n);
        s.pendingAt += n;
        return static_cast<ssize_t>(n);
    }

    // Which response a line belongs to (by its place: literals never start one), and the thread's
    // state its FETCH result's init is to see.
    static void noteLine(S& s, const std::string& line) {
        if (!s.continuesResponse) {
            size_t i = 2;
            while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
            s.inFetchResponse = line.rfind("* ", 0) == 0 && i > 2 && line.compare(i, 7, " FETCH ") == 0;
        }
        const auto literal = IMAPLineReader::announcedLiteral(line);
        if (literal) s.literalToRead = *literal;
        s.continuesResponse = literal.has_value();
        if (!literal && s.inFetchResponse) {
            s.fetchLineStates.push_back(ns::Thread::current().threadDictionary());
            s.inFetchResponse = false;
        }
    }

    static ssize_t lowWrite(mailstream_low* low, const void* buffer, size_t size) {
        C* self = owner(low);
        S& s = *self->state_;
        if (s.transportFailed) return -1;
        std::string data(static_cast<const char*>(buffer), size);
        if (!s.lineSuffix.empty() && data.ends_with("\r\n")) {
            data.insert(data.size() - 2, s.lineSuffix);
            s.lineSuffix.clear();
        }
        IMAPByteRange range;
        if (!low->privacy) {
            range = secretRange(data, s.afterPrivateLiteral);
            s.afterPrivateLiteral = trimmedCRLF(data).ends_with('}');
        }
        ns::Error error;
        if (!objc::send<bool>(self, "_writeData:dontLogBytesInRange:error:", data, range, &error)) {
            s.transportFailed = true;
            s.transportError = error;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    static int lowClose(mailstream_low* low) {
        S& s = *owner(low)->state_;
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        return 0;
    }
    static int lowFd(mailstream_low* low) { return owner(low)->state_->fd; }
    static void lowFree(mailstream_low* low) { free(low); }
    static void lowCancel(mailstream_low*) {}

    static mailstream_low_driver* driver() {
        static mailstream_low_driver d = [] {
            mailstream_low_driver made{};
            made.mailstream_read = lowRead;
            made.mailstream_write = lowWrite;
            made.mailstream_close = lowClose;
            made.mailstream_get_fd = lowFd;
            made.mailstream_free = lowFree;
            made.mailstream_cancel = lowCancel;
            return made;
        }();
        return &d;
    }

    // ---- the socket (the host's own implementation of the three data methods) ---------------

    static bool readLine(C* self, std::string* data, ns::Error* error) {
        S& s = *self->state_;
        if (!s.reader || !data) return ns::setError(error, "mail.IMAPConnection", 1, "not connected");
        auto line = s.reader->readLine(error);
        if (!line) return noAnswer(s, error);
        *data = std::move(*line);
        return true;
    }

    static bool readBytes(C* self, std::string* data, uint64_t length, ns::Error* error) {
        S& s = *self->state_;
        if (!s.reader || !data) return ns::setError(error, "mail.IMAPConnection", 1, "not connected");
        auto bytes = s.reader->readBytes(static_cast<size_t>(length), error);
        if (!bytes) return noAnswer(s, error);
        *data = std::move(*bytes);
        return true;
    }

    // A failed read says that the server stalled when the wait ran out.
    static bool noAnswer(S& s, ns::Error* error) {
        if (s.timedOut)
            ns::setError(error, "mail.IMAPConnection", ETIMEDOUT,
                         "no answer from the server within " + std::to_string(s.answerSeconds) + " s");
        return false;
    }

    // The socket's bytes, waited for at most the answer time.
    static long receive(S& s, char* buffer, size_t size) {
        pollfd ready{s.fd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&ready, 1, s.answerSeconds * 1000);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            s.timedOut = true;
            errno = ETIMEDOUT;
            return -1;
        }
        if (n < 0) return -1;
        return static_cast<long>(recv(s.fd, buffer, size, 0));
    }

    static bool writeData(C* self, std::string data, IMAPByteRange, ns::Error* error) {
        S& s = *self->state_;
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(s.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                s.timedOut = true;
                return ns::setError(error, "mail.IMAPConnection", ETIMEDOUT,
                                    "the server took no data for " + std::to_string(s.answerSeconds) + " s");
            }
            if (n <= 0) return ns::setError(error, "mail.IMAPConnection", 3, std::strerror(errno));
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // ---- per-message results and untagged responses -----------------------------------------

    static void takeStatic(IMAPFetchResult& r, const mailimap_msg_att_static* item) {
        switch (item->att_type) {
            case MAILIMAP_MSG_ATT_UID:
                r.uid = item->att_data.att_uid;
                break;
            case MAILIMAP_MSG_ATT_RFC822_SIZE:
                r.size = item->att_data.att_rfc822_size;
                break;
            case MAILIMAP_MSG_ATT_INTERNALDATE:
                if (item->att_data.att_internal_date) r.internalDate = secondsOf(item->att_data.att_internal_date);
                break;
            case MAILIMAP_MSG_ATT_BODY_SECTION: {
                const mailimap_msg_att_body_section* section = item->att_data.att_body_section;
                if (!section || !section->sec_body_part) break;
                std::string bytes(section->sec_body_part, section->sec_length);
                const bool whole = !section->sec_section || !section->sec_section->sec_spec;
                (whole ? r.bodyData : r.headerData) = std::move(bytes);
                break;
            }
            default:
                break;
        }
    }

    static void onMessage(mailimap_msg_att* att, void* context) {
        C* self = static_cast<C*>(context);
        S& s = *self->state_;
        auto result = objc::createInstance<IMAPFetchResult>(IMAPFetchResult::cls());
        result->sequenceNumber = att->att_number;
        for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
            if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) {
                takeStatic(*result, item->att_data.att_static);
            } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
                result->hasFlags = true;
                clist* flags = item->att_data.att_dyn ? item->att_data.att_dyn->att_list : nullptr;
                for (clistiter* f = flags ? clist_begin(flags) : nullptr; f; f = clist_next(f)) {
                    auto* fetched = static_cast<mailimap_flag_fetch*>(clist_content(f));
                    if (fetched->fl_type == MAILIMAP_FLAG_FETCH_RECENT)
                        result->flags.push_back("\\Recent");
                    else if (fetched->fl_flag)
                        result->flags.push_back(flagText(fetched->fl_flag));
                }
            } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_EXTENSION) {
                mailimap_extension_data* ext = item->att_data.att_extension_data;
                if (ext && ext->ext_extension && ext->ext_extension->ext_id == MAILIMAP_EXTENSION_CONDSTORE &&
                    ext->ext_type == MAILIMAP_CONDSTORE_TYPE_FETCH_DATA && ext->ext_data)
                    result->modSequence =
                        static_cast<mailimap_condstore_fetch_mod_resp*>(ext->ext_data)->cs_modseq_value;
                if (ext && ext->ext_extension && ext->ext_extension->ext_id == MAILIMAP_EXTENSION_XGMLABELS &&
                    ext->ext_data) {
                    std::vector<std::string> labels;
                    clist* list = static_cast<mailimap_msg_att_xgmlabels*>(ext->ext_data)->att_labels;
                    for (clistiter* l = list ? clist_begin(list) : nullptr; l; l = clist_next(l))
                        if (auto* label = static_cast<const char*>(clist_content(l))) labels.emplace_back(label);
                    result->parsedGmailLabels = std::move(labels);
                }
            }
        }
        // The host's init, on this thread, seeing the thread's state as the message's own last line
        // left it: libetpan hands the messages over once the response is complete, so each one's
        // state was kept when its line was read.
        ns::Dictionary& thread = ns::Thread::current().threadDictionary();
        const size_t index = s.results.size();
        if (index < s.fetchLineStates.size()) {
            ns::Dictionary now = thread;
            thread = s.fetchLineStates[index];
            objc::send<bool>(result, "initWithConnection:", self->shared_from_this());
            thread = std::move(now);
        } else {
            objc::send<bool>(result, "initWithConnection:", self->shared_from_this());
        }
        if (result->uid != 0 && result->sequenceNumber > 0) {
            if (s.syncUIDs.size() < result->sequenceNumber) s.syncUIDs.resize(result->sequenceNumber, 0);
            s.syncUIDs[result->sequenceNumber - 1] = result->uid;
        }
        s.results.push_back(std::move(result));
    }

    // The FETCH answers of a store command (libetpan collects them for the response) become the
    // command's store responses, each with its result made as any fetch result is.
    static void keepStoreAnswers(C* self, mailimap* session, const IMAPCommandRef& command) {
        S& s = *self->state_;
        mailimap_response_info* info = session->imap_response_info;
        clist* answers = info ? info->rsp_fetch_list : nullptr;
        if (!answers) return;
        info->rsp_fetch_list = nullptr;
        const std::string type = command ? objc::send<std::string>(command, "commandTypeString") : std::string();
        if (type.find("STORE") != std::string::npos) {
            s.results.clear();
            for (clistiter* it = clist_begin(answers); it; it = clist_next(it))
                onMessage(static_cast<mailimap_msg_att*>(clist_content(it)), self);
            UntaggedResponses responses = objc::send<UntaggedResponses>(command, "untaggedResponses");
            for (auto& result : s.results) {
                auto response = IMAPResponse::make("IMAPStoreResponse");
                response->fetchResult = std::move(result);
                responses.push_back(response);
            }
            s.results.clear();
            objc::send(command, "setUntaggedResponses:", responses);
        }
        mailimap_fetch_list_free(answers);
    }

    static bool recordDefault(C* self, ResponseRef response, IMAPCommandRef, bool, bool, bool) {
        S& s = *self->state_;
        if (!response) return false;
        const std::string kind = objc::class_getName(objc::object_getClass(response.get()));
        if (kind == "IMAPExistsResponse") {
            s.syncUIDs.resize(static_cast<size_t>(response->number), 0);
        } else if (kind == "IMAPExpungeResponse") {
            removeNumber(self, response->number);
        } else if (kind == "IMAPVanishedResponse") {
            std::erase_if(s.syncUIDs, [&](uint32_t uid) {
                return uid != 0 && std::find(response->uids.begin(), response->uids.end(), uid) != response->uids.end();
            });
        }
        return true;
    }

    static void removeNumber(C* self, uint64_t number) {
        S& s = *self->state_;
        if (number >= 1 && number <= s.syncUIDs.size())
            s.syncUIDs.erase(s.syncUIDs.begin() + static_cast<long>(number - 1));
    }

    static void record(C* self, const char* kind, uint64_t number, std::vector<uint32_t> uids, bool exists) {
        auto response = IMAPResponse::make(kind);
        response->number = number;
        response->uids = std::move(uids);
        objc::send<bool>(self, "_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:", response,
                         self->state_->currentCommand, exists, exists, false);
    }

    // ---- mailbox names ---------------------------------------------------------------------------

    // The server's hierarchy delimiter, asked once (LIST "" "") when a name needs it.
    static bool learnDelimiter(C* self, ns::Error* error) {
        S& s = *self->state_;
        if (s.delimiterKnown) return true;
        return run(self, nullptr, "LIST", error, [&](mailimap* session) {
            clist* result = nullptr;
            const int r = mailimap_list(session, "", "", &result);
            for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
                auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
                s.delimiter = entry ? entry->mb_delimiter : 0;
                s.delimiterKnown = true;
            }
            if (result) mailimap_list_result_free(result);
            return r;
        });
    }

    // The name a command sends for a shown name; nullopt (and the error, naming the command) for a
    // name the server cannot have.
    static std::optional<std::string> wireName(C* self, const std::string& shown, const char* command,
                                               ns::Error* error) {
        S& s = *self->state_;
        // A plain ASCII name without "/" or "." is the same in any form and at any level.
        const bool plain = std::all_of(shown.begin(), shown.end(), [](char c) {
            return c >= 0x20 && c < 0x7f && c != '/' && c != '.' && c != '&';
        });
        if (!plain && shown.find_first_of("/.") != std::string::npos && !learnDelimiter(self, error))
            return std::nullopt;
        auto wire = wireMailboxName(shown, s.delimiterKnown ? s.delimiter : 0);
        if (!wire)
            ns::setError(error, "mail.IMAPConnection", 11,
                         std::string(command) + ": \"" + shown + "\" is not a mailbox name on this server");
        return wire;
    }

    // ---- running one command -----------------------------------------------------------------

    template <class F>
    static bool run(C* self, IMAPCommandRef command, const char* type, ns::Error* error, F&& call) {
        S& s = *self->state_;
        if (!s.session || s.transportFailed) return ns::setError(error, "mail.IMAPConnection", 1, "not connected");
        if (!command) command = objc::createInstance<IMAPCommand>(IMAPCommand::cls());
        // libetpan tags each command with its next number.
        objc::send(command, "setTag:", std::to_string(s.session->imap_tag + 1));
        s.currentCommand = command;
        s.results.clear();
        s.fetchLineStates.clear();
        mailimap_selection_info* selection = s.session->imap_selection_info;
        constexpr uint32_t kNoExists = UINT32_MAX;
        uint32_t existsBefore = 0;
        if (selection) {
            existsBefore = selection->sel_exists;
            selection->sel_exists = kNoExists;
        }
        const int r = call(s.session);
        if (s.transportFailed) {
            // Nothing of a half-read response reaches the caller.
            s.results.clear();
            s.currentCommand = nullptr;
            s.connectionState = 0;
            return ns::setError(error, s.transportError.domain, s.transportError.code,
                                std::string(type) + ": " + s.transportError.message);
        }
        mailimap_response_info* info = s.session->imap_response_info;
        if (info && info->rsp_expunged)
            for (clistiter* it = clist_begin(info->rsp_expunged); it; it = clist_next(it))
                record(self, "IMAPExpungeResponse", *static_cast<uint32_t*>(clist_content(it)), {}, false);
        if (info && info->rsp_extension_list)
            for (clistiter* it = clist_begin(info->rsp_extension_list); it; it = clist_next(it)) {
                auto* ext = static_cast<mailimap_extension_data*>(clist_content(it));
                if (!ext->ext_extension || ext->ext_extension->ext_id != MAILIMAP_EXTENSION_QRESYNC ||
                    ext->ext_type != MAILIMAP_QRESYNC_TYPE_VANISHED || !ext->ext_data)
                    continue;
                auto* vanished = static_cast<mailimap_qresync_vanished*>(ext->ext_data);
                if (vanished->qr_earlier || !vanished->qr_known_uids) continue;
                std::vector<uint32_t> uids;
                for (clistiter* i = clist_begin(vanished->qr_known_uids->set_list); i; i = clist_next(i)) {
                    auto* item = static_cast<mailimap_set_item*>(clist_content(i));
                    for (uint64_t u = item->set_first; u <= item->set_last && uids.size() < 1000000; ++u)
                        uids.push_back(static_cast<uint32_t>(u));
                }
                record(self, "IMAPVanishedResponse", 0, std::move(uids), false);
            }
        if (selection && s.session->imap_selection_info == selection) {
            // libetpan counts each EXPUNGE down from what it holds; an EXISTS sets the count.
            const uint32_t expunged =
                info && info->rsp_expunged ? static_cast<uint32_t>(clist_count(info->rsp_expunged)) : 0;
            if (selection->sel_exists < kNoExists - expunged)
                record(self, "IMAPExistsResponse", selection->sel_exists, {}, true);
            else
                selection->sel_exists = existsBefore >= expunged ? existsBefore - expunged : 0;
        }
        s.currentCommand = nullptr;
        if (r != MAILIMAP_NO_ERROR) {
            const char* text = s.session->imap_response;
            return ns::setError(error, "mail.IMAPConnection", 10 + r,
                                std::string(type) + " failed" + (text ? std::string(": ") + text : ""));
        }
        return true;
    }

    // ---- APPENDs sent together (LITERAL+) ----------------------------------------------------
    // libetpan sends one command and waits for its answer, so these are written and read here, each
    // line still through the three data methods (their hooks see every line as before).

    static bool isAtomChar(unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\]", c); }

    // A mailbox name as an astring: an atom as it stands, other printable text quoted, anything else
    // (line ends, eight-bit bytes) as a non-synchronising literal; never pasted in raw.
    static std::string astring(const std::string& text) {
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isAtomChar(c); })) return text;
        if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
            std::string quoted = "\"";
            for (char c : text) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return quoted + "\"";
        }
        return "{" + std::to_string(text.size()) + "+}\r\n" + text;
    }

    // A flag as the command carries it ("\Seen", a keyword); "" for a name no flag can have.
    static std::string flagAtom(const std::string& flag) {
        const size_t start = !flag.empty() && flag[0] == '\\' ? 1 : 0;
        if (flag.size() == start) return "";
        for (size_t i = start; i < flag.size(); ++i)
            if (!isAtomChar(static_cast<unsigned char>(flag[i]))) return "";
        return flag;
    }

    static std::string dateTimeText(int64_t seconds) {
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const time_t t = static_cast<time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[40];
        std::snprintf(text, sizeof text, "\"%02d-%s-%04d %02d:%02d:%02d +0000\"", tm.tm_mday, months[tm.tm_mon % 12],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return text;
    }

    static std::string upper(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
        return text;
    }

    // The UIDs of a sequence set ("3:5,9"); at most a million, as libetpan's reading keeps.
    static std::vector<uint32_t> uidsOfSet(const std::string& set) {
        std::vector<uint32_t> uids;
        size_t at = 0;
        while (at < set.size() && uids.size() < 1000000) {
            size_t end = set.find(',', at);
            if (end == std::string::npos) end = set.size();
            const std::string item = set.substr(at, end - at);
            const size_t colon = item.find(':');
            const uint32_t first = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
            const uint32_t last = colon == std::string::npos
                                      ? first
                                      : static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
            for (uint64_t u = std::min(first, last); u <= std::max(first, last) && u != 0 && uids.size() < 1000000; ++u)
                uids.push_back(static_cast<uint32_t>(u));
            at = end + 1;
        }
        return uids;
    }

    // One untagged line read while answers are awaited: its EXISTS, EXPUNGE or VANISHED goes into
    // the sync state for the command now answered.
    static void untagged(C* self, const std::string& line) {
        S& s = *self->state_;
        std::istringstream in(line.substr(2));
        std::string first, second;
        in >> first >> second;
        mailimap_selection_info* selection = s.session ? s.session->imap_selection_info : nullptr;
        if (upper(first) == "VANISHED") {
            if (upper(second) == "(EARLIER)") return;
            record(self, "IMAPVanishedResponse", 0, uidsOfSet(second), false);
            return;
        }
        if (first.empty() || !std::all_of(first.begin(), first.end(), [](unsigned char c) { return std::isdigit(c); }))
            return;
        const uint64_t number = std::strtoull(first.c_str(), nullptr, 10);
        if (upper(second) == "EXISTS") {
            if (selection) selection->sel_exists = static_cast<uint32_t>(number);
            record(self, "IMAPExistsResponse", number, {}, true);
        } else if (upper(second) == "EXPUNGE") {
            if (selection && selection->sel_exists > 0) --selection->sel_exists;
            record(self, "IMAPExpungeResponse", number, {}, false);
        }
    }

    // The next whole response line (a literal it announces and the rest after it read too).
    static bool readResponse(C* self, std::string* line, ns::Error* error) {
        std::string part;
        line->clear();
        for (;;) {
            if (!objc::send<bool>(self, "_readLineIntoData:error:", &part, error) || part.empty()) return false;
            line->append(part);
            const auto literal = IMAPLineReader::announcedLiteral(part);
            if (!literal) return true;
            std::string bytes;
            if (!objc::send<bool>(self, "_readBytesIntoData:desiredLength:error:", &bytes,
                                  static_cast<uint64_t>(*literal), error))
                return false;
            line->append(bytes);
        }
    }

    // Writes the APPENDs one after another (LITERAL+: no continuation awaited); their answers are
    // read by readAppendAnswers. A failed write fails them all: nothing is read back.
    static std::shared_ptr<C::PendingAppends> writeAppends(C* self, const std::string& mailbox,
                                                           const std::vector<C::AppendItem>& items) {
        S& s = *self->state_;
        auto pending = std::make_shared<C::PendingAppends>();
        pending->uids.resize(items.size());
        pending->errors.assign(items.size(), ns::Error{"mail.IMAPConnection", 1, "APPEND: not connected"});
        if (!s.session || s.transportFailed) {
            pending->answered = true;
            return pending;
        }
        ns::Error named;
        const auto wire = wireName(self, mailbox, "APPEND", &named);
        if (!wire) {
            pending->errors.assign(items.size(), named);
            pending->answered = true;
            return pending;
        }
        const std::string box = astring(*wire);
        for (const auto& item : items) {
            IMAPCommandRef command =
                item.command ? item.command : objc::createInstance<IMAPCommand>(IMAPCommand::cls());
            const std::string tag = std::to_string(++s.session->imap_tag);
            objc::send(command, "setTag:", tag);
            std::string flags;
            for (const auto& flag : item.flags)
                if (const std::string atom = flagAtom(flag); !atom.empty()) flags += (flags.empty() ? "" : " ") + atom;
            const std::string& data = item.data ? *item.data : std::string();
            std::string text = tag + " APPEND " + box + " (" + flags + ")";
            if (item.internalDate > 0) text += " " + dateTimeText(item.internalDate);
            text += " {" + std::to_string(data.size()) + "+}\r\n";
            text.reserve(text.size() + data.size() + 2);
            text.append(data).append("\r\n");
            s.currentCommand = command;
            ns::Error error;
            if (!objc::send<bool>(self, "_writeData:dontLogBytesInRange:error:", text, IMAPByteRange{}, &error)) {
                failAppendTransport(self, *pending, error, 0);
                s.currentCommand = nullptr;
                pending->answered = true;
                return pending;
            }
            pending->commands.push_back(std::move(command));
            pending->tags.push_back(tag);
        }
        s.currentCommand = nullptr;
        return pending;
    }

    static void failAppendTransport(C* self, C::PendingAppends& pending, const ns::Error& error, size_t from) {
        S& s = *self->state_;
        s.transportFailed = true;
        s.transportError = error.message.empty() ? ns::Error{"mail.IMAPConnection", 2, "the connection ended"} : error;
        s.connectionState = 0;
        for (size_t i = from; i < pending.errors.size(); ++i)
            pending.errors[i] = {s.transportError.domain, s.transportError.code, "APPEND: " + s.transportError.message};
    }

    // The server answers in order; the untagged lines before an answer belong to its command.
    static void readAppendAnswers(C* self, C::PendingAppends& pending) {
        S& s = *self->state_;
        if (pending.answered) return;
        pending.answered = true;
        for (size_t i = 0; i < pending.tags.size(); ++i) {
            s.currentCommand = pending.commands[i];
            ns::Error error;
            const auto rest = answerOf(self, pending.tags[i], &error);
            if (!rest) {
                failAppendTransport(self, pending, error, i);
                break;
            }
            if (upper(rest->substr(0, 3)) != "OK ") {
                pending.errors[i] = {"mail.IMAPConnection", 10, "APPEND failed: " + *rest};
                continue;
            }
            uint32_t uid = 0;
            const std::string code = upper(rest->substr(3, 11));
            if (code == "[APPENDUID ") {
                unsigned long validity = 0, appended = 0;
                if (std::sscanf(rest->c_str() + 14, "%lu %lu", &validity, &appended) == 2)
                    uid = static_cast<uint32_t>(appended);
            }
            pending.uids[i] = uid;
            pending.errors[i] = {};
        }
        s.currentCommand = nullptr;
    }

    // The connection's lock for a command, taken after the answers of APPENDs written ahead are
    // read, so that the command can never take one of them for its own.
    [[nodiscard]] static std::unique_lock<std::recursive_mutex> lockForCommand(C* self) {
        std::unique_lock guard(self->state_->lock);
        if (auto pending = std::exchange(self->state_->unanswered, nullptr)) readAppendAnswers(self, *pending);
        return guard;
    }

    // The text after the tag of the tagged answer to `tag`, the untagged lines before it recorded
    // for the current command; nullopt (and the error) when the connection failed or another
    // command's answer came first.
    static std::optional<std::string> answerOf(C* self, const std::string& tag, ns::Error* error) {
        for (;;) {
            std::string line;
            if (!readResponse(self, &line, error)) return std::nullopt;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.rfind("* ", 0) == 0) {
                untagged(self, line);
                continue;
            }
            if (line.rfind("+", 0) == 0) continue;
            if (line.compare(0, tag.size() + 1, tag + " ") != 0) {
                ns::setError(error, "mail.IMAPConnection", 9, "an answer out of turn: " + line);
                return std::nullopt;
            }
            return line.substr(tag.size() + 1);
        }
    }

    // UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE of one set, written together and answered
    // in turn.
    static bool deleteTogether(C* self, const UIDSet& uids, IMAPCommandRef expunge, ns::Error* error) {
        S& s = *self->state_;
        if (!s.session || s.transportFailed) return ns::setError(error, "mail.IMAPConnection", 1, "not connected");
        const std::string set = setText(uids);
        IMAPCommandRef store = objc::createInstance<IMAPCommand>(IMAPCommand::cls());
        if (!expunge) expunge = objc::createInstance<IMAPCommand>(IMAPCommand::cls());
        const std::string storeTag = std::to_string(++s.session->imap_tag);
        const std::string expungeTag = std::to_string(++s.session->imap_tag);
        objc::send(store, "setTag:", storeTag);
        objc::send(expunge, "setTag:", expungeTag);
        auto fail = [&](const ns::Error& why, const char* type) {
            s.transportFailed = true;
            s.transportError = why.message.empty() ? ns::Error{"mail.IMAPConnection", 2, "the connection ended"} : why;
            s.connectionState = 0;
            s.currentCommand = nullptr;
            return ns::setError(error, s.transportError.domain, s.transportError.code,
                                std::string(type) + ": " + s.transportError.message);
        };
        ns::Error written;
        s.currentCommand = store;
        const std::string text = storeTag + " UID STORE " + set + " +FLAGS.SILENT (\\Deleted)\r\n" + expungeTag +
                                 " UID EXPUNGE " + set + "\r\n";
        if (!objc::send<bool>(self, "_writeData:dontLogBytesInRange:error:", text, IMAPByteRange{}, &written))
            return fail(written, "UID STORE");
        bool ok = true;
        std::string failure;
        for (const auto& [tag, command, type] :
             {std::tuple{storeTag, store, "UID STORE"}, std::tuple{expungeTag, expunge, "UID EXPUNGE"}}) {
            s.currentCommand = command;
            ns::Error read;
            const auto rest = answerOf(self, tag, &read);
            if (!rest) return fail(read, type);
            if (upper(rest->substr(0, 3)) != "OK " && ok) {
                ok = false;
                failure = std::string(type) + " failed: " + *rest;
            }
        }
        s.currentCommand = nullptr;
        if (!ok) return ns::setError(error, "mail.IMAPConnection", 10, failure);
        return true;
    }

    static mailimap_fetch_type* fetchType(const IMAPFetchItems& items) {
        mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
        auto add = [&](mailimap_fetch_att* att) { mailimap_fetch_type_new_fetch_att_list_add(type, att); };
        if (items.uid) add(mailimap_fetch_att_new_uid());
        if (items.flags) add(mailimap_fetch_att_new_flags());
        if (items.size) add(mailimap_fetch_att_new_rfc822_size());
        if (items.internalDate) add(mailimap_fetch_att_new_internaldate());
        if (items.modSequence) add(mailimap_fetch_att_new_modseq());
        if (!items.headerFields.empty()) {
            clist* names = clist_new();
            for (const auto& name : items.headerFields) clist_append(names, strdup(name.c_str()));
            add(mailimap_fetch_att_new_body_peek_section(
                mailimap_section_new_header_fields(mailimap_header_list_new(names))));
        } else if (items.header) {
            add(mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
        }
        if (items.body) add(mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
        if (items.gmail) {
            add(mailimap_fetch_att_new_xgmmsgid());
            add(mailimap_fetch_att_new_xgmlabels());
        }
        return type;
    }

    static std::optional<std::vector<FetchResultRef>> fetch(C* self, mailimap_set* set, bool byUID,
                                                            const IMAPFetchItems& items, ns::Error* error) {
        S& s = *self->state_;
        mailimap_fetch_type* type = fetchType(items);
        const bool ok = run(self, nullptr, "FETCH", error, [&](mailimap* session) {
            clist* unused = nullptr;
            int r = 0;
            // libetpan leaves the modifier out for 0; the server is asked all the same, so that
            // the request reads as the incremental one does.
            if (items.changedSince && *items.changedSince == 0) s.lineSuffix = " (CHANGEDSINCE 0)";
            if (items.changedSince && *items.changedSince != 0)
                r = byUID ? mailimap_uid_fetch_changedsince(session, set, type, *items.changedSince, &unused)
                          : mailimap_fetch_changedsince(session, set, type, *items.changedSince, &unused);
            else
                r = byUID ? mailimap_uid_fetch(session, set, type, &unused)
                          : mailimap_fetch(session, set, type, &unused);
            s.lineSuffix.clear();
            // On a NO or BAD libetpan has already freed what it handed out: nothing is read.
            if (r != MAILIMAP_NO_ERROR) return r;
            for (clistiter* it = unused ? clist_begin(unused) : nullptr; it; it = clist_next(it))
                onMessage(static_cast<mailimap_msg_att*>(clist_content(it)), self);
            if (unused) mailimap_fetch_list_free(unused);
            return r;
        });
        mailimap_fetch_type_free(type);
        mailimap_set_free(set);
        std::vector<FetchResultRef> results = std::move(s.results);
        s.results.clear();
        if (!ok) return std::nullopt;
        return results;
    }
};

// ---- classes ---------------------------------------------------------------------------------

objc::Class IMAPFetchResult::cls() {
    static objc::Class c =
        objc::ClassBuilder("IMAPFetchResult", "NSObject")
            .instancesAre<IMAPFetchResult>()
            .method("initWithConnection:", [](IMAPFetchResult*, std::shared_ptr<objc::Object>) { return true; })
            .method("uid", [](IMAPFetchResult* self) { return self->uid; })
            .registerClass();
    return c;
}

objc::Class IMAPResponse::cls() {
    static objc::Class c =
        objc::ClassBuilder("IMAPResponse", "NSObject")
            .instancesAre<IMAPResponse>()
            .method("number", [](IMAPResponse* self) { return self->number; })
            .method("setNumber:", [](IMAPResponse* self, uint64_t number) { self->number = number; })
            .method("uids", [](IMAPResponse* self) { return self->uids; })
            .method("setUids:", [](IMAPResponse* self, std::vector<uint32_t> uids) { self->uids = std::move(uids); })
            .method("fetchResults",
                    [](IMAPResponse* self) {
                        return self->fetchResult ? std::vector<FetchResultRef>{self->fetchResult}
                                                 : std::vector<FetchResultRef>{};
                    })
            .method("uid", [](IMAPResponse* self) { return self->fetchResult ? self->fetchResult->uid : 0u; })
            .method("wasHandled", [](IMAPResponse* self) { return self->wasHandled; })
            .method("setWasHandled:", [](IMAPResponse* self, bool handled) { self->wasHandled = handled; })
            .registerClass();
    return c;
}

std::shared_ptr<IMAPResponse> IMAPResponse::make(const char* className) {
    registerIMAPConnectionClasses();
    objc::Class c = objc::objc_getClass(className);
    return objc::createInstance<IMAPResponse>(c ? c : cls());
}

objc::Class IMAPConnection::cls() {
    using A = IMAPConnectionAccess;
    static objc::Class c =
        objc::ClassBuilder("IMAPConnection", "NSObject")
            .instancesAre<IMAPConnection>()
            .method("_readLineIntoData:error:", A::readLine)
            .method("_readBytesIntoData:desiredLength:error:", A::readBytes)
            .method("_writeData:dontLogBytesInRange:error:", A::writeData)
            .method("_recordUntaggedResponse:forCommand:exists:receivedExists:fromIDLE:", A::recordDefault)
            .method("removeMessageNumber:", [](IMAPConnection* self, uint64_t n) { A::removeNumber(self, n); })
            .method("syncStateUIDs", [](IMAPConnection* self) { return self->state_->syncUIDs; })
            .method("account", [](IMAPConnection* self) { return A::account(self); })
            .method("displayName",
                    [](IMAPConnection* self) {
                        auto account = A::account(self);
                        if (account && objc::respondsToSelector(account, "displayName"))
                            return objc::send<std::string>(account, "displayName");
                        return self->state_->displayName;
                    })
            .method("currentConnectionState",
                    [](IMAPConnection* self) { return static_cast<int64_t>(self->state_->connectionState.load()); })
            .method("selectedIMAPMailboxName", [](IMAPConnection* self) { return self->state_->selectedMailbox; })
            .method("currentCommand", [](IMAPConnection* self) { return self->state_->currentCommand; })
            .method("capabilities", [](IMAPConnection* self) { return self->serverCapabilities(); })
            .method("_sendCommand:",
                    [](IMAPConnection* self, std::shared_ptr<objc::Object> object) {
                        auto command = std::dynamic_pointer_cast<IMAPCommand>(object);
                        if (!command) return false;
                        objc::send(command, "setTag:", std::string());
                        auto data = objc::send<ClientDataRef>(command, "newCommandDataForLiteralPlus:", false);
                        if (!data) return false;
                        std::string text = data->bytes();
                        while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
                            text.pop_back();
                        return self->sendCommandText(text, command);
                    })
            .registerClass();
    return c;
}

void registerIMAPConnectionClasses() {
    static const bool done = [] {
        registerIMAPCommandClasses();
        IMAPFetchResult::cls();
        objc::Class response = IMAPResponse::cls();
        for (const char* name :
             {"IMAPExistsResponse", "IMAPExpungeResponse", "IMAPVanishedResponse", "IMAPStoreResponse"})
            objc::ClassBuilder(name, response).instancesAre<IMAPResponse>().registerClass();
        objc::ClassBuilder("IMAPFetchResponse", response)
            .instancesAre<IMAPResponse>()
            .method("uidFetchResult", [](IMAPResponse* self) { return self->fetchResult; })
            .method("gmailLabelsFetchResult",
                    [](IMAPResponse* self) {
                        return self->fetchResult ? self->fetchResult->parsedGmailLabels
                                                 : std::optional<std::vector<std::string>>();
                    })
            .registerClass();
        IMAPConnection::cls();
        return true;
    }();
    (void)done;
}

IMAPConnection::IMAPConnection(objc::Class c) : Object(c), state_(std::make_unique<State>()) {}

IMAPConnection::~IMAPConnection() {
    if (state_->session) mailimap_free(state_->session);  // closes the stream and the socket
    if (state_->fd >= 0) close(state_->fd);
}

std::shared_ptr<IMAPConnection> IMAPConnection::make(std::shared_ptr<objc::Object> account, objc::Class cls) {
    registerIMAPConnectionClasses();
    auto connection = objc::createInstance<IMAPConnection>(cls ? cls : IMAPConnection::cls());
    connection->state_->account = std::move(account);
    return connection;
}

std::shared_ptr<IMAPConnection> IMAPConnection::makeKeptBy(const std::shared_ptr<objc::Object>& account,
                                                           objc::Class cls) {
    auto connection = make(nullptr, cls);
    connection->state_->keepingAccount = account;
    return connection;
}

bool IMAPConnection::connectAndLogin(const IMAPEndpoint& endpoint, ns::Error* error) {
    std::lock_guard guard(state_->lock);
    State& s = *state_;
    if (s.session) return ns::setError(error, "mail.IMAPConnection", 4, "already connected");
    // The name is resolved once: the addresses checked are the ones connected to, so a name whose
    // answers change in between cannot lead past the check.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    if (getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        if (found) freeaddrinfo(found);
        return ns::setError(error, "mail.IMAPConnection", 6, "cannot resolve " + endpoint.host);
    }
    if (!allLoopback(found)) {
        freeaddrinfo(found);
        return ns::setError(error, "mail.IMAPConnection", 5,
                            "plain IMAP without TLS is only made to a loopback address, not " + endpoint.host);
    }
    s.displayName = endpoint.displayName;
    for (addrinfo* a = found; a && s.fd < 0; a = a->ai_next) {
        s.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s.fd >= 0 && connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(s.fd);
            s.fd = -1;
        }
    }
    freeaddrinfo(found);
    if (s.fd < 0)
        return ns::setError(error, "mail.IMAPConnection", 7, "cannot connect: " + std::string(strerror(errno)));
    s.answerSeconds = answerSecondsFromEnvironment();
    s.timedOut = false;
    // A write the server does not take within the answer time fails as a stalled read does.
    const timeval sendWait{s.answerSeconds, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    State* state = &s;
    s.reader = std::make_unique<IMAPLineReader>(
        [state](char* buffer, size_t size) { return IMAPConnectionAccess::receive(*state, buffer, size); });
    s.session = mailimap_new(0, nullptr);
    s.low = mailstream_low_new(this, IMAPConnectionAccess::driver());
    mailstream* stream = mailstream_new(s.low, 8192);
    mailimap_set_msg_att_handler(s.session, IMAPConnectionAccess::onMessage, this);
    const int r = mailimap_connect(s.session, stream);
    if (r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR) {
        mailimap_free(s.session);
        s.session = nullptr;
        s.fd = -1;
        return ns::setError(error, "mail.IMAPConnection", 8, "no greeting from the server");
    }
    s.connectionState = 1;
    // The password is private to libetpan's stream while LOGIN is written.
    mailstream_low_set_privacy(s.low, 0);
    const bool ok = IMAPConnectionAccess::run(this, nullptr, "LOGIN", error, [&](mailimap* session) {
        return mailimap_login(session, endpoint.user.c_str(), endpoint.password.c_str());
    });
    mailstream_low_set_privacy(s.low, 1);
    s.afterPrivateLiteral = false;
    if (!ok) return false;
    s.connectionState = 2;
    if (!s.session->imap_connection_info || !s.session->imap_connection_info->imap_capability) {
        ns::Error ignored;
        IMAPConnectionAccess::run(this, nullptr, "CAPABILITY", &ignored, [](mailimap* session) {
            mailimap_capability_data* data = nullptr;
            const int r = mailimap_capability(session, &data);
            if (data) mailimap_capability_data_free(data);
            return r;
        });
    }
    return true;
}

void IMAPConnection::logout() {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    if (!state_->session) return;
    if (!state_->transportFailed) mailimap_logout(state_->session);
    mailimap_free(state_->session);
    state_->session = nullptr;
    state_->fd = -1;
    state_->connectionState = 0;
}

bool IMAPConnection::isConnected() const { return state_->session && !state_->transportFailed; }

bool IMAPConnection::isStillOpen() {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    State& s = *state_;
    if (!s.session || s.transportFailed || s.fd < 0) return false;
    pollfd ready{s.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, 0) <= 0) return true;
    bool open = (ready.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
    if (open) {
        // Something came between commands: an untagged notice is harmless, an end or a BYE is not.
        char peek[5];
        const ssize_t n = ::recv(s.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            open = false;
        else if (n < 0)
            open = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        else
            open = strncasecmp(peek, "* BYE", static_cast<size_t>(n)) != 0;
    }
    if (!open) {
        s.transportFailed = true;
        s.transportError = {"mail.IMAPConnection", 2, "the server ended the connection"};
        s.connectionState = 0;
    }
    return open;
}

std::vector<std::string> IMAPConnection::capabilities() {
    return objc::send<std::vector<std::string>>(this, "capabilities");
}

std::vector<std::string> IMAPConnection::serverCapabilities() {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> out;
    mailimap* session = state_->session;
    if (!session || !session->imap_connection_info || !session->imap_connection_info->imap_capability) return out;
    clist* list = session->imap_connection_info->imap_capability->cap_list;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
        auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
        if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name)
            out.emplace_back(cap->cap_data.cap_name);
        else if (cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && cap->cap_data.cap_auth_type)
            out.emplace_back(std::string("AUTH=") + cap->cap_data.cap_auth_type);
    }
    return out;
}

bool IMAPConnection::hasCapability(const std::string& name) {
    const auto caps = capabilities();
    return std::any_of(caps.begin(), caps.end(),
                       [&](const std::string& c) { return strcasecmp(c.c_str(), name.c_str()) == 0; });
}

bool IMAPConnection::enableQResync(ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::run(this, nullptr, "ENABLE", error, [](mailimap* session) {
        mailimap_capability_data* result = nullptr;
        clist* list = clist_new();
        clist_append(list, mailimap_capability_new(MAILIMAP_CAPABILITY_NAME, nullptr, strdup("QRESYNC")));
        mailimap_capability_data* wanted = mailimap_capability_data_new(list);
        const int r = mailimap_enable(session, wanted, &result);
        mailimap_capability_data_free(wanted);
        if (result) mailimap_capability_data_free(result);
        return r;
    });
}

std::optional<std::string> IMAPConnection::serverMailboxName(const std::string& shown, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::wireName(this, shown, "command", error);
}

std::optional<IMAPConnection::Selection> IMAPConnection::select(const std::string& mailbox, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    State& s = *state_;
    const auto wire = IMAPConnectionAccess::wireName(this, mailbox, "SELECT", error);
    if (!wire || !IMAPConnectionAccess::run(this, nullptr, "SELECT", error,
                                            [&](mailimap* session) { return mailimap_select(session, wire->c_str()); }))
        return std::nullopt;
    Selection selection;
    mailimap_selection_info* info = s.session->imap_selection_info;
    if (info) {
        selection.exists = info->sel_exists;
        selection.uidValidity = info->sel_uidvalidity;
        selection.uidNext = info->sel_uidnext;
        clist* flags = info->sel_perm_flags;
        for (clistiter* it = flags ? clist_begin(flags) : nullptr; it; it = clist_next(it)) {
            auto* perm = static_cast<mailimap_flag_perm*>(clist_content(it));
            if (perm->fl_type == MAILIMAP_FLAG_PERM_ALL)
                selection.permanentFlags.emplace_back("\\*");
            else if (perm->fl_flag)
                selection.permanentFlags.push_back(flagText(perm->fl_flag));
        }
    }
    s.selectedMailbox = mailbox;
    s.syncUIDs.assign(selection.exists, 0);
    s.connectionState = 3;
    return selection;
}

std::optional<std::vector<IMAPConnection::ListedMailbox>> IMAPConnection::list(ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    std::vector<ListedMailbox> listed;
    const bool ok = IMAPConnectionAccess::run(this, nullptr, "LIST", error, [&](mailimap* session) {
        clist* result = nullptr;
        const int r = mailimap_list(session, "", "*", &result);
        for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
            auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
            if (!entry || !entry->mb_name) continue;
            ListedMailbox mailbox{shownMailboxName(entry->mb_name, entry->mb_delimiter).value_or(""),
                                  entry->mb_delimiter, true, entry->mb_name};
            state_->delimiter = entry->mb_delimiter;
            state_->delimiterKnown = true;
            const mailimap_mbx_list_flags* flags = entry->mb_flag;
            if (flags && flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
                flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
                mailbox.selectable = false;
            for (clistiter* f = flags && flags->mbf_oflags ? clist_begin(flags->mbf_oflags) : nullptr; f;
                 f = clist_next(f)) {
                auto* other = static_cast<mailimap_mbx_list_oflag*>(clist_content(f));
                if (other && other->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && other->of_flag_ext &&
                    (strcasecmp(other->of_flag_ext, "Noselect") == 0 ||
                     strcasecmp(other->of_flag_ext, "NonExistent") == 0))
                    mailbox.selectable = false;
            }
            listed.push_back(std::move(mailbox));
        }
        if (result) mailimap_list_result_free(result);
        return r;
    });
    if (!ok) return std::nullopt;
    return listed;
}

std::optional<std::vector<FetchResultRef>> IMAPConnection::uidFetch(const UIDSet& uids, const IMAPFetchItems& items,
                                                                    ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::fetch(this, newSet(uids), true, items, error);
}

std::optional<std::vector<FetchResultRef>> IMAPConnection::fetchNumbers(uint32_t first, uint32_t last,
                                                                        const IMAPFetchItems& items, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::fetch(this, mailimap_set_new_interval(first, last), false, items, error);
}

std::optional<uint32_t> IMAPConnection::append(const std::string& mailbox, const std::string& data,
                                               const std::vector<std::string>& flags, int64_t internalDate,
                                               IMAPCommandRef command, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    const auto wire = IMAPConnectionAccess::wireName(this, mailbox, "APPEND", error);
    if (!wire) return std::nullopt;
    uint32_t validity = 0, uid = 0;
    mailimap_flag_list* list = newFlagList(flags);
    mailimap_date_time* date = internalDate > 0 ? dateTimeOf(internalDate) : nullptr;
    const bool ok = IMAPConnectionAccess::run(this, std::move(command), "APPEND", error, [&](mailimap* session) {
        return mailimap_uidplus_append(session, wire->c_str(), list, date, data.data(), data.size(), &validity, &uid);
    });
    mailimap_flag_list_free(list);
    if (date) mailimap_date_time_free(date);
    if (!ok) return std::nullopt;
    return uid;
}

std::vector<std::optional<uint32_t>> IMAPConnection::appendAll(const std::string& mailbox,
                                                               const std::vector<AppendItem>& items,
                                                               std::vector<ns::Error>* errors) {
    std::lock_guard guard(state_->lock);
    return finishAppends(sendAppends(mailbox, items), errors);
}

IMAPConnection::PendingAppendsRef IMAPConnection::sendAppends(const std::string& mailbox,
                                                              const std::vector<AppendItem>& items) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    if (items.size() > 1 && hasCapability("LITERAL+")) {
        auto pending = IMAPConnectionAccess::writeAppends(this, mailbox, items);
        if (!pending->answered) state_->unanswered = pending;
        return pending;
    }
    auto pending = std::make_shared<PendingAppends>();
    pending->answered = true;
    for (const auto& item : items) {
        ns::Error error;
        pending->uids.push_back(append(mailbox, item.data ? *item.data : std::string(), item.flags, item.internalDate,
                                       item.command, &error));
        pending->errors.push_back(error);
    }
    return pending;
}

std::vector<std::optional<uint32_t>> IMAPConnection::finishAppends(const PendingAppendsRef& pending,
                                                                   std::vector<ns::Error>* errors) {
    if (!pending) return {};
    std::lock_guard guard(state_->lock);
    if (state_->unanswered == pending) state_->unanswered = nullptr;
    IMAPConnectionAccess::readAppendAnswers(this, *pending);
    if (errors) *errors = pending->errors;
    return pending->uids;
}

bool IMAPConnection::uidStoreFlags(const UIDSet& uids, bool add, const std::vector<std::string>& flags,
                                   ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    mailimap_set* set = newSet(uids);
    mailimap_store_att_flags* att = add ? mailimap_store_att_flags_new_add_flags(newFlagList(flags))
                                        : mailimap_store_att_flags_new_remove_flags(newFlagList(flags));
    const bool ok = IMAPConnectionAccess::run(this, nullptr, "UID STORE", error,
                                              [&](mailimap* session) { return mailimap_uid_store(session, set, att); });
    mailimap_store_att_flags_free(att);
    mailimap_set_free(set);
    return ok;
}

std::optional<std::map<uint32_t, uint32_t>> IMAPConnection::uidCopy(const UIDSet& uids, const std::string& mailbox,
                                                                    ns::Error* error) {
    // An empty set would stand for every message.
    if (uids.empty()) {
        ns::setError(error, "mail.IMAPConnection", 1, "no UIDs to copy");
        return std::nullopt;
    }
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    // The target in the server's own form (modified UTF-7, the server's separator).
    const auto wire = IMAPConnectionAccess::wireName(this, mailbox, "UID COPY", error);
    if (!wire) return std::nullopt;
    mailimap_set* set = newSet(uids);
    uint32_t validity = 0;
    mailimap_set* sources = nullptr;
    mailimap_set* targets = nullptr;
    const bool ok = IMAPConnectionAccess::run(this, nullptr, "UID COPY", error, [&](mailimap* session) {
        return mailimap_uidplus_uid_copy(session, set, wire->c_str(), &validity, &sources, &targets);
    });
    mailimap_set_free(set);
    // COPYUID lists the source and target UIDs in the same order, as sets of ranges.
    auto flatten = [&uids](mailimap_set* ranges) {
        std::vector<uint32_t> list;
        if (!ranges || !ranges->set_list) return list;
        for (clistiter* it = clist_begin(ranges->set_list); it; it = clist_next(it)) {
            auto* item = static_cast<mailimap_set_item*>(clist_content(it));
            for (uint64_t uid = item->set_first; uid <= item->set_last && list.size() <= uids.size(); ++uid)
                list.push_back(static_cast<uint32_t>(uid));
        }
        return list;
    };
    const auto from = flatten(sources);
    const auto to = flatten(targets);
    if (sources) mailimap_set_free(sources);
    if (targets) mailimap_set_free(targets);
    if (!ok) return std::nullopt;
    std::map<uint32_t, uint32_t> copies;
    if (from.size() == to.size())
        for (size_t i = 0; i < from.size(); ++i) copies[from[i]] = to[i];
    return copies;
}

bool IMAPConnection::uidDeleteAndExpunge(const UIDSet& uids, IMAPCommandRef command, ns::Error* error) {
    // An empty set would stand for every message.
    if (uids.empty()) return ns::setError(error, "mail.IMAPConnection", 1, "no UIDs to delete");
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::deleteTogether(this, uids, std::move(command), error);
}

bool IMAPConnection::uidExpunge(const UIDSet& uids, IMAPCommandRef command, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    mailimap_set* set = newSet(uids);
    const bool ok = IMAPConnectionAccess::run(this, std::move(command), "UID EXPUNGE", error,
                                              [&](mailimap* session) { return mailimap_uid_expunge(session, set); });
    mailimap_set_free(set);
    return ok;
}

std::optional<std::vector<uint32_t>> IMAPConnection::uidSearchHeader(const std::string& name, const std::string& value,
                                                                     ns::Error* error) {
    return uidSearchHeaders({{name, value}}, error);
}

std::optional<std::vector<uint32_t>> IMAPConnection::uidSearchHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers, ns::Error* error) {
    return uidSearchHeaders(headers, {}, 0, error);
}

std::optional<std::vector<uint32_t>> IMAPConnection::uidSearchHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& absent,
    uint32_t from, ns::Error* error) {
    // An empty key list would send a malformed SEARCH.
    if (headers.empty()) {
        ns::setError(error, "mail.IMAPConnection", 1, "UID SEARCH needs at least one header");
        return std::nullopt;
    }
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    std::vector<uint32_t> found;
    clist* keys = clist_new();
    if (from > 0) clist_append(keys, mailimap_search_key_new_uid(mailimap_set_new_interval(from, 0)));
    for (const auto& [name, value] : headers)
        clist_append(keys, mailimap_search_key_new_header(strdup(name.c_str()), strdup(value.c_str())));
    for (const auto& name : absent)
        clist_append(keys,
                     mailimap_search_key_new_not(mailimap_search_key_new_header(strdup(name.c_str()), strdup(""))));
    mailimap_search_key* key = mailimap_search_key_new_multiple(keys);
    const bool ok = IMAPConnectionAccess::run(this, nullptr, "UID SEARCH", error, [&](mailimap* session) {
        clist* result = nullptr;
        const int r = mailimap_uid_search(session, nullptr, key, &result);
        for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
            found.push_back(*static_cast<uint32_t*>(clist_content(it)));
        if (result) mailimap_search_result_free(result);
        return r;
    });
    mailimap_search_key_free(key);
    if (!ok) return std::nullopt;
    return found;
}

bool IMAPConnection::sendCommandText(const std::string& text, IMAPCommandRef command, ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    // Sent as it stands after the tag (libetpan's own custom command adds a space before the CRLF,
    // which strict servers refuse); the response is libetpan's to read.
    return IMAPConnectionAccess::run(this, std::move(command), "command", error, [&](mailimap* session) {
        int r = mailimap_send_current_tag(session);
        if (r != MAILIMAP_NO_ERROR) return r;
        const std::string line = text + "\r\n";
        if (mailstream_write(session->imap_stream, line.data(), line.size()) < 0) return int(MAILIMAP_ERROR_STREAM);
        if (mailstream_flush(session->imap_stream) == -1) return int(MAILIMAP_ERROR_STREAM);
        if (!mailimap_read_line(session)) return int(MAILIMAP_ERROR_STREAM);
        mailimap_response* response = nullptr;
        r = mailimap_parse_response(session, &response);
        if (r != MAILIMAP_NO_ERROR) return r;
        IMAPConnectionAccess::keepStoreAnswers(this, session, state_->currentCommand);
        const bool ok =
            response->rsp_resp_done && response->rsp_resp_done->rsp_type == MAILIMAP_RESP_DONE_TYPE_TAGGED &&
            response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type == MAILIMAP_RESP_COND_STATE_OK;
        mailimap_response_free(response);
        return ok ? int(MAILIMAP_NO_ERROR) : int(MAILIMAP_ERROR_CUSTOM_COMMAND);
    });
}

bool IMAPConnection::noop(ns::Error* error) {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return IMAPConnectionAccess::run(this, nullptr, "NOOP", error,
                                     [](mailimap* session) { return mailimap_noop(session); });
}

std::vector<uint32_t> IMAPConnection::syncStateUIDs() {
    return objc::send<std::vector<uint32_t>>(this, "syncStateUIDs");
}

uint64_t IMAPConnection::messageCount() {
    auto guard = IMAPConnectionAccess::lockForCommand(this);
    return state_->syncUIDs.size();
}

std::string IMAPConnection::lastResponseText() {
    std::lock_guard guard(state_->lock);
    return state_->session && state_->session->imap_response ? state_->session->imap_response : "";
}

}  // namespace mail
