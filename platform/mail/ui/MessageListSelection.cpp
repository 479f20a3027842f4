// The message list's selection as the viewer's commands ask for it: the selected rows (or the row a
// right click acts on) with their conversations expanded and the hidden duplicate copies added.
#include <mutex>
#include <set>

#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

MessageList conversationMembers(const std::shared_ptr<objc::Object>& conversation) {
    if (!std::dynamic_pointer_cast<MFMessageThread>(conversation)) return {};
    return objc::send<MessageList>(conversation, hostOSMinorVersion() >= 12 ? "orderedMessages" : "filteredMessages");
}

namespace {

// The row's item: its conversation when it shows one, else its message.
std::shared_ptr<objc::Object> itemOfRow(const TableViewManager& manager, int64_t row) {
    const auto& messages = manager.rows();
    if (row < 0 || row >= static_cast<int64_t>(messages.size())) return nullptr;
    if (auto c = manager.groups->conversations.find(row); c != manager.groups->conversations.end() && c->second)
        return c->second;
    return messages[static_cast<size_t>(row)];
}

std::vector<std::shared_ptr<objc::Object>> itemsOfRows(const TableViewManager& manager, const std::set<long>& rows) {
    std::vector<std::shared_ptr<objc::Object>> items;
    for (long row : rows)
        if (auto item = itemOfRow(manager, row)) items.push_back(item);
    return items;
}

MessageList expand(const std::vector<std::shared_ptr<objc::Object>>& items) {
    MessageList out;
    for (const auto& item : items) {
        if (auto message = std::dynamic_pointer_cast<MCMessage>(item)) {
            out.push_back(message);
            continue;
        }
        for (const auto& member : conversationMembers(item)) out.push_back(member);
    }
    return out;
}

MessageList withHiddenCopies(const MessageListGroups& groups, const MessageList& messages) {
    MessageList out;
    for (const auto& message : messages) {
        out.push_back(message);
        if (auto copies = groups.hiddenCopies.find(message.get()); copies != groups.hiddenCopies.end())
            out.insert(out.end(), copies->second.begin(), copies->second.end());
    }
    return out;
}

}  // namespace

void registerMessageListSelectionMethods() {
    static std::once_flag once;
    std::call_once(once, [] {
        objc::addMethod(
            TableViewManager::cls(), "selectionExpandingThreadsAndHiddenCopies:", [](TableViewManager* self, bool) {
                return withHiddenCopies(*self->groups, expand(itemsOfRows(*self, self->table->selectedRowIndexes())));
            });
        // What the classic list stores with a mailbox to show it again as it was: the library ids
        // (as text) of the selected rows' messages, conversations as their members, and the ids of
        // the open conversations (a conversation is known by its first member's id).
        objc::addMethod(TableViewManager::cls(), "selectedMessageIDs", [](TableViewManager* self) {
            ns::Array ids;
            for (const auto& message : expand(itemsOfRows(*self, self->table->selectedRowIndexes())))
                if (message) ids.emplace_back(message->messageID());
            return ids;
        });
        objc::addMethod(TableViewManager::cls(), "openThreadIDs", [](TableViewManager* self) {
            ns::Array ids;
            for (const auto& [row, conversation] : self->groups->conversations) {
                if (!self->groups->memberRows.count(row + 1)) continue;
                const MessageList members = conversationMembers(conversation);
                if (!members.empty() && members.front()) ids.emplace_back(members.front()->messageID());
            }
            return ids;
        });
        objc::addMethod(TableViewManager::cls(),
                        "actionMessagesForAction:", [](TableViewManager* self, std::shared_ptr<objc::Object>) {
                            const long clicked = self->table->clickedRow();
                            const auto& selected = self->table->selectedRowIndexes();
                            return expand(itemsOfRows(
                                *self, clicked >= 0 && !selected.count(clicked) ? std::set<long>{clicked} : selected));
                        });
        for (const char* name : {"_rawSelection", "_selection"})
            objc::addMethod(TableViewManager::cls(), name, [](TableViewManager* self) {
                return itemsOfRows(*self, self->table->selectedRowIndexes());
            });
        objc::addMethod(MessageListContentController::cls(),
                        "messagesIncludingHiddenCopies:", [](MessageListContentController* self, MessageList messages) {
                            return withHiddenCopies(*self->groups, messages);
                        });
        objc::addMethod(MessageMall::cls(),
                        "messagesIncludingHiddenCopies:", [](MessageMall* self, MessageList messages) {
                            return withHiddenCopies(*self->groups, messages);
                        });
    });
}

}  // namespace mail
