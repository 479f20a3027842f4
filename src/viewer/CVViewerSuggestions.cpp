/*
 * Builds suggestion lists from the tag database and hands them to the search field's genius. A
 * refresh takes a number, reads the database on a background queue or the calling thread, then
 * hands over on the main queue, where the number is checked again so that only the latest
 * delivers. A running count, guarded by gRunningLock, lets a waiter on the main thread see when
 * all refreshes have ended. Setting up the search field starts the first refresh and an
 * observation that starts further ones.
 */
#include "src/viewer/CVViewerSuggestions.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Only the address matters, as the key of the associated value.
const char kObserverKey = 0;  // the viewer's observation
std::atomic<uint64_t> gLatestRefresh{0};

// Refreshes started and not yet handed over (or dropped).
std::mutex gRunningLock;
std::condition_variable gRunningDone;
int gRunning = 0;

// Each raised gRunning needs exactly one call of this, on dropped refreshes too; a missed call
// would keep CVWaitForSuggestionRefreshes looping forever.
void refreshEnded() {
    std::lock_guard guard(gRunningLock);
    if (--gRunning == 0) gRunningDone.notify_all();
}

// With oneLine, "a\nb" is displayed as "a b" while representedObject keeps the line break, so the
// stored value can still be matched.
ns::Array listOf(const std::vector<std::string>& values, bool oneLine) {
    ns::Array list;
    list.reserve(values.size());
    for (const auto& value : values) {
        std::string shown = value;
        if (oneLine)
            for (char& c : shown)
                if (c == '\n') c = ' ';
        list.push_back(ns::Value(
            ns::Dictionary{{"displayName", ns::Value(std::move(shown))}, {"representedObject", ns::Value(value)}}));
    }
    return list;
}

// The search field as the viewer keeps it ("_searchField").
ObjectRef searchFieldOf(objc::Object* viewer) {
    if (!objc::class_getInstanceVariable(objc::object_getClass(viewer), "_searchField")) return nullptr;
    return objc::object_ivar<ObjectRef>(viewer, "_searchField");
}

// Runs on the main queue. A list that was not built is skipped, whereas an empty one is sent and
// so replaces the earlier values.
void handOver(objc::Object* viewer, const CVSuggestionLists& lists) {
    ObjectRef field = searchFieldOf(viewer);
    if (!field || !objc::respondsToSelector(field.get(), "genius")) {
        ns::SystemLog::log("com.apple.mail", "NSLog",
                           "SearchField doesn't have a genius? " + std::string(field ? "<field>" : "(null)"));
        return;
    }
    ObjectRef genius = objc::send<ObjectRef>(field, "genius");
    objc::Class mailGenius = objc::objc_getClass("SGTMailQueryGenius");
    if (!genius || !mailGenius || !objc::class_isSubclassOf(objc::object_getClass(genius.get()), mailGenius)) return;
    if (lists.keywords) objc::send(genius, "setCorvaneKeywords:", *lists.keywords);
    if (lists.projects) objc::send(genius, "setCorvaneProjects:", *lists.projects);
    if (lists.notes) objc::send(genius, "setCorvaneNotes:", *lists.notes);
}

void updateSuggestions(objc::Object* self, uint64_t refresh) {
    CVSuggestionLists lists = CVBuildSuggestionLists();
    // If refresh 5 starts while 4 is still reading, 4 no longer equals gLatestRefresh and ends
    // here without queuing a hand-over.
    if ((!lists.keywords && !lists.projects && !lists.notes) || refresh != gLatestRefresh.load()) {
        refreshEnded();
        return;
    }
    // The queued block holds the viewer weakly, so a waiting hand-over does not keep it alive; the
    // count is still lowered when the viewer is gone.
    std::weak_ptr<objc::Object> weak = self->shared_from_this();
    ns::DispatchQueue::main()->async([weak, lists = std::move(lists), refresh] {
        // A newer refresh brings newer lists.
        if (auto viewer = weak.lock(); viewer && refresh == gLatestRefresh.load()) handOver(viewer.get(), lists);
        refreshEnded();
    });
}

void startRefresh(objc::Object* self) {
    const uint64_t refresh = ++gLatestRefresh;
    {
        // Counted before the work is queued, so a wait that begins right after this call already
        // sees the refresh.
        std::lock_guard guard(gRunningLock);
        ++gRunning;
    }
    std::weak_ptr<objc::Object> weak = self->shared_from_this();
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([weak, refresh] {
        auto viewer = weak.lock();
        if (!viewer) {
            refreshEnded();
            return;
        }
        updateSuggestions(viewer.get(), refresh);
    });
}

