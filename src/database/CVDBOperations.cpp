/*
 * Wraps blocks as queue operations and marks the running thread, so code called from a block can
 * tell it is inside one.
 */
#include "src/database/CVDBOperations.h"

namespace {

// A count, not a flag: an operation run directly within another takes it 1, 2, 1, leaving the
// outer block marked.
thread_local int tlsOperationDepth = 0;

void runMarked(const std::function<void()>& block) {
    if (!block) return;
    ++tlsOperationDepth;
    // Lowers the count even if the block throws; otherwise this thread would keep reporting itself
    // inside an operation.
    struct Unmark {
        ~Unmark() { --tlsOperationDepth; }
    } unmark;
    block();
}

}  // namespace

bool CVDBIsInsideOperation() { return tlsOperationDepth > 0; }

std::shared_ptr<CVDBReadOperation> CVDBReadOperation::readOperationWithBlock(std::function<void()> block) {
    return std::make_shared<CVDBReadOperation>(std::move(block));
}

CVDBReadOperation::CVDBReadOperation(std::function<void()> block) : block_(std::move(block)) {
    setQueuePriority(ns::QueuePriority::VeryHigh);
}

void CVDBReadOperation::main() { runMarked(block_); }

std::shared_ptr<CVDBWriteOperation> CVDBWriteOperation::writeOperationWithBlock(std::function<void()> block) {
    return std::make_shared<CVDBWriteOperation>(std::move(block));
}

CVDBWriteOperation::CVDBWriteOperation(std::function<void()> block) : block_(std::move(block)) {
    setQueuePriority(ns::QueuePriority::High);
}

void CVDBWriteOperation::main() { runMarked(block_); }
