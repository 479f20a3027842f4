#pragma once
// SOAP XML of the Exchange schema objects that carry tags: the UpdateItem request that sets item
// fields, and the items of a response (GetItem, SyncFolderItems) read back into EWSMessageType.
// The reader takes outside bytes: documents over kMaxSoapDocumentBytes, documents with a DTD and
// malformed XML are refused with an error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mail/ews/EWSSchema.h"

namespace mail::ews {

inline constexpr size_t kMaxSoapDocumentBytes = 32u * 1024 * 1024;

// One item of an UpdateItem request: its id and its changes (EWSSetItemFieldType objects).
using ItemChanges = std::pair<std::string, ObjectList>;

// The whole SOAP envelope of an UpdateItem request.
std::string updateItemRequestXML(const std::vector<ItemChanges>& items);

// The messages ("Message" elements that carry an ItemId) of a SOAP document, in document order;
// nullopt with `error` set for a refused document.
std::optional<std::vector<std::shared_ptr<EWSMessageType>>> readMessages(std::string_view xml,
                                                                         std::string* error = nullptr);

}  // namespace mail::ews
