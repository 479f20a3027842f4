#pragma once
// Services tables: how one subsystem reaches another that is built above it or outside it.
//
// Each subsystem that offers or needs seams declares one table, a struct of callables or interface
// pointers (`CVTagDataServices`, `CVDatabaseServices`, ...), kept in a `CVServiceSlot`. The owner
// fills the whole table in one `install…()` and removes it in `uninstall…()`. A hook that extends a
// table reads the current one first and chains to it, so installs stack like the host's method
// replacements. Callers take the table with `get()` (a shared snapshot) and call outside any lock;
// an empty member means "not installed": the caller does nothing and answers "nothing".
//
// Every slot registers itself the first time it is used, so `CVServices::resetAllForTesting()`
// restores every table, and `installedTables()` tells a test which ones are still filled.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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
        std::unique_lock lock(mutex_);
        Table previous = current_ ? *current_ : Table{};
        current_ = std::move(next);
        return previous;
    }
    // Puts `previous` back (what `install` answered), or empties the slot.
    void uninstall(Table previous = Table{}, bool restore = false) {
        std::unique_lock lock(mutex_);
        current_ = restore ? std::make_shared<const Table>(std::move(previous)) : nullptr;
    }
    // Fills some members of the installed table (of an empty one when none) in one step, for a
    // subsystem that offers only part of another's table. Answers the table as it was (nullopt when
    // none was installed), which `restore` puts back; undo such changes in reverse order.
    template <class Change>
    std::optional<Table> update(Change&& change) {
        std::unique_lock lock(mutex_);
        std::optional<Table> previous;
        if (current_) previous = *current_;
        Table next = previous.value_or(Table{});
        change(next);
        current_ = std::make_shared<const Table>(std::move(next));
        return previous;
    }
    void restore(std::optional<Table> previous) {
        std::unique_lock lock(mutex_);
        current_ = previous ? std::make_shared<const Table>(std::move(*previous)) : nullptr;
    }
    // A snapshot of the installed table; an empty table when none is installed.
    std::shared_ptr<const Table> get() const {
        NS_ASSERT_NO_LEAF_LOCK("a services table read to call out");
        {
            std::shared_lock lock(mutex_);
            if (current_) return current_;
        }
        static const auto empty = std::make_shared<const Table>();
        return empty;
    }
    bool installed() const {
        std::shared_lock lock(mutex_);
        return current_ != nullptr;
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Table> current_;
};
