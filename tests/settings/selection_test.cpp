/*
 * Pins how stored values and patches turn into a UserSelection. Reading a stored value falls back
 * to the defaults, mode.smart with no node and no product, while merging falls back to the current
 * selection, so a bad value leaves its field as it was. The product sid reader is also tested
 * alone, because it accepts both integers and decimal text.
 */
#include <gtest/gtest.h>

#include "settings/selection.hpp"

using namespace ravu2;

TEST(SelectionSnapshot, StoredValues) {
    EXPECT_EQ(normalize_selection_snapshot(nullptr), UserSelection{});
    json abc = "abc";
    EXPECT_EQ(normalize_selection_snapshot(&abc), UserSelection{});
    // Mode keys are matched exactly: upper case is not folded, so this one counts as unknown and
    // the default mode is used.
    json upper = {{"modeKey", "MODE.GLOBAL"}};
    EXPECT_EQ(normalize_selection_snapshot(&upper).mode_key, "mode.smart");
    json global = {{"modeKey", "mode.global"}};
    EXPECT_EQ(normalize_selection_snapshot(&global).mode_key, "mode.global");
    json full = {{"nodeId", "  node-a "}, {"productSid", "42"}};
    EXPECT_EQ(normalize_selection_snapshot(&full), (UserSelection{"mode.smart", "node-a", 42}));
    EXPECT_EQ(to_ordered_json(UserSelection{}).dump(), R"({"modeKey":"mode.smart","nodeId":null,"productSid":null})");
}

TEST(SelectionMerge, PatchTable) {
    const UserSelection cur{"mode.direct", "n1", 7};
    struct Case {
        json patch;
        UserSelection expected;
    };
    // A null clears nodeId or productSid, and so does a blank nodeId, but an empty productSid text
    // changes nothing. 9223372036854775808 is one above the largest signed 64-bit value and must
    // be refused, not wrapped to a negative sid.
    for (const auto& c : std::vector<Case>{
             {{{"nodeId", nullptr}}, {"mode.direct", std::nullopt, 7}},
             {{{"nodeId", "   "}}, {"mode.direct", std::nullopt, 7}},
             {{{"nodeId", 7}}, cur},
             {{{"productSid", nullptr}}, {"mode.direct", "n1", std::nullopt}},
             {{{"productSid", 12.5}}, cur},
             {{{"productSid", "12a"}}, cur},
             {{{"productSid", ""}}, cur},
             {{{"productSid", "-3"}}, {"mode.direct", "n1", -3}},
             {{{"productSid", "+"}}, cur},
             {{{"productSid", -9}}, {"mode.direct", "n1", -9}},
             {json::parse(R"({"productSid": 9223372036854775808})"), cur},
             {{{"productSid", true}}, cur},
             {{{"modeKey", "mode.split "}}, cur},
             {{{"modeKey", "mode.smart"}, {"x", 1}}, {"mode.smart", "n1", 7}},
             {json::array(), cur},
         }) {
        EXPECT_EQ(merge_selection(cur, c.patch), c.expected) << c.patch.dump();
    }
}

TEST(SelectionProductSidFromLoginData, IntegersAndDecimalTexts) {
    // Outer spaces are dropped, so " 12 " gives 12, but the space inside "1 2" refuses the whole
    // text. The twenty nines do not fit in 64 bits.
    json i = 5, s = " 12 ", f = 1.5, inner = "1 2", big = "99999999999999999999";
    EXPECT_EQ(normalize_product_sid_from_value(&i), 5);
    EXPECT_EQ(normalize_product_sid_from_value(&s), 12);
    EXPECT_EQ(normalize_product_sid_from_value(&f), std::nullopt);
    EXPECT_EQ(normalize_product_sid_from_value(&inner), std::nullopt);
    EXPECT_EQ(normalize_product_sid_from_value(&big), std::nullopt);
    EXPECT_EQ(normalize_product_sid_from_value(nullptr), std::nullopt);
}
