/*
 * Keeps the alerts shown and the handler that answers them in one process-wide record, both
 * guarded by the same mutex.
 */
#include "platform/appkit/Alert.h"

#include <mutex>

namespace appkit {

namespace {
struct Record {
    std::mutex lock;
    Alert::ModalHandler handler;
    std::vector<Alert> shown;
};
Record& record() {
    static Record* r = new Record();
    return *r;
}
}  // namespace

long Alert::runModal() const {
    Record& r = record();
    ModalHandler handler;
    {
        std::lock_guard guard(r.lock);
        r.shown.push_back(*this);
        // The handler is copied here and called after the lock is released; one that calls
        // shownAlerts() would otherwise deadlock on the mutex.
        handler = r.handler;
    }
    return handler ? handler(*this) : FirstButtonReturn;
}

void Alert::setModalHandler(ModalHandler handler) {
    std::lock_guard guard(record().lock);
    record().handler = std::move(handler);
}

std::vector<Alert> Alert::shownAlerts() {
    std::lock_guard guard(record().lock);
    return record().shown;
}

void Alert::clearShownAlerts() {
    std::lock_guard guard(record().lock);
    record().shown.clear();
}

}  // namespace appkit
