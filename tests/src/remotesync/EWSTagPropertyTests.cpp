// The tag property of Exchange items: item changes, new items, fetched properties, reading and
// applying server values.
#include <gtest/gtest.h>

#include "platform/foundation/Thread.h"
#include "platform/mail/ews/EWSSchema.h"
#include "src/remotesync/CVEWSTagProperty.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using namespace mail::ews;
using Strings = std::vector<std::string>;

// Builds an extended property in the shape the tag code looks for. Name and type are fixed, so a
// test that passes another set id changes just the part that tells our property from a foreign
// one. The text is stored unparsed and may be malformed on purpose.
std::shared_ptr<EWSExtendedPropertyType> property(std::string json, std::string setId = kCVEWSTagPropertySetId) {
    auto p = std::make_shared<EWSExtendedPropertyType>();
    p->ExtendedFieldURI = std::make_shared<EWSPathToExtendedFieldType>();
    p->ExtendedFieldURI->PropertySetId = std::move(setId);
    p->ExtendedFieldURI->PropertyName = "Corvane";
    p->ExtendedFieldURI->PropertyType = kMapiPropertyTypeString;
    p->Item = std::move(json);
    return p;
}

// A missing category list and an empty one are different inputs here: `nullopt` means the item
// says nothing about categories, while an empty list means it has none. The reading cases depend
// on that difference, so the default must stay `nullopt`.
std::shared_ptr<EWSMessageType> item(std::string id, ExtendedProperties properties = {},
                                     std::optional<Strings> categories = std::nullopt) {
    auto m = std::make_shared<EWSMessageType>();
    m->ItemId = std::make_shared<EWSItemIdType>();
    m->ItemId->Id = std::move(id);
    m->ExtendedProperty = std::move(properties);
    m->Categories = std::move(categories);
    return m;
}

class EWSTagPropertyTest : public remotetest::RemoteSyncTest {
protected:
    void TearDown() override {
        // The map sits in the thread's dictionary, which outlives the fixture. Left in place, its
        // "item-1" entry would be seen by the next test on this thread.
        ns::Thread::current().threadDictionary().erase(kCVEWSBuildTimeMapKey);
        RemoteSyncTest::TearDown();
    }
    static std::shared_ptr<CorvaneData> record(const ns::Dictionary& tags) {
        return std::make_shared<CorvaneData>(tags);
    }
    static void setBuildTimeMap(ns::Dictionary map) {
        // Assignment replaces the whole map, so each pass of a loop starts with its own entries
        // and nothing from the pass before.
        ns::Thread::current().threadDictionary()[kCVEWSBuildTimeMapKey] = std::move(map);
    }
};

