#pragma once
// Printing a message as the host does: its print page (PrintingHTMLGenerator: the header table,
// with whatever rows a plug-in adds, then the body) laid out by the web view.
//   print message <id> to "<file.png>"    the page drawn at 800 points wide, as tall as it lays out
//   print message <id> to "<file.html>"   the page's markup
// The file is replaced whole. A message the library does not hold, or another file extension, is
// an error and writes nothing.
#include <optional>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Writes the message's print page to the path (".png" or ".html"); false with *error when it cannot.
bool printMessageToFile(const mail::MessageRef& message, const std::string& path, std::string* error);
void addPrintCommands(CommandRegistry& commands);

}  // namespace mailhost
