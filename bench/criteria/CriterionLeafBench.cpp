// Latency of one tag leaf over a library of 100,000 tagged messages (10% carry the keyword "Work"
// and the project "Alpha", 10% a note, 20% a priority and a due date spread over two months):
// keyword and project leaves from the name indexes, the note full-text search, priority and
// due-date statements, and "Has Corvane". Targets on the 8-core machine: keyword and project at
// most 1 ms, note 10 ms, priority and due date 20 ms, "Has Corvane" 60 ms. run-criteria-bench
// compares the keyword leaf with "notmuch count" over the same messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "bench/support/BenchHome.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

// CV_BENCH_MESSAGES sets the library's size (run-criteria-bench gives notmuch the same).
const int kMessages =
    std::getenv("CV_BENCH_MESSAGES") ? std::max(1, std::atoi(std::getenv("CV_BENCH_MESSAGES"))) : 100000;

struct Library : benchsupport::BenchHome {
    Library() : BenchHome("cv-criteria-bench-") {
        auto db = controller->mainDatabase();
        const std::string series = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < " +
                                   std::to_string(kMessages) + ") ";
        const int64_t now = static_cast<int64_t>(ns::Clock::now().toUnix());
        db->executeUpdate("BEGIN TRANSACTION");
        db->executeUpdate(series +
                          "INSERT INTO tagdata (LibraryID, tags, notes, priority, GMailMsgID) SELECT x, "
                          "CASE WHEN x % 10 = 0 THEN '{\"corvaneKeyWords\":[\"Work\"]}' WHEN x % 3 = 0 THEN '{}' "
                          "ELSE '{\"corvaneKeyWords\":[\"K\"]}' END, "
                          "CASE WHEN x % 10 = 3 THEN 'note ' || x || ' about the quarterly report' END, "
                          "CASE WHEN x % 5 = 1 THEN x / 5 % 5 + 1 END, 0 FROM c");
        db->executeUpdate(series + "INSERT INTO Keywords SELECT 'Keyword' || (x % 50), x FROM c WHERE x % 3 <> 0");
        db->executeUpdate(series + "INSERT INTO Keywords SELECT 'Work', x FROM c WHERE x % 10 = 0");
        db->executeUpdate(series + "INSERT INTO Projects SELECT 'Alpha', x FROM c WHERE x % 10 = 0");
        db->executeUpdate(series + "INSERT INTO Projects SELECT 'Project' || (x % 20), x FROM c WHERE x % 10 = 5");
        db->executeUpdate(series +
                          "INSERT INTO Notes (libraryID, note) SELECT x, 'note ' || x || "
                          "' about the quarterly report' FROM c WHERE x % 10 = 3");
        db->executeUpdate(series + "INSERT INTO DueDates SELECT " + std::to_string(now) +
                          " + (x % 61 - 30) * 86400, x FROM c WHERE x % 5 = 2");
        db->executeUpdate("COMMIT TRANSACTION");
        CVDataLibrary::install(controller);
        CVInstallCriterionExtensions();
        CVDefaults::sharedDefaults().setVolatileDefault(true, "includeEventsInDueDateQueries");
    }
};

Library& library() {
    static Library* shared = new Library();
    return *shared;
}

void leaf(benchmark::State& state, const char* identifier, int64_t qualifier, const char* expression) {
    library();
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    size_t found = 0;
    for (auto _ : state) {
        auto ids = MFCriterion_CV::messageIndexesForCorvaneSQLQuery(c);
        found = ids ? ids->count() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["messages"] = static_cast<double>(found);
}

BENCHMARK_CAPTURE(leaf, keyword_is_Work, "Corvane KeyWord", 3, "Work")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, project_is_Alpha, "Corvane Project", 3, "Alpha")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, note_contains_quarterly, "Corvane Comment", 0, "quarterly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, priority_above_3, "Corvane Priority", 6, "3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, due_today, "Corvane Due Date", 3, "Today")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, due_upcoming, "Corvane Due Date", 3, "Upcoming")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, due_within_7_days, "Corvane Due Date", 5, "7")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(leaf, has_corvane, "Has Corvane", 0, "")->Unit(benchmark::kMillisecond);

// The host's library of the same messages (a third unread, one in twenty in the trash), for the
// compound that mixes a tag leaf with the host's own: keyword "Work", not in the trash, unread.
// Target: at most 30 ms; run-criteria-bench compares it with
// notmuch count 'tag:work and tag:unread and not folder:Trash'.
bool hostLibrary() {
    static const bool made = [] {
        const std::string folder = library().home + "/hostlib";
        ns::createDirectory(folder + "/MailData", true);
        std::vector<mail::EnvelopeMessage> rows;
        rows.reserve(kMessages);
        for (int x = 1; x <= kMessages; ++x) {
            mail::EnvelopeMessage m;
            m.libraryID = x;
            m.mailbox = x % 20 == 7 ? 2 : 1;
            m.flags = x % 3 == 1 ? 0 : 1;
            m.messageID = "<m" + std::to_string(x) + "@bench>";
            rows.push_back(std::move(m));
        }
        const std::string envelope = folder + "/MailData/Envelope Index";
        if (!mail::createEnvelopeIndex(
                envelope, std::nullopt,
                {{1, mail::localMailboxURL("Local", "INBOX")}, {2, mail::localMailboxURL("Local", "Trash")}}, rows))
            return false;
        mail::LibrarySearch::registerClasses();
        mail::LibraryDatabase::setMailFolder(folder);
        mail::LibraryQueries::setEnvelopeIndexPath(envelope);
        mail::LibraryDatabase::reset();
        return true;
    }();
    return made;
}

void BM_AllOfWorkUnreadNotInTrash(benchmark::State& state) {
    library();
    if (!hostLibrary()) {
        state.SkipWithError("no host library");
        return;
    }
    auto keyword = mail::MFMessageCriterion::make();
    keyword->setCriterionIdentifier("Corvane KeyWord");
    keyword->setQualifier(3);
    keyword->setExpression("Work");
    auto notInTrash = mail::MFMessageCriterion::make();
    notInTrash->setCriterionType(mail::kCriterionTypeNotInTrash);
    auto unread = mail::MFMessageCriterion::make();
    unread->setCriterionIdentifier("Flag");
    unread->setQualifier(7);
    unread->setExpression("MessageIsRead");
    auto all = mail::MFMessageCriterion::make();
    all->setCriterionIdentifier("Compound");
    all->setCriterionType(mail::kCriterionTypeCompound);
    all->setAllCriteriaMustBeSatisfied(true);
    all->setCriteria({keyword, notInTrash, unread});
    size_t found = 0;
    for (auto _ : state) {
        // Each run asks the library again, as a new search would.
        CVCriterionCaches::clearResults();
        found = CVCriterionSetEvaluation::messageIndexesForCriterion(all).count();
        benchmark::DoNotOptimize(found);
    }
    state.counters["messages"] = static_cast<double>(found);
}
BENCHMARK(BM_AllOfWorkUnreadNotInTrash)->Unit(benchmark::kMillisecond);

}  // namespace
