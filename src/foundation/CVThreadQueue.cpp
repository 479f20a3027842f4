/*
 * Gathers values into named batches on the current thread and runs one action over a batch later
 * on that thread. The functions that queue objects go through queueWithName, which finds the queue
 * in the thread's dictionary or makes and schedules one. A timer, the operation-finished notice,
 * the thread's exit or a direct call then runs the action, which hands the batch to a function in
 * the services table. On the main thread, saves, calendar updates and colour changes move on to
 * serial queues; elsewhere they run in place. performQueueAction takes the queue out of the
 * dictionary, so the next object under that name starts a new one.
 */
#include "src/foundation/CVThreadQueue.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Thread.h"
#include "src/foundation/CVThreadFlags.h"

namespace {

std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Serial queues made once on first use and never released.
std::shared_ptr<ns::DispatchQueue> madeOnce(std::once_flag& flag, std::shared_ptr<ns::DispatchQueue>*& slot,
                                            const char* label) {
    // call_once fills the slot before a caller reads it, so threads racing here get the same
    // queue. The pointer is never deleted, which keeps the queue usable while statics are
    // destroyed at exit.
    std::call_once(flag, [&] { slot = new std::shared_ptr<ns::DispatchQueue>(ns::DispatchQueue::serial(label)); });
    return *slot;
}

}  // namespace

// The main thread's object, noted whenever queue code runs there (a thread cannot name another
// thread's object as main by itself).
std::atomic<const ns::Thread*> gMainThreadObject{nullptr};

static void noteMainThreadObject() {
    if (ns::Thread::isMainThread()) gMainThreadObject.store(&ns::Thread::current());
}

bool CVperformBlockOnThread(ns::Thread& thread, bool wait, std::function<void()> block) {
    noteMainThreadObject();
    if (!block) return true;
    if (&thread == &ns::Thread::current()) {
        block();
        return true;
    }
    // The noted object is null until queue code has run on the main thread, so before that even
    // the main thread is refused here.
    if (&thread != gMainThreadObject.load()) return false;
    ns::performOnMainThread(std::move(block), wait);
    return true;
}

// The text "%p" gives, made without formatting: every save request and change notice makes one.
std::string CVQueuedObject::identityKey(const void* p) {
    if (!p) return "@(nil)";
    // Room for three prefix characters and two hex digits per address byte, 2 + 16 + 1 = 19 with
    // eight bytes; no terminator is needed, as the string is built from a range.
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    char* end = text + sizeof text;
    char* at = end;
    // Digits are written backwards from the end, lowest first: for 0x1f4 the loop puts 4, f and 1,
    // and the result is @0x1f4. The @ keeps these keys apart from text keys, which begin with $.
    for (auto value = reinterpret_cast<uintptr_t>(p); value != 0; value >>= 4) *--at = "0123456789abcdef"[value & 0xF];
    *--at = 'x';
    *--at = '0';
    *--at = '@';
    return std::string(at, end);
}

// ---------------------------------------------------------------------------------------------
// Serial queues

std::shared_ptr<ns::DispatchQueue> CVThreadQueue::timedSaveQueue() {
    static std::once_flag flag;
    static std::shared_ptr<ns::DispatchQueue>* queue = nullptr;
    return madeOnce(flag, queue, kCVSaveTagDataQueueLabel);
}

std::shared_ptr<ns::DispatchQueue> CVThreadQueue::immediateSaveQueue() {
    static std::once_flag flag;
    static std::shared_ptr<ns::DispatchQueue>* queue = nullptr;
    return madeOnce(flag, queue, kCVSaveTagDataQueueLabel);
}

std::shared_ptr<ns::DispatchQueue> CVThreadQueue::updateCalendarItemsQueue() {
    static std::once_flag flag;
    static std::shared_ptr<ns::DispatchQueue>* queue = nullptr;
    return madeOnce(flag, queue, kCVUpdateCalendarItemsQueueLabel);
}

std::shared_ptr<ns::DispatchQueue> CVThreadQueue::changeColorQueue() {
    static std::once_flag flag;
    static std::shared_ptr<ns::DispatchQueue>* queue = nullptr;
    return madeOnce(flag, queue, kCVChangeColorQueueLabel);
}

// ---------------------------------------------------------------------------------------------
// Lookup, creation and scheduling

std::shared_ptr<CVThreadQueue> CVThreadQueue::existingQueue(const std::string& name) {
    const ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(name);
    return it == dictionary.end() ? nullptr : it->second.asObject<CVThreadQueue>();
}

