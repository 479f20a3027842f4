/*
 * Builds Exchange Web Services requests as XML text and reads messages and response codes out of
 * replies, using pugixml. The builders start from one envelope helper, share the path and message
 * writers, and serialise at the end. The readers first pass the bytes through loadDocument and
 * then walk the tree recursively, matching names without their prefix because a server may choose
 * its own. Nothing is kept between calls: a call owns its document, and the nodes handed between
 * helpers are handles into it that must not outlive it.
 */
#include "platform/mail/ews/EWSSoap.h"

#include <pugixml.hpp>
#include <sstream>

namespace mail::ews {

namespace {

constexpr const char* kSoap = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr const char* kMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";

// "t:Message" gives "Message", and a name without a colon is answered whole. The view points into
// the node's own name, so it is valid only while the document lives. The namespace URI is not
// compared.
std::string_view localName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children and answers the first match. With no match it answers an empty node, on
// which pugixml reads give empty strings, so callers can chain calls without a check.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (auto c : node.children())
        if (localName(c) == name) return c;
    return {};
}

const char* propertyTypeName(int64_t type) { return type == kMapiPropertyTypeString ? "String" : "Integer"; }

// Chooses by the path's runtime type. A null path, another class or an unindexed field other than
// the categories writes nothing, leaving the parent as it was.
void writePath(pugi::xml_node parent, const objc::Object* path) {
    if (auto* extended = dynamic_cast<const EWSPathToExtendedFieldType*>(path)) {
        auto node = parent.append_child("t:ExtendedFieldURI");
        node.append_attribute("PropertySetId") = extended->PropertySetId.c_str();
        node.append_attribute("PropertyName") = extended->PropertyName.c_str();
        node.append_attribute("PropertyType") = propertyTypeName(extended->PropertyType);
    } else if (auto* unindexed = dynamic_cast<const EWSPathToUnindexedFieldType*>(path)) {
        if (unindexed->FieldURI == kUnindexedFieldItemCategories)
            parent.append_child("t:FieldURI").append_attribute("FieldURI") = "item:Categories";
    }
}

// The schema defines an item's elements as an ordered sequence, so the categories must stay ahead
// of the extended properties.
void writeMessage(pugi::xml_node parent, const EWSMessageType& message) {
    auto node = parent.append_child("t:Message");
    // An empty list that is present still writes an empty Categories element; an absent one writes
    // nothing.
    if (message.Categories) {
        auto categories = node.append_child("t:Categories");
        for (const auto& c : *message.Categories) categories.append_child("t:String").text() = c.c_str();
    }
    for (const auto& property : message.ExtendedProperty) {
        // Without its field path a value could not be matched to a property, so the entry is left
        // out.
        if (!property || !property->ExtendedFieldURI) continue;
        auto p = node.append_child("t:ExtendedProperty");
        writePath(p, property->ExtendedFieldURI.get());
        p.append_child("t:Value").text() = property->Item.c_str();
    }
}

// Answers null for a Message element without an ItemId, so whatever it does answer has a non-null
// ItemId.
std::shared_ptr<EWSMessageType> readMessage(const pugi::xml_node& node) {
    auto id = child(node, "ItemId");
    if (!id) return nullptr;
    auto message = std::make_shared<EWSMessageType>();
    message->ItemId = std::make_shared<EWSItemIdType>();
    message->ItemId->Id = id.attribute("Id").value();
    message->ItemId->ChangeKey = id.attribute("ChangeKey").value();
    if (auto categories = child(node, "Categories")) {
        // Done before the loop, so an empty Categories element gives a present but empty list,
        // distinct from no element.
        message->Categories.emplace();
        for (auto s : categories.children())
            if (localName(s) == "String") message->Categories->push_back(s.text().get());
    }
    for (auto p : node.children()) {
        if (localName(p) != "ExtendedProperty") continue;
        auto uri = child(p, "ExtendedFieldURI");
        if (!uri) continue;
        auto property = std::make_shared<EWSExtendedPropertyType>();
        property->ExtendedFieldURI = std::make_shared<EWSPathToExtendedFieldType>();
        property->ExtendedFieldURI->PropertySetId = uri.attribute("PropertySetId").value();
        property->ExtendedFieldURI->PropertyName = uri.attribute("PropertyName").value();
        // Types other than "String" are read as 0, which propertyTypeName would write as
        // "Integer".
        property->ExtendedFieldURI->PropertyType =
            std::string_view(uri.attribute("PropertyType").value()) == "String" ? kMapiPropertyTypeString : 0;
        property->Item = child(p, "Value").text().get();
        message->ExtendedProperty.push_back(std::move(property));
    }
    return message;
}

// Collects depth first, in document order. A message that was read is not searched further, so
// messages nested inside it are not listed; a Message element without an ItemId is searched like
// an ordinary element.
void collectMessages(const pugi::xml_node& node, std::vector<std::shared_ptr<EWSMessageType>>& out) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (localName(c) == "Message")
            if (auto message = readMessage(c)) {
                out.push_back(std::move(message));
                continue;
            }
        collectMessages(c, out);
    }
}

