/*
 * Sorts lists of messages by the host's sort orders and puts a sorted list back in order after
 * some rows change. A sort order string is mapped to a column number, and MessageSortInfo turns a
 * list of such orders into one comparator. That comparator can also read the keys of a whole list
 * up front, so sorting and repairing work on row indexes; a comparator without this ability is
 * called on the messages themselves. MessageFilter and MessageListContentProvider ask their mall
 * or delegate for the current order when called, then sort or repair the rows of their row source
 * in place. The date and sender methods added to MCMessage read from one process-wide source, and
 * give default values until setMessageSortValuesSource has set it.
 */
#include "platform/mail/MessageSorting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <utility>
#include <vector>

#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// One sort order under both of its spellings; the lookups below go from string to column and from
// column back to name.
struct HostOrder {
    const char* name;
    int64_t column;
};
// Location has a column number but no comparison here: hostComparison(11) is empty, so an order by
// it is recognised and then left out of a sort.
constexpr std::array<HostOrder, 5> kHostOrders{
    {{"readstatus", 0}, {"subject", 2}, {"received-date", 3}, {"from", 5}, {"location", 11}}};

// Read without a lock: a sort asks every row from several threads at once. A source once set is
// kept to the end of the process (sources are set a few times at most), so a reader never sees
// one go.
std::mutex gSourceLock;
// Each function sits behind its own unique_ptr, so growing the vector moves the pointers and not
// the functions; the address held in gSource stays good.
std::vector<std::unique_ptr<const std::function<MessageSortValues(uint64_t)>>> gSources;
// Points into gSources. The release store in setMessageSortValuesSource pairs with the acquire
// load in sortValuesOf, so a reader that sees the pointer also sees the finished function behind
// it.
std::atomic<const std::function<MessageSortValues(uint64_t)>*> gSource{nullptr};

// Gives default values for a null message, for one that is not an MFLibraryMessage, and while the
// source is unset or an empty function. Callers therefore can't tell a missing value from a
// default one.
MessageSortValues sortValuesOf(MCMessage* message) {
    auto* stored = dynamic_cast<MFLibraryMessage*>(message);
    if (!stored) return {};
    const auto* source = gSource.load(std::memory_order_acquire);
    return source && *source ? (*source)(stored->storedLibraryID()) : MessageSortValues{};
}

// Both helpers go through methods that registerMessageSortValueMethods adds at run time, so that
// must have run before the first call. MessageSortInfo::cls and setMessageSortValuesSource each
// see to it.
double dateReceivedOf(const MessageRef& m) { return objc::send<double>(m, "dateReceivedAsTimeIntervalSince1970"); }
std::string senderOf(const MessageRef& m) { return objc::send<std::string>(m, "sender"); }

// A NaN fails both tests and gives 0, so it counts as equal to every number. stableOrder has to
// allow for this.
int64_t sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Case is ignored, so "Hello" and "hello" tie and the next sort order, or the present row order,
// decides. The comparison ends at the first NUL byte of either string.
int64_t compareText(const std::string& a, const std::string& b) {
    return sign(static_cast<double>(::strcasecmp(a.c_str(), b.c_str())));
}

// The host's comparison for one sort order column, ascending; nothing for an unknown column.
std::function<int64_t(const MessageRef&, const MessageRef&)> hostComparison(int64_t column) {
    switch (column) {
        case 0:
            return [](const MessageRef& a, const MessageRef& b) {
                // Only the lowest flag bit takes part: ascending puts rows with the bit clear
                // before rows with it set, whatever the other flags are.
                return sign(static_cast<double>(a->messageFlags() & 1) - static_cast<double>(b->messageFlags() & 1));
            };
        case 2:
            return [](const MessageRef& a, const MessageRef& b) { return compareText(a->subject(), b->subject()); };
        case 3:
            return [](const MessageRef& a, const MessageRef& b) { return sign(dateReceivedOf(a) - dateReceivedOf(b)); };
        case 5:
            return [](const MessageRef& a, const MessageRef& b) { return compareText(senderOf(a), senderOf(b)); };
        default:
            // An empty function, not one that calls all rows equal: callers must test it before
            // calling, since calling an empty std::function throws.
            return nullptr;
    }
}

// The host's sort orders' values of every row of a list, read once each: a sort then compares
// keys, not messages, and asks each message once instead of at every comparison.
class PreparedHostOrder final : public PreparedMessageOrder {
public:
    // The keys of one sort order, indexed by the row's place when the list was read. Just one of
    // the two vectors is filled, chosen by the column, and compareRows tells which by looking at
    // whether texts is empty.
    struct Column {
        int64_t column;
        bool ascending;
        std::vector<double> numbers;     // read status, date received
        std::vector<std::string> texts;  // subject, sender
    };

