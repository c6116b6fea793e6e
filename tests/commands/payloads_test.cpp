/*
 * Pins the exact error text and the decoded values that parse_payload gives for the request
 * records, along with the wording of describe_json_value, the lookup by payload_member and the
 * result of validation_error. Rows of Case hold JSON text and the outcome it must have; payload_of
 * turns the text into a json value, failure decodes it and reduces the result to one string, and
 * the test compares the two. Since failure reports a success only as "ok", the decoded field
 * values are checked by separate parse_payload calls.
 */
#include <gtest/gtest.h>

#include "commands/payloads.hpp"

using namespace ravu2;
using namespace ravu2::commands;

namespace {

// The failure text after the fixed prefix, or "ok" when the payload decodes.
template <class R>
std::string failure(const json& payload) {
    // These checks are EXPECTs, so a wrong code or stray details is recorded and the caller still
    // gets a text to compare with its row.
    auto r = parse_payload<R>(payload);
    if (r) return "ok";
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_FALSE(r.error().details.has_value());
    const std::string prefix = "invalid request payload: ";
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test; the prefix appearing later in the message does not count.
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    return r.error().message.substr(prefix.size());
}

struct Case {
    const char* payload;  // JSON text; "" stands for a request without payload (null)
    std::string expected;
};

// json::parse throws on empty text, so the empty row is recognised by its terminating zero before
// any parsing.
json payload_of(const Case& c) { return c.payload[0] ? json::parse(c.payload) : json(nullptr); }

}  // namespace

TEST(PayloadDecoding, VpnProfileFormsAndFailures) {
    // Numbers are described by their parsed kind, not their spelling: 2e0 is reported as 2.0 and
    // 1e30 with all its digits, while 18446744073709551615 still fits an unsigned 64-bit integer.
    // An array supplies fields by position, and surplus elements are reported only after the
    // fields decoded: [7,"p2"] fails on the 7, not on its length of 2.
    const Case cases[] = {
        {"", "invalid type: null, expected struct VpnProfilePayload"},
        {"{}", "missing field `profileId`"},
        {R"({"profileId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"profileId":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"profileId":-7})", "invalid type: integer `-7`, expected a string"},
        {R"({"profileId":18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string"},
        {R"({"profileId":2.0})", "invalid type: floating point `2.0`, expected a string"},
        {R"({"profileId":2e0})", "invalid type: floating point `2.0`, expected a string"},
        {R"({"profileId":1e30})",
         "invalid type: floating point `1000000000000000000000000000000.0`, expected a string"},
        {R"({"profileId":0.1})", "invalid type: floating point `0.1`, expected a string"},
        {R"({"profileId":null})", "invalid type: null, expected a string"},
        {R"({"profileId":"p1","extra":[1,2]})", "ok"},
        {R"(["p1"])", "ok"},
        {"[]", "invalid length 0, expected struct VpnProfilePayload with 1 element"},
        {R"(["p1","p2"])", "invalid length 2, expected fewer elements in array"},
        {R"([7,"p2"])", "invalid type: integer `7`, expected a string"},
        {R"({"profileId":"   "})", "ok"},
        {"\"p1\"", "invalid type: string \"p1\", expected struct VpnProfilePayload"},
        {"12", "invalid type: integer `12`, expected struct VpnProfilePayload"},
        {"false", "invalid type: boolean `false`, expected struct VpnProfilePayload"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure<VpnProfilePayload>(payload_of(c)), c.expected) << c.payload;

    auto blanks = parse_payload<VpnProfilePayload>(json{{"profileId", "   "}});
    // Asserted before the next line dereferences the result.
    ASSERT_TRUE(blanks);
    EXPECT_EQ(blanks->profile_id, "   ");  // trimming is the channel's job
    EXPECT_EQ(parse_payload<VpnProfilePayload>(json::array({"p1"}))->profile_id, "p1");
}

