#pragma once
// Pending-tag files: tags of a sent message kept in the support folder under "Corvane/EWSdeliveries"
// until the message comes back from the server. Every reader and writer names the file through this
// one function, so no message header can steer one of them outside that folder.
#include <optional>
#include <string>

// The path of the pending-tag file of a Message-ID: the id with "<", ">", blanks and line ends
// trimmed, cut before the first "@". nullopt (logged) for a name that is empty, "." or "..", holds
// "/" or NUL, or is longer than 255 bytes, and when the folder is unavailable. The path's folder is
// exactly the pending-tag folder.
std::optional<std::string> CVPendingTagFilePathForMessageID(const std::string& messageID);