    // The orders may hold only columns that hostComparison knows; newComparatorWithSortOrders
    // drops the rest beforehand. Any other number would be read as a sender by the default case
    // below, but into a column set up for numbers.
    PreparedHostOrder(const MessageList& rows, const std::vector<std::pair<int64_t, bool>>& orders)
        : rows_(rows.size()) {
        for (const auto& [column, ascending] : orders) {
            Column c{column, ascending, {}, {}};
            const bool text = column == 2 || column == 5;
            (text ? c.texts.reserve(rows_) : c.numbers.reserve(rows_));
            // A null row still adds a key, 0 or the empty string. Skipping it would shift the keys
            // of all later rows against their indexes.
            for (const auto& m : rows) {
                switch (column) {
                    case 0:
                        c.numbers.push_back(m ? static_cast<double>(m->messageFlags() & 1) : 0);
                        break;
                    case 2:
                        c.texts.push_back(m ? m->subject() : std::string());
                        break;
                    case 3:
                        c.numbers.push_back(m ? dateReceivedOf(m) : 0);
                        break;
                    default:
                        c.texts.push_back(m ? senderOf(m) : std::string());
                        break;
                }
            }
            columns_.push_back(std::move(c));
        }
    }

    // The first order that tells the rows apart decides, and later ones only break ties. With
    // equal subjects and dates 200 and 100 sorted descending, the date gives 1, negated to -1, so
    // the first row goes ahead. An index is valid only if there are rows, and then a text column
    // has a non-empty texts.
    int64_t compareRows(uint32_t first, uint32_t second) const override {
        for (const auto& c : columns_) {
            const int64_t r = c.texts.empty() ? sign(c.numbers[first] - c.numbers[second])
                                              : compareText(c.texts[first], c.texts[second]);
            if (r) return c.ascending ? r : -r;
        }
        return 0;
    }

    // Answers which row goes to each place: order[k] is the present index of the row that belongs
    // at k. Dates {30, 10, 30} give {1, 0, 2} ascending and {0, 2, 1} descending; the two rows of
    // 30 keep their order both ways.
    std::vector<uint32_t> stableOrder() const override {
        std::vector<uint32_t> order(rows_);
        // The index has 32 bits, so with more rows than that can count it would wrap and the loop
        // would not end. preparedOrderOf refuses such lists before an object of this class is
        // made.
        for (uint32_t i = 0; i < rows_; ++i) order[i] = i;
        // One numeric order (the date sort): (key, row) pairs sorted plainly give the stable order,
        // without the indirection of comparing rows. A NaN, which every key equals, takes the
        // general road.
        if (columns_.size() == 1 && columns_.front().texts.empty()) {
            // An empty list also comes here with a text column, as its texts are empty too; there
            // is nothing to key, and the answer is an empty order.
            const Column& c = columns_.front();
            if (std::none_of(c.numbers.begin(), c.numbers.end(), [](double d) { return d != d; })) {
                std::vector<std::pair<double, uint32_t>> keyed(rows_);
                // 0.0 - x rather than -x: a zero stays one key (-0.0 and 0.0 compare equal anyway).
                for (uint32_t i = 0; i < rows_; ++i) keyed[i] = {c.ascending ? c.numbers[i] : 0.0 - c.numbers[i], i};
                // The row index is the second half of the pair, so no two pairs are equal and the
                // unstable std::sort still leaves equal keys in row order. Negating the key for
                // descending, rather than reversing the result, is what keeps ties ascending by
                // row.
                std::sort(keyed.begin(), keyed.end());
                for (uint32_t i = 0; i < rows_; ++i) order[i] = keyed[i].second;
                return order;
            }
        }
        // With no columns at all, compareRows gives 0 for every pair and the rows stay as they
        // are.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compareRows(a, b) < 0; });
        return order;
    }

private:
    size_t rows_;
    std::vector<Column> columns_;
};

}  // namespace

// Replaces the source for later reads. The mutex only keeps setters apart; a reader already inside
// the former source finishes with it, because gSources still owns it. Passing an empty function
// brings back the default values.
void setMessageSortValuesSource(std::function<MessageSortValues(uint64_t libraryID)> source) {
    registerMessageSortValueMethods();
    std::lock_guard guard(gSourceLock);
    // The function must be stored before its address is published on the next line; the other way
    // round a reader could follow a pointer to nothing.
    gSources.push_back(std::make_unique<const std::function<MessageSortValues(uint64_t)>>(std::move(source)));
    gSource.store(gSources.back().get(), std::memory_order_release);
}

// Can be called from any number of places and threads; the methods are added once. Each of the two
// asks the source afresh, so reading a message's date and sender calls it twice, which is one
// reason for reading keys once per row.
void registerMessageSortValueMethods() {
    static std::once_flag once;
    std::call_once(once, [] {
        objc::Class cls = MCMessage::cls();
        objc::addMethod(cls, "dateReceivedAsTimeIntervalSince1970",
                        [](MCMessage* self) { return sortValuesOf(self).dateReceived; });
        objc::addMethod(cls, "sender", [](MCMessage* self) { return sortValuesOf(self).sender; });
    });
}

