// Login data record, rate cases and the cached session views.

#include <gtest/gtest.h>

#include "auth/login_data.hpp"

using namespace ravu2;
using nlohmann::json;

namespace {

// Checks how a login answer from the service becomes the stored login record, and how that record
// is read back as the two cached session views. Most tests start from the smallest valid answer,
// add or replace members and compare the normalised result. The same reading rules meet in several
// places: text is trimmed, numbers may arrive as text, and a value of the wrong type becomes null
// or is dropped. The packages hash ties the parts together, as it is computed at login and
// required again by both views. The tests use JSON values in memory only.
json base_answer() { return json{{"result", "success"}, {"email", "  user@example.test "}}; }

TEST(LoginData, EmailIsRequired) {
    // Blank text, a number and null all end in the same error. The number is not turned into text.
    for (json email : {json("   "), json(42), json(nullptr)}) {
        json a = base_answer();
        a["email"] = email;
        auto r = auth::to_login_data(a);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "API_INVALID_RESPONSE");
        EXPECT_EQ(r.error().message, "Login response is missing email");
    }
    auto ok = auth::to_login_data(base_answer());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["user"]["email"], "user@example.test");
}

TEST(LoginData, EmptyAnswerHashesTheCanonicalText) {
    // The hash input is compact JSON with sorted keys, so this text is fixed byte for byte. Any
    // change to a key, the order or the spacing changes the hash of every record.
    const std::string canonical = R"({"dynamicRateCases":{},"packages":[],"serverTimezone":null})";
    ASSERT_EQ(canonical.size(), 59u);
    // A package member that is null, an empty object or text becomes an empty list, and a blank
    // time zone becomes null. All three answers therefore reach the same hash.
    for (json pkg : {json(nullptr), json::object(), json("x")}) {
        json a = base_answer();
        a["package"] = pkg;
        a["server_timezone"] = "   ";
        auto r = auth::to_login_data(a);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["packages"], json::array());
        EXPECT_EQ((*r)["serverTimezone"], nullptr);
        EXPECT_EQ((*r)["packagesHash"], auth::md5_hex(canonical));
    }
    EXPECT_EQ(auth::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(LoginData, HashFollowsOnlyConfigurationRelevantMembers) {
    json a = base_answer();
    a["package"] = json::array({{{"sid", 1}, {"name", "Basic"}, {"node", json::array({{{"id", "n1"}, {"name", "HK"}}})}}});
    a["server_timezone"] = "Asia/Shanghai";
    const std::string h = (*auth::to_login_data(a))["packagesHash"];
    // Changes a copy of the answer, so each comparison with the baseline hash shows the effect of
    // one member alone.
    auto hash_with = [&](auto change) {
        json b = a;
        change(b);
        return (*auth::to_login_data(b))["packagesHash"].get<std::string>();
    };
    EXPECT_EQ(hash_with([](json& b) { b["name"] = "Other"; }), h);
    EXPECT_EQ(hash_with([](json& b) { b["balance"] = 99; }), h);
    EXPECT_EQ(hash_with([](json& b) { b["purchasable_products"] = {{"products", json::array({1})}}; }), h);
    EXPECT_EQ(hash_with([](json& b) { b["response_at"] = 5; }), h);
    // A package "name" is part of the packages; the summary "name" is not.
    EXPECT_NE(hash_with([](json& b) { b["package"][0]["node"][0]["name"] = "JP"; }), h);
    EXPECT_NE(hash_with([](json& b) { b["server_timezone"] = "UTC"; }), h);
    // Rate cases at the top level are hashed too, although they sit outside the package list.
    EXPECT_NE(hash_with([](json& b) { b["dynamic_rate_case"] = {{"A", "x"}}; }), h);
}

TEST(LoginData, UserSummaryReadsEachMemberByItsRule) {
    json a = base_answer();
    a["name"] = "  Ann ";
    a["balance"] = "12.50";
    a["currency"] = " USD ";
    // The "client_id" here is null while "clientid" holds 5. The counts cover padded text,
    // exponent text and text that is no number.
    a["client_detail"] = {{"client", {{"client_id", nullptr}, {"clientid", 5}}},
                          {"stats", {{"numdueinvoices", " 7 "}, {"numoverdueinvoices", "1e3"}, {"numactivetickets", "abc"}}}};
    a["affiliate"] = {{"id", "3"}, {"balance", 2.5}, {"visitors", 12.0}, {"clientid", "88"}};
    a["purchasable_products"] = {{"products", json::object()}};
    a["response_at"] = "1700000000";
    auto r = auth::to_login_data(a);
    ASSERT_TRUE(r.has_value());
    const json& u = (*r)["user"];
    EXPECT_EQ(u.size(), 11u);
    EXPECT_EQ(u["name"], "Ann");
    // The account balance is not read from text, so "12.50" gives null, while the invoice counts
    // and affiliate id accept numeric text. Name is trimmed and currency is kept as it came.
    EXPECT_EQ(u["balance"], nullptr);
    EXPECT_EQ(u["currency"], " USD ");
    EXPECT_EQ(u["clientId"], nullptr);  // "client_id" is present, so it decides
    EXPECT_EQ(u["numDueInvoices"], 7);
    EXPECT_EQ(u["numOverdueInvoices"], 1000);
    EXPECT_EQ(u["numActiveTickets"], nullptr);
    EXPECT_EQ(u["affiliateId"], 3);
    EXPECT_EQ(u["affiliateVisitors"], 12);
    // Equality alone would not show this, because nlohmann treats 12 and 12.0 as equal. A whole
    // float has to be stored as an integer.
    EXPECT_TRUE(u["affiliateVisitors"].is_number_integer());
    EXPECT_EQ(u["affiliateBalance"], 2.5);
    // "products" is an object here and not a list, so the whole member is dropped.
    EXPECT_EQ((*r)["purchasableProducts"], nullptr);
    EXPECT_EQ((*r)["responseAt"], 1700000000);

    json b = base_answer();
    // With "client" being text, the id is taken from the nested "client_detail" and its "userid".
    // In the next case the client object is empty and the affiliate's "clientid", the text "88",
    // is used instead.
    b["client_detail"] = {{"client", "text"}, {"client_detail", {{"userid", 9}}}};
    EXPECT_EQ((*auth::to_login_data(b))["user"]["clientId"], 9);
    json c = base_answer();
    c["client_detail"] = {{"client", json::object()}};
    c["affiliate"] = {{"clientid", "88"}};
    EXPECT_EQ((*auth::to_login_data(c))["user"]["clientId"], 88);
    json d = base_answer();
    d["client_detail"] = {{"client", {{"client_id", 18446744073709551615ull}}}};
    // The largest unsigned 64-bit value does not fit a signed one. It is capped at the signed
    // maximum and does not wrap to -1.
    EXPECT_EQ((*auth::to_login_data(d))["user"]["clientId"], 9223372036854775807ll);
}

TEST(RateCases, EveryShapeReducesToOneMap) {
    struct Case {
        const char* name;
        json data;
        json expected;
    };
    const json def_a = {{"name", "A"}, {"rule", json::array()}};
    // Several shapes end as one map from key to object. A plain text value becomes an object with
    // that trimmed text as its name, and blank texts, numbers and lists are dropped. A list entry
    // gets its key from its own fields: id 7 gives "7" and case " B " gives "B", while the stored
    // object keeps its spaces. An entry with a null id is dropped even though it also has a "key".
    const std::vector<Case> cases = {
        {"map with object and ignored time zone", {{"A", def_a}, {"server_timezone", "UTC"}}, {{"A", def_a}}},
        {"map with texts and junk", {{"A", "  Peak  "}, {"B", "  "}, {"C", 5}, {"D", json::array()}}, {{"A", {{"name", "Peak"}}}}},
        {"list with key fields",
         json::array({{{"id", 7}, {"n", 1}}, {{"case", " B "}}, {{"value", 2.5}}, "bare", {{"id", nullptr}, {"key", "K"}}}),
         {{"7", {{"id", 7}, {"n", 1}}}, {"B", {{"case", " B "}}}}},
        {"text encoding a list", json(R"([{"key":"T","name":"t"}])"), {{"T", {{"key", "T"}, {"name", "t"}}}}},
        {"text that is not JSON", json("{nope"), json::object()},
        {"nested cases replace an earlier key", {{"A", {{"v", "Y"}}}, {"cases", {{"A", {{"v", "X"}}}}}}, {{"A", {{"v", "X"}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::parse_dynamic_rate_case_map(&c.data), c.expected) << c.name;
    }
    const json top = {{"A", {{"v", "X"}}}};
    std::vector<json> packages = {json("not an object"), {{"dynamic_rate_case", {{"A", {{"v", "Z"}}}}}}, {{"sid", 1}}};
    // Cases inside a package replace those of the top level, so "A" goes from "X" to "Z". Packages
    // that are no object or carry no cases are passed over.
    EXPECT_EQ(auth::normalize_dynamic_rate_cases(&top, packages), (json{{"A", {{"v", "Z"}}}}));
}

TEST(RateCases, DeepNestingIsTreatedAsAbsent) {
    // "cases" inside "cases" far beyond any real answer.
    json deep = json::object();
    json* cur = &deep;
    // Each step adds an empty object under "cases" and moves the pointer into it, so 5000 levels
    // are built without recursion. The "A" at the bottom must not turn up in the result.
    for (int i = 0; i < 5000; ++i) cur = &((*cur)["cases"] = json::object());
    (*cur)["A"] = "a";
    EXPECT_EQ(auth::parse_dynamic_rate_case_map(&deep), json::object());
    // A few texts that encode texts are still read.
    json text = json(R"({"A":"a"})");
    // Each round wraps the text in another layer of quotes and escapes, so the reader has to
    // decode nine times in total before it meets the object.
    for (int i = 0; i < 8; ++i) text = json(text.dump());
    EXPECT_EQ(auth::parse_dynamic_rate_case_map(&text), (json{{"A", {{"name", "a"}}}}));
    // A text holding JSON nested a hundred thousand levels deep.
    json huge = json(std::string(100000, '[') + std::string(100000, ']'));
    // The value itself is a flat string; the depth appears only once the reader decodes it. The
    // result has to be an empty map, not an exhausted stack.
    EXPECT_EQ(auth::parse_dynamic_rate_case_map(&huge), json::object());
    // Shallow nesting still works.
    json shallow = json{{"cases", {{"cases", {{"A", "a"}}}}}};
    EXPECT_EQ(auth::parse_dynamic_rate_case_map(&shallow), (json{{"A", {{"name", "a"}}}}));
}

TEST(SessionViews, ShapeAndRefusal) {
    json a = base_answer();
    a["package"] = json::array({{{"sid", 1}, {"node", json::array()}, {"dynamic_rate_case", {{"P", "p"}}}}});
    a["server_timezone"] = "Asia/Shanghai";
    a["purchasable_products"] = {{"products", json::array({{{"pid", 1}}})}};
    json record = *auth::to_login_data(a);

    auto summary = auth::normalize_cached_session_summary(&record);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->size(), 4u);
    EXPECT_EQ((*summary)["packagesHash"], record["packagesHash"]);
    auto packages = auth::normalize_cached_session_packages(&record);
    ASSERT_TRUE(packages.has_value());
    // The rate cases were given inside a package, and the login record has already lifted them
    // into the common map.
    EXPECT_EQ((*packages)["dynamicRateCases"], (json{{"P", {{"name", "p"}}}}));
    EXPECT_EQ((*packages)["packages"], record["packages"]);

    // Imitates a cached record whose members have drifted from their proper types. The views
    // repair what they can: the hash is trimmed, the unknown user member is dropped so that 11
    // remain, text "2" is read as a count, and a text balance becomes null.
    json stored = record;
    stored["packagesHash"] = "  abc  ";
    stored["responseAt"] = "text";
    stored["purchasableProducts"] = json::object();
    stored["serverTimezone"] = "";
    stored["user"]["extra"] = 1;
    stored["user"]["balance"] = "3.50";
    stored["user"]["numDueInvoices"] = "2";
    auto s2 = auth::normalize_cached_session_summary(&stored);
    auto p2 = auth::normalize_cached_session_packages(&stored);
    ASSERT_TRUE(s2 && p2);
    EXPECT_EQ((*s2)["packagesHash"], "abc");
    EXPECT_EQ((*s2)["purchasableProducts"], nullptr);
    EXPECT_EQ((*s2)["serverTimezone"], nullptr);
    EXPECT_EQ((*s2)["user"].size(), 11u);
    EXPECT_EQ((*s2)["user"]["balance"], nullptr);
    EXPECT_EQ((*s2)["user"]["numDueInvoices"], 2);
    // The packages view hands responseAt on unchanged, even when it is text.
    EXPECT_EQ((*p2)["responseAt"], "text");

    // Without a text hash, or without a user who has an email, both views refuse the record as a
    // whole. Each change is applied to a fresh copy, so each one must be enough by itself.
    for (auto change : std::vector<std::function<void(json&)>>{
             [](json& d) { d.erase("packagesHash"); }, [](json& d) { d["user"]["email"] = "  "; },
             [](json& d) { d.erase("user"); }, [](json& d) { d["packagesHash"] = 5; }}) {
        json bad = record;
        change(bad);
        EXPECT_FALSE(auth::normalize_cached_session_summary(&bad).has_value());
        EXPECT_FALSE(auth::normalize_cached_session_packages(&bad).has_value());
    }
    EXPECT_FALSE(auth::normalize_cached_session_summary(nullptr).has_value());
}

TEST(NumberReading, IntegersFloatsAndTexts) {
    struct Case {
        json in;
        bool text;
        json out;
    };
    // The flag decides whether numeric text is read: "12" gives null without it and 12 with it.
    // Whole floats become integers, and floats beyond the signed 64-bit range stop at its limits.
    // The lowest limit is written as a subtraction because its positive part does not fit the type
    // as a literal.
    const std::vector<Case> cases = {
        {12.0, false, 12}, {12.5, false, 12.5}, {"12", false, nullptr}, {"12", true, 12}, {" 12.5 ", true, 12.5},
        {"1e3", true, 1000}, {"abc", true, nullptr}, {true, true, nullptr}, {-3, false, -3},
        {1e300, false, 9223372036854775807ll}, {-1e300, false, (-9223372036854775807ll - 1)},
    };
    for (const auto& c : cases) {
        json r = auth::number_or_null(&c.in, c.text);
        EXPECT_EQ(r, c.out) << c.in.dump();
        // The comparison above accepts 12.0 for 12, so the stored type needs this check of its
        // own.
        if (c.out.is_number_integer()) {
            EXPECT_TRUE(r.is_number_integer()) << c.in.dump();
        }
    }
    EXPECT_EQ(auth::number_or_null(nullptr, true), nullptr);
}

}  // namespace
