#pragma once
// Services tables: how one subsystem reaches another that is built above it or outside it.
//
// Each subsystem that offers or needs seams declares one table, a struct of callables or interface
// pointers (`CVTagDataServices`, `CVDatabaseServices`, ...), kept in a `CVServiceSlot`. Three words
// say how a table changes, here and in docs/architecture.md alike:
//   install  `install(table)` puts a whole table in and answers the one it replaced;
//            `uninstall(previous, true)` puts that back, `uninstall()` empties the slot.
//   update   `update(change)` changes some members of the installed table (of an empty one when
//            none is) in one step and answers the table as it was, nullopt when none was.
//   restore  `restore(previous)` puts back what `update` answered.
// An owner that fills a whole table installs it; a subsystem that fills only its own members of
// another's table updates it, keeps the answer and restores it when it is undone, so changes undo
// in reverse order. Callers take the table with `get()` (a shared snapshot) and call outside any
// lock; an empty member means "not installed": the caller does nothing and answers "nothing".
// A replaced table is let go only after the slot's lock is: it may hold the last reference to
// something whose destructor reads the same slot.
//
// Every slot registers itself the first time it is used, so `CVServices::resetAllForTesting()`
// empties every table, and `installedTables()` tells a test which ones are still filled.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Contracts.h"

namespace CVServices {

// Empties every table that has been used in this process.
void resetAllForTesting();
// The names of the tables that hold an installed value.
std::vector<std::string> installedTables();
// Called by CVServiceSlot's constructor.
void registerSlot(const char* name, std::function<void()> reset, std::function<bool()> isInstalled);

}  // namespace CVServices

template <class Table>
class CVServiceSlot {
public:
    explicit CVServiceSlot(const char* name) {
        CVServices::registerSlot(
            name, [this] { uninstall(); }, [this] { return installed(); });
    }
    CVServiceSlot(const CVServiceSlot&) = delete;
    CVServiceSlot& operator=(const CVServiceSlot&) = delete;

    // Installs `table` and answers the one it replaces (empty when none), so an installer can keep
    // it and chain to it.
    Table install(Table table) {
        auto next = std::make_shared<const Table>(std::move(table));
        std::shared_ptr<const Table> replaced = swap(std::move(next));
        return replaced ? *replaced : Table{};
    }
    // Puts `previous` back (what `install` answered), or empties the slot.
    void uninstall(Table previous = Table{}, bool restore = false) {
        swap(restore ? std::make_shared<const Table>(std::move(previous)) : nullptr);
    }
    // Fills some members of the installed table (of an empty one when none) in one step, for a
    // subsystem that offers only part of another's table. Answers the table as it was (nullopt when
    // none was installed), which `restore` puts back; undo such changes in reverse order.
    template <class Change>
    std::optional<Table> update(Change&& change) {
        std::shared_ptr<const Table> replaced;
        std::optional<Table> previous;
        {
            std::unique_lock lock(mutex_);
            if (current_) previous = *current_;
            Table next = previous.value_or(Table{});
            change(next);
            replaced = std::exchange(current_, std::make_shared<const Table>(std::move(next)));
        }
        return previous;  // `replaced` goes after the lock is let go (see swap)
    }
    // Puts back what `update` answered: the table as it was, or an empty slot.
    void restore(std::optional<Table> previous) {
        swap(previous ? std::make_shared<const Table>(std::move(*previous)) : nullptr);
    }
    // A snapshot of the installed table; an empty table when none is installed.
    std::shared_ptr<const Table> get() const {
        NS_ASSERT_NO_LEAF_LOCK("a services table read to call out");
        {
            std::shared_lock lock(mutex_);
            if (current_) return current_;
        }
        // Never freed, like the slots: records released during process exit still read it.
        static const auto* empty = new std::shared_ptr<const Table>(std::make_shared<const Table>());
        return *empty;
    }
    bool installed() const {
        std::shared_lock lock(mutex_);
        return current_ != nullptr;
    }

private:
    // Puts `next` in and answers the table it replaced. The caller drops that table after the lock
    // is let go: it may hold the last reference to something whose destructor reads this same slot
    // (a tag record asks for the calendar model), which would otherwise wait on its own lock.
    std::shared_ptr<const Table> swap(std::shared_ptr<const Table> next) {
        std::unique_lock lock(mutex_);
        return std::exchange(current_, std::move(next));
    }

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Table> current_;
};