// Takes the exact name or the decimal column number, so "received-date" and "3" both give 3, while
// "Received-Date" gives nothing.
std::optional<int64_t> hostColumnOfSortOrder(const std::string& sortOrder) {
    for (const auto& o : kHostOrders)
        if (sortOrder == o.name || sortOrder == std::to_string(o.column)) return o.column;
    return std::nullopt;
}

// The way back yields the name and not the number form, so a string such as "3" turned into a
// column and back comes out as "received-date".
std::optional<std::string> hostSortOrderOfColumn(int64_t column) {
    for (const auto& o : kHostOrders)
        if (o.column == column) return std::string(o.name);
    return std::nullopt;
}

// ---- Sort orders -------------------------------------------------------------------------------

objc::Class MessageSortOrder::cls() {
    // The static local registers the class on the first call and hands out the same class
    // afterwards; the other cls() functions here do the same.
    static objc::Class cls = objc::ClassBuilder("MessageSortOrder", "NSObject")
                                 .instancesAre<MessageSortOrder>()
                                 .method("initWithSortOrderString:ascending:",
                                         [](MessageSortOrder* self, std::optional<std::string> string, bool ascending) {
                                             self->storedString = std::move(string);
                                             self->storedAscending = ascending;
                                         })
                                 .method("sortOrderString", [](MessageSortOrder* self) { return self->storedString; })
                                 .method("ascending", [](MessageSortOrder* self) { return self->storedAscending; })
                                 .registerClass();
    return cls;
}

// The string may be nothing or unknown. Such an order is kept as given, and
// newComparatorWithSortOrders passes over it when it builds a comparator.
std::shared_ptr<MessageSortOrder> MessageSortOrder::make(std::optional<std::string> sortOrderString, bool ascending) {
    auto order = objc::createInstance<MessageSortOrder>(cls());
    objc::send(order, "initWithSortOrderString:ascending:", std::move(sortOrderString), ascending);
    return order;
}

