// The keyword record: reading its dictionary form (older keys included), copies, equality, colours
// and change notices.
#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "src/tagdata/CorvaneKeyword.h"

namespace {

TEST(CorvaneKeyword, DictionaryFormGivesTheSource) {
    struct Case {
        const char* name;
        ns::Dictionary dictionary;
        int32_t source;
    };
    const std::vector<Case> cases = {
        {"title only", {{"title", "A"}}, 17},
        {"Finder tag keeps no local bit", {{"source", 2}}, 2},
        {"shared keeps no local bit", {{"source", 64}}, 64},
        {"label becomes local", {{"source", 4}}, 20},
        {"in use becomes local", {{"source", 32}}, 48},
        {"source wins over type", {{"type", 3}, {"source", 17}}, 17},
        {"shared adds bit 64", {{"shared", true}, {"source", 4}}, 68},
        {"older preferred", {{"preferred", true}}, 17},
        {"older gmailLabel", {{"gmailLabel", true}}, 20},
        {"older muted", {{"muted", true}}, 24},
        {"older type 2", {{"type", 2}}, 20},
        {"older type unknown", {{"type", 9}}, 17},
        {"source above 32 bits", {{"source", int64_t{0x100000002}}}, 2},
    };
    for (const auto& c : cases) {
        auto k = CorvaneKeyword::keywordWithDictionaryRepresentation(ns::Value(c.dictionary));
        EXPECT_EQ(k->source(), c.source) << c.name;
    }
}

TEST(CorvaneKeyword, DictionaryFormRoundTripsAndWritesNoOlderKeys) {
    auto k = CorvaneKeyword::keywordWithDictionaryRepresentation(
        ns::Value(ns::Dictionary{{"title", "Work"}, {"uuid", "U-1"}, {"colorNum", 6}, {"preferred", true}}));
    const ns::Dictionary d = k->dictionaryRepresentation();
    EXPECT_EQ(d, (ns::Dictionary{{"title", "Work"}, {"source", 17}, {"uuid", "U-1"}, {"colorNum", 6}}));
    auto missing = CorvaneKeyword::keywordWithDictionaryRepresentation(ns::Value(ns::Dictionary{}));
    EXPECT_EQ(missing->title(), "");
    EXPECT_EQ(missing->uuid().size(), 36u) << "a missing identifier is a new UUID";
}

TEST(CorvaneKeyword, CopyIsNormalisedAndNotEqual) {
    auto k = CorvaneKeyword::keywordWithTitle("Travel");
    k->setColorIdentifier(3);
    auto c = k->copy();
    EXPECT_EQ(k->source(), 32);
    EXPECT_EQ(c->source(), 48);
    EXPECT_EQ(c->uuid(), k->uuid());
    EXPECT_EQ(c->title(), k->title());
    EXPECT_EQ(c->colorIdentifier(), 3u);
    EXPECT_FALSE(c->isEqual(*k));
    EXPECT_TRUE(c->copy()->isEqual(*c));

    auto upper = c->copy();
    upper->setTitle("TRAVEL");
    EXPECT_FALSE(upper->isEqual(*c)) << "titles compare case-sensitively";
}

TEST(CorvaneKeyword, ColoursAndMutability) {
    EXPECT_EQ(CorvaneKeyword::colorForIdentifier(0), ns::Color::whiteColor());
    EXPECT_EQ(CorvaneKeyword::colorForIdentifier(6), ns::Color::calibratedRGB(1.0, 0.533, 0.545));
    EXPECT_EQ(CorvaneKeyword::colorForIdentifier(8).alphaComponent(), 0.0);
    for (int32_t source : {2, 66, 64}) {
        auto k = CorvaneKeyword::make();
        k->setSource(source);
        EXPECT_FALSE(k->isMutable()) << source;
    }
    for (int32_t source : {17, 20, 24}) {
        auto k = CorvaneKeyword::make();
        k->setSource(source);
        EXPECT_TRUE(k->isMutable()) << source;
    }
}

TEST(CorvaneKeyword, OnlyRealChangesAreAnnounced) {
    auto k = CorvaneKeyword::keywordWithTitle("Home");
    std::vector<const void*> objects;
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    kCVKeywordDidChangeNotification, [&](const ns::Notification& n) {
                                        objects.push_back(n.object.asObject<CorvaneKeyword>().get());
                                    }));
    k->setTitle("Home");
    EXPECT_TRUE(objects.empty());
    k->setColorIdentifier(4);
    k->setSource(48);
    EXPECT_EQ(objects, (std::vector<const void*>{k.get(), k.get()}));
    k->setObserveChanges(false);
    k->setTitle("Away");
    EXPECT_EQ(objects.size(), 2u);
}

}  // namespace
