// Shows the tag smart mailboxes of a sample mail home and one due-date notification run.
//
//   cv-tag-mailboxes-demo [--db PATH]
//
// HOME is the sample home: its keyword list gives the Keyword mailboxes, the tag database at PATH
// (default ~/Library/Mail/Quenbry/RebuiltCorvane5Data.db) the projects, and its follow-up groups
// answer the library searches of the run, made at 08:00 on 2026-02-15 (local time).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/application/Application.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/notifications/UserNotifications.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

// Renders a criterion tree as one line of text by calling itself on the parts of a compound. A
// compound "A" holding an unnamed leaf X with qualifier 1 and expression b, then a special mailbox
// of type 7, reads "A" all of [X q1 "b", special mailbox 7]. A null criterion reads (none).
std::string describe(const mail::CriterionRef& c) {
    if (!c) return "(none)";
    if (c->criterionType() == mail::kCriterionTypeCompound) {
        std::string out = "\"" + c->name() + "\" all of [";
        bool first = true;
        for (const auto& sub : c->criteria()) {
            out += (first ? "" : ", ") + describe(sub);
            first = false;
        }
        return out + "]";
    }
    if (c->criterionType() == mail::kCriterionTypeSpecialMailbox)
        return "special mailbox " + std::to_string(c->specialMailboxTypeCode());
    // A leaf with a name shows its identifier alone; the qualifier and expression appear just for
    // unnamed leaves.
    if (!c->name().empty()) return c->criterionIdentifier();
    return c->criterionIdentifier() + " q" + std::to_string(c->qualifier()) + " \"" + c->expression() + "\"";
}

// A null mailbox prints nothing, so callers can pass on what a lookup gave them without testing
// it. The column widths are minimums: a longer URL or name pushes the rest of its row to the right
// and is not cut.
void show(const mail::MailboxRef& box) {
    if (!box) return;
    std::string criteria;
    for (const auto& c : box->criteria()) criteria += (criteria.empty() ? "" : "; ") + describe(c);
    std::printf("   %-32s %-18s %s\n", box->URLString().c_str(), box->displayName().c_str(), criteria.c_str());
}

