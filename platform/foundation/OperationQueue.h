#pragma once
// Operations and operation queues. A queue starts its ready operations (every dependency finished)
// on background threads, up to maxConcurrentOperationCount at once; among the waiting ready
// operations the one of higher queuePriority starts first, equal priorities in the order added.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ns {

enum class QueuePriority { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };
// How a queue's threads compete for the processor: Utility and Background work yields it to the
// others (lower thread priorities), the rest runs at a new thread's.
enum class QualityOfService { UserInteractive, UserInitiated, Default, Utility, Background };

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation();
    // A block operation: main() runs fn.
    explicit Operation(std::function<void()> fn);
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The work. Subclasses override; long work should check isCancelled().
    virtual void main();

    // Runs the operation on the calling thread (main() unless cancelled), then marks it finished.
    void start();
    // Marks the operation cancelled: one not yet started finishes without running main(), and no
    // longer waits for its dependencies.
    void cancel();
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;
    // Every dependency finished (or the operation cancelled).
    bool isReady() const;

    // Must be called before the operation is added to a queue.
    void addDependency(const std::shared_ptr<Operation>& op);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    QueuePriority queuePriority() const;
    void setQueuePriority(QueuePriority priority);

    // Runs on the thread that finished the operation, after it is marked finished.
    void setCompletionBlock(std::function<void()> fn);

    void waitUntilFinished();

    std::string name() const;
    void setName(std::string name);

    struct State;

private:
    friend class OperationQueue;
    std::shared_ptr<State> state_;
};

class OperationQueue {
public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;  // one per core

    OperationQueue();
    // Waits for the operations already running; those not started are cancelled.
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::shared_ptr<Operation> op);
    std::shared_ptr<Operation> addOperation(std::function<void()> fn, QueuePriority priority = QueuePriority::Normal);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool waitUntilFinished);

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);

    // A suspended queue starts no operation; those running go on.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    // Operations added and not yet finished.
    size_t operationCount() const;
    std::vector<std::shared_ptr<Operation>> operations() const;

    std::string name() const;
    void setName(std::string name);

    // For the operations that start after the call.
    QualityOfService qualityOfService() const;
    void setQualityOfService(QualityOfService quality);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ns
