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

// The SOAP envelope of a SyncFolderItems request of the folder (its name is its id here).
std::string syncFolderItemsRequestXML(const std::string& folder);
// The SOAP envelope of a GetItem request of the items, asking for the given field paths
// (EWSPathToExtendedFieldType / EWSPathToUnindexedFieldType) besides their ids.
std::string getItemRequestXML(const std::vector<std::string>& itemIds, const ObjectList& properties);
// The SOAP envelope of a CreateItem request of one message (subject, Message-ID, the item's
// categories and extended properties); disposition 3 (SendAndSaveCopy) keeps the copy in "Sent Items".
std::string createItemRequestXML(const EWSMessageType& item, const std::string& subject, const std::string& messageID,
                                 int64_t disposition);

// The SOAP envelope of a MoveItem or CopyItem request (operation) of the items to the folder (its
// name is its id here); the server answers with the items' new ids.
std::string transferItemsRequestXML(const std::string& operation, const std::vector<std::string>& itemIds,
                                    const std::string& folder);

// One response message of a SOAP document: its ResponseCode and the id of its first item ("" when
// it names none).
struct ItemResponse {
    std::string code;
    std::string itemId;
};
std::optional<std::vector<ItemResponse>> readItemResponses(std::string_view xml, std::string* error = nullptr);

// The ResponseCode of each response message of a SOAP document, in document order ("NoError",
// "ErrorItemNotFound" …); nullopt with `error` set for a refused document.
std::optional<std::vector<std::string>> readResponseCodes(std::string_view xml, std::string* error = nullptr);

// The document indented for a log (the same refusals as the readers); nullopt for a refused one.
std::optional<std::string> prettyPrintedXML(std::string_view xml);

// The messages ("Message" elements that carry an ItemId) of a SOAP document, in document order;
// nullopt with `error` set for a refused document.
std::optional<std::vector<std::shared_ptr<EWSMessageType>>> readMessages(std::string_view xml,
                                                                         std::string* error = nullptr);

}  // namespace mail::ews
