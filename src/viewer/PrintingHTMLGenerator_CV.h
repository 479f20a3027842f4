#pragma once
// PrintingHTMLGenerator_CV: the tag rows of a printed message (10.9 on). Its one replacement,
// CVheaderTableHTML for the host's headerTableHTML, appends to the host's header rows a thin
// separator row and one row holding the project, keywords, follow-up date and priority in a two by
// two grid, then the linked events and to-dos and the note:
//                 left                                right
//   top      project, else keywords            follow-up date, else priority
//   bottom   keywords when a project shows     priority when a date shows
// Nothing is added while the Option key is down, or when the message has no tags (its colour alone
// does not count). Every tag text is HTML-escaped, and the row template is filled in one pass, so a
// placeholder inside a tag text ("%EVENTS%" as a keyword) prints as it is.
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/mail/MCMessage.h"

class CorvaneData;

// The rows added after the host's for the message ("" when none are).
std::string CVPrintedTagRowsHTML(const mail::MessageRef& message);
// The same for a tag record and the message's earliest due date.
std::string CVPrintedTagRowsHTML(const CorvaneData& record, const std::optional<ns::Date>& due);

void CVInstallPrintingHooks();
void CVUninstallPrintingHooks();