void observeTagChanges(objc::Object* self) {
    if (objc::associatedValue<std::shared_ptr<ns::ObserverToken>>(self, &kObserverKey)) return;
    // A strong capture would keep the viewer alive through its own observation, and the token's
    // release, which ends the observation, would never come.
    std::weak_ptr<objc::Object> weak = self->shared_from_this();
    const ns::ObserverToken token = ns::NotificationCenter::defaultCenter().addObserver(
        kCorvaneSuggestionTagsDidChange, [weak](const ns::Notification&) {
            if (auto viewer = weak.lock()) objc::send(viewer, "_asyncUpdateSuggestionKeywords:", ns::Value());
        });
    // The observation ends with the viewer.
    auto owned = std::shared_ptr<ns::ObserverToken>(new ns::ObserverToken(token), [](ns::ObserverToken* t) {
        ns::NotificationCenter::defaultCenter().removeObserver(*t);
        delete t;
    });
    // The viewer holds the token's owner; when the viewer's associated values are released, the
    // deleter removes the observer.
    objc::objc_setAssociatedObject(self, &kObserverKey, std::any(owned));
}

}  // namespace

CVSuggestionLists CVBuildSuggestionLists() {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    CVSuggestionLists lists;
    // The database the tag cache works with; without one every list is empty.
    auto database = CVDataLibrary::installedDatabaseController();
    auto read = [&](std::vector<std::string> (*values)(CVDBController&)) {
        return database ? values(*database) : std::vector<std::string>{};
    };
    // A setting that is on leaves its optional unset, which differs from the empty list produced
    // when there is no database.
    if (!defaults.boolForKey("disableKeywordsSearchSuggestions"))
        lists.keywords = listOf(read(CVDBCore::allKeywords), false);
    if (!defaults.boolForKey("disableProjectsSearchSuggestions"))
        lists.projects = listOf(read(CVDBCore::allProjects), false);
    if (!defaults.boolForKey("disableNotesSearchSuggestions")) lists.notes = listOf(read(CVDBCore::allNotes), true);
    return lists;
}

void CVWaitForSuggestionRefreshes() {
    for (;;) {
        {
            std::unique_lock lock(gRunningLock);
            if (gRunning == 0) return;
        }
        // The hand-overs run on the main queue: turn it while the background reads finish.
        ns::RunLoop::main().runUntilIdle();
        std::unique_lock lock(gRunningLock);
        // The wait is kept short because a background read may queue a hand-over that only this
        // thread can run; waiting here without a limit could block forever.
        gRunningDone.wait_for(lock, std::chrono::milliseconds(5), [] { return gRunning == 0; });
    }
}

void CVAddGeniusValueMethods() {
    // The genius's lists and their hand-over to its suggesters belong to the search suggestions.
    CVInstallSearchSuggestions();
    // The static initialiser registers the idle waiter once, however many viewers set up their
    // search fields.
    static const bool added = [] {
        mail::setIdleWaiter("search suggestions", [] { CVWaitForSuggestionRefreshes(); });
        return true;
    }();
    (void)added;
}

void CVAddSuggestionMethods(objc::ClassBuilder& provider) {
    using O = objc::Object;
    provider
        .method("CVsetupSuggestionsSearchField",
                [](O* self) {
                    // Once the methods are exchanged, this selector reaches the host's own set-up;
                    // without the exchange the call would recurse endlessly.
                    objc::send(self, "CVsetupSuggestionsSearchField");
                    CVAddGeniusValueMethods();
                    objc::send(self, "_asyncUpdateSuggestionKeywords:", ns::Value());
                    observeTagChanges(self);
                })
        .method("_asyncUpdateSuggestionKeywords:", [](O* self, ns::Value) { startRefresh(self); })
        .method("_updateSuggestionsKeywordsAndProjects",
                [](O* self) {
                    {
                        // The lock's scope ends before updateSuggestions, which may call
                        // refreshEnded on this same thread and lock the non-recursive mutex again.
                        std::lock_guard guard(gRunningLock);
                        ++gRunning;
                    }
                    updateSuggestions(self, ++gLatestRefresh);
                })
        .protocol("MessageViewer_CV", {"-CVsetupSuggestionsSearchField"});
}
