#pragma once
// What the connection's read-line hook takes out of a response line on a Gmail connection, and the
// UIDPLUS test mode's rewrite. Only the top-level items of an untagged FETCH line ("* <n> FETCH (")
// are read: quoted strings, literals and nested lists are skipped whole, so a subject that reads
// "X-GM-MSGID 5" sets nothing. A line that is not such a FETCH line gives nothing, unless it is a
// continuation: the line read after a literal of a FETCH response, whose items go on from its start.
#include <optional>
#include <string>
#include <vector>

// The digits of the X-GM-MSGID item ("" when the line has none); *rest = the line without the item
// and the one space that separates it from the next item (when it is the last item, the space
// before it goes and the closing parenthesis stays). *rest is the line itself when nothing is found.
std::string CVScanForGmailMsgId(const std::string& line, std::string* rest, bool continuation = false);

// The labels of the X-GM-LABELS item in order, each decoded from modified UTF-7 (a quoted label is
// its text between the quotes as sent, escaping backslashes kept); empty when the line has none or
// when readLabels is false. *rest = the line without the whole item.
std::vector<std::string> CVScanForGmailLabels(const std::string& line, std::string* rest, bool readLabels = true,
                                              bool continuation = false);

// The UIDPLUS test mode: the system's own APPEND reply (found by its tag) loses its response code
// ("<tag> OK APPEND completed"), and capability lines lose "UIDPLUS"; nullopt when the line stays.
std::optional<std::string> CVMimicNoUIDPlusLine(const std::string& line, const std::string& appendTag);
// The same mode on a capability list read before it was switched on: the list without "UIDPLUS".
std::vector<std::string> CVMimicNoUIDPlusCapabilities(std::vector<std::string> capabilities);
