/*
 * Supplies the account and logging entries of a mailbox menu. updateAccountItems() adds and
 * removes the items, validate() sets their titles, states and represented objects, and
 * addActions() puts the action methods on a provider class. Validation has to come before
 * "syncLabels:", which takes its mailbox from the item's represented object. The two diagnostic
 * texts are built on a background queue through showLater(), which counts those under way so that
 * waitForLogTexts() can wait for them.
 */
#include "src/mailboxes/ui/MailboxesControllerAccountItems_CV.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/appkit/Event.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CVMailboxCountDetail.h"
#include "src/mailboxes/CVMailboxMenuServices.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"

namespace MailboxesControllerAccountItems_CV {

namespace {

using mail::MailboxRef;

constexpr const char* kTraceKey = "traceAccountCommunication";
constexpr const char* kTrafficTitle = "Corvane Debug: Log Account traffic";

// Measures with a null buffer first, then prints. The second call is given size + 1 because
// snprintf also writes a terminating null, which lands on the string's own terminator: "%zu" with
// 12 measures 2 and writes three bytes. A failed measurement gives an empty string. Strings must
// be passed as c_str(), since the arguments go through C varargs.
std::string format(const char* pattern, auto... args) {
    const int size = std::snprintf(nullptr, 0, pattern, args...);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) std::snprintf(out.data(), out.size() + 1, pattern, args...);
    return out;
}

using AccountRef = std::shared_ptr<mail::MFMailAccount>;

AccountRef accountOf(const MailboxRef& mailbox) {
    return mailbox && objc::respondsToSelector(mailbox, "account") ? objc::send<AccountRef>(mailbox, "account")
                                                                   : nullptr;
}

// False for a null account as well as for one lacking the selector, so callers can pass the result
// of accountOf() unchecked.
bool isGmail(const AccountRef& account) {
    return account && objc::respondsToSelector(account, "cvIsGmailAccount") &&
           objc::send<bool>(account, "cvIsGmailAccount");
}

std::string displayNameOf(const AccountRef& account) {
    return account && objc::respondsToSelector(account, "displayName") ? objc::send<std::string>(account, "displayName")
                                                                       : std::string();
}

// Without a target, an item with the action matches whoever it belongs to; with one, items of
// other targets are passed over. The index holds until the menu is next changed, and -1 means not
// found.
int64_t indexOfAction(const appkit::Menu& menu, const std::string& action, objc::Object* target = nullptr) {
    for (size_t i = 0; i < menu.numberOfItems(); ++i) {
        auto item = menu.itemAtIndex(i);
        if (item && item->action() == action && (!target || item->target() == target)) return static_cast<int64_t>(i);
    }
    return -1;
}

// Inserts the item before the first one with the action, or last when there is none.
void insertBefore(appkit::Menu& menu, const std::shared_ptr<appkit::MenuItem>& item, const std::string& action) {
    const int64_t at = indexOfAction(menu, action);
    if (at >= 0)
        menu.insertItem(item, static_cast<size_t>(at));
    else
        menu.addItem(item);
}

// The mailbox's "cvPersistentIdentifier" wins where it exists. Otherwise the host's own selector
// is asked, whose name depends on the system: "persistentID" from minor version 12,
// "persistentIdentifier" before. An empty string means that neither could be asked.
std::string persistentIdentifierOf(const MailboxRef& mailbox) {
    const char* selector = mail::hostOSMinorVersion() >= 12 ? "persistentID" : "persistentIdentifier";
    if (mailbox && objc::respondsToSelector(mailbox, "cvPersistentIdentifier"))
        return objc::send<std::string>(mailbox, "cvPersistentIdentifier");
    return mailbox && objc::respondsToSelector(mailbox, selector) ? objc::send<std::string>(mailbox, selector) : "";
}

// The texts being built, so the host's idle can wait for them.
std::mutex gPendingLock;
std::condition_variable gPendingDone;
int gPending = 0;

// Builds the text on a background queue; logs it and shows it, waiting on the main thread.
void showLater(std::function<std::string()> build, const char* logPrefix) {
    {
        // Counted before the work is queued, so a wait that begins right after showLater() returns
        // already sees this text as pending.
        std::lock_guard lock(gPendingLock);
        ++gPending;
    }
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([build = std::move(build), logPrefix] {
        const std::string text = build();
        if (logPrefix) ns::SystemLog::log("com.apple.mail", "NSLog", logPrefix + text);
        {
            // Counted off before the main-thread hop: a waiter on the main thread must not wait for it.
            std::lock_guard lock(gPendingLock);
            --gPending;
        }
        // The count was changed under the lock, so a waiter cannot miss it; notifying after the
        // lock is released lets the woken thread take it at once.
        gPendingDone.notify_all();
        ns::performOnMainThread([text] { CVMailboxMenuDisplayLog(text); }, true);
    });
}

}  // namespace

