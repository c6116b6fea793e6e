// The shared pieces of the media-unlock probes: region labels, marker
// extraction, trace pages and the ChatGPT web verdict.
#include <gtest/gtest.h>

#include "media_unlock/media_unlock.hpp"

using namespace ravu2::media_unlock;

// Table checks of the pure functions the probes share; no request is sent. They take raw text,
// such as a country code, a page body or a trace page, and turn it into the label, code or verdict
// a probe reports. Several rows keep an empty result apart from a missing one, because the probes
// act on that difference.
TEST(MediaUnlockFrame, RegionLabels) {
    struct Case {
        const char* code;
        const char* label;
    } cases[] = {
        {"cn", "\U0001F1E8\U0001F1F3 CN"},
        {" us ", "\U0001F1FA\U0001F1F8 US"},
        {"C1", "C1"},
        {"", ""},
        {"   ", ""},
        {"USA", "USA"},
        {" u1 ", "U1"},
        {"\xC3\xBC", "\xC3\x9C"},  // two bytes, not two letters A to Z
    };
    // Codes are trimmed and upper-cased first. Just two letters A to Z then gain a flag built from
    // two regional indicator symbols, so "cn" gives U+1F1E8 U+1F1F3 and " CN", while " u1 " stays
    // a plain "U1".
    for (const auto& c : cases) EXPECT_EQ(format_region_label(c.code), c.label) << c.code;
}

TEST(MediaUnlockFrame, ExtractBetween) {
    EXPECT_EQ(extract_between("a<b>c", "<", ">"), "b");
    EXPECT_EQ(extract_between("a<>c", "<", ">"), "");
    EXPECT_EQ(extract_between("a>b<c", "<", ">"), std::nullopt);  // end only before the start
    EXPECT_EQ(extract_between("abc", "<", ">"), std::nullopt);
}

TEST(MediaUnlockFrame, TraceLocLine) {
    EXPECT_EQ(trace_loc_code("ip=1.2.3.4\r\nloc=jp\r\nloc=US\n"), "JP");  // the first wins
    EXPECT_EQ(trace_loc_code("loc=\nloc=US\n"), "");                      // an empty value stops the scan
    EXPECT_EQ(trace_loc_code("ip=1.2.3.4\nLOC=US\n"), std::nullopt);
    EXPECT_EQ(trace_loc_code(""), std::nullopt);
}

TEST(MediaUnlockFrame, ChatgptWebVerdicts) {
    struct Case {
        std::uint16_t status;
        const char* body;
        MediaUnlockStatus verdict;
        const char* details;
    } cases[] = {
        {403, R"({"error":"unsupported_country"})", MediaUnlockStatus::Restricted, "Unsupported Country"},
        {200, "Sorry, you have been blocked", MediaUnlockStatus::Blocked, "Blocked by Cloudflare"},
        {429, "{}", MediaUnlockStatus::Failed, "Rate Limited"},
        {403, "<html>Cloudflare</html>", MediaUnlockStatus::Blocked, "Blocked by Cloudflare"},
        {403, "denied", MediaUnlockStatus::Failed, "HTTP 403"},
        {502, "{}", MediaUnlockStatus::Failed, "Server Error 502"},
        {200, "<!DOCTYPE html><html></html>", MediaUnlockStatus::Failed, "Invalid Response"},
        {200, "not json", MediaUnlockStatus::Failed, "Invalid Response"},
        {200, "{}", MediaUnlockStatus::Unlocked, "Web & API Ready"},
    };
    // The body text can outweigh the status: a block page sent with 200 is still Blocked, and a
    // 403 is Restricted, Blocked or Failed depending on its text.
    for (const auto& c : cases) {
        auto [verdict, details] = parse_chatgpt_web_response(c.status, c.status >= 200 && c.status <= 299, c.body);
        EXPECT_EQ(verdict, c.verdict) << c.body;
        EXPECT_EQ(details, c.details) << c.body;
    }
}

TEST(MediaUnlockFrame, ItemJsonAlwaysCarriesAllKeys) {
    MediaUnlockItem item{"tiktok", "TikTok", "media", MediaUnlockStatus::Failed, std::nullopt, std::nullopt};
    // The default nlohmann object sorts its keys, so the dump can be compared as one string.
    EXPECT_EQ(to_json(item).dump(),
              R"({"category":"media","details":null,"id":"tiktok","name":"TikTok","region":null,"status":"failed"})");
}
