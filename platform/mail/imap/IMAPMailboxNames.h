#pragma once
// Mailbox names between what a person sees and what an IMAP server is sent. A server writes names
// in modified UTF-7 (RFC 3501 5.1.3: printable ASCII as it is, "&" as "&-", anything else as
// "&<base64 of UTF-16, ',' for '/'>-") and separates levels of its hierarchy with its own delimiter
// ("/", "." or none). The host shows a name as UTF-8 with "/" between levels ("Kunden/Entwürfe"),
// whatever the server's delimiter.
#include <optional>
#include <string>

namespace mail {

// The name a server lists (its delimiter, 0 for none) as the host shows it: each level decoded
// (ns::decodeModifiedUTF7), joined with "/". nullopt when a level is empty, ".", "..", holds a "/"
// or a control character, or is not modified UTF-7 in its one spelling (encoded back it must give
// the same bytes): such a mailbox cannot be a folder of the account, so it stays out.
std::optional<std::string> shownMailboxName(const std::string& wire, char delimiter);
// The name sent to the server for a shown name: each level encoded, joined with the delimiter.
// nullopt when a level holds the delimiter (it would name another mailbox), or the name has more
// than one level on a server without hierarchy, or is not UTF-8.
std::optional<std::string> wireMailboxName(const std::string& shown, char delimiter);

}  // namespace mail
