/*
 * Checks how small records are cleaned up when they are read back: the device id, the history of
 * control API secrets and the announcement counts. The pure functions are called on hand-made
 * input, and the stored forms go through a TestApp's data folder. Malformed entries are dropped or
 * turned into a default instead of failing the read.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "store/device_store.hpp"
#include "store/store.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::store;
using ravu2::test::TempDir;
using ravu2::test::TestApp;
using ravu2::test::write_file;

TEST(DeviceId, DerivedFromTheMachineIdFiles) {
    TempDir d;
    const std::string digits = "0123456789abcdef0123456789abcdef";
    write_file(d / "machine-id", digits + "\n");
    // The line break at the end of the file is trimmed before the "hw-" prefix is added.
    EXPECT_EQ(device_id_source(d / "machine-id", d / "none"), "hw-" + digits);
    write_file(d / "dbus-id", "dbus\n");
    EXPECT_EQ(device_id_source(d / "none", d / "dbus-id"), "hw-dbus");
    auto fallback = device_id_source(d / "none", d / "none2");
    EXPECT_NE(fallback.find("-ThreadId("), std::string::npos) << fallback;
}

TEST(DeviceId, StoredStringIsKeptAndOtherTypesReplaced) {
    TestApp t;
    auto path = t.data() / "secure-store.json";
    auto id = get_or_create_device_id(t.app);
    ASSERT_TRUE(id);
    // The id is an MD5 digest in hex: 16 bytes, 32 characters.
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(*get_or_create_device_id(t.app), *id);
    ASSERT_TRUE(set_store_json(t.app, path, "deviceId", json("")));
    EXPECT_EQ(*get_or_create_device_id(t.app), "");
    // A number is not a usable id, so it is replaced by one derived afresh from the machine.
    ASSERT_TRUE(set_store_json(t.app, path, "deviceId", json(7)));
    EXPECT_EQ(*get_or_create_device_id(t.app), crypto::md5_hex(device_id_source()));
}

TEST(ControlApiSecrets, HistoryKeepsFourNewestDistinct) {
    TestApp t;
    for (auto s : {"s1", "s2", "s3", "s4", "s5"}) ASSERT_TRUE(remember_control_api_secret(t.app, s));
    EXPECT_EQ(*load_control_api_secret_history(t.app), (std::vector<std::string>{"s5", "s4", "s3", "s2"}));
    // Trimmed to s3, which is already known: it moves to the front and nothing drops out.
    ASSERT_TRUE(remember_control_api_secret(t.app, " s3 "));
    EXPECT_EQ(*load_control_api_secret_history(t.app), (std::vector<std::string>{"s3", "s5", "s4", "s2"}));
    ASSERT_TRUE(remember_control_api_secret(t.app, "   "));
    EXPECT_EQ(load_control_api_secret_history(t.app)->size(), 4u);

    // " a " equals "a" once trimmed and 7 is no string; b, c and d then fill the four places, so e
    // is cut off.
    json stored = json::array({"a", " a ", 7, "", "b", "c", "d", "e"});
    EXPECT_EQ(normalize_control_api_secret_history(&stored), (std::vector<std::string>{"a", "b", "c", "d"}));
    json obj = json::object();
    EXPECT_TRUE(normalize_control_api_secret_history(&obj).empty());
}

TEST(AnnouncementCounts, ReadLeniently) {
    // Text is parsed and fractions are cut, so " 5.9 " gives 5. Negative and unreadable values
    // give 0, 1e30 stops at the largest 64-bit value, and the name " h " is trimmed.
    json stored = {{"a", 3}, {"b", "4"}, {"c", " 5.9 "}, {"d", -2}, {"e", "x"}, {"f", true}, {"g", 1e30}, {" h ", 1}};
    auto counts = normalize_client_announcement_counts(&stored);
    EXPECT_EQ(counts, (AnnouncementCounts{{"a", 3}, {"b", 4}, {"c", 5}, {"d", 0}, {"e", 0}, {"f", 0},
                                          {"g", 18446744073709551615ull}, {"h", 1}}));
    TestApp t;
    EXPECT_TRUE(load_client_announcement_counts(t.app)->empty());
}