TEST_F(EWSTagPropertyTest, ItemChangesCarryTheRecordAndItsKeywordsForMappedItemsOnly) {
    struct Case {
        ns::Dictionary tags;
        Strings categories;
    };
    for (const auto& c :
         {Case{{{kCVKeywordDataKey, ns::Array{"Red", "Blue"}}, {kCVProjectDataKey, "P"}}, {"Red", "Blue"}},
          Case{{{kCVProjectDataKey, "P"}}, {}}}) {
        // The key has to match the id of the item given to the append call below, since that is
        // how the item finds its record.
        setBuildTimeMap({{"item-1", CVEWSMapEntry(record(c.tags), 7)}});
        CVEWSObjectList changes{std::make_shared<EWSSetItemFieldType>()};  // the host's own change stays first
        CVEWSAppendTagChanges(changes, item("item-1"));
        // One change from the host plus two of ours: the property at index 1 and the categories at
        // index 2. The checks below rely on this order.
        ASSERT_EQ(changes.size(), 3u);

        auto* propertyChange = dynamic_cast<EWSSetItemFieldType*>(changes[1].get());
        ASSERT_TRUE(propertyChange && propertyChange->Item);
        auto* path = dynamic_cast<EWSPathToExtendedFieldType*>(propertyChange->Path.get());
        ASSERT_TRUE(path);
        EXPECT_EQ(path->PropertySetId, kCVEWSTagPropertySetId);
        EXPECT_EQ(path->PropertyType, kMapiPropertyTypeString);
        ASSERT_EQ(propertyChange->Item->ExtendedProperty.size(), 1u);
        // The text is parsed before it is compared, so the order of keys in the JSON does not
        // matter.
        auto written = CVDictionaryWithJsonString(propertyChange->Item->ExtendedProperty[0]->Item);
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)[kCVProjectDataKey], ns::Value("P"));

        auto* categoriesChange = dynamic_cast<EWSSetItemFieldType*>(changes[2].get());
        ASSERT_TRUE(categoriesChange && categoriesChange->Item);
        auto* categoriesPath = dynamic_cast<EWSPathToUnindexedFieldType*>(categoriesChange->Path.get());
        ASSERT_TRUE(categoriesPath);
        EXPECT_EQ(categoriesPath->FieldURI, kUnindexedFieldItemCategories);
        // For the record without keywords this expects a list that is present but empty, not a
        // missing one. Writing the empty list is what clears the categories on the server once the
        // last keyword is gone.
        EXPECT_EQ(categoriesChange->Item->Categories, std::optional<Strings>(c.categories));
    }

    CVEWSObjectList changes;
    // First way to be unmapped: the thread has a map, but it holds no entry for this id.
    CVEWSAppendTagChanges(changes, item("another-item"));
    EXPECT_TRUE(changes.empty());
    // Second way: the thread has no map at all. The append must cope with the missing key and add
    // nothing, even for an id that was mapped a moment ago.
    ns::Thread::current().threadDictionary().erase(kCVEWSBuildTimeMapKey);
    CVEWSAppendTagChanges(changes, item("item-1"));
    EXPECT_TRUE(changes.empty());
}

TEST_F(EWSTagPropertyTest, NewItemsGetThePropertyAndCategoriesOnlyWhenThereAreTags) {
    auto withTags = item("temp-1", {property("{\"other\":1}", "00000000-0000-0000-0000-000000000000")});
    CVEWSAddTagsToNewItem(withTags, {{kCVKeywordDataKey, ns::Array{"Red"}}, {kCVProjectDataKey, "P"}});
    ASSERT_EQ(withTags->ExtendedProperty.size(), 2u);  // the item's own property is kept
    EXPECT_EQ(withTags->Categories, std::optional<Strings>(Strings{"Red"}));
    // Reads the item back with the production reader, so writer and reader are checked to agree on
    // set id, name, type and text format.
    auto read = CVEWSReadItemTags(withTags.get());
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[kCVProjectDataKey], ns::Value("P"));

    auto noKeywords = item("temp-2");
    CVEWSAddTagsToNewItem(noKeywords, {{kCVProjectDataKey, "P"}});
    EXPECT_EQ(noKeywords->ExtendedProperty.size(), 1u);
    // Unlike an item change, a new item without keywords leaves the categories unset; there is
    // nothing on the server to clear yet.
    EXPECT_FALSE(noKeywords->Categories);

    auto untagged = item("temp-3");
    CVEWSAddTagsToNewItem(untagged, {});
    EXPECT_TRUE(untagged->ExtendedProperty.empty());
    EXPECT_FALSE(untagged->Categories);
}

TEST_F(EWSTagPropertyTest, FetchedPropertiesOfMessagesAreExtendedOnce) {
    CVEWSObjectList hostList{std::make_shared<EWSPathToUnindexedFieldType>()};
    auto once = CVEWSPropertiesForItemClass(hostList, EWSMessageType::cls());
    ASSERT_EQ(once.size(), 3u);
    EXPECT_TRUE(dynamic_cast<EWSPathToExtendedFieldType*>(once[1].get()));
    EXPECT_EQ(dynamic_cast<EWSPathToUnindexedFieldType*>(once[2].get())->FieldURI, kUnindexedFieldItemCategories);
    // Feeding the result back in must give the same list. The elements are shared pointers, so
    // equality means the very same path objects in the same order, not merely similar ones.
    EXPECT_EQ(CVEWSPropertiesForItemClass(once, EWSMessageType::cls()), once);
    // An item class that is not a message gets the host's list back unchanged.
    EXPECT_EQ(CVEWSPropertiesForItemClass(hostList, EWSItemIdType::cls()), hostList);
}

