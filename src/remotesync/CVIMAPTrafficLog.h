#pragma once
// The traffic log of IMAP connections: which lines are written, their text and their form. The
// connection's hooks call it with what they wrote or read.
//   switches  per connection, "cvLogTrafficReads" / "cvLogTrafficWrites" (absent = off); a
//             connection's account that answers cvLogServerTraffic YES turns both on
//   rule      a line is written when its direction's switch is on; else, with "logIMAPTraffic" on,
//             "logForIMAPServer" and "logForIMAPMailbox" filter (neither set: every line; both:
//             server and mailbox must match; one: that one must match)
//   text      the bytes as UTF-8 text, less the range the writer marks as not to be logged (the
//             LOGIN or AUTHENTICATE secret)
//   form      writes "%lu Mail(%p) -> %@: <%@> %@", reads "%lu %@ -> Mail(%p): <%@> %@" (number,
//             connection, display name, mailbox reference name, text); one counter for both
//             directions and every connection
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/Runtime.h"

struct CVIMAPTrafficLine {
    bool isWrite = false;
    const void* connection = nullptr;
    std::string displayName{};
    std::string mailbox{};  // the selected mailbox's reference name ("" for none)
};

// The connection's switches (what cvLogReads / cvLogWrites answer).
bool CVIMAPConnectionLogsReads(objc::Object* connection);
bool CVIMAPConnectionLogsWrites(objc::Object* connection);
void CVSetIMAPConnectionLogReads(objc::Object* connection, bool on);
void CVSetIMAPConnectionLogWrites(objc::Object* connection, bool on);

// Whether a line goes to the log, by the rule above.
bool CVShouldLogIMAPTraffic(bool directionSwitch, const std::string& displayName, const std::string& mailbox);
// The text of the bytes less the range [first, first + length) (clamped to the bytes).
std::string CVIMAPLoggableText(const std::string& bytes, std::optional<std::pair<size_t, size_t>> dontLog);
// Formats the line with the next number and writes it through the plug-in logger; answers the line.
std::string CVLogIMAPTrafficLine(const CVIMAPTrafficLine& line, const std::string& text);
