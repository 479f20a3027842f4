#pragma once
// EmailImporter_CV and MailEmailImporter_CV — the plug-in's hooks on the host's two mailbox importers.
//   -CVimportMailbox: (ns::Dictionary) → bool replaces importMailbox:. It marks the thread with
//    "TOCIMPORTING" for the host's import, so the library's write path takes the tags of the
//    imported messages from their "X-Corvane" header, and takes the mark off when the host's import
//    returns or throws: left on, later moves on that thread would give tagged messages the tags of
//    their header instead of their own. MailEmailImporter_CV also logs "Importing mailbox: …" in
//    the build of branch "bugs/1202".
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVImportingThreadFlag = "TOCIMPORTING";

objc::Class EmailImporter_CVClass();
objc::Class MailEmailImporter_CVClass();
