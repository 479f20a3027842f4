#pragma once
// LanyxDatabaseRequest: one statement of a connection as an operation, for an operation queue.
// A select request (kind 1) runs executeQuery; a result with an error code becomes an error in the
// domain "lanyxdatabase.select" with that code and the result's message. An update request (kind
// 0) runs executeUpdate; a failure becomes an error in the domain "lanyxdatabase.update" with the
// connection's last error code and message. The delegate then hears requestDidSucceed (the result;
// none for an update) or requestDidFail. The request owns its connection; the delegate is not
// owned, and is held only while the request runs.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Value.h"
#include "src/database/LanyxDatabase.h"

class LanyxDatabaseRequest;

class LanyxDatabaseRequestDelegate {
public:
    virtual ~LanyxDatabaseRequestDelegate() = default;
    virtual void requestDidSucceed(LanyxDatabaseRequest& request, const std::shared_ptr<LanyxDatabaseResult>& result) {}
    virtual void requestDidFail(LanyxDatabaseRequest& request, const ns::Error& error) {}
};

class LanyxDatabaseRequest : public ns::Operation {
public:
    static constexpr int32_t kUpdate = 0;
    static constexpr int32_t kSelect = 1;

    LanyxDatabaseRequest(std::shared_ptr<LanyxDatabase> database, int32_t requestKind, std::string query,
                         ns::Array parameters);

    static std::shared_ptr<LanyxDatabaseRequest> requestWithQuery(std::shared_ptr<LanyxDatabase> database,
                                                                  std::string query, ns::Array parameters = {});
    static std::shared_ptr<LanyxDatabaseRequest> requestWithUpdate(std::shared_ptr<LanyxDatabase> database,
                                                                   std::string query, ns::Array parameters = {});

    int32_t requestKind() const { return requestKind_; }
    const std::string& query() const { return query_; }
    const ns::Array& parameters() const { return parameters_; }
    const std::shared_ptr<LanyxDatabase>& database() const { return database_; }
    int64_t tag() const { return tag_; }
    void setTag(int64_t tag) { tag_ = tag; }
    void setDelegate(std::weak_ptr<LanyxDatabaseRequestDelegate> delegate) { delegate_ = std::move(delegate); }

    void main() override;

private:
    std::shared_ptr<LanyxDatabase> database_;
    int32_t requestKind_;
    std::string query_;
    ns::Array parameters_;
    int64_t tag_ = 0;
    std::weak_ptr<LanyxDatabaseRequestDelegate> delegate_;
};
