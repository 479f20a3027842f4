/*
 * Replaces the calendar in tests with two in-memory types. One is an item whose fields a test sets
 * directly and which counts the pushes and deletes asked of it; the other is a model that serves
 * both calendar interfaces at once and records each batch it is given together with its store.
 * Batches are appended and read back under one mutex, so pushes may arrive on another thread while
 * a test reads them through the copying accessor.
 */
#pragma once
// A linked to-do or event and a calendar model for tests: items remember what was asked of them.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/tagdata/CVSaveRoad.h"

struct FakeItem : CVCalendarItemInterface {
    Kind itemKind = Kind::Task;
    std::optional<std::string> id;
    std::string title;
    std::optional<std::string> store;
    std::optional<ns::Date> due, completed, start;
    int pushes = 0, deletes = 0;
    // Held weakly, so an item never keeps its record alive.
    std::weak_ptr<CorvaneData> owner;
    bool ownerSet = false;

    // Passing nullopt as the store gives an item without one: its delete then returns false,
    // though it is still counted.
    static std::shared_ptr<FakeItem> task(std::optional<std::string> id, std::optional<std::string> store = "S1",
                                          std::string title = "t") {
        auto i = std::make_shared<FakeItem>();
        i->id = std::move(id);
        i->store = std::move(store);
        i->title = std::move(title);
        return i;
    }
    static std::shared_ptr<FakeItem> event(std::optional<std::string> id, std::optional<std::string> store = "S1",
                                           std::string title = "e") {
        auto i = task(std::move(id), std::move(store), std::move(title));
        i->itemKind = Kind::Event;
        return i;
    }

    Kind kind() const override { return itemKind; }
    std::optional<std::string> identifier() const override { return id; }
    // The uid is left out when the item has no identifier, and an item without one also refuses
    // each update below.
    ns::Dictionary corvaneDictionaryRepresentation() const override {
        ns::Dictionary d{{"title", title}};
        if (id) d["uid"] = *id;
        return d;
    }
    ns::Dictionary jsonDictionary() const override { return corvaneDictionaryRepresentation(); }
    // True means the title really changed. Item "a" titled "A" given uid "a" and title "A2"
    // becomes "A2" and returns true; the same dictionary a second time returns false.
    bool updateFromDictionaryRepresentation(const ns::Dictionary& d) override {
        auto uid = d.find("uid");
        if (!id || uid == d.end() || uid->second.asString() != *id) return false;
        const std::string next = d.at("title").asString();
        if (next == title) return false;
        title = next;
        return true;
    }
    bool updateToRemoteStore() override {
        ++pushes;
        return true;
    }
    bool deleteFromRemoteStore() override {
        ++deletes;
        return store.has_value();
    }
    void setRemoteStatus(int32_t) override {}
    void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>& record) override {
        owner = record;
        // Taken when the delegate is set: an empty pointer clears it, but a record that dies later
        // does not.
        ownerSet = !record.expired();
    }
    std::optional<ns::Date> dueDate() const override { return due; }
    std::optional<ns::Date> completionDate() const override { return completed; }
    std::optional<ns::Date> startDate() const override { return start; }
};

class FakeCalendar : public CVCalendarModelInterface, public CVCalendarSaveRoadInterface {
public:
    std::mutex mutex;
    std::vector<std::pair<std::string, CVCalendarItemList>> pushes;

    CVCalendarItemRef makeTask(const ns::Dictionary&) override { return FakeItem::task("new"); }
    CVCalendarItemRef makeEvent(const ns::Dictionary&) override { return FakeItem::event("new"); }
    void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData*) override {}
    // The cast is unchecked, so the items given to this model must be FakeItem objects.
    std::optional<std::string> storeIdentifier(const CVCalendarItemRef& item) override {
        return std::static_pointer_cast<FakeItem>(item)->store;
    }
    void pushUpdates(const std::string& storeIdentifier, const CVCalendarItemList& items) override {
        std::lock_guard<std::mutex> g(mutex);
        pushes.push_back({storeIdentifier, items});
    }
    // Returns plain strings copied under the lock, so a test can compare them with literals; an
    // item without an identifier shows as "?".
    std::vector<std::pair<std::string, std::vector<std::string>>> pushedIds() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& [store, items] : pushes) {
            std::vector<std::string> ids;
            for (const auto& i : items) ids.push_back(i->identifier().value_or("?"));
            out.push_back({store, ids});
        }
        return out;
    }
};
