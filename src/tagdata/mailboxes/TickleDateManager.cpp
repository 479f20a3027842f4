/*
 * Makes the follow-up date mailboxes and tells the user how many messages are due today or past
 * due. The mailbox half keeps a map from label to mailbox under lock_, built on first use and
 * rebuilt when the labels change. The notification half keeps one timer under scheduleLock_: when
 * it fires, notifyOfTodaysTickles() queues a run and sets the timer for the next day. Each run
 * goes through runOnce() on a serial queue, where search() finds the messages of a label,
 * countMessages() filters them and one notification reports the result. Waking the computer queues
 * a run without touching the timer, and a settings change cancels the timer and sets it again if
 * notifications are on.
 */
#include "src/tagdata/mailboxes/TickleDateManager.h"

#include <algorithm>
#include <cctype>

#include "platform/application/Application.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/notifications/UserNotifications.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/settings/CVTimeOfDay.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

CVDefaults& defaults() { return CVDefaults::sharedDefaults(); }

// Works byte by byte. The unsigned char parameter matters: passing a negative char to std::tolower
// is undefined.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One serial queue for the whole process, so two runs never overlap, and waitUntilRunsFinished()
// waits on the same queue that the runs use.
std::shared_ptr<ns::DispatchQueue> runQueue() {
    static const auto queue = ns::DispatchQueue::serial(kCVNotifyTodayQueueLabel);
    return queue;
}

// The follow-up group each label's tag criterion selects.
const std::vector<std::pair<std::string, std::string>>& groups() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"today", "Today"}, {"past", "PastDue"}, {"upcoming", "Upcoming"}, {"future", "Future"}};
    return table;
}

}  // namespace

// Copies the format one character at a time and replaces the first conversion only. "%ld due,
// 100%% sure" with "3" gives "3 due, 100% sure"; a second "%d" would stay as written.
std::string CVFillCountPlaceholder(const std::string& format, const std::string& text) {
    std::string out;
    bool filled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // Tested before the conversions, so "%%d" gives the text "%d" and does not take the count.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Skips length modifiers: in "%lld" at position 0, j stops at 3, on the "d", and the loop
        // goes on after it.
        std::size_t j = i + 1;
        while (j < format.size() && (format[j] == 'l' || format[j] == 'q')) ++j;
        const bool conversion = j < format.size() && std::string_view("@diu").find(format[j]) != std::string_view::npos;
        if (conversion && !filled) {
            out += text;
            filled = true;
            i = j;
        } else {
            // Only the percent sign is written and i stays put, so the characters after it are
            // copied by the next turns: "%s" comes out as "%s".
            out += '%';
        }
    }
    return out;
}

TickleDateManager& TickleDateManager::sharedInstance() {
    static auto* instance = new TickleDateManager();
    return *instance;
}

TickleDateManager::TickleDateManager() {
    const int64_t os = CV_OSVersion();
    if (os < 8) return;
    // On later systems the constructor sets no timer; the first one comes from
    // notifyOfTodaysTickles() or from a settings change.
    if (os == 8 && defaults().boolForKey("notifyOfTickleItems")) scheduleDailyRun(0);
    // Both observers capture this, which stays valid because the shared instance is never freed.
    wakeObserver_ = ns::workspaceNotificationCenter().addObserver(
        ns::NSWorkspaceDidWakeNotification, [this](const ns::Notification& note) { wakeFromSleep(note); });
    settingsObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        kCorvanePreferencesDidChange, [this](const ns::Notification& note) { preferencesDidChange(note); });
}

// ---- Mailboxes -----------------------------------------------------------------------------------

std::vector<std::string> TickleDateManager::tickleLabels() {
    std::vector<std::string> labels = {"Today", "Past", "Upcoming", "Future"};
    if (defaults().boolForKey("showAwaitingMailbox")) labels.push_back("Awaiting");
    return labels;
}

mail::MailboxRef TickleDateManager::smartMailBoxForTickleDate(const std::string& label) {
    const std::string lower = lowercase(label);
    // Handled apart because this mailbox has no due-date group in the table.
    if (lower == "awaiting") return smartMailBoxForAwaitingReplies();
    for (const auto& [name, group] : groups()) {
        if (name != lower) continue;
        return CVMakeTagSmartMailbox(
            CVPluginLocalizedString(label),
            CVStandardTagCriteria(CVTagLeafCriterion(kCVCriterionDueDate, kCVQualifierIs, group)), 0,
            kCVMailboxTypeTickle, "CVTickle://" + lower);
    }
    return nullptr;
}