objc::Class MFMessageSortingInformation::cls() {
    static objc::Class cls = objc::ClassBuilder("MFMessageSortingInformation", "NSObject")
                                 .instancesAre<MFMessageSortingInformation>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<MFMessageSortingInformation> MFMessageSortingInformation::make() {
    return objc::createInstance<MFMessageSortingInformation>(cls());
}

objc::Class MessageSortInfo::cls() {
    // Must come before any comparator is used, since the date and sender comparisons send the
    // methods this adds.
    registerMessageSortValueMethods();
    static objc::Class cls =
        objc::ClassBuilder("MessageSortInfo", "NSObject")
            .classMethod(
                "newComparatorWithSortOrders:",
                [](objc::Class, SortOrderList orders) -> MessageComparator {
                    // steps and columns describe the same orders in the same sequence, one for
                    // comparing messages directly and one for prepared keys. They must be filled
                    // together, or the two ways of sorting would disagree.
                    std::vector<std::pair<std::function<int64_t(const MessageRef&, const MessageRef&)>, bool>> steps;
                    std::vector<std::pair<int64_t, bool>> columns;
                    for (const auto& order : orders) {
                        if (!order) continue;
                        auto string = order->sortOrderString();
                        auto column = string ? hostColumnOfSortOrder(*string) : std::nullopt;
                        // Orders without a comparison are dropped without an error: location
                        // followed by received-date sorts by date alone. If none is left, the
                        // comparator finds all rows equal and a stable sort changes nothing.
                        if (auto compare = column ? hostComparison(*column) : nullptr) {
                            steps.emplace_back(std::move(compare), order->ascending());
                            columns.emplace_back(*column, order->ascending());
                        }
                    }
                    // Returned as this type, not as a bare lambda, so that preparedOrderOf can
                    // find it again inside the MessageComparator and use its second function.
                    return PreparingMessageComparator{
                        [steps](const MessageRef& a, const MessageRef& b) -> int64_t {
                            // Same rule as PreparedHostOrder::compareRows: the first non-zero
                            // result wins, turned round for a descending order.
                            for (const auto& [compare, ascending] : steps)
                                if (int64_t r = compare(a, b)) return ascending ? r : -r;
                            return 0;
                        },
                        [columns](const MessageList& rows) -> std::unique_ptr<PreparedMessageOrder> {
                            return std::make_unique<PreparedHostOrder>(rows, columns);
                        }};
                })
            .registerClass();
    return cls;
}

MessageComparator MessageSortInfo::newComparatorWithSortOrders(const SortOrderList& orders) {
    return objc::send<MessageComparator>(cls(), "newComparatorWithSortOrders:", orders);
}

// ---- Sorting values ----------------------------------------------------------------------------

namespace {

// Covers the same columns as hostComparison and gives an empty value for others, such as location.
// The message must not be null; addSortData skips null entries before calling.
ns::Value hostValueOf(const MessageRef& m, int64_t column) {
    switch (column) {
        case 0:
            return ns::Value(static_cast<int64_t>(m->messageFlags() & 1));
        case 2:
            return ns::Value(m->subject());
        case 3:
            return ns::Value(dateReceivedOf(m));
        case 5:
            return ns::Value(senderOf(m));
        default:
            return ns::Value();
    }
}

}  // namespace

objc::Class MFMessageSortingValue::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MFMessageSortingValue", "NSObject")
            .instancesAre<MFMessageSortingValue>()
            .method("value", [](MFMessageSortingValue* self) { return self->hostValue; })
            .method("description",
                    [](MFMessageSortingValue* self) {
                        return "<" + std::string(objc::class_getName(objc::object_getClass(self))) + "> " +
                               self->hostValue.description();
                    })
            .classMethod("_automaticSecondarySortForPrimarySort:",
                         [](objc::Class, std::optional<std::string> primary) -> std::string {
                             // There is no sensible follower for an absent primary order, so this
                             // is an error and not a default.
                             if (!primary) throw std::invalid_argument("no primary sort order to follow");
                             // The secondary order breaks ties of the primary one, so a primary of
                             // "received-date" is followed by the subject and anything else by the
                             // date.
                             return *primary == "received-date" ? "subject" : "received-date";
                         })
            .classMethod("addSortData:forMessages:sortOrder:withDelegate:",
                         [](objc::Class, MessageSortData data, MessageList messages, std::string order,
                            std::shared_ptr<objc::Object>) {
                             auto column = hostColumnOfSortOrder(order);
                             // An unknown order or a missing map adds nothing and raises no error;
                             // copySortDataForMessages then still lists that order, with an empty
                             // map.
                             if (!data || !column) return;
                             for (const auto& m : messages) {
                                 if (!m) continue;
                                 // One value object per message, filed under the message's
                                 // pointer; a message that occurs twice simply replaces its own
                                 // entry.
                                 auto value = objc::createInstance<MFMessageSortingValue>(MFMessageSortingValue::cls());
                                 value->hostValue = hostValueOf(m, *column);
                                 (*data)[m.get()] = value;
                             }
                         })
            .classMethod(
                "copySortDataForMessages:sortOrders:includeDataForAutomaticSecondarySort:withDelegate:",
                [](objc::Class self, MessageList messages, std::vector<std::optional<std::string>> orders,
                   bool secondary, std::shared_ptr<objc::Object> delegate) {
                    MessageSortDataSet out;
                    auto add = [&](const std::string& order) {
                        auto data = std::make_shared<MessageSortData::element_type>();
                        // Sent to the receiving class rather than called as a function, so each
                        // order goes through the registered addSortData method.
                        objc::send(self, "addSortData:forMessages:sortOrder:withDelegate:", data, messages, order,
                                   delegate);
                        // Keyed by the string as given, so a repeated order is worked out again
                        // and replaces the first result.
                        out[order] = data;
                    };
                    for (const auto& order : orders) {
                        // Throws out of the whole call, so the data gathered for earlier orders is
                        // lost with it.
                        if (!order) throw std::invalid_argument("a sort order that is nothing");
                        add(*order);
                    }
                    // The loop above has already refused empty entries, so front() holds a string
                    // here; without any order there is no primary to follow. Orders {"subject"}
                    // gain data for "received-date".
                    if (secondary && !orders.empty())
                        add(objc::send<std::string>(self, "_automaticSecondarySortForPrimarySort:", orders.front()));
                    return out;
                })
            .registerClass();
    return cls;
}

// ---- Ordering rows -----------------------------------------------------------------------------