// Answers false so that a caller can set the cause and return in one statement; a null error
// pointer drops the cause.
bool failed(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// A request envelope; answers the body's operation element (prefixed "m:").
pugi::xml_node requestEnvelope(pugi::xml_document& doc, const char* operation) {
    // pugixml treats prefixes as plain text, so the "soap:", "t:" and "m:" written into names
    // elsewhere in these builders depend on the declarations made here.
    auto envelope = doc.append_child("soap:Envelope");
    envelope.append_attribute("xmlns:soap") = kSoap;
    envelope.append_attribute("xmlns:t") = kTypes;
    envelope.append_attribute("xmlns:m") = kMessages;
    return envelope.append_child("soap:Body").append_child((std::string("m:") + operation).c_str());
}

std::string text(const pugi::xml_document& doc) {
    std::ostringstream out;
    // Raw format adds no indentation or line breaks between elements. pugixml puts an XML
    // declaration in front, as the document has none.
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

// Outside bytes: size limit, no DTD, well-formed.
bool loadDocument(pugi::xml_document& doc, std::string_view xml, std::string* error) {
    // Checked before parsing, so an oversized reply costs no parse; a document of exactly the
    // limit is accepted.
    if (xml.size() > kMaxSoapDocumentBytes) return failed(error, "document too large");
    // The DTD is parsed only to be seen and refused: pugixml never expands its entities.
    const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
    if (!result) return failed(error, std::string("malformed XML: ") + result.description());
    // By default pugixml drops the doctype silently; without the extra parse flag this loop would
    // find nothing to refuse.
    for (auto node : doc.children())
        if (node.type() == pugi::node_doctype) return failed(error, "a DTD is not accepted");
    if (!doc.document_element()) return failed(error, "no document element");
    return true;
}

// "ResponseMessage" has 15 characters, so the name must have something in front:
// "GetItemResponseMessage" matches, while the bare word and the container "ResponseMessages" do
// not.
bool isResponseMessage(const pugi::xml_node& node) {
    const auto name = localName(node);
    return name.size() > 15 && name.ends_with("ResponseMessage");
}

// Adds one code per response message, in document order and without looking inside it for more. A
// missing ResponseCode adds an empty string, so positions still correspond to the response
// messages.
void collectResponseCodes(const pugi::xml_node& node, std::vector<std::string>& out) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (isResponseMessage(c))
            out.push_back(child(c, "ResponseCode").text().get());
        else
            collectResponseCodes(c, out);
    }
}

// Walks as collectResponseCodes does, but pairs the code with the id of the first message found in
// the response. A response without a message still adds an entry, with an empty itemId, which
// keeps the entries in step with the responses.
void collectItemResponses(const pugi::xml_node& node, std::vector<ItemResponse>& out) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (!isResponseMessage(c)) {
            collectItemResponses(c, out);
            continue;
        }
        ItemResponse response{child(c, "ResponseCode").text().get(), ""};
        std::vector<std::shared_ptr<EWSMessageType>> items;
        collectMessages(c, items);
        if (!items.empty() && items.front()->ItemId) response.itemId = items.front()->ItemId->Id;
        out.push_back(std::move(response));
    }
}

}  // namespace

std::string updateItemRequestXML(const std::vector<ItemChanges>& items) {
    pugi::xml_document doc;
    auto request = requestEnvelope(doc, "UpdateItem");
    // The change is to apply whatever version the server holds, which fits the ItemId below being
    // written without a change key. SaveOnly stores the item without sending it.
    request.append_attribute("ConflictResolution") = "AlwaysOverwrite";
    request.append_attribute("MessageDisposition") = "SaveOnly";
    auto changes = request.append_child("m:ItemChanges");
    for (const auto& [id, list] : items) {
        auto change = changes.append_child("t:ItemChange");
        change.append_child("t:ItemId").append_attribute("Id") = id.c_str();
        auto updates = change.append_child("t:Updates");
        for (const auto& object : list) {
            auto* set = dynamic_cast<const EWSSetItemFieldType*>(object.get());
            // Objects of another class and changes without a new value are skipped; the
            // surrounding ItemChange is written regardless.
            if (!set || !set->Item) continue;
            auto field = updates.append_child("t:SetItemField");
            writePath(field, set->Path.get());
            writeMessage(field, *set->Item);
        }
    }
    return text(doc);
}

