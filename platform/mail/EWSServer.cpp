/*
 * Talks to Exchange servers for mailboxes and accounts: updates, moves, copies, folder listings,
 * connection checks and delivery. A request starts from an endpoint built out of the account's
 * settings and its password file, goes out as a SOAP document, and its answer is parsed before a
 * result is given. The endpoint is built anew for each request, so changed settings or a new
 * password take effect at the next one. Failure shows as an empty optional, false or a failed
 * status, and functions with an error argument put the reason there.
 */
#include "platform/mail/EWSServer.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/DeliveryQueue.h"
#include "platform/mail/EWSMailboxSync.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/ews/EWSSoap.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

constexpr size_t kMaxPasswordFileBytes = 4096;
constexpr const char* kDomain = "EWSServer";

// Its result serves as the callers' false, and functions returning an optional discard it with a
// comma before nullopt. Codes: 1 unsuitable mailbox or account, 2 host or port, 3 to 5 password
// file, 7 unreadable answer, 8 missing or miscounted responses, 9 a response other than NoError.
bool fail(ns::Error* error, long code, std::string message) { return ns::setError(error, kDomain, code, message); }

// A host name the URL can carry as it stands: letters, digits, dots and dashes, or a bracketed
// IPv6 address. Anything else could change what the URL names.
bool isPlainHost(const std::string& host) {
    // Only the characters are checked, not whether they form an address: "[::1]" passes. "[]" is
    // too short for this branch and fails below, where brackets are not allowed.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return std::isxdigit(c) || c == ':'; });
    // A colon is refused here because the port is added separately, so "host:99" fails, as does a
    // name holding a slash or an @. The longest name accepted has 253 characters.
    return !host.empty() && host.size() < 254 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// Looks at the file's mode before reading its contents, and gives each failure its own code.
std::optional<std::string> readPassword(const std::string& path, ns::Error* error) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return fail(error, 3, "the account's password file is missing"), std::nullopt;
    // One permission bit for group or others is enough to refuse the file: mode 0600 passes, 0640
    // does not. stat follows links, so the mode is that of the target, which is also the file read
    // below.
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return fail(error, 4, "the account's password file may be read by others: " + path), std::nullopt;
    ns::Error readError;
    auto text = ns::readRegularFile(path, {.maxBytes = kMaxPasswordFileBytes, .followLinks = true}, &readError);
    if (!text) return fail(error, 5, "cannot read the account's password file: " + readError.message), std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    // Only trailing line ends were removed. Spaces stay part of the password, and a file with
    // nothing but a newline gives an empty one.
    return text;
}

// The answer of a request whose every response message must say NoError.
bool allNoError(const std::string& answer, ns::Error* error) {
    // The first code that is not NoError becomes the message of error 9.
    std::string why;
    auto codes = ews::readResponseCodes(answer, &why);
    if (!codes) return fail(error, 7, "unreadable answer: " + why);
    // The loop below would let an empty list pass, so it is refused beforehand.
    if (codes->empty()) return fail(error, 8, "the answer holds no response message");
    for (const auto& code : *codes)
        if (code != "NoError") return fail(error, 9, code);
    return true;
}

// Nothing is sent when the endpoint cannot be built; the error then comes from that lookup.
std::optional<std::string> send(const MailboxRef& mailbox, const char* operation, std::string document,
                                ns::Error* error) {
    auto endpoint = ewsEndpointOfMailbox(mailbox, error);
    if (!endpoint) return std::nullopt;
    return ews::sendSOAP(ews::SOAPRequest::make(std::move(*endpoint), operation, std::move(document)), error);
}

}  // namespace

// A null mailbox, or one that does not answer -account, leads to a null account, which
// ewsEndpointOfAccount reports as error 1.
std::optional<ews::SOAPEndpoint> ewsEndpointOfMailbox(const MailboxRef& mailbox, ns::Error* error) {
    auto account = mailbox && objc::respondsToSelector(mailbox, "account")
                       ? objc::send<std::shared_ptr<MFMailAccount>>(mailbox, "account")
                       : nullptr;
    return ewsEndpointOfAccount(account, error);
}