TEST_F(EWSTagPropertyTest, ReadingTakesOurPropertiesWithCategoriesAsKeywords) {
    // Holds the keyword Red so that it can be seen to lose: categories {Blue} turn it into Blue,
    // and a present but empty list removes it, while the project P survives both times.
    const std::string redJSON = R"({"corvaneKeyWords":["Red"],"corvaneProject":"P"})";
    struct Case {
        const char* what;
        std::shared_ptr<EWSMessageType> item;
        std::optional<ns::Dictionary> expected;
    };
    const Case cases[] = {
        {"categories win over the JSON keywords", item("a", {property(redJSON)}, Strings{"Blue"}),
         ns::Dictionary{{kCVKeywordDataKey, ns::Array{"Blue"}}, {kCVProjectDataKey, "P"}}},
        {"no categories: no keywords", item("b", {property(redJSON)}, Strings{}),
         ns::Dictionary{{kCVProjectDataKey, "P"}}},
        {"categories alone", item("c", {}, Strings{"Blue"}), ns::Dictionary{{kCVKeywordDataKey, ns::Array{"Blue"}}}},
        {"neither: no opinion", item("d"), std::nullopt},
        {"another property set is not ours", item("e", {property(redJSON, "1111-OTHER")}), std::nullopt},
        {"unreadable text counts as absent", item("f", {property("{not json"), property(R"({"corvanePriority":3})")}),
         ns::Dictionary{{kCVPriorityDataKey, 3}}},
        {"a later property replaces the keys of an earlier one",
         item("g", {property(R"({"corvaneProject":"A","corvanePriority":2})"), property(R"({"corvaneProject":"B"})")}),
         ns::Dictionary{{kCVProjectDataKey, "B"}, {kCVPriorityDataKey, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(CVEWSReadItemTags(c.item.get()), c.expected) << c.what;
    // An object of another class gives no value instead of an empty dictionary. The temporary
    // lives until the end of the statement, so the raw pointer stays valid during the call.
    EXPECT_FALSE(CVEWSReadItemTags(std::make_shared<EWSItemIdType>().get()));
}

TEST_F(EWSTagPropertyTest, ServerValuesWaitWhileASaveIsPending) {
    const ns::Dictionary server{{kCVProjectDataKey, "Server"}};
    // Each of the two bits must block on its own, so they are tried one at a time.
    for (int64_t pending : {kCVInternalFlag_saveToDatabase, kCVInternalFlag_saveToServer}) {
        auto local = record({{kCVProjectDataKey, "Local"}});
        // Overwrites the whole flag word, which drops whatever bits creating the record may have
        // set and leaves exactly the one under test.
        local->set_internalFlags_(pending);
        EXPECT_FALSE(CVEWSApplyServerTags(local, server));
        EXPECT_EQ(local->dictionaryRepresentation()[kCVProjectDataKey], ns::Value("Local"));
    }
    auto clean = record({{kCVProjectDataKey, "Local"}, {kCVKeywordDataKey, ns::Array{"Red"}}});
    clean->set_internalFlags_(0);
    EXPECT_TRUE(CVEWSApplyServerTags(clean, server));
    EXPECT_EQ(clean->dictionaryRepresentation()[kCVProjectDataKey], ns::Value("Server"));
    // The server's dictionary replaces the record and is not merged into it: Red was local, the
    // server value has no keywords, so none remain.
    EXPECT_FALSE(clean->dictionaryRepresentation().count(kCVKeywordDataKey));
    EXPECT_FALSE(clean->internalFlags() & kCVInternalFlag_saveToServer);  // not sent back
}

}  // namespace
