// The keyword token area with 5,000 keywords: the first layout (buttons made and placed), and a
// layout of the unchanged list, which must return before touching any view ("views touched" 0).
#include <benchmark/benchmark.h>

#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"

namespace {

// Times the layout of a keyword area that gets its 5,000 titles from a small data source and sits
// in a window's content view. The first benchmark builds a new fixture for each iteration, since
// an area can have its first layout only once; the second keeps one fixture, lays it out
// beforehand and then repeats the call.
class Source : public CorvaneKeywordAreaDataSource {
public:
    CorvaneKeywordList list;
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView&, uint32_t) override { return list; }
};

struct Fixture {
    std::shared_ptr<appkit::Window> window = appkit::Window::make(appkit::makeRect(0, 0, 400, 300), "Tags");
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<CVKeywordTokenAreaView> area = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 400, 300));
    Fixture() {
        // Runs again for each fixture, so this call and the class registration below must bear
        // being repeated in one process.
        ns::Thread::markMainThread();
        CVRegisterTaggingWindowClasses();
        for (int i = 0; i < 5000; ++i)
            source->list.push_back(CorvaneKeyword::keywordWithTitle("Keyword " + std::to_string(i)));
        area->setDataSource(source);
        window->contentView()->addSubview(area);
    }
};

void BM_FirstLayoutOf5000(benchmark::State& state) {
    for (auto _ : state) {
        // Making the window, the area and the 5,000 keywords is kept off the clock.
        state.PauseTiming();
        Fixture f;
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.area->tileWithRefilter(true, true, false));
        state.PauseTiming();
        // Lets go of the fixture's window while the clock is still stopped.
        f.window.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_FirstLayoutOf5000)->Unit(benchmark::kMillisecond);

void BM_UnchangedLayoutOf5000(benchmark::State& state) {
    Fixture f;
    f.area->tileWithRefilter(true, true, false);
    // Read after the first layout, so the views made there are not counted.
    const uint64_t before = f.area->viewTouches();
    for (auto _ : state) benchmark::DoNotOptimize(f.area->tileWithRefilter(true, false, false));
    // The difference covers all iterations together, so a single touch in any of them shows up.
    state.counters["views touched"] = static_cast<double>(f.area->viewTouches() - before);
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_UnchangedLayoutOf5000)->Unit(benchmark::kMillisecond);

}  // namespace