namespace {

// The comparator's prepared values for the rows, when it offers them.
std::unique_ptr<PreparedMessageOrder> preparedOrderOf(const MessageList& rows, const MessageComparator& comparator) {
    // target() gives null when the comparator is empty or holds another type, such as the plain
    // lambda from filterComparator. Callers take a null result as the sign to compare the messages
    // themselves.
    const auto* preparing = comparator.target<PreparingMessageComparator>();
    if (!preparing || !preparing->prepare || rows.size() > UINT32_MAX) return nullptr;
    return preparing->prepare(rows);
}

// The rows in the order of the indexes.
void arrangeRows(MessageList& rows, const std::vector<uint32_t>& order) {
    // Needs each index exactly once: rows are moved out, so a repeated index would place an
    // emptied entry and an omitted one would lose its message. Rows {A, B, C} with order {2, 0, 1}
    // become {C, A, B}.
    MessageList arranged;
    arranged.reserve(order.size());
    for (uint32_t i : order) arranged.push_back(std::move(rows[i]));
    rows = std::move(arranged);
}

// The repair of an order, on row indexes: compare(i, j) compares rows i and j. Answers the new
// order, or an empty one when no row moved; `moved` is how many moved.
template <typename Compare>
std::vector<uint32_t> repairedOrder(size_t n, const Compare& compare, int64_t& movedCount) {
    // kept holds indexes whose rows are in order at every step; all others go to moved, are sorted
    // by themselves and merged back. This costs little when few rows are out of place, and the
    // result is sorted however many are.
    std::vector<uint32_t> kept, moved;
    kept.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // A break in the order: either the last kept row now belongs further down (it also goes
        // after the next row, and without it this row fits), or this row belongs further up.
        while (!kept.empty() && compare(kept.back(), i) > 0) {
            // Values {1, 2, 9, 3, 4}: at 3 the last kept row is 9, which also exceeds the
            // following 4, and 2 fits before 3, so 9 is the one taken out. Values {1, 5, 6, 2, 7}:
            // at 2 the last kept row is 6, but 7 may follow it, so 6 stays and 2 is taken out.
            const bool lastKeptMoved = i + 1 < n && compare(kept.back(), i + 1) > 0 &&
                                       (kept.size() < 2 || compare(kept[kept.size() - 2], i) <= 0);
            if (!lastKeptMoved) break;
            moved.push_back(kept.back());
            kept.pop_back();
        }
        if (kept.empty() || compare(kept.back(), i) <= 0)
            kept.push_back(i);
        else
            moved.push_back(i);
    }
    // Set before the early return, so the caller gets 0 when the order already held.
    movedCount = static_cast<int64_t>(moved.size());
    if (moved.empty()) return {};
    const auto before = [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; };
    std::stable_sort(moved.begin(), moved.end(), before);
    std::vector<uint32_t> merged;
    merged.reserve(n);
    // Equal rows: the kept one first, so rows that did not move keep their place.
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), std::back_inserter(merged), before);
    return merged;
}

// The moves that put the changed rows (ascending) back in order among the others, which stand in
// order: each changed row goes where a stable sort of the rows as they stand puts it, found by
// binary search among the others (ties go by index, as in a stable sort). Rows are compared by
// (value, index), an order the unchanged rows already follow.
std::vector<std::pair<uint32_t, uint32_t>> changedRowMoves(size_t n, const std::vector<uint32_t>& changed,
                                                           const PreparedMessageOrder& prepared) {
    // Falling back on the index leaves no two rows equal, so each changed row has exactly one
    // place and the binary search ends there.
    const auto before = [&](uint32_t a, uint32_t b) {
        const int64_t r = prepared.compareRows(a, b);
        return r < 0 || (r == 0 && a < b);
    };
    // Sorted by where the rows are to go, whereas changed itself must stay ascending by index for
    // the search in stayingRow.
    std::vector<uint32_t> moving = changed;
    std::sort(moving.begin(), moving.end(), before);
    // The q-th unchanged row: q plus the changed rows before it (changed[m] - m unchanged rows
    // stand before changed[m]).
    const auto stayingRow = [&](size_t q) {
        // Finds how many changed rows stand before the q-th unchanged one. With changed rows {1,
        // 3} out of 6, the unchanged ones are 0, 2, 4, 5; for q = 2 both changed[0] - 0 = 1 and
        // changed[1] - 1 = 2 are within q, so lowM is 2 and the row is 4.
        size_t lowM = 0, highM = changed.size();
        while (lowM < highM) {
            const size_t mid = (lowM + highM) / 2;
            if (changed[mid] - mid <= q)
                lowM = mid + 1;
            else
                highM = mid;
        }
        return static_cast<uint32_t>(q + lowM);
    };
    const size_t staying = n - changed.size();
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    moves.reserve(changed.size());
    size_t from = 0;  // the place of the last changed row, which the next cannot precede
    for (size_t m = 0; m < moving.size(); ++m) {
        size_t low = from, high = staying;
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (before(stayingRow(mid), moving[m]))
                low = mid + 1;
            else
                high = mid;
        }
        from = low;
        // The target is the place in the finished list: low unchanged rows and m changed ones go
        // before it. Values {35, 20, 30, 40} with row 0 changed: 20 and 30 precede 35, so low is
        // 2, m is 0 and the move is from 0 to 2.
        moves.emplace_back(moving[m], static_cast<uint32_t>(low + m));
    }
    // Back to ascending source row, the form in which the moves are handed to moveRows and
    // rowsMoved. A changed row that keeps its place is still listed, with both numbers the same.
    std::sort(moves.begin(), moves.end());
    return moves;
}

}  // namespace

