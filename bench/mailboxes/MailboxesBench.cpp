// The plug-in's smart mailboxes file and the sidebar at a realistic size. Targets on the 8-core
// machine: reading a file of 500 smart mailboxes in 50 folders (every fifth one testing a tag),
// taking the tag mailboxes out and merging it with the host's list (the host's list holds three
// mailboxes of its own) at most 25 ms; one reload of the sidebar's outline with the Keyword
// section open on 300 keyword mailboxes (the data source's answers, the cached titles dropped at
// the end of the pass) at most 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/BenchHome.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/Sidebar.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/MailboxesController_CV.h"
#include "src/mailboxes/ui/CVSidebarSections.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"

namespace {

ns::Value mailbox(const std::string& id, bool tag) {
    ns::Array criteria{ns::Value(ns::Dictionary{{"Header", ns::Value(tag ? "CorvaneKeyWord" : "Subject")},
                                                {"Qualifier", ns::Value(int64_t{3})},
                                                {"Expression", ns::Value("x" + id)}})};
    return ns::Value(ns::Dictionary{{"MailboxID", ns::Value(id)},
                                    {"MailboxName", ns::Value("Box " + id)},
                                    {"MailboxType", ns::Value(int64_t{7})},
                                    {"MailboxAllCriteriaMustBeSatisfied", ns::Value(true)},
                                    {"MailboxCriteria", ns::Value(criteria)}});
}

// 50 folders of 10 smart mailboxes; every fifth tests a tag.
ns::Array pluginList() {
    ns::Array folders;
    for (int f = 0; f < 50; ++f) {
        ns::Array children;
        for (int c = 0; c < 10; ++c)
            children.push_back(mailbox("M-" + std::to_string(f) + "-" + std::to_string(c), (f * 10 + c) % 5 == 0));
        folders.push_back(ns::Value(ns::Dictionary{{"MailboxID", ns::Value("F-" + std::to_string(f))},
                                                   {"MailboxName", ns::Value("Folder " + std::to_string(f))},
                                                   {"MailboxType", ns::Value(int64_t{8})},
                                                   {"MailboxChildren", ns::Value(children)}}));
    }
    return folders;
}

void BM_ReadAndMergeSmartMailboxesFile(benchmark::State& state) {
    const std::string folder = ns::makeTemporaryDirectory("cv-bench-smbs-");
    const std::string path = folder + "/CorvaneSmartMailboxes.plist";
    const ns::Array plugin = pluginList();
    ns::writePropertyListFile(path, ns::Value(plugin));
    ns::Array native = MailboxesController_CV::removingCorvaneMailboxes(plugin);
    for (int i = 0; i < 3; ++i) native.insert(native.begin() + 10 * i, mailbox("Host-" + std::to_string(i), false));
    size_t merged = 0;
    for (auto _ : state) {
        auto list = MailboxesController_CV::readListFile(path);
        if (!list) {
            state.SkipWithError("the file did not read");
            break;
        }
        const auto filtered = MailboxesController_CV::removingCorvaneMailboxes(*list);
        benchmark::DoNotOptimize(filtered);
        merged = MailboxesController_CV::merging(*list, native).size();
    }
    state.counters["top_level_merged"] = static_cast<double>(merged);
    ns::removeItem(folder);
}
BENCHMARK(BM_ReadAndMergeSmartMailboxesFile)->Unit(benchmark::kMillisecond);

void BM_SidebarReloadWith300KeywordMailboxes(benchmark::State& state) {
    benchsupport::BenchHome home("cv-bench-sidebar-");
    auto& defaults = CVDefaults::sharedDefaults();
    defaults.setVolatileDefault(ns::Value(true), "showKeywordMailboxes");
    defaults.setVolatileDefault(ns::Value(false), "omitPreferredKeywordsMailbox");
    defaults.setVolatileDefault(ns::Value(false), "includeFinderTags");
    auto& keywords = KeywordManager::sharedInstance();
    keywords.waitForInitialization();
    CorvaneKeywordList list;
    for (int i = 0; i < 300; ++i) {
        auto k = CorvaneKeyword::make();
        k->setTitle("Keyword " + std::to_string(1000 + i));
        k->setSource(17);
        list.push_back(k);
    }
    keywords.setKeywords(list);
    KeywordMailboxes::shared().updateKeywordSmartMailboxes();
    mail::registerSidebarClasses();
    CVInstallSidebarSections();
    auto outline = mail::sidebarOutlineView();
    outline->reloadData();
    outline->expandItem(ns::Value("KeywordSection"));
    ns::RunLoop::main().runUntilIdle();
    for (auto _ : state) {
        outline->reloadData();
        // The cached titles live for one pass of the main queue.
        ns::RunLoop::main().runUntilIdle();
    }
    state.counters["rows"] = static_cast<double>(outline->numberOfRows());
    CVUninstallSidebarSections();
    mail::resetSidebarForTesting();
    keywords.setKeywords({});
}
BENCHMARK(BM_SidebarReloadWith300KeywordMailboxes)->Unit(benchmark::kMillisecond);

}  // namespace