// The request has no SyncState, so the server treats it as a first synchronisation of the folder,
// and one reply holds at most 512 changes.
std::string syncFolderItemsRequestXML(const std::string& folder) {
    pugi::xml_document doc;
    auto request = requestEnvelope(doc, "SyncFolderItems");
    request.append_child("m:ItemShape").append_child("t:BaseShape").text() = "IdOnly";
    request.append_child("m:SyncFolderId").append_child("t:FolderId").append_attribute("Id") = folder.c_str();
    request.append_child("m:MaxChangesReturned").text() = "512";
    return text(doc);
}

// IdOnly keeps the reply to the item ids plus the properties named here; a path that writePath
// does not recognise adds nothing to the list.
std::string getItemRequestXML(const std::vector<std::string>& itemIds, const ObjectList& properties) {
    pugi::xml_document doc;
    auto request = requestEnvelope(doc, "GetItem");
    auto shape = request.append_child("m:ItemShape");
    shape.append_child("t:BaseShape").text() = "IdOnly";
    auto additional = shape.append_child("t:AdditionalProperties");
    for (const auto& path : properties) writePath(additional, path.get());
    auto ids = request.append_child("m:ItemIds");
    for (const auto& id : itemIds) ids.append_child("t:ItemId").append_attribute("Id") = id.c_str();
    return text(doc);
}

std::string createItemRequestXML(const EWSMessageType& item, const std::string& subject, const std::string& messageID,
                                 int64_t disposition) {
    pugi::xml_document doc;
    auto request = requestEnvelope(doc, "CreateItem");
    // A disposition of 3 sends the item and saves a copy, which needs the target folder written
    // below; other values send without a copy and name no folder.
    request.append_attribute("MessageDisposition") = disposition == 3 ? "SendAndSaveCopy" : "SendOnly";
    if (disposition == 3)
        request.append_child("m:SavedItemFolderId").append_child("t:DistinguishedFolderId").append_attribute("Id") =
            "sentitems";
    writeMessage(request.append_child("m:Items"), item);
    // writeMessage answers nothing, so the element it made is looked up by its literal prefixed
    // name.
    auto message = request.child("m:Items").child("t:Message");
    // Element order matters again: Subject precedes the categories and extended properties, while
    // InternetMessageId belongs to the message type's own elements, which follow those of the
    // general item.
    message.prepend_child("t:Subject").text() = subject.c_str();
    message.append_child("t:InternetMessageId").text() = messageID.c_str();
    return text(doc);
}

// An operation other than exactly "CopyItem" becomes a move, so the string is not passed into the
// XML.
std::string transferItemsRequestXML(const std::string& operation, const std::vector<std::string>& itemIds,
                                    const std::string& folder) {
    pugi::xml_document doc;
    auto request = requestEnvelope(doc, operation == "CopyItem" ? "CopyItem" : "MoveItem");
    request.append_child("m:ToFolderId").append_child("t:FolderId").append_attribute("Id") = folder.c_str();
    auto ids = request.append_child("m:ItemIds");
    for (const auto& id : itemIds) ids.append_child("t:ItemId").append_attribute("Id") = id.c_str();
    return text(doc);
}

// nullopt means the document was refused, with the cause in error; a well-formed reply without
// response messages answers an empty list.
std::optional<std::vector<ItemResponse>> readItemResponses(std::string_view xml, std::string* error) {
    pugi::xml_document doc;
    if (!loadDocument(doc, xml, error)) return std::nullopt;
    std::vector<ItemResponse> responses;
    collectItemResponses(doc, responses);
    return responses;
}

// Parses and writes the document anew, so comments, processing instructions and whitespace between
// elements, which pugixml drops by default, do not come back. Input that loadDocument refuses
// gives nullopt without a cause.
std::optional<std::string> prettyPrintedXML(std::string_view xml) {
    pugi::xml_document doc;
    if (!loadDocument(doc, xml, nullptr)) return std::nullopt;
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent);
    return out.str();
}

// An empty list is not a success: a SOAP fault is well-formed but has no response message to take
// a code from.
std::optional<std::vector<std::string>> readResponseCodes(std::string_view xml, std::string* error) {
    pugi::xml_document doc;
    if (!loadDocument(doc, xml, error)) return std::nullopt;
    std::vector<std::string> codes;
    collectResponseCodes(doc, codes);
    return codes;
}

// The messages answered have a non-null ItemId, since readMessage refuses those without one; their
// Id text may still be empty.
std::optional<std::vector<std::shared_ptr<EWSMessageType>>> readMessages(std::string_view xml, std::string* error) {
    pugi::xml_document doc;
    if (!loadDocument(doc, xml, error)) return std::nullopt;
    std::vector<std::shared_ptr<EWSMessageType>> messages;
    collectMessages(doc, messages);
    return messages;
}

}  // namespace mail::ews
