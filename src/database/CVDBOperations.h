#pragma once
// The two kinds of work on the database operation queue. The queue runs one operation at a time
// and starts reads (very high priority) before writes (high priority) that are still waiting, so
// interface-driven queries pass queued batches of writes; among equal priorities, in the order
// added. A running operation is never interrupted.
#include <functional>
#include <memory>

#include "platform/foundation/OperationQueue.h"

class CVDBReadOperation : public ns::Operation {
public:
    static std::shared_ptr<CVDBReadOperation> readOperationWithBlock(std::function<void()> block);
    explicit CVDBReadOperation(std::function<void()> block);
    void main() override;

private:
    std::function<void()> block_;
};

class CVDBWriteOperation : public ns::Operation {
public:
    static std::shared_ptr<CVDBWriteOperation> writeOperationWithBlock(std::function<void()> block);
    explicit CVDBWriteOperation(std::function<void()> block);
    void main() override;

    bool forWriting() const { return forWriting_; }
    void setForWriting(bool forWriting) { forWriting_ = forWriting; }

private:
    std::function<void()> block_;
    bool forWriting_ = true;
};

// True on a thread that is running the block of a read or write operation (where waiting for
// another read would wait for ever).
bool CVDBIsInsideOperation();