// An existing queue keeps the interval of the call that made it: after
// configureTagDataSaveQueueForThreadCompletion on a background thread, a later queueTagDataForSave
// with interval 0 still waits for the thread's end.
std::shared_ptr<CVThreadQueue> CVThreadQueue::queueWithName(const std::string& name, int64_t interval, Action action) {
    noteMainThreadObject();
    if (auto found = existingQueue(name)) return found;
    auto queue = std::make_shared<CVThreadQueue>(name, action);
    // The dictionary is the lasting owner. Timer, observer and exit handler hold weak references,
    // so without this entry the queue would die with the caller's pointer.
    ns::Thread::current().threadDictionary()[name] = ns::Value::object(queue);
    if (interval < 0) {
        if (ns::Thread::isMainThread()) {
            queue->schedule(0);
        } else {
            queue->observeThreadExit();
        }
    } else {
        queue->schedule(static_cast<double>(interval));
        queue->observeOperationFinished();
        // The main thread's end is the process's end: nothing would run then, so it is not observed.
        if (!ns::Thread::isMainThread()) queue->observeThreadExit();
    }
    return queue;
}

CVThreadQueue::CVThreadQueue(std::string name, Action action)
    : queueName_(std::move(name)), queueAction_(action), thread_(&ns::Thread::current()) {}

CVThreadQueue::~CVThreadQueue() { stopObserving(); }

void CVThreadQueue::schedule(double delay) {
    std::weak_ptr<CVThreadQueue> weak = weak_from_this();
    timer_ = ns::RunLoop::current().addTimer(delay, false, [weak] {
        if (auto queue = weak.lock()) queue->performQueueAction();
    });
}

void CVThreadQueue::cancelScheduledPerform() {
    timer_.invalidate();
    timer_ = ns::TimerHandle();
}

void CVThreadQueue::observeOperationFinished() {
    std::weak_ptr<CVThreadQueue> weak = weak_from_this();
    operationObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        kCVThreadQueueOperationFinishedNotification,
        [weak](const ns::Notification& note) {
            if (auto queue = weak.lock()) queue->operationWillFinishNotification(note);
        },
        thread_);
}

void CVThreadQueue::observeThreadExit() {
    if (observingExit_) return;
    observingExit_ = true;
    // The thread dictionary keeps the queue alive until the exit handlers have run.
    std::weak_ptr<CVThreadQueue> weak = weak_from_this();
    // The exit handler is not withdrawn when the action has already run another way; clearing
    // observingExit_ is what turns it off.
    ns::Thread::current().onExit([weak] {
        if (auto queue = weak.lock(); queue && queue->observingExit_) queue->threadWillFinish();
    });
}

void CVThreadQueue::stopObserving() {
    if (operationObserver_) ns::NotificationCenter::defaultCenter().removeObserver(operationObserver_);
    operationObserver_ = {};
    observingExit_ = false;
}

void CVThreadQueue::operationWillFinishNotification(const ns::Notification& note) {
    auto thread = note.object.asObject<ns::Thread>();
    // The notice must name the queue's thread and also arrive on it, because the batch and the
    // dictionary are used without a lock.
    if (thread.get() == thread_ && &ns::Thread::current() == thread_) performQueueAction();
}

void CVThreadQueue::threadWillFinish() {
    if (&ns::Thread::current() != thread_) return;
    cancelScheduledPerform();
    (this->*queueAction_)();
}

// The run is cancelled first so that the timer cannot start the action a second time. During the
// action the queue is still in the dictionary, so objects queued under its name join this queue
// and do not start a new one.
void CVThreadQueue::performQueueAction() {
    auto self = shared_from_this();  // the dictionary entry may be the last owner
    cancelScheduledPerform();
    (this->*queueAction_)();
    stopObserving();
    ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(queueName_);
    if (it != dictionary.end() && it->second.asObject<CVThreadQueue>().get() == this) dictionary.erase(it);
}

// Queues made with a negative interval do not observe this notice and go on waiting for their own
// moment.
void CVThreadQueue::operationWillFinish() {
    ns::Thread& thread = ns::Thread::current();
    ns::NotificationCenter::defaultCenter().post(kCVThreadQueueOperationFinishedNotification,
                                                 ns::Value::object(thread.shared_from_this()));
}

// ---------------------------------------------------------------------------------------------
// Gathering

