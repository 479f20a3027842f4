/*
 * Runs one database statement as an operation: a factory fixes its kind, text and parameters,
 * main() blocks until the connection has answered, and the outcome reaches the delegate on the
 * thread that ran main().
 */
#include "src/database/LanyxDatabaseRequest.h"

#include <utility>

LanyxDatabaseRequest::LanyxDatabaseRequest(std::shared_ptr<LanyxDatabase> database, int32_t requestKind,
                                           std::string query, ns::Array parameters)
    : database_(std::move(database)),
      requestKind_(requestKind),
      query_(std::move(query)),
      parameters_(std::move(parameters)) {}

std::shared_ptr<LanyxDatabaseRequest> LanyxDatabaseRequest::requestWithQuery(std::shared_ptr<LanyxDatabase> database,
                                                                             std::string query, ns::Array parameters) {
    return std::make_shared<LanyxDatabaseRequest>(std::move(database), kSelect, std::move(query),
                                                  std::move(parameters));
}

std::shared_ptr<LanyxDatabaseRequest> LanyxDatabaseRequest::requestWithUpdate(std::shared_ptr<LanyxDatabase> database,
                                                                              std::string query, ns::Array parameters) {
    return std::make_shared<LanyxDatabaseRequest>(std::move(database), kUpdate, std::move(query),
                                                  std::move(parameters));
}

// The kind is not checked: any value other than kSelect runs as an update.
void LanyxDatabaseRequest::main() {
    const auto delegate = delegate_.lock();  // held for the run
    // Stays null for an update, even a successful one, so a delegate must test it before reading
    // rows.
    std::shared_ptr<LanyxDatabaseResult> result;
    std::optional<ns::Error> error;
    if (!database_) {
        // With no connection there is no SQLite code to pass on, so the error carries 0 and an
        // empty message; a select that SQLite failed always carries a nonzero code.
        error = ns::Error{requestKind_ == kSelect ? "lanyxdatabase.select" : "lanyxdatabase.update", 0, ""};
    } else if (requestKind_ == kSelect) {
        result = database_->executeQuery(query_, parameters_);
        if (result->errorCode() != 0)
            error = ns::Error{"lanyxdatabase.select", result->errorCode(), result->errorMessage().value_or("")};
    } else if (!database_->executeUpdate(query_, parameters_)) {
        error =
            ns::Error{"lanyxdatabase.update", database_->lastErrorCode(), database_->lastErrorMessage().value_or("")};
    }
    // Tested only after the statement has run: without a delegate an update still changes the
    // database, and only the report is dropped.
    if (!delegate) return;
    if (error)
        delegate->requestDidFail(*this, *error);
    else
        delegate->requestDidSucceed(*this, result);
}