std::optional<ews::SOAPEndpoint> ewsEndpointOfAccount(const std::shared_ptr<objc::Object>& object, ns::Error* error) {
    auto account = std::dynamic_pointer_cast<MFMailAccount>(object);
    if (!account || account->info().kind != "Exchange")
        return fail(error, 1, "not a mailbox of an Exchange account"), std::nullopt;
    const AccountInfo info = account->info();
    // Host and port are checked before the password file is touched, so an account with an
    // unusable address never gets its password read.
    if (!isPlainHost(info.host) || info.port <= 0 || info.port > 65535)
        return fail(error, 2, "account \"" + info.name + "\" has no usable host and port"), std::nullopt;
    auto password = readPassword(info.passwordFile, error);
    if (!password) return std::nullopt;
    ews::SOAPEndpoint endpoint;
    // The port is written out even where it is the scheme's default. The host needs no escaping
    // because isPlainHost has limited its characters.
    endpoint.url = std::string(info.tls ? "https" : "http") + "://" + info.host + ":" + std::to_string(info.port) +
                   "/EWS/Exchange.asmx";
    endpoint.user = info.user;
    endpoint.password = std::move(*password);
    endpoint.accountName = info.name;
    // True up to 10.10, false from 10.11 on.
    endpoint.piecewiseAnswers = hostOSMinorVersion() <= 10;
    endpoint.account = account;
    return endpoint;
}

// Callers may pass the result on unchecked to the sending functions for updates, where a null
// mailbox ends as error 1.
MailboxRef ewsMailboxForURL(const std::string& url) {
    if (url.empty()) return nullptr;
    return objc::send<MailboxRef>(MFMailAccount::cls(), "mailboxForURL:forceCreation:syncableURL:", url, false, false);
}

// Gives the response codes as they came, refusals included, so a value means the answer was
// readable and not that the items were changed. The caller judges the codes.
std::optional<std::vector<std::string>> ewsSendUpdateItems(const MailboxRef& mailbox,
                                                           const std::vector<EWSItemUpdate>& updates,
                                                           ns::Error* error) {
    std::vector<ews::ItemChanges> items;
    for (const auto& update : updates) items.emplace_back(update.itemId, update.changes);
    auto answer = send(mailbox, "UpdateItem", ews::updateItemRequestXML(items), error);
    if (!answer) return std::nullopt;
    std::string why;
    auto codes = ews::readResponseCodes(*answer, &why);
    if (!codes) return fail(error, 7, "unreadable answer: " + why), std::nullopt;
    return codes;
}

// The strict form of ewsSendUpdateItems: true needs at least one code, and each must be NoError.
// Since codes are given per item, false does not mean that no item was changed.
bool ewsSendUpdates(const MailboxRef& mailbox, const std::vector<EWSItemUpdate>& updates, ns::Error* error) {
    auto codes = ewsSendUpdateItems(mailbox, updates, error);
    if (!codes) return false;
    if (codes->empty()) return fail(error, 8, "the answer holds no response message");
    for (const auto& code : *codes)
        if (code != "NoError") return fail(error, 9, code);
    return true;
}

std::optional<std::vector<ews::ItemResponse>> ewsTransferItems(const MailboxRef& target, bool move,
                                                               const std::vector<std::string>& itemIds,
                                                               ns::Error* error) {
    // Checked here and not left to send, because mailboxName() is called on the target while the
    // document is being built.
    if (!target) return fail(error, 1, "no mailbox"), std::nullopt;
    const char* operation = move ? "MoveItem" : "CopyItem";
    auto answer =
        send(target, operation, ews::transferItemsRequestXML(operation, itemIds, target->mailboxName()), error);
    if (!answer) return std::nullopt;
    std::string why;
    auto responses = ews::readItemResponses(*answer, &why);
    if (!responses) return fail(error, 7, "unreadable answer: " + why), std::nullopt;
    // Answers can be matched to the ids only by position, so a different count makes the whole
    // result unusable: two answers to three items give error 8. What each answer says is left to
    // the caller.
    if (responses->size() != itemIds.size())
        return fail(error, 8,
                    std::to_string(responses->size()) + " answers to " + std::to_string(itemIds.size()) + " items"),
               std::nullopt;
    return responses;
}

