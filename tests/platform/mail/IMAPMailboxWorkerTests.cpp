// The order in which a mailbox's IMAP worker runs the blocks given to it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/Send.h"
#include "tests/support/ThreadGuards.h"

namespace {

TEST(IMAPMailboxWorkerTest, AHigherPriorityRunsFirstEqualOnesAsTheyCameAndTheRunningBlockEnds) {
    // The classes have to be registered before the manager is looked up by name below.
    mail::registerMessageAndStoreClasses();
    mail::registerIMAPTaskClasses();
    auto manager = objc::class_createInstance(objc::objc_getClass("IMAPTaskManager"));
    ASSERT_TRUE(manager);

    // Guards the order list, which the worker appends to and the test thread reads.
    std::mutex lock;
    std::vector<std::string> order;
    // Gives a block without waiting for it. Name and block are captured by value because the
    // wrapper runs after this call returned; the list and lock are captured by reference and must
    // outlive the worker's blocks.
    auto give = [&](const std::string& name, int64_t priority, mail::MailboxCommandBlock block = {}) {
        objc::send(manager, "doCommandBlockForMailbox:synchronously:priority:description:block:", std::string("INBOX"),
                   false, priority, name,
                   mail::MailboxCommandBlock([&, name, block](mail::ServerInterfaceRef interface) {
                       // Runs before the lock is taken, so a block that waits on a gate does not
                       // hold the list.
                       if (block) block(interface);
                       std::lock_guard guard(lock);
                       order.push_back(name);
                   }));
    };
    // The first block holds the worker while the others arrive: the order is the waiting blocks'.
    cvtest::Gate started, release;
    give("running", 0, [started, release](mail::ServerInterfaceRef) {
        started.open();
        release.wait();
    });
    // Without this wait a later block of higher priority could be picked before "running" has
    // begun.
    started.wait();
    const struct {
        const char* name;
        int64_t priority;
    } arrivals[] = {{"low", 1},     {"high", 50},     {"normal a", 13},   {"normal b", 13},
                    {"lowest", -5}, {"normal c", 13}, {"huge", INT64_MAX}};
    for (const auto& a : arrivals) give(a.name, a.priority);
    release.open();
    // The list is complete only once the worker has run every waiting block.
    mail::waitForMailboxWorkers();

    std::lock_guard guard(lock);
    // "huge" came last yet runs first of those waiting, and the three blocks of priority 13 keep
    // their order although others arrived between them. INT64_MAX beside -5 also rules out
    // comparing priorities by subtraction, which would overflow.
    EXPECT_EQ(order, (std::vector<std::string>{"running", "huge", "high", "normal a", "normal b", "normal c", "low",
                                               "lowest"}));
}

}  // namespace
