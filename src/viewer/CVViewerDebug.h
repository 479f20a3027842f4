#pragma once
// The debug menu's actions on the viewer and the log sheet they show their texts in.
//
// Methods of the host's viewer (each works on its selectedMessages or selectedMailboxes):
//   cvDebugViewCorvaneData:     per message its class, ids, subject, file, tag dictionary, flags and
//                               stored tag JSON; lines re-indented (fields one tab, continuation
//                               lines of a value two); also to the system log
//   cvDebugViewEmlx:            the message files' text (the library's data path, then types 1 and 2)
//   cvDebugViewSpotlightData:   the index attributes of each message file
//   cvDebugRescanEmlxFile:      the records are read again from their files (flag 8, priority 4)
//   cvDebugTraceMessages:       the selection is traced (library ids, Gmail ids with their other
//                               copies, the first subject as prefix); nothing selected ends tracing
//   cvDebugMonitorMessageCounts:  the selected mailboxes' persistent ids → "mailboxesForCountLog"
//   cvDebugViewMessageCounts:   the count engine's counted messages of the selected mailboxes
//   cvDebugTestfetch:, cvDebugViewDatabaseData:   nothing
//   viewConsole:                the plug-in logger's console text in the log sheet
//   cvDisplayLog: (string)      the log sheet on the viewer's window; the text is kept on the
//                               viewer ("quenbry.Corvane.debugLog") until the sheet's OK
//   cvConsoleSheetOkButton:, cvCopyConsoleLogButton: (sender)   the sheet's buttons; the copy
//                               puts the kept text on the general pasteboard (nothing after OK)
//   CVwindowDidBecomeMain: (ObjectRef)   after the host's, the debug window lists the selection
// Texts are shown as plain text.
#include <optional>
#include <string>

#include "platform/runtime/ClassBuilder.h"

// The re-indentation of the data view: a line beginning with "|" becomes "\t" + the rest; any
// other line "\t\t" + the line.
std::string CVIndentDebugLines(const std::string& text);
// The text the viewer keeps for its log sheet, if any.
std::optional<std::string> CVViewerDebugLog(objc::Object* viewer);

void CVAddDebugMethods(objc::ClassBuilder& provider);
