#pragma once
// CVThreadQueue: per-thread coalescing queues. Work produced on one thread (changed tag records,
// messages owed a change notice, rule actions to finish, message files to scan, calendar items to
// push, message colours to set) is gathered in a named queue that lives in that thread's dictionary,
// and one action runs for the whole batch, once, later, on the same thread:
//   - interval >= 0: that many seconds later on the thread's run loop, or when the thread announces
//     that its operation is finishing (operationWillFinish), or when the thread ends;
//   - interval < 0: on the main thread at the next run-loop turn; elsewhere when the thread ends.
// A queue is touched only on its own thread and needs no lock. Batches leave the thread through the
// serial queues below or through the main thread.
//
// The actions hand their batches to the services table the tag data model installs
// (CVFoundationServices); this library knows the objects only as values.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "src/foundation/CVFoundationServices.h"

inline constexpr const char* kCVSaveQueueName = "quenbry.Corvane.SaveQueue";
inline constexpr const char* kCVNotificationQueueName = "quenbry.Corvane.NotificationQueue";
inline constexpr const char* kCVFinalizeRuleActionQueueName = "quenbry.Corvane.FinalizeRuleActionQueue";
inline constexpr const char* kCVScanEmlxQueueName = "quenbry.Corvane.ScanEmlxQueue";
inline constexpr const char* kCVCalendarItemUpdateQueueName = "quenbry.Corvane.CalendarItemUpdateQueue";
inline constexpr const char* kCVColorChangeQueueName = "quenbry.Corvane.ColorChangeQueue";

inline constexpr const char* kCVSaveTagDataQueueLabel = "quenbry.Corvane.SaveTagDataQueue";
inline constexpr const char* kCVUpdateCalendarItemsQueueLabel = "quenbry.Corvane.updateCalendarItemsQueue";
inline constexpr const char* kCVChangeColorQueueLabel = "quenbry.Corvane.ChangeColorQueue";

inline constexpr const char* kCVThreadQueueOperationFinishedNotification =
    "CorvaneThreadQueueOperationFinishedNotification";
// Set to YES in the thread dictionary of a thread that ran a background save (never cleared).
inline constexpr const char* kCVBackgroundSaveTagDataThreadKey = "BackgroundSaveTagDataThread";
inline constexpr const char* kCVSavingDraftThreadFlag = "CVSavingDraft";

// One gathered object: its value and the key that makes an object added twice count once
// (identity for objects, the text for texts).
struct CVQueuedObject {
    ns::Value value;
    std::string key;

    template <class T>
    static CVQueuedObject object(const std::shared_ptr<T>& p) {
        return {ns::Value::object(p), identityKey(p.get())};
    }
    static CVQueuedObject text(const std::string& s) { return {ns::Value(s), "$" + s}; }
    static std::string identityKey(const void* p);
};

namespace ns {
class Thread;
}

// Perform-block-on-thread: runs the block at once when `thread` is the calling thread, and on the main
// thread through the main run loop (waiting for it when asked; the main thread is known once queue
// code has run there). Another thread's run loop cannot be reached from here, so for any other
// thread the block is not run and the answer is false.
bool CVperformBlockOnThread(ns::Thread& thread, bool wait, std::function<void()> block);

class CVThreadQueue : public std::enable_shared_from_this<CVThreadQueue> {
public:
    using Action = void (CVThreadQueue::*)();

    // ---- Class operations; each acts on the current thread ----
    // The current thread's queue of that name, made (and scheduled) when absent. Name, interval and
    // action of an existing queue are not changed.
    static std::shared_ptr<CVThreadQueue> queueWithName(const std::string& name, int64_t interval, Action action);
    // The current thread's queue of that name, or null.
    static std::shared_ptr<CVThreadQueue> existingQueue(const std::string& name);
    // Posts the operation-finished notice for the current thread: its timed queues run at once.
    static void operationWillFinish();

    static void queueTagDataForSave(const CVQueuedObject& record);
    static void configureTagDataSaveQueueForThreadCompletion();
    static void queueObjectsForChangeNotification(const std::vector<CVQueuedObject>& messages);
    static void queueObjectForChangeNotification(const CVQueuedObject& message);
    static void queueMessageForFinalizingRuleAction(const CVQueuedObject& message);
    static void queueMessageIDForEmlxScan(const std::string& libraryID);
    static void queueCalendarItemForUpdate(const CVQueuedObject& item);
    static void queueMessageForColorChange(const CVQueuedObject& message);

    // Run the current thread's queue of that kind at once (nothing when it has none).
    static void finalizeRuleActionsNow();
    static void notifyOfChangesNow();
    static void saveChangesImmediately();
    static void scanQueuedEmlxFilesImmediately();
    // Runs the current thread's save queue at once and waits until every save handed to the
    // background save queues so far has run, so that a database closed next holds them.
    static void flushPendingSaves();
    // Runs the current thread's colour queue at once and waits until every colour change handed to
    // the colour serial queue so far has run.
    static void flushColorChanges();

    // The process-wide serial queues, made once on first use and never released. The timed and the
    // immediate save have distinct queues with the same label.
    static std::shared_ptr<ns::DispatchQueue> timedSaveQueue();
    static std::shared_ptr<ns::DispatchQueue> immediateSaveQueue();
    static std::shared_ptr<ns::DispatchQueue> updateCalendarItemsQueue();
    static std::shared_ptr<ns::DispatchQueue> changeColorQueue();

    // ---- Instance operations ----
    CVThreadQueue(std::string name, Action action);
    ~CVThreadQueue();
    CVThreadQueue(const CVThreadQueue&) = delete;
    CVThreadQueue& operator=(const CVThreadQueue&) = delete;

    const std::string& name() const { return queueName_; }
    Action queueAction() const { return queueAction_; }
    size_t count() const { return queue_.size(); }
    CVQueuedObjects objects() const { return queue_; }

    void queueObject(const CVQueuedObject& object);
    void queueObjects(const std::vector<CVQueuedObject>& objects);
    // Cancels the scheduled run, runs the action, stops observing and leaves the thread dictionary.
    void performQueueAction();
    // "<CVThreadQueue %p> name thread: %p objectCount: n"
    std::string description() const;

    // ---- Actions ----
    void saveNow();
    void saveImmediatelyAndUpdateDatabase();
    void notifyNow();
    void finalizeRuleActionsNowAction();  // the instance form of finalizeRuleActionsNow
    void scanEmlxFilesNow();
    void updateCalendarItemsNow();
    void changeColorNow();

private:
    void schedule(double delay);
    void cancelScheduledPerform();
    void observeOperationFinished();
    void observeThreadExit();
    void stopObserving();
    void operationWillFinishNotification(const ns::Notification& note);
    void threadWillFinish();
    CVQueuedObjects takeAll();

    CVQueuedObjects queue_;
    std::unordered_set<std::string> keys_;
    std::string queueName_;
    Action queueAction_;
    const void* thread_ = nullptr;  // the thread that made the queue
    ns::TimerHandle timer_;
    ns::ObserverToken operationObserver_;
    bool observingExit_ = false;
};