// Sorts the whole list whatever its present order; rows that compare equal keep their sequence on
// either path.
void sortMessagesStably(MessageList& rows, const MessageComparator& comparator) {
    if (auto prepared = preparedOrderOf(rows, comparator)) {
        const std::vector<uint32_t> order = prepared->stableOrder();
        arrangeRows(rows, order);
        // Told only after the list itself has been rearranged, and with the very same order, so
        // that values kept per row can follow their rows.
        prepared->rowsArranged(order);
        return;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
}

// For a list that was in order before some values changed; answers how many rows were moved. The
// quick path relies on the rows not reported as changed still being in order among themselves,
// while the walk makes no such demand.
int64_t repairMessageOrder(MessageList& rows, const MessageComparator& comparator) {
    int64_t moved = 0;
    if (auto prepared = preparedOrderOf(rows, comparator)) {
        // Binary search pays while the changed rows are few; past that, one walk of the list.
        if (auto changed = prepared->changedRows(); changed && changed->size() <= rows.size() / 16) {
            // With 160 rows, up to 10 changed ones come this way. Below 16 rows the limit is 0, so
            // only an empty list of changes does, and nothing moves. When changedRows() has no
            // answer, the walk below finds the misplaced rows itself.
            const auto moves = changedRowMoves(rows.size(), *changed, *prepared);
            moveRows(rows, moves);
            prepared->rowsMoved(moves);
            // Counts real moves only: a changed row whose new value leaves it in place is in the
            // list but is not counted.
            return std::count_if(moves.begin(), moves.end(), [](const auto& m) { return m.first != m.second; });
        }
        const std::vector<uint32_t> order = repairedOrder(
            rows.size(), [&](uint32_t a, uint32_t b) { return prepared->compareRows(a, b); }, moved);
        // An empty order means that nothing moved, not that there are no rows; passing it to
        // arrangeRows would clear the list.
        if (!order.empty()) {
            arrangeRows(rows, order);
            prepared->rowsArranged(order);
        }
        return moved;
    }
    // The comparison reads rows by index while the repair is worked out, so the list must not be
    // touched until the full order is known.
    const std::vector<uint32_t> order = repairedOrder(
        rows.size(), [&](uint32_t a, uint32_t b) { return comparator(rows[a], rows[b]); }, moved);
    if (!order.empty()) arrangeRows(rows, order);
    return moved;
}

// ---- Filter and singleton list (10.10, 10.11) ------------------------------------------------------

namespace {

// The column is a template argument because a MessageSortFunction is a plain function with a
// context and has no room for captured state. Only columns hostComparison knows may be used, or
// the call below would hit an empty function.
template <int64_t column>
int64_t hostSortFunction(const MessageRef& a, const MessageRef& b, objc::Object* context) {
    static const auto compare = hostComparison(column);
    const int64_t r = compare(a, b);
    // The direction is asked of the context at every comparison, so it must not change during a
    // sort. Without a context the order is descending.
    const bool ascending = context && objc::send<bool>(context, "isSortedAscending");
    return ascending ? r : -r;
}

// Must list the same columns as hostComparison; any other gives null, which filterComparator
// passes on as no comparator.
MessageSortFunction hostSortFunctionFor(int64_t column) {
    switch (column) {
        case 0:
            return &hostSortFunction<0>;
        case 2:
            return &hostSortFunction<2>;
        case 3:
            return &hostSortFunction<3>;
        case 5:
            return &hostSortFunction<5>;
        default:
            return nullptr;
    }
}

// The comparator the filter sorts with on the running release.
MessageComparator filterComparator(MessageFilter* self) {
    // Once the mall is gone there is no order to follow, and the null comparator makes the callers
    // leave the rows alone.
    auto mall = self->mallObject.lock();
    if (!mall) return nullptr;
    // From 11 the singleton list builds a comparator from all sort orders of the mall. The
    // branches below compare by one column only, so ties there keep the present row order.
    if (hostOSMinorVersion() >= 11) return objc::send<MessageComparator>(self->singleton, "_newSortComparator");
    auto order = objc::send<std::optional<std::string>>(mall, "sortOrder");
    MessageSortFunction function = nullptr;
    if (hostOSMinorVersion() >= 10) {
        function = objc::send<MessageSortFunction>(self, "_sortFunctionForSortOrder:", order);
    } else if (auto column = order ? hostColumnOfSortOrder(*order) : std::nullopt) {
        // Before 10.10 a mini mall sorts by the host's own columns only, asking nobody.
        function = hostSortFunctionFor(*column);
    }
    if (!function) return nullptr;
    // self is both the context that answers isSortedAscending and a plain pointer, so the
    // comparator is for use only while the filter lives. Being a bare lambda, it has no prepared
    // keys and compares messages directly.
    return [function, self](const MessageRef& a, const MessageRef& b) { return function(a, b, self); };
}

}  // namespace

namespace {

// Finds the message in the sorted range by the comparator and removes it: a message whose value
// changed since the array was sorted is looked for in the wrong place and not found (−1).
int64_t removeFromSortedRange(const MessageRef& message, const std::shared_ptr<MessageList>& array,
                              std::pair<int64_t, int64_t> range, const MessageComparator& comparator, bool* didRemove) {
    // Cleared first, so that each early way out already reports that nothing was removed.
    if (didRemove) *didRemove = false;
    if (!array || !comparator || !message) return -1;
    const auto size = static_cast<int64_t>(array->size());
    // The range is a start and a length, cut to the array: {8, 5} on 10 rows searches places 8 and
    // 9, and a start past the end searches nothing.
    const int64_t first = std::clamp<int64_t>(range.first, 0, size);
    const int64_t last = std::clamp<int64_t>(range.first + range.second, first, size);
    auto begin = array->begin() + first, end = array->begin() + last;
    auto found = std::lower_bound(begin, end, message,
                                  [&](const MessageRef& a, const MessageRef& b) { return comparator(a, b) < 0; });
    // The search stops at the first row that compares equal, but several messages may share a
    // value; the walk goes through those ties until it meets the very same message.
    for (; found != end && comparator(*found, message) == 0; ++found) {
        if (*found != message) continue;
        // Taken before the erase, which makes the iterator invalid. It counts from the start of
        // the array, not of the range.
        const int64_t index = found - array->begin();
        array->erase(found);
        if (didRemove) *didRemove = true;
        return index;
    }
    return -1;
}

}  // namespace

objc::Class SingletonMessageList::cls() {
    static objc::Class cls =
        objc::ClassBuilder("SingletonMessageList", "NSObject")
            .instancesAre<SingletonMessageList>()
            .method("delegate", [](SingletonMessageList* self) { return self->delegateObject.lock(); })
            .method("_newSortComparator",
                    [](SingletonMessageList* self) {
                        requireHostOS("_newSortComparator", 11, 11);
                        auto delegate = self->delegateObject.lock();
                        // Without a delegate the list of orders is empty and the comparator treats
                        // all rows as equal.
                        const SortOrderList orders =
                            delegate ? objc::send<SortOrderList>(delegate, "arrayOfSortOrders") : SortOrderList{};
                        return MessageSortInfo::newComparatorWithSortOrders(orders);
                    })
            .method("_removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove:",
                    [](SingletonMessageList*, MessageRef message, std::shared_ptr<MessageList> array,
                       std::pair<int64_t, int64_t> range, MessageComparator comparator, bool* didRemove) -> int64_t {
                        requireHostOS("_removeObjectIfPresent:fromArray:inSortedRange:usingComparator:didRemove:", 11,
                                      11);
                        return removeFromSortedRange(message, array, range, comparator, didRemove);
                    })
            .registerClass();
    return cls;
}

objc::Class MessageFilter::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageFilter", "NSObject")
            .instancesAre<MessageFilter>()
            .method("isSortedAscending",
                    [](MessageFilter* self) {
                        // Reads as descending once the mall is gone, since false is the answer for
                        // both.
                        auto mall = self->mallObject.lock();
                        return mall && objc::send<bool>(mall, "isSortedAscending");
                    })
            .method("_sortFunctionForSortOrder:",
                    [](MessageFilter*, std::optional<std::string> order) -> MessageSortFunction {
                        requireHostOS("_sortFunctionForSortOrder:", 10, 10);
                        auto column = order ? hostColumnOfSortOrder(*order) : std::nullopt;
                        return column ? hostSortFunctionFor(*column) : nullptr;
                    })
            .method("_sortRows",
                    [](MessageFilter* self) {
                        // Fetched anew for each sort, so it follows the order the mall has at this
                        // moment. The counter below goes up only if a sort was actually made.
                        auto comparator = filterComparator(self);
                        if (!comparator || !self->rowSource) return;
                        sortMessagesStably(self->rowSource->rows(), comparator);
                        ++self->fullSorts;
                    })
            .method("resortWithPrimarySortOrder:secondarySortOrder:viewingState:",
                    [](MessageFilter* self, std::optional<std::string>, std::optional<std::string>, ns::Value) {
                        requireHostOS("resortWithPrimarySortOrder:secondarySortOrder:viewingState:", 10, 10);
                        // The order strings passed in are not used: the comparator comes from the
                        // mall, so the mall must already hold the new sort order when this is
                        // sent.
                        auto comparator = filterComparator(self);
                        if (!comparator || !self->rowSource) return;
                        // Repairs the present list instead of sorting it afresh, and keeps the
                        // number of rows moved for whoever asks later.
                        self->lastRowsMoved = repairMessageOrder(self->rowSource->rows(), comparator);
                        ++self->resorts;
                    })
            .method("resortWithSortOrder:isOrderedAscending:viewingState:",
                    [](MessageFilter* self, std::optional<std::string>, bool, ns::Value) {
                        requireHostOS("resortWithSortOrder:isOrderedAscending:viewingState:", 11, 11);
                        auto comparator = filterComparator(self);
                        if (!comparator || !self->rowSource) return;
                        self->lastRowsMoved = repairMessageOrder(self->rowSource->rows(), comparator);
                        ++self->resorts;
                    })
            .method("_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:didRemove:",
                    [](MessageFilter*, MessageRef message, std::shared_ptr<MessageList> array,
                       std::shared_ptr<MessageSortDataSet>, std::pair<int64_t, int64_t> range,
                       MessageComparator comparator, bool* didRemove) -> int64_t {
                        requireHostOS(
                            "_removeMessage:fromMallArray:sortValues:inSortedRange:usingComparator:"
                            "didRemove:",
                            10, 10);
                        // The sort values passed in play no part; the place is found with the
                        // comparator, on the messages' values as they are now.
                        return removeFromSortedRange(message, array, range, comparator, didRemove);
                    })
            .method("_getIndexesOfMessages:completionBlock:",
                    [](MessageFilter* self, MessageList messages, std::function<void(std::vector<int64_t>)> block) {
                        requireHostOS("_getIndexesOfMessages:completionBlock:", 10, 10);
                        // Indexes follow the sequence of the messages asked for, and a message not
                        // among the rows is skipped, so the answer may be shorter than the
                        // question and can't be matched up by position.
                        std::vector<int64_t> indexes;
                        if (self->rowSource) {
                            const MessageList& rows = self->rowSource->rows();
                            for (const auto& m : messages)
                                if (auto it = std::find(rows.begin(), rows.end(), m); it != rows.end())
                                    indexes.push_back(it - rows.begin());
                        }
                        // Called before this method returns, and also without a row source, then
                        // with an empty list, so that a caller waiting for it gets an answer.
                        if (block) block(std::move(indexes));
                    })
            .registerClass();
    return cls;
}

