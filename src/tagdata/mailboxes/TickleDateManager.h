#pragma once
// TickleDateManager: the follow-up (tickle) date mailboxes and the daily due-date notification.
//
// Mailboxes: Today, Past, Upcoming and Future (plus Awaiting while "showAwaitingMailbox" is on),
// each a tag smart mailbox whose tag criterion is "Corvane Due Date" with the label's group; the
// Awaiting mailbox finds messages that wait for a reply (sent messages with the awaiting keyword,
// or the messages of the user's own smart mailbox named by "useCustomAwaitingMailbox"). The map
// from label to mailbox is built on first use and replaced by updates, under the manager's lock.
//
// Notifications: once a day at "notificationAlarmTime" (and, when the user wants it, after the
// computer wakes) one run on the serial queue "quenbry.Corvane.NotifyTodayQueue" counts the
// messages of the Today and Past mailboxes (each Message-ID once; deleted messages, trash
// mailboxes and inactive mailboxes left out) and delivers one user notification with the user
// info {"Tickle": "TickleToday" | "TicklePast" | "TickleTodayAndPast"}.
// The daily run is a timer on the main run loop, whichever thread schedules it; at most one is
// pending, and the run at the set time schedules the next one at least a minute ahead (so a run
// at exactly the set time cannot schedule itself again at once).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MCMessage.h"
#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"

inline constexpr const char* kCVNotifyTodayQueueLabel = "quenbry.Corvane.NotifyTodayQueue";
// The nearest the next daily run may be after a run.
inline constexpr double kCVMinimumSecondsBetweenDailyRuns = 60;

class TickleDateManager {
public:
    // Made once, thread safe, never freed; making it starts observing wake-ups and settings
    // changes (and on OS X 10.8 schedules a run at the next turn of the main run loop).
    static TickleDateManager& sharedInstance();

    // ---- Mailboxes ----
    std::vector<std::string> tickleLabels();
    // Any case of "today", "past", "upcoming", "future" (named after the label as written) or
    // "awaiting"; null for another label.
    mail::MailboxRef smartMailBoxForTickleDate(const std::string& label);
    mail::MailboxRef smartMailBoxForAwaitingReplies();
    CVMailboxMap tickleMailboxes();
    // Replaces the map unless the new one equals it.
    void setTickleMailboxes(CVMailboxMap map);
    mail::MailboxList tickleMailboxUids();
    mail::MailboxRef tickleMailboxWithIdentifier(const std::string& address);
    bool updateTickleMailboxes();

    // ---- Due-date notifications ----
    // Queues a run now and (re)schedules the daily run.
    void notifyOfTodaysTickles();
    // Queues one run on the serial queue and returns at once.
    void _notifyOfTodaysTickles();
    // Seconds from now until the set time today, or tomorrow when it has passed (0 exactly at it).
    double intervalUntilNextNotification();
    // Cancels the pending daily run and, with "notifyOfTickleItems" on, schedules one.
    void preferencesDidChange(const ns::Notification& note);
    // With "notifyOfTickleItemsWhenWaking" on, queues one run.
    void wakeFromSleep(const ns::Notification& note);

    // When the pending daily run fires; none when nothing is pending.
    std::optional<ns::Date> nextDailyRunDate() const;
    // Returns when every queued run has finished (tests and demos).
    void waitUntilRunsFinished();
    // Forgets the mailbox map and cancels the pending daily run (tests).
    void resetForTesting();

    // Counts found messages: each Message-ID digest once, not deleted, not in a trash mailbox, in an
    // active mailbox. logLine collects descriptions when given; marker follows counted ones.
    static int64_t countMessages(const mail::MessageList& messages, const mail::MailboxList& trash,
                                 std::set<std::string>& digests, std::string* logLine, const char* marker);

    TickleDateManager(const TickleDateManager&) = delete;
    TickleDateManager& operator=(const TickleDateManager&) = delete;

private:
    TickleDateManager();
    void scheduleDailyRun(double seconds);
    void runOnce();
    mail::MessageList search(const std::string& label);

    std::recursive_mutex lock_;  // the mailbox map
    std::optional<CVMailboxMap> map_;
    mutable std::mutex scheduleLock_;
    ns::TimerHandle dailyRun_;
    ns::ObserverToken wakeObserver_, settingsObserver_;
};

// Fills the one count placeholder of a localized description ("%@", "%ld", "%d" or the like) with
// the text; "%%" gives "%", any other "%" stays as it is. Never used as a printf format.
std::string CVFillCountPlaceholder(const std::string& format, const std::string& text);