void CVThreadQueue::queueObject(const CVQueuedObject& object) {
    // insert tells whether the key was new, so the first value keeps its place and duplicates are
    // dropped: A, B, A gives A, B.
    if (keys_.insert(object.key).second) queue_.push_back(object.value);
}

void CVThreadQueue::queueObjects(const std::vector<CVQueuedObject>& objects) {
    for (const auto& o : objects) queueObject(o);
}

// Keys must go together with the objects: a key left behind would make the same object, queued
// again later, look like a duplicate and be left out.
CVQueuedObjects CVThreadQueue::takeAll() {
    CVQueuedObjects batch = std::move(queue_);
    queue_.clear();
    keys_.clear();
    return batch;
}

std::string CVThreadQueue::description() const {
    return "<CVThreadQueue " + pointerText(this) + "> " + queueName_ +
           " thread: " + pointerText(&ns::Thread::current()) + " objectCount: " + std::to_string(queue_.size());
}

void CVThreadQueue::queueTagDataForSave(const CVQueuedObject& record) {
    // With the draft flag set, a background thread saves at its end, not on a zero-delay timer.
    // The flag counts only in the call that makes the queue.
    const int64_t interval = CVThread::corvaneThreadFlag(kCVSavingDraftThreadFlag) ? -1 : 0;
    static const std::string name(kCVSaveQueueName);
    queueWithName(name, interval, &CVThreadQueue::saveNow)->queueObject(record);
}

// Call this before the first record is queued: it makes an empty save queue, and changes nothing
// once the thread has one.
void CVThreadQueue::configureTagDataSaveQueueForThreadCompletion() {
    queueWithName(kCVSaveQueueName, -1, &CVThreadQueue::saveNow);
}

void CVThreadQueue::queueObjectsForChangeNotification(const std::vector<CVQueuedObject>& messages) {
    static const std::string name(kCVNotificationQueueName);
    queueWithName(name, -1, &CVThreadQueue::notifyNow)->queueObjects(messages);
}

void CVThreadQueue::queueObjectForChangeNotification(const CVQueuedObject& message) {
    static const std::string name(kCVNotificationQueueName);
    queueWithName(name, -1, &CVThreadQueue::notifyNow)->queueObject(message);
}

void CVThreadQueue::queueMessageForFinalizingRuleAction(const CVQueuedObject& message) {
    static const std::string name(kCVFinalizeRuleActionQueueName);
    queueWithName(name, -1, &CVThreadQueue::finalizeRuleActionsNowAction)->queueObject(message);
}

void CVThreadQueue::queueMessageIDForEmlxScan(const std::string& libraryID) {
    // The one-second timer starts with the first ID and is not restarted, so IDs queued at 0.0 s
    // and 0.6 s are scanned together at about 1.0 s.
    queueWithName(kCVScanEmlxQueueName, 1, &CVThreadQueue::scanEmlxFilesNow)
        ->queueObject(CVQueuedObject::text(libraryID));
}

void CVThreadQueue::queueCalendarItemForUpdate(const CVQueuedObject& item) {
    queueWithName(kCVCalendarItemUpdateQueueName, 0, &CVThreadQueue::updateCalendarItemsNow)->queueObject(item);
}

void CVThreadQueue::queueMessageForColorChange(const CVQueuedObject& message) {
    queueWithName(kCVColorChangeQueueName, 0, &CVThreadQueue::changeColorNow)->queueObject(message);
}

void CVThreadQueue::finalizeRuleActionsNow() {
    if (auto queue = existingQueue(kCVFinalizeRuleActionQueueName)) queue->performQueueAction();
}

void CVThreadQueue::notifyOfChangesNow() {
    if (auto queue = existingQueue(kCVNotificationQueueName)) queue->performQueueAction();
}

void CVThreadQueue::saveChangesImmediately() {
    // The queue and its pending run stay; the timed save later finds nothing to save.
    if (auto queue = existingQueue(kCVSaveQueueName)) queue->saveImmediatelyAndUpdateDatabase();
}

void CVThreadQueue::flushPendingSaves() {
    // This must come before the waits: on the main thread it puts the last batch on the timed
    // queue, and a wait placed ahead of it would miss that write.
    if (auto queue = existingQueue(kCVSaveQueueName)) queue->performQueueAction();
    // Serial queues: an empty block runs after everything queued before it.
    timedSaveQueue()->sync([] {});
    immediateSaveQueue()->sync([] {});
}