mail::MailboxRef TickleDateManager::smartMailBoxForAwaitingReplies() {
    std::string keyword = defaults().stringForKey("awaitingKeyword");
    if (keyword.empty()) keyword = "@Waiting";
    mail::CriterionList criteria;
    const std::string custom = defaults().stringForKey("useCustomAwaitingMailbox");
    if (!custom.empty()) {
        CVInstallMailboxExtensions();  // the host classes are registered
        auto controller = objc::send<std::shared_ptr<mail::MailboxesController>>(ns::NSApp(), "mailboxesController");
        for (const auto& mailbox : controller ? controller->smartMailboxes() : mail::MailboxList{}) {
            // The setting holds a display name, and the first mailbox with that name is taken. The
            // criterion then refers to it by address.
            if (!mailbox || mailbox->displayName() != custom) continue;
            objc::Class criterionClass = CVclassFromName("MFMessageCriterion");
            criteria = {CVTagLeafCriterion(
                objc::send<std::string>(criterionClass, "stringForCriterionType:", mail::kCriterionTypeIsInMailbox), 0,
                mailbox->URLString())};
            break;
        }
    }
    // Reached when no custom mailbox is set and also when none has the chosen name, for instance
    // after it was renamed; the awaiting keyword matters only here.
    if (criteria.empty()) {
        auto sent = objc::createInstance<mail::MFMessageCriterion>(CVclassFromName("MFMessageCriterion"));
        if (sent) {
            sent->setCriterionType(mail::kCriterionTypeSpecialMailbox);
            // Before version 9 the mailbox type is set by key; from 9 on it has a setter of its
            // own.
            if (CV_OSVersion() < 9)
                sent->setValueForKey(ns::Value(mail::kSpecialMailboxSent), "_specialMailboxType");
            else
                sent->setSpecialMailboxTypeCode(mail::kSpecialMailboxSent);
        }
        criteria = {CVOmitJunkCriterion(), CVOmitTrashCriterion(), sent,
                    CVTagLeafCriterion(kCVCriterionKeyword, kCVQualifierIs, keyword)};
    }
    // The address ends in "awaitingreplies" although the map's key is "Awaiting", so a look-up by
    // address must use the longer form.
    return CVMakeTagSmartMailbox(CVPluginLocalizedString("AWAITING_REPLY_MAILBOX_NAME"), criteria, 0,
                                 kCVMailboxTypeTickle, "CVTickle://awaitingreplies");
}

// Returns a copy, which callers can go through without the lock. Settings are read when the map is
// built, so turning "showAwaitingMailbox" on shows its mailbox only after updateTickleMailboxes().
CVMailboxMap TickleDateManager::tickleMailboxes() {
    std::lock_guard guard(lock_);
    if (!map_) {
        CVMailboxMap map;
        for (const auto& label : tickleLabels())
            if (auto mailbox = smartMailBoxForTickleDate(label)) map[label] = mailbox;
        map_ = std::move(map);
    }
    return *map_;
}

void TickleDateManager::setTickleMailboxes(CVMailboxMap map) {
    {
        std::lock_guard guard(lock_);
        // An equal map returns before the call below, so the look-ups are not told of a rebuild
        // that changed nothing. With no map kept yet, even an empty one is stored.
        if (map_ && CVMailboxMapsEqual(*map_, map)) return;
        map_ = std::move(map);
    }
    CVMailboxCalls::tagMailboxesWereRebuilt();
}

mail::MailboxList TickleDateManager::tickleMailboxUids() { return CVMailboxesOfMap(tickleMailboxes()); }

mail::MailboxRef TickleDateManager::tickleMailboxWithIdentifier(const std::string& address) {
    return CVMailboxWithAddress(tickleMailboxes(), address);
}

bool TickleDateManager::updateTickleMailboxes() {
    // tickleMailboxes() takes this lock again below, which is why it is recursive.
    std::lock_guard guard(lock_);
    const auto labels = tickleLabels();
    const auto current = tickleMailboxes();
    if (CVLabelsMatchKeys(labels, current)) return false;
    CVMailboxMap map;
    for (const auto& label : labels) {
        // When "Awaiting" is added, the four date mailboxes stay the same objects and one new
        // mailbox is made.
        if (auto it = current.find(label); it != current.end())
            map[label] = it->second;
        else if (auto mailbox = smartMailBoxForTickleDate(label))
            map[label] = mailbox;
    }
    if (CVMailboxMapsEqual(map, current)) return false;
    map_ = std::move(map);
    return true;
}

