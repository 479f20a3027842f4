// SOAP XML of the Exchange tag fields: the UpdateItem request written, response items read, and
// the documents the reader refuses.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "platform/mail/ews/EWSSoap.h"

namespace {

using namespace mail::ews;

// Checks the SOAP text in both directions. The two helpers build field changes as object trees,
// updateItemRequestXML turns them into a request that pugixml parses again, and readMessages turns
// a response into message objects. Each helper returns a change whose Path names the field and
// whose Item is a message carrying just the new value. The request test compares parsed nodes, not
// text, so spacing and attribute order may change without breaking it. No state is shared, so the
// tests run in any order.
std::shared_ptr<EWSSetItemFieldType> setProperty(std::string json) {
    auto path = std::make_shared<EWSPathToExtendedFieldType>();
    path->PropertySetId = "5C806C24-37AA-486B-A56C-CCACFC81E31D";
    path->PropertyName = "Corvane";
    path->PropertyType = kMapiPropertyTypeString;
    auto property = std::make_shared<EWSExtendedPropertyType>();
    property->ExtendedFieldURI = path;
    property->Item = std::move(json);
    auto change = std::make_shared<EWSSetItemFieldType>();
    // The change and the property inside it share one path object, so both name the same field and
    // cannot drift apart.
    change->Path = path;
    change->Item = std::make_shared<EWSMessageType>();
    change->Item->ExtendedProperty.push_back(property);
    return change;
}

std::shared_ptr<EWSSetItemFieldType> setCategories(std::vector<std::string> categories) {
    auto path = std::make_shared<EWSPathToUnindexedFieldType>();
    path->FieldURI = kUnindexedFieldItemCategories;
    auto change = std::make_shared<EWSSetItemFieldType>();
    change->Path = path;
    change->Item = std::make_shared<EWSMessageType>();
    // Assigned even when the list is empty: an empty list is a value to write, while an unset one
    // would mean there is none.
    change->Item->Categories = std::move(categories);
    return change;
}

TEST(EWSSoap, AnUpdateItemRequestSetsThePropertyAndTheCategoriesEvenWhenEmpty) {
    // The quotes, the ampersand and the angle brackets make this value come back equal only if the
    // writer escapes it. A raw <B> would be read as an element.
    const std::string json = R"({"corvaneProject":"A & <B>"})";
    const std::string xml = updateItemRequestXML(
        {{"item-1", {setProperty(json), setCategories({})}}, {"item-2", {setCategories({"Red", "Blue"})}}});
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // pugixml does not resolve namespaces, so the t: prefix is matched literally and the queries
    // here also fix the prefix the writer uses.
    auto changes = doc.select_nodes("//t:ItemChange");
    ASSERT_EQ(changes.size(), 2u);
    auto first = changes[0].node();
    EXPECT_STREQ(first.child("t:ItemId").attribute("Id").value(), "item-1");
    auto property = first.select_node(".//t:SetItemField/t:Message/t:ExtendedProperty").node();
    EXPECT_STREQ(property.child("t:ExtendedFieldURI").attribute("PropertyName").value(), "Corvane");
    EXPECT_STREQ(property.child("t:ExtendedFieldURI").attribute("PropertyType").value(), "String");
    EXPECT_EQ(property.child("t:Value").text().get(), json);
    // item-1 carries two SetItemField elements, so the predicate picks the one for the categories
    // by its FieldURI.
    auto empty = first.select_node(".//t:SetItemField[t:FieldURI/@FieldURI='item:Categories']/t:Message/t:Categories");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.node().first_child());
    EXPECT_EQ(changes[1].node().select_nodes(".//t:Categories/t:String").size(), 2u);
}

TEST(EWSSoap, ResponseItemsAreReadWithTheirPropertiesAndCategories) {
    // The m and t prefixes are bound to "x" and "y", so this passes only if the reader does not
    // insist on particular namespace addresses.
    const char* response = R"(<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>
<m:GetItemResponse xmlns:m="x" xmlns:t="y"><m:ResponseMessages><m:GetItemResponseMessage ResponseClass="Success">
<m:Items>
 <t:Message><t:ItemId Id="AAA1" ChangeKey="ck"/><t:Categories><t:String>Red</t:String></t:Categories>
  <t:ExtendedProperty><t:ExtendedFieldURI PropertySetId="set" PropertyName="Corvane" PropertyType="String"/>
   <t:Value>{"corvaneProject":"P"}</t:Value></t:ExtendedProperty></t:Message>
 <t:Message><t:ItemId Id="AAA2"/></t:Message>
</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse></s:Body></s:Envelope>)";
    auto messages = readMessages(response);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    const auto& first = *(*messages)[0];
    EXPECT_EQ(first.ItemId->Id, "AAA1");
    EXPECT_EQ(first.Categories, std::optional<std::vector<std::string>>({"Red"}));
    ASSERT_EQ(first.ExtendedProperty.size(), 1u);
    EXPECT_EQ(first.ExtendedProperty[0]->ExtendedFieldURI->PropertySetId, "set");
    EXPECT_EQ(first.ExtendedProperty[0]->ExtendedFieldURI->PropertyType, kMapiPropertyTypeString);
    EXPECT_EQ(first.ExtendedProperty[0]->Item, R"({"corvaneProject":"P"})");
    EXPECT_FALSE((*messages)[1]->Categories);  // no element: no categories, not an empty list
}

TEST(EWSSoap, RefusedDocumentsGiveAnError) {
    // The text alone fills the limit and the seven bytes of tags go past it. The document is well
    // formed, so its size is the reason left to refuse it.
    const std::string huge = "<a>" + std::string(kMaxSoapDocumentBytes, 'x') + "</a>";
    const std::pair<std::string, std::string> cases[] = {
        {R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "boom">]><a>&e;</a>)", "DTD"},
        {"<a><b></a>", "malformed"},
        {"", "document element"},
        {huge, "too large"},
    };
    for (const auto& [xml, why] : cases) {
        // Declared inside the loop so that a message from one case cannot pass for the error of
        // the next.
        std::string error;
        EXPECT_FALSE(readMessages(xml, &error)) << why;
        EXPECT_FALSE(error.empty()) << why;
    }
}

}  // namespace