// Returns once every pending text is built and counted off, which may be before the last one is
// displayed. With nothing pending it has nothing to wait for.
void waitForLogTexts() {
    std::unique_lock lock(gPendingLock);
    ns::waitForWork(lock, gPendingDone, [] { return gPending == 0; });
}

// Brings a menu into line with the mailbox and may be called repeatedly on the same menu: the sync
// item is added when absent for a Gmail account and removed for anything else, including a mailbox
// without an account.
void updateAccountItems(objc::Object* controller, appkit::Menu& menu, const MailboxRef& mailbox) {
    auto account = accountOf(mailbox);
    const int64_t sync = indexOfAction(menu, "syncLabels:", controller);
    if (isGmail(account)) {
        if (sync < 0) {
            auto item = appkit::MenuItem::make(CVPluginLocalizedString("Sync <account> Labels"), "syncLabels:");
            item->setTarget(controller);
            insertBefore(menu, item, "connectThisAccountFromContextMenu:");
        }
    } else {
        // Runs from the end because a removal shifts the later items down. With matches at 2 and
        // 3, a forward loop would remove 2, find the other now at 2, and step past it to 3.
        for (int64_t i = static_cast<int64_t>(menu.numberOfItems()) - 1; i >= 0; --i)
            if (auto item = menu.itemAtIndex(static_cast<size_t>(i));
                item && item->action() == "syncLabels:" && item->target() == controller)
                menu.removeItemAtIndex(static_cast<size_t>(i));
    }
    // Comes after the sync items are dealt with, so a null account still loses its sync item while
    // the traffic item stays as it was.
    if (!account) return;
    // Inserted when the host's menu lacks it, taken out when it holds it: a host that builds its
    // menu afresh each time shows it every time.
    const int64_t traffic = indexOfAction(menu, "logAccountCommunications:", controller);
    if (traffic >= 0) {
        menu.removeItemAtIndex(static_cast<size_t>(traffic));
        return;
    }
    auto item = appkit::MenuItem::make(CVPluginLocalizedString(kTrafficTitle), "logAccountCommunications:");
    item->setTarget(controller);
    insertBefore(menu, item, "showAccountInfo:");
}

// The result is the enabled state for the two actions handled here; an empty optional means the
// item has some other action and was left untouched.
std::optional<bool> validate(appkit::MenuItem& item, const MailboxRef& viewed) {
    if (item.action() == "syncLabels:") {
        auto account = accountOf(viewed);
        if (!isGmail(account)) {
            // Clearing the object matters because the item stays enabled: "syncLabels:" then finds
            // no target and just logs, instead of using a mailbox left from an earlier validation.
            item.setRepresentedObject(ns::Value());
            return true;
        }
        MailboxRef target;
        std::string name;
        // A named reference mailbox takes precedence over the all-mail mailbox. If the name is set
        // but the account returns no such mailbox, the all-mail one is not tried and the viewed
        // mailbox is used.
        const bool named = objc::respondsToSelector(account, "gmailReferenceMailboxName") &&
                           objc::send<std::optional<std::string>>(account, "gmailReferenceMailboxName").has_value();
        if (named && objc::respondsToSelector(account, "gmailReferenceMailbox"))
            target = objc::send<MailboxRef>(account, "gmailReferenceMailbox");
        else if (objc::respondsToSelector(account, "cvAllMailMailbox"))
            target = objc::send<MailboxRef>(account, "cvAllMailMailbox");
        if (target) {
            name = displayNameOf(account);
        } else {
            // The viewed mailbox cannot be null here: isGmail() was true, and accountOf() yields
            // an account only for a non-null mailbox.
            target = viewed;
            name = viewed->displayName();
        }
        std::string title = CVPluginLocalizedString("SYNCHRONIZED_ACCOUNT_LABELS");
        // Fills in the first "%@" by hand; "Sync %@" with the name "Work" would become "Sync
        // Work". A text without the placeholder stays as it is.
        if (auto at = title.find("%@"); at != std::string::npos) title.replace(at, 2, name);
        item.setTitle(title);
        item.setRepresentedObject(ns::Value::object(target));
        return true;
    }
    if (item.action() == "logAccountCommunications:") {
        if (viewed) {
            const ns::Value traced = CVDefaults::sharedDefaults().objectForKey(kTraceKey);
            // The setting holds one account's display name, so the check mark depends on comparing
            // names, not account objects.
            const bool on = traced.isString() && traced.asString() == displayNameOf(accountOf(viewed));
            item.setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
            item.setRepresentedObject(ns::Value::object(viewed));
        }
        auto event = appkit::currentEvent();
        // Enabled only while the Option key is down in the current event; without an event it is
        // disabled. The state and represented object are set before this either way.
        return event && (event->modifierFlags() & appkit::EventModifierFlagOption) != 0;
    }
    return std::nullopt;
}

