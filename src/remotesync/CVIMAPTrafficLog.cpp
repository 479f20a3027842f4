/*
 * Decides whether a line of IMAP traffic is logged, cuts the marked range out of its text and
 * writes it with a running number. A caller gets a direction's switch from the connection, passes
 * it to the filter, and has the text trimmed before the line is formatted. These steps do not call
 * each other, so keeping that order is up to the caller.
 */
#include "src/remotesync/CVIMAPTrafficLog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

// Only the addresses of these two constants matter: they are the association keys on the
// connection, so each must stay a separate object, and the value 0 is not read.
const char kReadsKey = 0;   // "cvLogTrafficReads"
const char kWritesKey = 0;  // "cvLogTrafficWrites"
std::atomic<unsigned long> gLogCount{0};

bool accountLogs(objc::Object* connection) {
    if (!connection || !objc::respondsToSelector(connection, "account")) return false;
    auto account = objc::send<std::shared_ptr<objc::Object>>(connection, "account");
    return account && objc::respondsToSelector(account, "cvLogServerTraffic") &&
           objc::send<bool>(account, "cvLogServerTraffic");
}

bool switchOf(objc::Object* connection, const char* key) {
    return connection && objc::associatedValue<bool>(connection, key).value_or(false);
}

}  // namespace

bool CVIMAPConnectionLogsReads(objc::Object* connection) {
    return accountLogs(connection) || switchOf(connection, &kReadsKey);
}

bool CVIMAPConnectionLogsWrites(objc::Object* connection) {
    return accountLogs(connection) || switchOf(connection, &kWritesKey);
}

void CVSetIMAPConnectionLogReads(objc::Object* connection, bool on) {
    if (connection) objc::objc_setAssociatedObject(connection, &kReadsKey, on);
}

void CVSetIMAPConnectionLogWrites(objc::Object* connection, bool on) {
    if (connection) objc::objc_setAssociatedObject(connection, &kWritesKey, on);
}

bool CVShouldLogIMAPTraffic(bool directionSwitch, const std::string& displayName, const std::string& mailbox) {
    if (directionSwitch) return true;
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    if (!defaults.boolForKey("logIMAPTraffic")) return false;
    // The shipped defaults hold NO for both filters: only a text names a server or a mailbox.
    auto text = [&](const char* key) {
        const ns::Value value = defaults.objectForKey(key);
        return value.isString() ? value.asString() : std::string();
    };
    const std::string server = text("logForIMAPServer");
    const std::string box = text("logForIMAPMailbox");
    if (server.empty() && box.empty()) return true;
    if (!server.empty() && !box.empty()) return server == displayName && box == mailbox;
    // Exactly one filter is set here. The emptiness tests keep the unset one from matching a line
    // with no mailbox, whose name is empty too.
    return (!server.empty() && server == displayName) || (!box.empty() && box == mailbox);
}

std::string CVIMAPLoggableText(const std::string& bytes, std::optional<std::pair<size_t, size_t>> dontLog) {
    if (!dontLog || dontLog->first >= bytes.size()) return bytes;
    const size_t first = dontLog->first;
    // The early return above guarantees that first is below the size, so the subtraction cannot
    // wrap. With 20 bytes and the range (15, 10), length becomes 5 and the first 15 bytes remain.
    const size_t length = std::min(dontLog->second, bytes.size() - first);
    return bytes.substr(0, first) + bytes.substr(first + length);
}

std::string CVLogIMAPTrafficLine(const CVIMAPTrafficLine& line, const std::string& text) {
    const unsigned long number = ++gLogCount;
    char address[32];
    std::snprintf(address, sizeof address, "%p", line.connection);
    const std::string formatted =
        line.isWrite ? CVStringWithFormat("%lu Mail(%s) -> %s: <%s> %s", number, address, line.displayName.c_str(),
                                          line.mailbox.c_str(), text.c_str())
                     : CVStringWithFormat("%lu %s -> Mail(%s): <%s> %s", number, line.displayName.c_str(), address,
                                          line.mailbox.c_str(), text.c_str());
    // The finished line goes in as an argument to %s, so a percent sign in the mail text is not
    // read as a format.
    CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, nullptr, 0, "%s", formatted.c_str());
    return formatted;
}