// Takes two requests: the first lists the folder's items, the second fetches the wanted properties
// by id. The mailbox must not be null, as its name goes into the first document.
std::optional<std::vector<std::shared_ptr<ews::EWSMessageType>>> ewsFolderItems(const MailboxRef& mailbox,
                                                                                const ews::ObjectList& properties,
                                                                                ns::Error* error) {
    auto listed = send(mailbox, "SyncFolderItems", ews::syncFolderItemsRequestXML(mailbox->mailboxName()), error);
    if (!listed || !allNoError(*listed, error)) return std::nullopt;
    std::string why;
    auto created = ews::readMessages(*listed, &why);
    if (!created) return fail(error, 7, "unreadable answer: " + why), std::nullopt;
    std::vector<std::string> ids;
    for (const auto& item : *created)
        if (item->ItemId) ids.push_back(item->ItemId->Id);
    // An empty folder is a success with an empty list, distinct from nullopt, and no GetItem
    // without ids is sent.
    if (ids.empty()) return std::vector<std::shared_ptr<ews::EWSMessageType>>{};
    auto fetched = send(mailbox, "GetItem", ews::getItemRequestXML(ids, properties), error);
    if (!fetched || !allNoError(*fetched, error)) return std::nullopt;
    auto items = ews::readMessages(*fetched, &why);
    if (!items) return fail(error, 7, "unreadable answer: " + why), std::nullopt;
    return items;
}

// Registers first because the class is looked up by name. The field paths are asked for through
// the runtime, so a replaced method can add fields to the fetch.
std::optional<size_t> ewsSyncMailbox(const MailboxRef& mailbox, ns::Error* error) {
    registerEWSMailboxSyncClasses();
    const auto properties = objc::send<ews::ObjectList>(objc::objc_getClass("MFEWSFetchMessageMetadataOperation"),
                                                        "_propertiesForItemClass:", ews::EWSMessageType::cls());
    auto items = ewsFolderItems(mailbox, properties, error);
    if (!items) return std::nullopt;
    syncEWSMailboxMetadata(mailbox, *items);
    // Counts the fetched items, including those without an id that the batch leaves out: five
    // fetched with one lacking an id returns 5, though the batch holds four.
    return items->size();
}

void ewsConnectAccounts() {
    for (const auto& object : MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<MFMailAccount>(object);
        // Inactive accounts and those of another kind are passed over, and their connected state
        // stays as it was.
        if (!account || account->info().kind != "Exchange" || !account->info().active) continue;
        auto endpoint = ewsEndpointOfAccount(account);
        // Stays false when no endpoint can be built, so a missing password file marks the account
        // as not connected. Otherwise an answer is enough; its response codes are not looked at.
        bool answered = false;
        if (endpoint)
            answered = ews::sendSOAP(ews::SOAPRequest::make(std::move(*endpoint), "SyncFolderItems",
                                                            ews::syncFolderItemsRequestXML("Inbox")))
                           .has_value();
        setTaskManagerConnected(account.get(), answered);
    }
}

// Reports kDeliveryStatusDelivered only after the server has answered NoError, and 0 for each
// failure on the way. The message must not be null, since its subject and header go into the
// document.
int64_t ewsDeliverMessage(const MessageRef& message, const std::shared_ptr<objc::Object>& account) {
    constexpr int64_t kFailed = 0;
    ns::Error error;
    auto endpoint = ewsEndpointOfAccount(account, &error);
    // No item is prepared without an endpoint, so one test of the item covers both failures.
    // Disposition 3 is passed here and again to the request document, and the two must agree.
    auto item = endpoint ? std::dynamic_pointer_cast<ews::EWSMessageType>(prepareEWSCreateItem(message, 3)) : nullptr;
    if (!item) return kFailed;
    const std::string document = ews::createItemRequestXML(*item, message->subject(), message->messageIDHeader(), 3);
    auto answer = ews::sendSOAP(ews::SOAPRequest::make(std::move(*endpoint), "CreateItem", document), &error);
    if (!answer || !allNoError(*answer, &error)) return kFailed;
    // Posted only once the server has accepted the message, so observers are not told of a failed
    // attempt.
    ns::NotificationCenter::defaultCenter().post("MessageWasDelivered",
                                                 ns::Value::object(std::static_pointer_cast<objc::Object>(message)));
    return kDeliveryStatusDelivered;
}

}  // namespace mail