// ---- Scheduling ----------------------------------------------------------------------------------

// Seconds from now until the set time of today (dayOffset 0) or of a later day.
static double secondsUntilSetTime(int dayOffset) {
    const std::string zone = ns::defaultTimeZoneName();
    const ns::Date now = ns::Clock::now();
    const ns::DateComponents today = ns::components(now, zone);
    // Counts in calendar days instead of adding 86400 seconds, so the set time stays the same on
    // the clock when daylight saving changes. The day may pass the end of the month, such as 32
    // January, and dateFromComponents() is left to carry it over.
    ns::DateComponents at{.year = today.year, .month = today.month, .day = today.day + dayOffset};
    const CVTimeOfDay time = CVTimeOfDayForKey("notificationAlarmTime", "8:00");
    at.hour = time.hour;
    at.minute = time.minute;
    return ns::dateFromComponents(at, zone).seconds - now.seconds;
}

// With the time set to 8:00, asking at 7:00 gives 3600. At 9:30 today's value is -5400, so
// tomorrow's is used: 81000, when no clock change lies between.
double TickleDateManager::intervalUntilNextNotification() {
    const double seconds = secondsUntilSetTime(0);
    return seconds >= 0 ? seconds : secondsUntilSetTime(1);
}

void TickleDateManager::scheduleDailyRun(double seconds) {
    std::lock_guard guard(scheduleLock_);
    // Cancelling the old timer before its handle is overwritten keeps a single run pending. The
    // lock is not recursive, so callers must not hold it.
    dailyRun_.invalidate();
    dailyRun_ = ns::RunLoop::main().addTimer(seconds, false, [this] { notifyOfTodaysTickles(); });
}

void TickleDateManager::notifyOfTodaysTickles() {
    _notifyOfTodaysTickles();
    // If the timer fires half a second early, this gives 0.5, which is under 60, so tomorrow's
    // time is taken instead. The timer is renewed whatever "notifyOfTickleItems" says; runOnce()
    // checks that setting itself.
    double seconds = intervalUntilNextNotification();
    // A run at (or just before) the set time: the next one is tomorrow's, never a loop of runs.
    if (seconds < kCVMinimumSecondsBetweenDailyRuns) seconds = secondsUntilSetTime(1);
    scheduleDailyRun(seconds);
}

void TickleDateManager::preferencesDidChange(const ns::Notification&) {
    {
        std::lock_guard guard(scheduleLock_);
        // Cancelled in either case, so that a new alarm time takes effect and switching
        // notifications off leaves no timer behind.
        dailyRun_.invalidate();
        dailyRun_ = {};
    }
    // Outside the scope above, because scheduleDailyRun() takes the same lock and would deadlock.
    if (defaults().boolForKey("notifyOfTickleItems")) scheduleDailyRun(intervalUntilNextNotification());
}

void TickleDateManager::wakeFromSleep(const ns::Notification&) {
    // The run also needs "notifyOfTickleItems", which runOnce() tests, so both settings must be on
    // for a notice after waking.
    if (defaults().boolForKey("notifyOfTickleItemsWhenWaking")) _notifyOfTodaysTickles();
}

std::optional<ns::Date> TickleDateManager::nextDailyRunDate() const {
    std::lock_guard guard(scheduleLock_);
    if (!dailyRun_.isValid()) return std::nullopt;
    return dailyRun_.fireDate();
}

void TickleDateManager::_notifyOfTodaysTickles() {
    runQueue()->async([this] { runOnce(); });
}

void TickleDateManager::waitUntilRunsFinished() { runQueue()->waitUntilIdle(); }

void TickleDateManager::resetForTesting() {
    {
        // The two locks are taken one after the other, never together. Runs already queued are not
        // stopped.
        std::lock_guard guard(lock_);
        map_.reset();
    }
    std::lock_guard guard(scheduleLock_);
    dailyRun_.invalidate();
    dailyRun_ = {};
}

// ---- The run -------------------------------------------------------------------------------------

mail::MessageList TickleDateManager::search(const std::string& label) {
    // Makes the mailbox just for its criterion instead of reading the kept map, so a run does not
    // need lock_.
    auto mailbox = smartMailBoxForTickleDate(label);
    if (!mailbox) return {};
    objc::Class library = CVclassFromName("MFLibrary");
    if (CV_OSVersion() >= 9)
        return objc::send<mail::MessageList>(
            library, "messagesMatchingCriterion:options:searchType:", mailbox->criterion(), int64_t{0}, int64_t{0});
    return objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:", mailbox->criterion(),
                                         int64_t{0});
}

