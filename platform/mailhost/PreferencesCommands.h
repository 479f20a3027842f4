#pragma once
// The control channel's preferences commands:
//   preferences [<tab>]     opens the host's preferences window on the plug-in's pane (and, when
//                           given, the pane's tab); answers {"panes", "pane", "tabs", "tab",
//                           "toolbar" (the window's toolbar items before 10.13)}
//   preferences state       the open pane's settings: {"values", "tab", "tabs"}
// From 10.13 the window is the host's tab window ("MailPreferences"); before, the host's shared
// preferences object with one module per pane. A pane or tab that does not exist is an error and
// nothing changes.
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addPreferencesCommands(CommandRegistry& commands);

}  // namespace mailhost