// The tag leaf of a mailbox's criterion tree with the identifier, or null.
mail::CriterionRef findLeaf(const mail::CriterionRef& c, const std::string& identifier) {
    if (!c) return nullptr;
    // The node itself is tested before its parts, so the search runs depth first and gives the
    // first match in criteria order.
    if (c->criterionIdentifier() == identifier) return c;
    for (const auto& sub : c->criteria())
        if (auto found = findLeaf(sub, identifier)) return found;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    const char* home = std::getenv("HOME");
    // Without HOME the default path starts at the current directory. A later --db replaces it
    // whole.
    std::string db = std::string(home ? home : ".") + "/Library/Mail/Quenbry/RebuiltCorvane5Data.db";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        constexpr const char* kUsage = "usage: cv-tag-mailboxes-demo [--db PATH]\n";
        // A --db that ends the command line fails the second test and drops to the last branch,
        // which words it as "no value after --db".
        if (arg == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "cv-tag-mailboxes-demo: %s %s\n%s",
                         arg == "--db"            ? "no value after"
                         : arg.rfind("-", 0) == 0 ? "unknown option"
                                                  : "unexpected",
                         arg.c_str(), kUsage);
            return 2;
        }
    }

    // The host's classes have to exist before the plug-in's extensions are installed on them.
    mail::registerHostClasses();
    CVInstallKeywordListFile();
    CVInstallMailboxExtensions();
    CVInstallMailboxExtension();
    // On a mail release its version gate refuses, the plug-in installs nothing and asks to quit.
    if (ns::NSApp()->terminationRequested()) {
        std::fprintf(stderr, "Error: the plug-in does not run on this mail release and asked to quit\n");
        return 1;
    }
    // The switches are set before the managers below are first asked for anything, so the mailbox
    // kinds are already turned on when their mailboxes are read.
    auto& defaults = CVDefaults::sharedDefaults();
    for (const char* key :
         {"showKeywordMailboxes", "showProjectMailboxes", "showAwaitingMailbox", "notifyOfTickleItems"})
        defaults.setVolatileDefault(true, key);
    defaults.setVolatileDefault(false, "doNotNotifyPastDueTickleItems");
    // The same time is posted with the preferences change further down, and the test clock is set
    // to that hour; change the three together.
    defaults.setVolatileDefault("8:00", "notificationAlarmTime");

    // This controller has to outlive the search matcher installed below, which holds a reference
    // to it and queries it during the run.
    auto controller = CVDBController::initWithDatabasePath(db);
    if (!controller || !controller->mainDatabase()) {
        std::fprintf(stderr, "Error: cannot open the tag database %s\n", db.c_str());
        return 1;
    }

    auto& keywords = KeywordManager::sharedInstance();
    keywords.waitForInitialization();
    std::printf("Keyword mailboxes\n");
    show(KeywordMailboxes::shared().smartMailboxForPreferredKeywords());
    // The map can come back null; an empty one takes its place so that the loop needs no null
    // test. The labels set the printing order, and a label with no mailbox in the map is passed
    // over.
    auto keywordMap = KeywordMailboxes::shared().keywordMailboxes();
    if (!keywordMap) keywordMap = std::make_shared<const CVMailboxMap>();
    for (const auto& title : KeywordMailboxes::shared().keywordMailboxLabels())
        if (keywordMap->count(title)) show(keywordMap->at(title));

    auto& projects = ProjectManager::sharedInstance();
    projects.waitForInitialization();
    // Has to come before setAllProjects, which would otherwise replace the project list while file
    // writes are still on.
    projects.setSuspendFileWrites(true);  // the database's projects, for this run only
    ns::Array list;
    auto titles = CVDBCore::allProjects(*controller);
    // Takes the first four titles at most: six titles give entries 0 to 3, and an empty database
    // gives an empty list.
    for (std::size_t i = 0; i < titles.size() && i < 4; ++i)
        list.push_back(ns::Dictionary{{"title", ns::Value(titles[i])}});
    projects.setAllProjects(list);
    std::printf("Project mailboxes\n");
    show(ProjectMailboxes::shared().smartMailboxForPreferredProjects());
    auto projectMap = ProjectMailboxes::shared().projectMailboxes();
    if (!projectMap) projectMap = std::make_shared<const CVMailboxMap>();
    for (const auto& title : ProjectMailboxes::shared().projectMailboxLabels())
        if (projectMap->count(title)) show(projectMap->at(title));

    auto& tickles = TickleDateManager::sharedInstance();
    std::printf("Follow-up mailboxes\n");
    auto tickleMap = tickles.tickleMailboxes();
    for (const auto& label : tickles.tickleLabels())
        if (tickleMap.count(label)) show(tickleMap.at(label));

    // The library answers a follow-up search with the database's group of that day.
    auto inbox = mail::MFMailbox::make();
    inbox->setMailboxName("INBOX");
    inbox->setMailboxID(1);
    // The lambda captures main's locals by reference, so it may be called only while main is
    // running. It ignores its second argument.
    mail::LibrarySearch::setMatcher([&](const mail::CriterionRef& criterion, int64_t) {
        mail::MessageList out;
        // The due-date leaf may sit deep inside a compound, hence the tree search. A criterion
        // without one gets an empty answer.
        auto leaf = findLeaf(criterion, "Corvane Due Date");
        if (!leaf) return out;
        auto groups = CVDBCore::messageIndexesByTickleDateGroups(*controller);
        // The leaf's expression serves as the key of the day's group, so it must be spelled as the
        // database spells its group names.
        for (uint64_t id : groups[leaf->expression()]) {
            // The header is derived from the library id, which keeps it distinct for each message:
            // id 42 becomes <42@sample>.
            auto message = mail::LibraryMessages::addMessage(
                {.libraryID = id, .messageIDHeader = "<" + std::to_string(id) + "@sample>", .subject = "sample"});
            mail::LibrarySearch::setMailbox(message, inbox);
            out.push_back(message);
        }
        return out;
    });

    // The clock is set before the notification goes out, so that the run works with this date and
    // not the real one.
    ns::Clock::setNowForTesting(ns::dateFromComponents({.year = 2026, .month = 2, .day = 15, .hour = 8}));
    std::printf("Due-date run at %s\n", ns::formatDate(ns::Clock::now(), "yyyy-MM-dd HH:mm").c_str());
    // Nothing here calls the run directly: the preferences change is posted, the main loop is
    // drained, and then unfinished runs are waited for. Delivered notifications are read after all
    // three steps, since an earlier read could miss some.
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, {}, {{"notificationAlarmTime", "8:00"}});
    ns::RunLoop::main().runUntilIdle();
    tickles.waitUntilRunsFinished();
    auto delivered = ns::UserNotificationCenter::defaultUserNotificationCenter().deliveredNotifications();
    if (delivered.empty()) std::printf("   nothing due: no notification\n");
    for (const auto& note : delivered) {
        std::string text = note.informativeText;
        // Line breaks become bars so that each notification stays on one output line.
        for (auto& ch : text)
            if (ch == '\n') ch = '|';
        std::printf("   title \"%s\", text \"%s\", user info Tickle=%s\n", note.title.c_str(), text.c_str(),
                    note.userInfo.at("Tickle").stringValue().c_str());
    }
    if (auto next = tickles.nextDailyRunDate())
        std::printf("   next run %s\n", ns::formatDate(*next, "yyyy-MM-dd HH:mm").c_str());
    // Closed last, because the matcher reads this database for as long as a run may search.
    controller->closeMainDatabase();
    return 0;
}