void CVThreadQueue::flushColorChanges() {
    if (auto queue = existingQueue(kCVColorChangeQueueName)) queue->performQueueAction();
    changeColorQueue()->sync([] {});
}

void CVThreadQueue::scanQueuedEmlxFilesImmediately() {
    // Calls the action directly, so the queue and its timer stay, and IDs queued after this are
    // scanned when the timer fires.
    if (auto queue = existingQueue(kCVScanEmlxQueueName)) queue->scanEmlxFilesNow();
}

// ---------------------------------------------------------------------------------------------
// Actions

void CVThreadQueue::saveNow() {
    const auto svc = CVFoundationServicesSlot().get();
    if (!ns::Thread::isMainThread()) {
        // Written in place; the notice follows on the main thread. Records that the save itself queues
        // here (Gmail duplicates) are part of this save, so the set is emptied afterwards.
        const CVQueuedObjects batch = queue_;
        if (!batch.empty() && svc->backgroundSaveTagData) svc->backgroundSaveTagData(batch);
        takeAll();
        if (batch.empty()) return;
        if (auto notify = svc->notifyTagsDidChangeForRecords)
            ns::performOnMainThread([notify, batch] { notify(batch); }, false);
        return;
    }
    // On the main thread the notice is requested at once and the write runs in the background. The
    // notice is requested before the write is queued, so the write can never overtake it.
    const CVQueuedObjects batch = takeAll();
    if (batch.empty()) return;
    if (svc->notifyTagsDidChangeForRecords) svc->notifyTagsDidChangeForRecords(batch);
    if (auto save = svc->backgroundSaveTagData) timedSaveQueue()->async([save, batch] { save(batch); });
}

// Unlike saveNow, this requests no change notice, and on the main thread it uses a serial queue of
// its own, so the write does not wait behind timed saves.
void CVThreadQueue::saveImmediatelyAndUpdateDatabase() {
    const auto svc = CVFoundationServicesSlot().get();
    CVQueuedObjects batch = takeAll();
    if (batch.empty() || !svc->backgroundSaveTagData) return;
    if (ns::Thread::isMainThread()) {
        immediateSaveQueue()->async([save = svc->backgroundSaveTagData, batch] { save(batch); });
    } else {
        svc->backgroundSaveTagData(batch);
    }
}

void CVThreadQueue::notifyNow() {
    const auto svc = CVFoundationServicesSlot().get();
    if (svc->notifyTagsDidChangeForMessages && !queue_.empty()) svc->notifyTagsDidChangeForMessages(queue_);
}

void CVThreadQueue::finalizeRuleActionsNowAction() {
    const auto svc = CVFoundationServicesSlot().get();
    if (!svc->finalizeRuleActions) return;
    // Iterates over a copy, because a service call may queue another message here, and growing
    // queue_ could invalidate the loop's iterators.
    const CVQueuedObjects messages = queue_;
    for (const auto& message : messages) svc->finalizeRuleActions(message);
}

void CVThreadQueue::scanEmlxFilesNow() {
    const auto svc = CVFoundationServicesSlot().get();
    std::vector<std::string> ids;
    // The batch is emptied here because scanQueuedEmlxFilesImmediately keeps the queue; otherwise
    // the timer would scan the same IDs again.
    for (const auto& v : takeAll()) ids.push_back(v.asString());
    if (!ids.empty() && svc->scanEmlxFiles) svc->scanEmlxFiles(ids);
}

void CVThreadQueue::updateCalendarItemsNow() {
    const auto svc = CVFoundationServicesSlot().get();
    const CVQueuedObjects items = queue_;
    if (items.empty() || !svc->updateCalendarItems) return;
    if (ns::Thread::isMainThread()) {
        updateCalendarItemsQueue()->async([update = svc->updateCalendarItems, items] { update(items); });
    } else {
        svc->updateCalendarItems(items);
    }
}

void CVThreadQueue::changeColorNow() {
    const auto svc = CVFoundationServicesSlot().get();
    const CVQueuedObjects messages = queue_;
    if (messages.empty() || !svc->changeColor) return;
    // The serial queue keeps main-thread changes in order and lets flushColorChanges wait for
    // them; on another thread the service has returned before this method does.
    if (ns::Thread::isMainThread()) {
        changeColorQueue()->async([change = svc->changeColor, messages] { change(messages); });
    } else {
        svc->changeColor(messages);
    }
}
