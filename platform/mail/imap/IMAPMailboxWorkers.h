#pragma once
// The host's per-mailbox IMAP work and its progress display:
//   -[IMAPTaskManager doCommandBlockForMailbox:synchronously:priority:description:block:]
//       (string mailbox, bool, int64, string, MailboxCommandBlock): the block runs on the serial
//       worker of that mailbox of the account (one block after another, below), with a server interface
//       whose connection has the mailbox selected; synchronously YES waits for it. The account
//       answers the same message (passed to its task manager).
//   IMAPServerInterface  -connection → IMAPConnectionRef (null when the server could not be
//                        reached or the mailbox not selected), -mailboxName → string,
//                        -executeClientCommand: (IMAPCommand) → bool: the command sent on the
//                        connection. Once the block has ended, the host acts on what the
//                        commands' untagged responses still hold: each store echo
//                        (IMAPStoreResponse) is taken as the message's new state on the server
//                        (recorded: handledStoreEchoes)
//   MFLibraryIMAPStore   -copyOfAllMessages → MessageList: the messages of its mailbox row
//   MCActivityMonitor    +currentMonitor; -setStatusMessage:percentDone: (string, double) is
//                        recorded (activityMonitorStatuses)
// Each worker runs one block at a time and never interrupts the one running; of the blocks
// waiting, a higher priority runs first, equal priorities in the order they were given. Priorities
// are recorded with the descriptions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace mail {

class IMAPConnection;

class IMAPServerInterface : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPServerInterface(objc::Class c) : Object(c) {}
    std::shared_ptr<IMAPConnection> connection;
    std::string mailboxName;
    std::vector<std::shared_ptr<objc::Object>> executed;  // the commands of the block, in order
};
using ServerInterfaceRef = std::shared_ptr<IMAPServerInterface>;
using MailboxCommandBlock = std::function<void(ServerInterfaceRef)>;

// A block that works on a server connection it opens itself: given as a MailboxCommandBlock, it
// runs as any task of the worker (its priority and description recorded, one block at a time), but
// the worker opens no connection for it, so its server interface has none.
struct OwnConnectionBlock {
    std::function<void(ServerInterfaceRef)> body;
    void operator()(ServerInterfaceRef interface) const {
        if (body) body(std::move(interface));
    }
};

// Registers the classes and methods above (idempotent; registerIMAPTaskClasses calls it).
void registerIMAPMailboxWorkerClasses();

// Waits until every mailbox worker has run the blocks given to it so far.
void waitForMailboxWorkers();

struct MailboxTaskRecord {
    std::string mailbox;
    int64_t priority = 0;
    std::string description;
    bool synchronously = false;
};
// The blocks given to the workers, in order (for logs and tests; the latest 1000).
std::vector<MailboxTaskRecord> mailboxTaskRecords();

// A store echo the host acted on: the mailbox, the message's UID and the labels the echo carried.
struct StoreEchoRecord {
    std::string mailbox;
    uint32_t uid = 0;
    std::vector<std::string> labels;
};
std::vector<StoreEchoRecord> handledStoreEchoes();  // the latest 1000, in order

// What the activity monitor was told, in order (the latest 1000).
std::vector<std::pair<std::string, double>> activityMonitorStatuses();
void clearActivityMonitorRecords();  // and the task and echo records

}  // namespace mail