// Describes, for each mailbox, the messages the count manager holds, under a heading with two
// numbers: messages, and distinct count identifiers. Three messages of which two share an
// identifier give 3 and 2. A mailbox without details still gets an entry, with zeros and an empty
// list; without a manager the dictionary stays empty.
std::string messageCountsText(const mail::MailboxList& mailboxes) {
    ns::Dictionary counted;
    auto manager = CVSharedCountManager();
    for (const auto& mailbox : mailboxes) {
        if (!mailbox || !manager) continue;
        auto detail = manager->detailsForPersistentIdentifier(persistentIdentifierOf(mailbox));
        auto messages = detail ? detail->messageCountDetails() : std::nullopt;
        std::vector<std::shared_ptr<const CVMessageCountDetail>> sorted;
        std::set<std::string> identifiers;
        if (messages)
            for (const auto& [id, value] : *messages)
                if (value) {
                    sorted.push_back(value);
                    identifiers.insert(value->countIdentifier());
                }
        // Ordering by identifier puts messages that share one next to each other in the output,
        // and the stable sort keeps equal ones in the order they were collected.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a->countIdentifier() < b->countIdentifier(); });
        ns::Array descriptions;
        for (const auto& value : sorted) descriptions.push_back(ns::Value(value->description()));
        counted[format("%s (msgsForCount: %zu, msgIDHeadersForCount: %zu", mailbox->displayName().c_str(),
                       sorted.size(), identifiers.size())] = ns::Value(descriptions);
    }
    return ns::Value(counted).description();
}

// Evaluates the mailbox's criterion afresh, keeps what the count manager also holds valid, and
// reduces that to one message per count identifier. The text lists the criterion log, the raw
// result and the reduced list, so the stages can be compared.
std::string searchText(const MailboxRef& mailbox) {
    if (!mailbox) return "";
    // The steady clock keeps the measured duration independent of changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const std::string name = mailbox->displayName();
    ns::Dictionary context;
    // Seeds the log with its first line. The context is passed by address to the evaluation, and
    // the log is read back from it when the text is put together.
    context["criterionLog"] = ns::Value(ns::Array{ns::Value(format(
        "Evaluating INTERSECTION Criterion for mailbox: %s (%s) ", name.c_str(), mailbox->URLString().c_str()))});
    const CVIndexSet found = CVCriterionSetEvaluation::messageIndexesForCriterion(mailbox->criterion(), &context);
    // Stays empty when there is no manager or it has no valid indexes for this mailbox. The raw
    // result is still printed then, beside a reduced count of 0.
    CVIndexSet kept;
    if (auto manager = CVSharedCountManager())
        if (auto valid = manager->validIndexesForMailboxWithIdentifier(persistentIdentifierOf(mailbox)))
            kept = found.cvSetByIntersectingIndexSet(*valid);

    // What the count engine would count them by: the count identifiers of the host's active mailboxes.
    const CVCountContext identifiers = CVActiveMailboxCountContext();
    // Library ids become decimal strings because the dictionary is keyed by strings: 42 is stored
    // under "42".
    auto asDictionary = [](const CVCountIdentifierTable& map) {
        ns::Dictionary out;
        for (const auto& [id, identifier] : map) out[std::to_string(id)] = ns::Value(identifier);
        return ns::Value(std::move(out));
    };
    context["unreadIdentifiers"] = asDictionary(identifiers.unreadIdentifiers);
    context["readIdentifiers"] = asDictionary(identifiers.readIdentifiers);
    std::vector<std::string> keptIDs;
    for (uint64_t id : kept) keptIDs.push_back(std::to_string(id));
    if (objc::Class library = objc::objc_lookUpClass("MFLibrary");
        !keptIDs.empty() && library && objc::respondsToSelector(library, "touchEmlxFilesForLibraryIDStrings:"))
        objc::send(library, "touchEmlxFilesForLibraryIDStrings:", keptIDs);

    // One counted message per count identifier: the lowest library id that has it.
    std::set<std::string> seen;
    std::vector<std::shared_ptr<const CVMessageCountDetail>> deduped;
    // If 5, 8 and 9 are kept with identifiers a, a and b, 5 and 9 remain: inserting the second a
    // fails, so 8 is skipped. The unread table is asked before the read one, and an id in neither
    // is left out.
    for (uint64_t id : kept) {
        auto identifier = identifiers.unreadIdentifiers.find(id);
        if (identifier == identifiers.unreadIdentifiers.end()) {
            identifier = identifiers.readIdentifiers.find(id);
            if (identifier == identifiers.readIdentifiers.end()) continue;
        }
        if (!seen.insert(identifier->second).second) continue;
        deduped.push_back(CVMessageCountDetail::countDetailWithLibraryID(static_cast<int64_t>(id), identifier->second));
    }
    ns::Array descriptions;
    for (const auto& detail : deduped) descriptions.push_back(ns::Value(detail->description()));

    std::string text;
    // The type is checked again because the evaluation had access to the context; an entry that is
    // no longer an array adds no lines.
    if (auto log = context.find("criterionLog"); log != context.end() && log->second.isArray())
        for (const auto& line : log->second.asArray()) text += line.stringValue() + "\n";
    text += "\nCorvane Results: " + found.cvStringList();
    text +=
        format("\nMessages Found In active accounts for mailbox %s\n DeDuped (%zu) ", name.c_str(), deduped.size()) +
        ns::Value(descriptions).description() + " ";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    text += format("\n Took %0.4f seconds", seconds);
    ns::SystemLog::log("com.apple.mail", "NSLog",
                       format("%zu Messages Found In active accounts for mailbox %s  took %0.4f seconds",
                              deduped.size(), name.c_str(), seconds));
    return text;
}

