#pragma once
// The plug-in's footholds in the host's application-level behaviour, installed when the bundle's
// classes load (after the principal class):
//
//   MailApp_CV    on "MailApp": a click on a link of the plug-in's schemes or "message" is handled
//                 here (CVHandleClickOnURL), other links go to the host; the should-terminate
//                 question answers terminate-now at once when the thread is marked
//                 "forceTermination" or the host's welcome window asks; while the host opens a
//                 message file its path is in the thread's dictionary under "openMessagePath";
//                 -redirectNSLogToDocumentFolder is added (nothing in the plug-in calls it).
//   NSToolbar_CV  on "NSToolbar": viewer and composer toolbars offer the plug-in's items from the
//                 bundle's "MessageViewerCorvane" and "ComposeCorvane" toolbar resources.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

inline constexpr const char* kCVOpenMessagePathKey = "openMessagePath";
inline constexpr const char* kCVForceTerminationKey = "forceTermination";

// Registers MailApp_CV and NSToolbar_CV (once per process).
void CVRegisterApplicationHookClasses();

// The message file the host is opening on this thread, while it does.
std::optional<std::string> CVOpenMessagePath();

// The toolbar resource whose items a toolbar of that identifier offers; none for other toolbars.
std::optional<std::string> CVToolbarResourceForIdentifier(const std::string& toolbarIdentifier);
// The host's item dictionary with the resource's items added: each entry stored under its
// "identifier" and that identifier appended to "AllToolbarItems". A missing or malformed resource,
// and entries without an identifier, add nothing.
ns::Value CVMergeToolbarItems(const std::string& toolbarIdentifier, ns::Value items);

// Standard error from now on appends to "~/Documents/Corvane_<date>.log" (the date as
// "yyyy-MM-dd HH:mm:ss +0000"). When the file cannot be opened standard error stays as it was and
// the answer is false.
bool CVRedirectNSLogToDocumentFolder();
std::string CVRedirectedLogPath();
