/*
 * Collects plain-text reports on the viewer's selected messages and mailboxes and brings them up
 * in a log sheet, and also holds the debug actions that change state instead: rescan, trace and
 * the choice of mailboxes to monitor. A report action builds its text with a helper, logs it in
 * most cases and sends it to the viewer as "cvDisplayLog:". That method keeps the text on the
 * viewer under kDebugLogKey and runs the sheet. The sheet's copy button reads the kept text and
 * its OK button drops it, so copying only works while the sheet is up.
 */
#include "src/viewer/CVViewerDebug.h"

#include <algorithm>
#include <cstdio>

#include "platform/appkit/Button.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/Send.h"
#include "platform/spotlight/MessageIndex.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/ui/CVLogSheet.h"

namespace {

using O = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;

// Only the address of this variable is used, as the key of the text associated with the viewer;
// its value is never read.
const char kDebugLogKey = 0;  // "quenbry.Corvane.debugLog"

// Formats in two passes, the first only to measure. With "%02x" and 10 the size is 2, the buffer
// takes 3 bytes and the result is "0a". The pattern is not checked against the arguments at
// compile time, so each argument must have exactly the type its conversion expects, hence the
// casts to long long at the callers.
template <class... A>
std::string format(const char* pattern, A... args) {
    const int size = std::snprintf(nullptr, 0, pattern, args...);
    // One byte more than the measured size, because snprintf also writes a terminating zero. A
    // negative size, its error result, counts as 0 and ends in an empty string.
    std::string out(static_cast<size_t>(std::max(size, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, args...);
    // Cuts the terminating zero off again, so that it does not become part of the string.
    out.resize(static_cast<size_t>(std::max(size, 0)));
    return out;
}

// A viewer that does not answer the selector counts as having nothing selected; the reports then
// come out without messages.
mail::MessageList selectedMessages(O* viewer) {
    if (!objc::respondsToSelector(viewer, "selectedMessages")) return {};
    return objc::send<mail::MessageList>(viewer, "selectedMessages");
}

mail::MailboxList selectedMailboxes(O* viewer) {
    if (!objc::respondsToSelector(viewer, "selectedMailboxes")) return {};
    return objc::send<mail::MailboxList>(viewer, "selectedMailboxes");
}

// Lets the reports run over message classes that lack some of the methods: the missing value
// becomes T's default (0, an empty string or a null record) instead of an unknown selector being
// sent.
template <class T>
T ask(const mail::MessageRef& message, const char* selector, T otherwise = T()) {
    return objc::respondsToSelector(message.get(), selector) ? objc::send<T>(message, selector) : otherwise;
}

CorvaneDataRef recordOf(const mail::MessageRef& message) { return ask<CorvaneDataRef>(message, "corvaneData"); }

// The message's file: an orphaned file's own path, else the library message's file.
std::string filePathOf(const mail::MessageRef& message) {
    // The class name is compared exactly, so a subclass would take the ordinary way below. The
    // orphan's path is read by key from its "_path".
    if (std::string(objc::class_getName(objc::object_getClass(message.get()))) == "MFRecoveredMessage" &&
        objc::respondsToSelector(message.get(), "valueForKey:"))
        return objc::send<ns::Value>(message, "valueForKey:", std::string("_path")).stringValue();
    return ask<std::string>(message, "cvEmlxPath");
}

std::string orNull(const std::string& text) { return text.empty() ? "(null)" : text; }

std::string describeValue(const ns::Value& value) { return value.description(); }

void displayLog(O* viewer, const std::string& text) { objc::send(viewer, "cvDisplayLog:", text); }

// Begins each field with "|", which CVIndentDebugLines later turns into one tab. A value whose
// description runs over several lines has no "|" on its further lines, so these are indented by
// two tabs and stay recognizable as part of the field above.
std::string dataText(O* viewer) {
    std::string text;
    auto database = CVDBController::sharedInstance();
    size_t index = 0;
    for (const auto& message : selectedMessages(viewer)) {
        // The record can be null for a message without tag data. Every use below has a fallback,
        // so such a message is still listed with its ids and its file.
        auto record = recordOf(message);
        const uint64_t libraryID = ask<uint64_t>(message, "libraryID");
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(message.get()));
        const std::string className = objc::class_getName(objc::object_getClass(message.get()));
        text += format("|[%zu] %s: \t%s\n", index++, className.c_str(), address);
        text += "|LibraryID: \t" + orNull(message->messageID()) + "\n";
        text += "|RemoteID: \t" + orNull(message->remoteID()) + "\n";
        text += "|CorvaneID: \t" + (record ? record->corvaneID().value_or("(null)") : "(null)") + "\n";
        text += format("|GmailID: \t%lld\n", static_cast<long long>(record ? record->gmailMsgID() : 0));
        text += "|Subject: \t" + orNull(message->subject()) + "\n";
        text += format("|ConversationID: \t%lld\n", static_cast<long long>(ask<int64_t>(message, "conversationID")));
        text += "|File: \t" + orNull(filePathOf(message)) + "\n";
        text += "|Data: \t" + (record ? describeValue(ns::Value(record->dictionaryRepresentation())) : "(null)") + "\n";
        // Writes each keyword a second time as the hex of its bytes, so that keywords that look
        // alike but are encoded differently can be told apart: "ab" becomes "ab" <6162>.
        if (CVgitBugNum() == 1287 && record) {
            std::string keywords;
            for (const auto& keyword : record->keywords().value_or(std::vector<std::string>{})) {
                std::string bytes;
                // The bytes must be read as unsigned char. As a signed char, 0xc3 would be widened
                // to a negative int and printed as "ffffffc3" instead of "c3".
                for (unsigned char c : keyword) bytes += format("%02x", c);
                keywords += "\"" + keyword + "\" <" + bytes + ">";
            }
            text += "|Keywords: \t" + keywords + "\n";
        }
        // Stays empty without a record, so the line then reads "{()}".
        std::string flags;
        if (record)
            for (const auto& flag : record->flags()) flags += (flags.empty() ? "" : ", ") + flag;
        text += "|Flags: \t{(" + flags + ")}\n";
        text +=
            "|Database JSON: \t" + (database ? CVDBCore::jsonDataForLibraryID(*database, libraryID) : "(null)") + "\n";
        text += "|------------\n";
    }
    return text;
}

// An empty path gives nullopt without a read, the same value by which emlxText sees that it has to
// try the next place.
std::optional<std::string> readText(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return ns::readRegularFile(path, {ns::ReadLimit::kMessageFile, true});
}

// Tries up to three places for each message: its main path, then the library's paths of type 1 and
// type 2. The first text that can be read is used.
std::string emlxText(O* viewer) {
    std::string text;
    objc::Class library = mail::MFLibrary::cls();
    for (const auto& message : selectedMessages(viewer)) {
        const bool recovered =
            std::string(objc::class_getName(objc::object_getClass(message.get()))) == "MFRecoveredMessage";
        // An orphaned file is read at the path the message itself holds; the library is asked only
        // for the other messages.
        std::string path =
            recovered ? filePathOf(message) : objc::send<std::string>(library, "dataPathForMessage:", message);
        // Without a main path the message is left out of the text altogether, and the other two
        // types are not tried either.
        if (path.empty()) continue;
        auto contents = readText(path);
        // The test on contents stands inside the loop, so type 2 is asked for only when type 1
        // gave nothing, and neither is when the main path could be read.
        for (int64_t type : {int64_t{1}, int64_t{2}})
            if (!contents && objc::respondsToSelector(library, "_dataPathForMessage:type:"))
                contents = readText(objc::send<std::string>(library, "_dataPathForMessage:type:", message, type));
        // A message whose text could not be read anywhere is still listed, with "(null)" in place
        // of the text.
        text += CVMessageIdentifiers::descriptionWithDetails(message, 0) + " (" + message->subject() + ")\n" +
                contents.value_or("(null)") + "\n------------\n";
    }
    return text;
}

// Returns an empty text when there is no index or when no selected message has indexed attributes;
// the menu action then shows no sheet at all.
std::string spotlightText(O* viewer) {
    std::string text;
    auto index = spotlight::MessageIndex::current();
    if (!index) return text;
    // Done once before the lookups, so that all messages of the report are looked up in the same
    // refreshed index.
    index->update();
    for (const auto& message : selectedMessages(viewer)) {
        const std::string path = ask<std::string>(message, "cvEmlxPath");
        if (path.empty()) continue;
        auto item = index->itemAtPath(path);
        if (!item || item->attributes.empty()) continue;
        text += CVMessageIdentifiers::descriptionWithDetails(message, 0) + " (" + message->subject() +
                ")\nPath: " + path + "\nSpotlightData " + describeValue(ns::Value(item->attributes)) +
                "\n------------\n";
    }
    return text;
}

// Collects the ids of the whole selection and asks for one scan. A message without a record is
// scanned as well; it only has no flag to set.
void rescan(O* viewer) {
    std::vector<std::string> ids;
    for (const auto& message : selectedMessages(viewer)) {
        ids.push_back(message->messageID());
        // The flag has to be on the record before the scan is requested below, since it is what
        // asks for the tags to be read from the file again.
        if (auto record = recordOf(message)) record->addInternalFlag(kCVInternalFlag_rereadFromFile);
    }
    CVDataLibrary::scanTagsDataForLibraryIdStrings(ids, 4);
}

// The set hands the ids over in ascending order and without duplicates, so the stored array has
// both properties too.
ns::Array numbers(const std::set<uint64_t>& ids) {
    ns::Array out;
    out.reserve(ids.size());
    for (uint64_t id : ids) out.emplace_back(static_cast<int64_t>(id));
    return out;
}

// Gives "[3,7]" for the ids 7 and 3, and "[]" for none.
std::string joined(const std::set<uint64_t>& ids) {
    std::string out;
    for (uint64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "[" + out + "]";
}

// Ends the running trace, then starts one on the selection. The state of a trace lies in three
// volatile defaults and in the trace flag on the records. Both have to change together, which is
// why the old flags are taken off before the prefix that finds them is overwritten.
void trace(O* viewer) {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    const std::string previous = defaults.stringForKey("subjectTracePrefix");
    if (!previous.empty()) {
        // The messages of the old trace are found again by the subject prefix it stored, not by
        // its id lists. The flag is removed from those whose record is resident.
        auto criterion = mail::MFCriterion::criterionWithDictionary(
            ns::Value(ns::Dictionary{{"CriterionUniqueId", ns::Value(ns::newUUIDString())},
                                     {"Expression", ns::Value(previous)},
                                     {"Header", ns::Value("subject")},
                                     {"Qualifier", ns::Value("beginsWith")}}));
        objc::Class library = mail::MFLibrary::cls();
        if (criterion && objc::respondsToSelector(library, "messagesMatchingCriterion:options:searchType:"))
            for (const auto& message : objc::send<mail::MessageList>(
                     library, "messagesMatchingCriterion:options:searchType:", criterion, int64_t{0}, int64_t{2}))
                if (auto record = CVDataLibrary::residentTagDataForMessage(message))
                    record->removeInternalFlag(kCVInternalFlag_trace);
    }
    // Cleared before the selection is looked at, so that an empty selection leaves no prefix
    // behind.
    defaults.setVolatileDefault(ns::Value(), "subjectTracePrefix");
    const mail::MessageList selection = selectedMessages(viewer);
    // Running the action with nothing selected is the way to end a trace: the id lists are cleared
    // like the prefix, and no new trace begins.
    if (selection.empty()) {
        defaults.setVolatileDefault(ns::Value(), "traceLibraryIDs");
        defaults.setVolatileDefault(ns::Value(), "traceGmailIDs");
        return;
    }
    // The whole subject of the first selected message serves as the prefix, whatever the subjects
    // of the others are.
    const std::string prefix = selection.front()->subject();
    std::set<uint64_t> libraryIDs, gmailIDs;
    for (const auto& message : selection) {
        libraryIDs.insert(ask<uint64_t>(message, "libraryID"));
        auto record = recordOf(message);
        const uint64_t gmail = record ? record->gmailMsgID() : 0;
        // 0 means that the message has no Gmail id. It must not be used for the lookup, nor end up
        // among the traced ids.
        if (gmail != 0) {
            gmailIDs.insert(gmail);
            // Takes in the other copies of the same Gmail message, selected or not. If the
            // selected message has library id 5 and a copy has 9, both 5 and 9 are traced.
            for (const auto& copy :
                 CVDataLibrary::tagDataForGmailMessageID(gmail).value_or(std::vector<CorvaneDataRef>{}))
                if (copy) {
                    libraryIDs.insert(copy->libraryID());
                    copy->addInternalFlag(kCVInternalFlag_trace);
                }
        }
        // Marks the selected message itself, which the loop above does not reach when it has no
        // Gmail id.
        if (auto resident = CVDataLibrary::residentTagDataForMessage(message))
            resident->addInternalFlag(kCVInternalFlag_trace);
    }
    // 0 is what ask returns for a message that does not answer "libraryID", so it is no id that
    // could be traced.
    libraryIDs.erase(0);
    defaults.setVolatileDefault(ns::Value(numbers(libraryIDs)), "traceLibraryIDs");
    defaults.setVolatileDefault(ns::Value(numbers(gmailIDs)), "traceGmailIDs");
    defaults.setVolatileDefault(ns::Value(prefix), "subjectTracePrefix");
    ns::SystemLog::log("com.apple.mail", "NSLog",
                       "now tracing message with subject: " + prefix + "\n\t\tLibraryIDs: " + joined(libraryIDs) +
                           "\n\t\tgmailIDs: " + joined(gmailIDs));
}

// The selector differs by the host's system: "persistentID" from minor version 12 on,
// "persistentIdentifier" before. Both count actions go through here, so the identifiers stored for
// the count log and those looked up in the count manager are formed in the same way.
std::string persistentIdentifierOf(const mail::MailboxRef& mailbox) {
    const char* selector = mail::hostOSMinorVersion() >= 12 ? "persistentID" : "persistentIdentifier";
    return objc::respondsToSelector(mailbox.get(), selector) ? objc::send<std::string>(mailbox, selector) : "";
}

// Replaces the stored list instead of adding to it; with no mailbox selected it stores an empty
// list.
void monitorCounts(O* viewer) {
    ns::Array ids;
    for (const auto& mailbox : selectedMailboxes(viewer))
        if (mailbox) ids.push_back(ns::Value(persistentIdentifierOf(mailbox)));
    CVDefaults::sharedDefaults().setDefault(ns::Value(ids), "mailboxesForCountLog");
}

std::string countsText(O* viewer) {
    ns::Dictionary counted;
    auto manager = CVSharedCountManager();
    for (const auto& mailbox : selectedMailboxes(viewer)) {
        if (!mailbox || !manager) continue;
        auto detail = manager->detailsForPersistentIdentifier(persistentIdentifierOf(mailbox));
        auto messages = detail ? detail->messageCountDetails() : std::nullopt;
        // A mailbox without counted messages is left out of the report rather than listed with
        // zero.
        if (!messages || messages->empty()) continue;
        std::vector<CVMessageCountDetailRef> sorted;
        std::set<std::string> identifiers;
        for (const auto& [id, value] : *messages)
            if (value) {
                sorted.push_back(value);
                identifiers.insert(value->countIdentifier());
            }
        // Brings messages with the same count identifier next to each other. The sort is stable,
        // so within such a group they keep the order in which the count details listed them.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a->countIdentifier() < b->countIdentifier(); });
        ns::Array descriptions;
        for (const auto& value : sorted)
            descriptions.push_back(ns::Value(
                format("<%lld %s>", static_cast<long long>(value->libraryID()), value->countIdentifier().c_str())));
        // The two numbers differ when several messages share a count identifier: three messages,
        // two of them with the same identifier, give 3 and 2.
        counted[format("%s (msgsForCount: %zu, msgIDHeadersForCount: %zu", mailbox->displayName().c_str(),
                       sorted.size(), identifiers.size())] = ns::Value(descriptions);
    }
    return describeValue(ns::Value(counted)) + "\nDisplayedMessages: (0) (\n)";
}

// The sheet's window from its button.
std::shared_ptr<appkit::Window> windowOfSender(O* sender) {
    // A sender that is not a view gives null; endLogSheet then closes nothing but still drops the
    // kept text.
    auto* view = dynamic_cast<appkit::View*>(sender);
    return view ? view->window() : nullptr;
}

void endLogSheet(O* viewer, O* sender) {
    auto sheet = windowOfSender(sender);
    if (sheet) {
        // A sheet attached to a window has to be ended through that window, which otherwise stays
        // blocked by it. One that was run without a parent is an ordinary window and is just taken
        // off the screen.
        if (auto parent = sheet->sheetParent()) {
            parent->endSheet(sheet, 0);
        } else {
            sheet->orderOut();
        }
    }
    // Happens whether or not a sheet was found. The empty value removes the text from the viewer,
    // so the copy button finds nothing afterwards.
    objc::objc_setAssociatedObject(viewer, &kDebugLogKey, std::any());
}

}  // namespace

// Turns "|a\nb" into "\ta\n\t\tb\n". Every line of the result ends in a newline, even if the last
// one of the input did not; an empty text stays empty.
std::string CVIndentDebugLines(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Searching backwards from position 0 can only match at the very start, so a "|" further
        // inside a line is left as it is.
        out += line.rfind('|', 0) == 0 ? "\t" + line.substr(1) + "\n" : "\t\t" + line + "\n";
        // Steps over the newline. After a last line without one this lies past the end of the
        // text, which ends the loop.
        at = end + 1;
    }
    return out;
}

// Gives nullopt before the first log and after the sheet's OK button.
std::optional<std::string> CVViewerDebugLog(objc::Object* viewer) {
    return objc::associatedValue<std::string>(viewer, &kDebugLogKey);
}

void CVAddDebugMethods(objc::ClassBuilder& provider) {
    provider
        .method("cvDebugViewCorvaneData:",
                [](O* self, O*) {
                    const std::string text = dataText(self);
                    // An empty text means that no message is selected, and no sheet is opened for
                    // it.
                    if (text.empty()) return;
                    const std::string indented = CVIndentDebugLines(text);
                    ns::SystemLog::log("com.apple.mail", "NSLog", "CorvaneData: " + indented);
                    displayLog(self, indented);
                })
        .method("cvDebugViewEmlx:",
                [](O* self, O*) {
                    const std::string text = emlxText(self);
                    if (text.empty()) return;
                    ns::SystemLog::log("com.apple.mail", "NSLog", "Corvane EMLX: " + text);
                    displayLog(self, text);
                })
        .method("cvDebugViewSpotlightData:",
                [](O* self, O*) {
                    const std::string text = spotlightText(self);
                    if (text.empty()) return;
                    ns::SystemLog::log("com.apple.mail", "NSLog", "CorvaneSpotlightData: " + text);
                    displayLog(self, text);
                })
        .method("cvDebugRescanEmlxFile:", [](O* self, O*) { rescan(self); })
        .method("cvDebugTraceMessages:", [](O* self, O*) { trace(self); })
        .method("cvDebugMonitorMessageCounts:", [](O* self, O*) { monitorCounts(self); })
        .method("cvDebugViewMessageCounts:",
                [](O* self, O*) {
                    // Needs no check for an empty text, since countsText ends in a fixed line even
                    // when no mailbox is selected.
                    const std::string text = countsText(self);
                    ns::SystemLog::log("com.apple.mail", "NSLog", "Messages for count: " + text);
                    displayLog(self, text);
                })
        .method("cvDebugTestfetch:", [](O*, O*) {})
        .method("cvDebugViewDatabaseData:", [](O*, O*) {})
        .method("viewConsole:",
                [](O* self, O*) {
                    auto logger = CVpluginLogger();
                    displayLog(self, logger ? logger->consoleLog() : std::string());
                })
        .method("cvDisplayLog:",
                [](O* self, std::string text) {
                    // Stored before the sheet runs, so the copy button finds the text from the
                    // start. A later log replaces it.
                    objc::objc_setAssociatedObject(self, &kDebugLogKey, std::any(text));
                    auto sheet = CVLogSheet::make(text, self);
                    // Stays null when the viewer has no window to give; endLogSheet covers a sheet
                    // without a parent.
                    std::shared_ptr<appkit::Window> parent;
                    if (objc::respondsToSelector(self, "window"))
                        parent = objc::send<std::shared_ptr<appkit::Window>>(self, "window");
                    CVLogSheet::run(sheet, parent);
                })
        .method("cvConsoleSheetOkButton:", [](O* self, O* sender) { endLogSheet(self, sender); })
        .method("cvCopyConsoleLogButton:",
                [](O* self, O*) {
                    const auto text = CVViewerDebugLog(self);
                    if (!text || text->empty()) return;
                    auto& board = appkit::Pasteboard::general();
                    // The type has to be declared before the string is set; declaring also clears
                    // what the pasteboard held.
                    board.declareTypes({appkit::PasteboardTypeString}, nullptr);
                    board.setString(*text, appkit::PasteboardTypeString);
                })
        .method("CVwindowDidBecomeMain:",
                [](O* self, ObjectRef notification) {
                    // Looks like a call to itself but runs the host's own method, which is to
                    // finish before the debug window reads the selection.
                    objc::send(self, "CVwindowDidBecomeMain:", notification);
                    CVDebugWindowController::sharedInstance()->showInternalsForMessages(selectedMessages(self));
                })
        .protocol("MessageViewer_CV", {"-CVwindowDidBecomeMain:"});
}