// The caller owns digests, which carries the IDs already counted; passing the same set to a second
// call would leave out messages counted in the first.
int64_t TickleDateManager::countMessages(const mail::MessageList& messages, const mail::MailboxList& trash,
                                         std::set<std::string>& digests, std::string* logLine, const char* marker) {
    objc::Class library = CVclassFromName("Library");
    int64_t count = 0;
    for (const auto& message : messages) {
        if (!message) continue;
        // Written before the tests below, so the log also lists messages that are left out; only
        // counted ones get the marker.
        if (logLine) *logLine += "\n\t " + MCMessage_CV::descriptionWithDetails(message, 643);
        const std::string digest = objc::send<std::string>(message, "messageIDHeaderDigest");
        if (digest.empty() || digests.count(digest)) continue;
        if (objc::send<bool>(message, "isDeleted")) continue;
        auto mailbox = objc::send<mail::MailboxRef>(message, "mailbox");
        if (mailbox && std::find(trash.begin(), trash.end(), mailbox) != trash.end()) continue;
        if (!objc::send<bool>(library, "_isActiveMailboxID:", objc::send<int64_t>(message, "mailboxID"))) continue;
        // Recorded only after the message has passed each test. If one copy lies in the trash and
        // another in an active mailbox, the first does not use up the ID and the second is
        // counted, whatever their order.
        digests.insert(digest);
        ++count;
        if (logLine) *logLine += marker;
    }
    return count;
}

void TickleDateManager::runOnce() {
    // Read when the run starts, not when it was queued, so switching the setting off also silences
    // runs still waiting.
    if (!defaults().boolForKey("notifyOfTickleItems")) return;
    CVInstallMailboxExtensions();
    objc::Class account = CVclassFromName("MFMailAccount");
    const auto trash =
        objc::send<mail::MailboxList>(account, CV_OSVersion() >= 9 ? "trashMailboxes" : "trashMailboxUids");
    const bool logging = CVLogKeyIsOn("logTickleNotifications");

    std::string text;
    std::optional<std::string> title, tickle;
    {
        const auto found = search("Today");
        std::set<std::string> digests;
        std::string log;
        const int64_t count = countMessages(found, trash, digests, logging ? &log : nullptr, " - notifying!");
        if (logging) CVLog("logTickleNotifications", "Notifying Todays Messages %s", log.c_str());
        if (count > 0) {
            title = CVPluginLocalizedString("TODAYS_TICKLES_USERNOTIFICATION_TITLE");
            text += CVFillCountPlaceholder(CVPluginLocalizedString("MESSAGES_DUE_TODAY_USERNOTIFICATION_DESCRIPTION"),
                                           std::to_string(count));
            tickle = "TickleToday";
        }
    }
    if (!defaults().boolForKey("doNotNotifyPastDueTickleItems")) {
        const auto found = search("Past");
        // A fresh set, so what was counted for today has no effect on the past-due count.
        std::set<std::string> digests;
        std::string log;
        const int64_t count = countMessages(found, trash, digests, logging ? &log : nullptr, " -- Notifying!");
        if (logging) CVLog("logTickleNotifications", "Notifying Past Due Messages %s", log.c_str());
        if (count > 0) {
            // A title already set means that today's part is there. With 2 due today and 3 past
            // due, the note gets the general title, two lines of text and "TickleTodayAndPast".
            if (title) {
                title = CVPluginLocalizedString("TICKLE_MESSAGES_USERNOTIFICATION_TITLE");
                text += "\n";
                tickle = "TickleTodayAndPast";
            } else {
                title = CVPluginLocalizedString("PAST_DUE_USERNOTIFICATION_TITLE");
                tickle = "TicklePast";
            }
            text += CVFillCountPlaceholder(CVPluginLocalizedString("MESSAGES_PAST_DUE_USERNOTIFICATION_DESCRIPTION"),
                                           std::to_string(count));
        }
    }
    // Text is added only where tickle is set too, so past this line it is valid to dereference
    // tickle.
    if (text.empty()) return;
    ns::UserNotification note;
    note.title = title.value_or("");
    note.informativeText = text;
    note.userInfo = ns::Dictionary{{"Tickle", *tickle}};
    // A new identifier for each note, so that it does not stand for one delivered earlier.
    note.identifier = NSString_uuid::UUID();
    ns::UserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
}