TEST(PayloadDecoding, TwoFieldRecordVisitsKeysInByteOrder) {
    // Wrong types in an object surface in key order, but absent fields in declared order: {} names
    // `applicationId` even though "activityJson" sorts first. Arrays are read in declared order,
    // so ["1",{}] fails on its second element.
    const Case cases[] = {
        {R"(["123"])", "invalid length 1, expected struct DiscordSyncPresencePayload with 2 elements"},
        {"[]", "invalid length 0, expected struct DiscordSyncPresencePayload with 2 elements"},
        // "activityJson" sorts before "applicationId", so its failure is the one reported.
        {R"({"applicationId":1,"activityJson":2})", "invalid type: integer `2`, expected a string"},
        {"{}", "missing field `applicationId`"},
        {R"({"activityJson":"{}"})", "missing field `applicationId`"},
        {R"({"applicationId":"1"})", "missing field `activityJson`"},
        {R"(["1","{}",3])", "invalid length 3, expected fewer elements in array"},
        {R"(["1",{}])", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure<DiscordSyncPresencePayload>(payload_of(c)), c.expected) << c.payload;
    auto ok = parse_payload<DiscordSyncPresencePayload>(json::array({"app", "{\"a\":1}"}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->application_id, "app");
    // The activity stays the text it was sent as; decoding the record does not parse the JSON
    // inside it.
    EXPECT_EQ(ok->activity_json, "{\"a\":1}");
}

TEST(PayloadDecoding, OptionalEmailTakesNullAbsenceAndEmptyArrayAsNone) {
    // For records with a required field "[]" is a length error; here the only field may be absent,
    // so it decodes like "{}".
    for (const char* text : {R"({"email":null})", "{}", "[]", "[null]"}) {
        auto r = parse_payload<AuthSetLoginIdentityPayload>(json::parse(text));
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a success.
        ASSERT_TRUE(r) << text << " " << r.error().message;
        EXPECT_FALSE(r->email.has_value()) << text;
    }
    EXPECT_EQ(parse_payload<AuthSetLoginIdentityPayload>(json{{"email", "a"}})->email, "a");
    EXPECT_EQ(parse_payload<AuthSetLoginIdentityPayload>(json::array({" a "}))->email, " a ");
    EXPECT_EQ(failure<AuthSetLoginIdentityPayload>(json{{"email", 3}}), "invalid type: integer `3`, expected a string");
    // The field is optional but the record is not: null in place of the whole payload is refused.
    EXPECT_EQ(failure<AuthSetLoginIdentityPayload>(json(nullptr)),
              "invalid type: null, expected struct AuthSetLoginIdentityPayload");
    EXPECT_EQ(failure<AuthSetLoginIdentityPayload>(json::parse(R"(["a","b"])")),
              "invalid length 2, expected fewer elements in array");
}

TEST(PayloadDecoding, ListRecords) {
    // The outer array stands for the record and the inner one for `sids`. So ["x"] offers a string
    // where the list belongs and is not read as a list of one.
    const Case uwp[] = {
        {R"({"sids":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"sids":["x",2]})", "invalid type: integer `2`, expected a string"},
        {R"([["x","y"]])", "ok"},
        {R"(["x"])", "invalid type: string \"x\", expected a sequence"},
        {"[]", "invalid length 0, expected struct UwpSetPayload with 1 element"},
        {"{}", "missing field `sids`"},
    };
    for (const auto& c : uwp) EXPECT_EQ(failure<UwpSetPayload>(payload_of(c)), c.expected) << c.payload;
    EXPECT_EQ(parse_payload<UwpSetPayload>(json::parse(R"([["x","y"]])"))->sids, (std::vector<std::string>{"x", "y"}));

    EXPECT_EQ(failure<CloseManyConnectionsPayload>(json::parse(R"({"ids":{}})")), "invalid type: map, expected a sequence");
    EXPECT_EQ(failure<CloseManyConnectionsPayload>(json::parse("[]")),
              "invalid length 0, expected struct CloseManyConnectionsPayload with 1 element");
    // An empty list is a valid value for the field, whereas "[]" as the whole payload lacks the
    // field itself.
    EXPECT_EQ(parse_payload<CloseManyConnectionsPayload>(json::parse(R"({"ids":[]})"))->ids.size(), 0u);
}

TEST(PayloadDecoding, SingleTextRecordsNameThemselves) {
    // A bare string is not taken as the single field; the record has to arrive as an object or an
    // array.
    EXPECT_EQ(failure<AppOpenExternalPayload>(json("https://x")),
              "invalid type: string \"https://x\", expected struct AppOpenExternalPayload");
    EXPECT_EQ(failure<AppOpenExternalPayload>(json::parse(R"({"url":1.5})")),
              "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(failure<AppOpenExternalPayload>(json::parse(R"({"url":{}})")), "invalid type: map, expected a string");
    EXPECT_EQ(failure<AppOpenExternalPayload>(json::parse(R"({"url":[]})")), "invalid type: sequence, expected a string");
    EXPECT_EQ(parse_payload<AppOpenExternalPayload>(json::array({"https://x"}))->url, "https://x");
    EXPECT_EQ(failure<ConnectionsClosePayload>(json::parse("[]")),
              "invalid length 0, expected struct ConnectionsClosePayload with 1 element");
    EXPECT_EQ(failure<ConnectionsClosePayload>(json::parse(R"({"id":7})")), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(failure<GetProcessIconPayload>(json::parse("{}")), "missing field `path`");
    EXPECT_EQ(failure<GetProcessIconPayload>(json::parse("[]")),
              "invalid length 0, expected struct GetProcessIconPayload with 1 element");
}

TEST(PayloadDecoding, StringDescriptionsUseDebugEscapes) {
    EXPECT_EQ(describe_json_value(json("a\"b\\c\nd\re\tf")), R"(string "a\"b\\c\nd\re\tf")");
    // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
    // end after "a".
    EXPECT_EQ(describe_json_value(json(std::string("a\0b", 3))), R"(string "a\0b")");
    EXPECT_EQ(describe_json_value(json("\x01\x7f")), R"(string "\u{1}\u{7f}")");
    EXPECT_EQ(describe_json_value(json("it's é 中")), "string \"it's é 中\"");
    // Non-ASCII text is kept when printable, as in the line above, but the invisible U+200B is
    // escaped.
    EXPECT_EQ(describe_json_value(json("\u200b")), R"(string "\u{200b}")");
    // An integer has no signed zero, so the minus sign survives only in a floating point value.
    EXPECT_EQ(describe_json_value(json::parse("-0")), "floating point `-0.0`");
    EXPECT_EQ(describe_json_value(json::parse("0")), "integer `0`");
    EXPECT_EQ(describe_json_value(json::parse("-9223372036854775808")), "integer `-9223372036854775808`");
    // One below the lowest signed 64-bit value no longer fits an integer. The double nearest to it
    // is printed with the shortest digits that identify it, padded with zeros, hence ...776000.0.
    EXPECT_EQ(describe_json_value(json::parse("-9223372036854775809")), "floating point `-9223372036854776000.0`");
}

TEST(PayloadDecoding, SingleKeyLookup) {
    const json object = {{"port", 8080}};
    // The lookup answers a pointer, null when the key is absent. Keys match case-sensitively, and
    // a payload that is not an object gives null too.
    EXPECT_EQ(*payload_member(object, "port"), 8080);
    EXPECT_EQ(payload_member(object, "Port"), nullptr);
    EXPECT_EQ(payload_member(json::array({8080}), "port"), nullptr);
    EXPECT_EQ(payload_member(json(nullptr), "port"), nullptr);
    // A channel's own validation message is passed on as it is, without the decoding prefix.
    EXPECT_EQ(validation_error("port must be between 1024 and 65535"),
              app_error("VALIDATION_ERROR", "port must be between 1024 and 65535"));
}
