#include "src/tagwindow/CVKeywordListWindow.h"

#include "platform/appkit/ScrollView.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"
#include "src/tagwindow/CVTokenButton.h"

namespace {

constexpr uint32_t kListScope = 85;  // preferred, Gmail labels, local and shared keywords

class KeywordList : public CorvaneKeywordAreaDataSource, public CVKeywordTokenEditingDelegate {
public:
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) override {
        return KeywordManager::sharedInstance().keywordsForAreaView(&area, scope);
    }
    std::optional<int> keywordEditorShouldSaveKeyword(CVKeywordTokenEditingWindowController&,
                                                      const CorvaneKeywordPtr&) override {
        return 0;
    }
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<CVKeywordTokenAreaView> area;
    // The token of a listed keyword the area does not show (its source only local, shared or a
    // Finder tag the settings hide): hidden in the window, where the editor opens from, while edited.
    std::shared_ptr<CVTokenButton> standIn;
};

std::shared_ptr<KeywordList>& list() {
    static std::shared_ptr<KeywordList> kept;
    return kept;
}

// Puts the edited copy in the place of the keyword of the same identifier.
void store(const CorvaneKeywordPtr& edited) {
    if (!edited) return;
    auto& manager = KeywordManager::sharedInstance();
    CorvaneKeywordList keywords = manager.keywords();
    for (auto& k : keywords)
        if (k->uuid() == edited->uuid()) k = edited;
    manager.setKeywords(keywords);
}

}  // namespace

namespace CVKeywordListWindow {

void registerClass() {
    static objc::Class cls = objc::ClassBuilder("CVKeywordListWindowController", "NSObject")
                                 .classMethod("cvOpenKeywordEditor:",
                                              [](objc::Class, std::string title) { return openEditorForTitle(title); })
                                 .classMethod("cvKeywordEditorState", [](objc::Class) { return editorState(); })
                                 .registerClass();
    (void)cls;
}

std::shared_ptr<appkit::Window> window() {
    auto& kept = list();
    if (kept) return kept->window;
    kept = std::make_shared<KeywordList>();
    kept->window = appkit::Window::make(appkit::makeRect(200, 300, 420, 240), "Keywords");
    auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 420, 240));
    kept->area = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 420, 240));
    kept->area->setIdentifier("keywordList");
    kept->area->setDataSource(kept);
    kept->area->setCanRearrange(true);
    kept->area->setButtonBehavior(1);
    scroll->setDocumentView(kept->area);
    kept->window->contentView()->addSubview(scroll);
    kept->area->displayKeywordsOfType(static_cast<int32_t>(kListScope));
    return kept->window;
}

std::string openEditorForTitle(const std::string& title) {
    auto w = window();
    auto& area = list()->area;
    area->forceTilingNow();
    std::shared_ptr<CVTokenButton> found;
    for (const auto& b : area->buttons())
        if (b->keyword() && b->keyword()->title() == title) found = b;
    if (!found)
        for (const auto& b : area->buttons())
            if (b->keyword() && ns::compareCaseInsensitive(b->keyword()->title(), title) == 0) found = b;
    // Every keyword of the list can be edited, shown in the area or not ("keyword editor state"
    // lists them all): one the area leaves out is edited through a hidden token of its own.
    if (!found) {
        CorvaneKeywordPtr listed;
        const CorvaneKeywordList keywords = KeywordManager::sharedInstance().keywords();
        for (const auto& k : keywords)
            if (k && k->title() == title) listed = k;
        if (!listed)
            for (const auto& k : keywords)
                if (k && ns::compareCaseInsensitive(k->title(), title) == 0) listed = k;
        if (listed) {
            auto& standIn = list()->standIn;
            if (standIn) standIn->removeFromSuperview();
            standIn = CVTokenButton::tokenButtonWithKeyword(listed);
            standIn->setFrame(appkit::makeRect(0, 0, 80, 20));
            standIn->setHidden(true);
            w->contentView()->addSubview(standIn);
            found = standIn;
        }
    }
    // Looked for before the list shows: a refusal leaves the windows and the focus as they were.
    if (!found)
        return "no keyword \"" + title + "\" in the keyword list; \"keyword editor state\" lists the keywords it holds";
    if (!w->isVisible()) w->makeKeyAndOrderFront();
    found->editWithDelegate(list(), [](int result, const CorvaneKeywordPtr& keyword) {
        if (result == 1) store(keyword);
        if (auto& kept = list()) {
            if (kept->standIn) kept->standIn->removeFromSuperview();
            kept->standIn.reset();
            kept->area->forceTilingNow();
        }
    });
    return {};
}

ns::Value editorState() {
    auto editor = CVKeywordTokenEditingWindowController::sharedController();
    ns::Dictionary state{{"open", ns::Value(editor->isOpen() || editor->isOpening())}};
    if (auto keyword = editor->keyword()) {
        state["title"] = ns::Value(keyword->title());
        state["source"] = ns::Value(static_cast<int64_t>(keyword->source()));
    }
    state["edited"] = ns::Value(editor->editValue());
    state["banner"] = ns::Value(editor->bannerTitle());
    state["count"] = ns::Value(editor->keywordCountStatistic());
    ns::Array titles;
    for (const auto& k : KeywordManager::sharedInstance().keywords()) titles.emplace_back(k->title());
    state["keywords"] = ns::Value(titles);
    return ns::Value(state);
}

}  // namespace CVKeywordListWindow
