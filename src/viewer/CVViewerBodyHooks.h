#pragma once
// Small host extensions around the shown message:
//   WebHTMLView_CV (10.8 and earlier): after the host's changeColor:, a colour picked in the colour
//     panel while a message is shown becomes that message's colour, set by its store on the host's
//     worker thread (setColor:highlightTextOnly:forMessages:, task "SETTING_COLOR_INVOCATION_NAME",
//     priority 7, not cancellable). A body outside a message view only gets the host's handling.
//   ConversationViewController_CV (10.9 to 10.11): with "logConversationOpen" on, each conversation
//     shown is logged before the host shows it (a nil conversation never).
//   MailTabViewController_CV: names the host's class and installs nothing.
void CVInstallBodyHooks();
void CVUninstallBodyHooks();
