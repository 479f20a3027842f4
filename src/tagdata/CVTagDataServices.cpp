#include "src/tagdata/CVTagDataServices.h"

#include <mutex>

namespace {

template <class T>
struct Slot {
    std::mutex mutex;
    std::shared_ptr<T> value;
    void set(std::shared_ptr<T> v) {
        std::lock_guard<std::mutex> g(mutex);
        value = std::move(v);
    }
    std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> g(mutex);
        return value;
    }
};

// Made once and never freed, so records released at process exit still find them.
template <class T>
Slot<T>& slot() {
    static auto* s = new Slot<T>();
    return *s;
}

}  // namespace

void CVSetTagStore(std::shared_ptr<CVTagStoreInterface> store) { slot<CVTagStoreInterface>().set(std::move(store)); }
std::shared_ptr<CVTagStoreInterface> CVTagStore() { return slot<CVTagStoreInterface>().get(); }

void CVSetCalendarModel(std::shared_ptr<CVCalendarModelInterface> model) {
    slot<CVCalendarModelInterface>().set(std::move(model));
}
std::shared_ptr<CVCalendarModelInterface> CVCalendarModel() { return slot<CVCalendarModelInterface>().get(); }

void CVSetHostMessages(std::shared_ptr<CVHostMessageInterface> host) {
    slot<CVHostMessageInterface>().set(std::move(host));
}
std::shared_ptr<CVHostMessageInterface> CVHostMessages() { return slot<CVHostMessageInterface>().get(); }

void CVSetKeywordVocabulary(std::shared_ptr<CVKeywordVocabularyInterface> vocabulary) {
    slot<CVKeywordVocabularyInterface>().set(std::move(vocabulary));
}
std::shared_ptr<CVKeywordVocabularyInterface> CVKeywordVocabulary() {
    return slot<CVKeywordVocabularyInterface>().get();
}

void CVSetSaveQueue(std::shared_ptr<CVSaveQueueInterface> queue) { slot<CVSaveQueueInterface>().set(std::move(queue)); }
std::shared_ptr<CVSaveQueueInterface> CVSaveQueue() { return slot<CVSaveQueueInterface>().get(); }

ns::Value CVCalendarItemValue(const CVCalendarItemRef& item) {
    return ns::Value::object<CVCalendarItemInterface>(item);
}
CVCalendarItemRef CVCalendarItemFromValue(const ns::Value& value) { return value.asObject<CVCalendarItemInterface>(); }