// The methods keep their own copies of the callback, since they outlive this call. It is asked
// when an action runs, so the mailbox is the one clicked at that moment and may be null.
void addActions(objc::ClassBuilder& provider, std::function<MailboxRef()> clicked) {
    provider
        .method("syncLabels:",
                [](objc::Object* self, objc::Object* sender) {
                    // A sender that is not a menu item, or an item whose represented object was
                    // cleared by validate(), leaves the target null and ends in the log message.
                    auto* item = dynamic_cast<appkit::MenuItem*>(sender);
                    auto target = item ? item->representedObject().asObject<mail::MFMailbox>() : nullptr;
                    if (!target) {
                        CVLogAlways("no Gmail mailbox to synchronise; nothing done");
                        return;
                    }
                    // Held weakly so queued work does not keep the controller alive; if it is gone
                    // by then, nothing is sent. The target mailbox is captured strongly and lasts
                    // until the work has run.
                    std::weak_ptr<objc::Object> controller = self->weak_from_this();
                    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
                        "_syncLabels:",
                        [controller, target] {
                            if (auto owner = controller.lock()) objc::send(owner.get(), "_syncLabels:", target);
                        },
                        CVPluginLocalizedString("SYNCHRONISING_LABELS"), 13, true));
                })
        .method("_syncLabels:",
                [](objc::Object*, MailboxRef mailbox) {
                    // Runs from the queued work. A system version below 11, or a mailbox or store
                    // lacking the needed selector, ends it without a fetch.
                    if (!mailbox || CV_OSVersion() < 11 || !objc::respondsToSelector(mailbox, "store")) return;
                    auto store = objc::send<mail::StoreRef>(mailbox, "store");
                    if (store && objc::respondsToSelector(store, "fetchGmailLabelsSinceModSeq:"))
                        objc::send(store, "fetchGmailLabelsSinceModSeq:", uint64_t{0});
                })
        .method("logAccountCommunications:",
                [clicked](objc::Object*, objc::Object*) {
                    auto mailbox = clicked();
                    auto account = accountOf(mailbox);
                    if (!account) return;
                    const std::string name = displayNameOf(account);
                    auto& defaults = CVDefaults::sharedDefaults();
                    const ns::Value traced = defaults.objectForKey(kTraceKey);
                    // Acts as a switch for one account at a time. With "Work" traced, choosing
                    // "Home" replaces the name; choosing "Home" again writes an empty value, which
                    // validate() shows as off.
                    defaults.setVolatileDefault(
                        traced.isString() && traced.asString() == name ? ns::Value() : ns::Value(name), kTraceKey);
                })
        .method("logMessageCounts:",
                [clicked](objc::Object*, objc::Object*) {
                    auto mailbox = clicked();
                    if (!mailbox) return;
                    // The mailbox is found here, before the work moves to the background queue,
                    // and the captured reference keeps it alive while the text is built.
                    showLater([mailbox] { return messageCountsText({mailbox}); }, "Messages for count: ");
                })
        .method("logSearch:", [clicked](objc::Object*, objc::Object*) {
            auto mailbox = clicked();
            if (!mailbox) return;
            // No prefix is passed, so showLater() does not log the whole text; searchText() has
            // already logged a one-line summary of its own.
            showLater([mailbox] { return searchText(mailbox); }, nullptr);
        });
}

}  // namespace MailboxesControllerAccountItems_CV