// Ties filter and singleton list to the same mall, which is held weakly by both. The rows pointer
// is neither owned nor checked for lifetime and must stay valid as long as the filter is used.
std::shared_ptr<MessageFilter> MessageFilter::make(std::weak_ptr<objc::Object> mall, MessageListRows* rows) {
    auto filter = objc::createInstance<MessageFilter>(cls());
    filter->mallObject = mall;
    filter->rowSource = rows;
    filter->singleton = objc::createInstance<SingletonMessageList>(SingletonMessageList::cls());
    // The mall reference is moved here, so this has to come after the copy for the filter itself.
    filter->singleton->delegateObject = std::move(mall);
    return filter;
}

// ---- Content provider --------------------------------------------------------------------------

namespace {

SortOrderList sortOrdersOf(MessageListContentProvider* self) {
    return objc::send<SortOrderList>(self, "arrayOfSortOrders");
}

}  // namespace

objc::Class MessageListContentProvider::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListContentProvider", "NSObject")
            .instancesAre<MessageListContentProvider>()
            .method("delegate", [](MessageListContentProvider* self) { return self->delegateObject.lock(); })
            .method("arrayOfSortOrders",
                    [](MessageListContentProvider* self) {
                        auto delegate = self->delegateObject.lock();
                        if (!delegate) return SortOrderList{};
                        auto primary = objc::send<std::optional<std::string>>(delegate, "sortOrder");
                        const bool ascending = objc::send<bool>(delegate, "isSortedAscending");
                        SortOrderList orders{MessageSortOrder::make(primary, ascending)};
                        // Adds the date as a tie-breaker, in the same direction as the primary
                        // order, unless the date is already primary. A primary of nothing also
                        // gets it, and as the comparator passes over the empty order, the rows are
                        // then sorted by date.
                        if (primary != std::optional<std::string>("received-date"))
                            orders.push_back(MessageSortOrder::make(std::string("received-date"), ascending));
                        return orders;
                    })
            .method("_newMessageList",
                    [](MessageListContentProvider* self) {
                        // A new list of the rows at this moment: later sorting of the row source
                        // does not reorder it. Without a row source it is empty, not null.
                        return std::make_shared<MessageList>(self->rowSource ? self->rowSource->rows() : MessageList{});
                    })
            .method("_sortRows",
                    [](MessageListContentProvider* self) {
                        if (!self->rowSource) return;
                        // Unlike the filter, this builds the comparator itself through
                        // MessageSortInfo, so prepared keys are available on this path.
                        sortMessagesStably(self->rowSource->rows(),
                                           MessageSortInfo::newComparatorWithSortOrders(sortOrdersOf(self)));
                        ++self->counts.fullSorts;
                    })
            .method("resortWithSortOrder:isOrderedAscending:viewingState:",
                    [](MessageListContentProvider* self, std::optional<std::string>, bool, ns::Value) {
                        if (!self->rowSource) return;
                        // The order and direction passed in are not used; they are read from the
                        // delegate through arrayOfSortOrders, which must therefore be up to date
                        // before this is sent.
                        self->counts.lastRowsMoved = repairMessageOrder(
                            self->rowSource->rows(), MessageSortInfo::newComparatorWithSortOrders(sortOrdersOf(self)));
                        ++self->counts.resorts;
                    })
            .registerClass();
    return cls;
}

// Holds the delegate weakly and the rows by plain pointer, so the rows must outlive the provider.
// With no rows given, sorting and resorting do nothing.
std::shared_ptr<MessageListContentProvider> MessageListContentProvider::make(std::weak_ptr<objc::Object> delegate,
                                                                             MessageListRows* rows) {
    auto provider = objc::createInstance<MessageListContentProvider>(cls());
    provider->delegateObject = std::move(delegate);
    provider->rowSource = rows;
    return provider;
}

}  // namespace mail
