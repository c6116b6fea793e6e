// The 25 probes against one local HTTPS server that stands in for every
// probed site (the client's connect-to overrides send the sites' names there).
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "support/vpn_control_access.hpp"

#include "core/build_config.hpp"
#include "commands/router.hpp"
#include "media_unlock/hosts.hpp"
#include "media_unlock/media_unlock.hpp"
#include "support/connect_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/probe_sites.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using namespace ravu2::media_unlock;
using namespace ravu2::test;
namespace h = ravu2::media_unlock::hosts;

namespace {

const std::string kGoogleChina = "www.google.cn";

// Expected regions pass through the same formatter the probes' labels use, so a mismatch here
// points to the wrong country code and not to the flag format.
std::string L(const char* code) { return format_region_label(code); }

// An empty optional stands for JSON null, which is not the same as an empty string: Claude with
// "loc=" and Copilot with an empty regionCode both expect the region "".
struct Expect {
    std::string id;
    std::string status;
    std::optional<std::string> details;
    std::optional<std::string> region;
};

class Probes : public ::testing::Test {
protected:
    // The extra name is needed because the search probe reaches that site only by following a
    // redirect; it has to lead to the local server like the others.
    Probes() : sites_({kGoogleChina}) {
        test_ca();
        // Set in the constructor, so it is in place before a test body builds its first probe
        // client.
        overrides_ = std::make_unique<ScopedEnv>("RAVU2_TEST_OVERRIDES", sites_.overrides().dump().c_str());
        sites_.all_open();
    }

    std::map<std::string, nlohmann::json> by_id(const std::vector<MediaUnlockItem>& items) {
        std::map<std::string, nlohmann::json> out;
        for (const auto& i : items) out[i.id] = to_json(i);
        return out;
    }
    // Checks only the ids listed in expected and ignores other items, so a test names just the
    // probes it changed. The lookup is asserted first because indexing the map with an unknown id
    // would insert a null entry. A failed ASSERT leaves this helper only; the calling test goes
    // on.
    void expect_items(const std::vector<MediaUnlockItem>& items, const std::vector<Expect>& expected) {
        auto got = by_id(items);
        for (const auto& e : expected) {
            SCOPED_TRACE(e.id);
            ASSERT_TRUE(got.count(e.id));
            const auto& j = got[e.id];
            EXPECT_EQ(j["status"], e.status);
            EXPECT_EQ(j["details"], e.details ? nlohmann::json(*e.details) : nlohmann::json(nullptr));
            EXPECT_EQ(j["region"], e.region ? nlohmann::json(*e.region) : nlohmann::json(nullptr));
        }
    }
    std::vector<MediaUnlockItem> run_direct() { return check_all_media_unlock(std::nullopt).items; }

    // Declared before overrides_ because the constructor takes the override text from it. Members
    // are destroyed in reverse, so the environment object goes first and the sites after it.
    ProbeSites sites_;
    std::unique_ptr<ScopedEnv> overrides_;
};

// The position in this list is the position in the result. The tests also use fixed indexes, 8 for
// google_search, 23 for bahamut and 24 for bilibili_cn, which must be changed if a probe is
// inserted before them.
const std::vector<std::string> kOrder = {
    "chatgpt_web", "chatgpt_ios", "claude", "gemini", "deepseek", "grok", "copilot", "perplexity", "google_search",
    "twitter", "telegram", "discord", "apple", "github", "wikipedia", "youtube", "netflix", "disney", "max",
    "prime_video", "spotify", "tiktok", "steam", "bahamut", "bilibili_cn", "bilibili_hkmotw"};

}  // namespace

TEST_F(Probes, AllOpenGivesTheTwentySixItemsInOrder) {
    auto run = check_all_media_unlock(std::nullopt);
    EXPECT_FALSE(run.proxied);
    // Fatal on purpose: the loop and the fixed indexes below would read past the end of a shorter
    // result.
    ASSERT_EQ(run.items.size(), 26u);
    for (std::size_t i = 0; i < kOrder.size(); ++i) EXPECT_EQ(run.items[i].id, kOrder[i]) << i;
    EXPECT_EQ(to_json(run.items[8])["name"], "Google 搜索");
    EXPECT_EQ(to_json(run.items[23])["category"], "regional");
    const auto US = L("US");
    expect_items(run.items, {
        {"chatgpt_web", "unlocked", "Web & API Ready", US},
        {"chatgpt_ios", "unlocked", "Ready (iOS API)", US},
        {"claude", "unlocked", "Fully Supported", US},
        {"gemini", "unlocked", "Fully Supported", "USA"},
        {"deepseek", "unlocked", "DeepSeek AI Ready", US},
        {"grok", "unlocked", "xAI Grok Ready", US},
        {"copilot", "unlocked", "Copilot API Verified", US},
        {"perplexity", "unlocked", "Perplexity AI Ready", US},
        {"google_search", "unlocked", "Search Ready (Not CN)", std::nullopt},
        {"twitter", "unlocked", "Full Access (Twitter CDN Ready)", US},
        {"telegram", "unlocked", "DC Gateways Connected", std::nullopt},
        {"discord", "unlocked", "WebSocket Gateway Ready", std::nullopt},
        {"apple", "unlocked", "App Store & Apple TV+ Ready", US},
        {"github", "unlocked", "API & Git Clone Accelerated", std::nullopt},
        {"wikipedia", "unlocked", "Full Knowledge Base Ready", std::nullopt},
        {"youtube", "unlocked", "Ad-Free & Background Play", US},
        {"netflix", "unlocked", "Full Library Unlocked", US},
        {"disney", "unlocked", "Available (Assertion Verified)", US},
        {"max", "unlocked", "Full Library Ready", US},
        {"prime_video", "unlocked", "Full Library Ready", US},
        {"spotify", "unlocked", "Available for Registration", US},
        {"tiktok", "unlocked", "Available", US},
        {"steam", "unlocked", "Store & Community OK", US},
        {"bahamut", "unlocked", "Bahamut Playback Unlocked", L("TW")},
        {"bilibili_cn", "unlocked", "Mainland Library Ready", L("CN")},
        {"bilibili_hkmotw", "unlocked", "HK/MO/TW Ready", L("HK") + " / " + L("TW")},
    });

    // Fixed request data reached the sites: the build's tokens, the Max and
    // Disney+ headers, one User-Agent per request.
    auto speed = sites_.requests_to(std::string(h::kNetflixSpeedtest));
    ASSERT_EQ(speed.size(), 1u);
    // The expected token comes from the same build setting the probe reads, so the value is not
    // repeated here. The setting must be present in the test build, as the optional is
    // dereferenced directly.
    EXPECT_EQ(speed[0].target, "/netflix/speedtest/v2?https=true&token=" +
                                   *build_config_optional_string("netflixSpeedtestToken") + "&urlCount=5");
    auto disney = sites_.requests_to(std::string(h::kDisneyEdgeApi));
    ASSERT_EQ(disney.size(), 1u);
    EXPECT_EQ(disney[0].method, "POST");
    EXPECT_EQ(disney[0].headers.find("authorization")->second,
              "Bearer " + *build_config_optional_string("disneyClientToken"));
    auto max = sites_.requests_to(std::string(h::kMaxTokenApi));
    ASSERT_EQ(max.size(), 1u);
    EXPECT_EQ(max[0].target, "/token?realm=bolt&deviceId=caff1bdd-e212-082b-0717-f3f5c6ab6f0d");
    EXPECT_EQ(max[0].headers.find("x-disco-client")->second, "WEB:10:beam:5.2.1");
    // Header names can repeat in this container, so the count catches a User-Agent sent twice, and
    // find alone would not. The loop covers the whole run, not only the three requests looked at
    // above.
    for (const auto& r : sites_.log()) {
        EXPECT_EQ(r.headers.count("User-Agent"), 1u) << r.host << r.target;
        EXPECT_EQ(r.headers.find("User-Agent")->second, std::string(kBrowserUserAgent));
    }
}

// One restriction per family, checked against what the sites were asked.
TEST_F(Probes, AiServiceAnsweringWithItsBlockText) {
    // The 403 alone would give "Failed"; the block text in the body is what turns this into
    // "Blocked".
    sites_.set(std::string(h::kOpenaiApi), "/compliance/cookie_requirements",
               {403, "<html><title>Attention Required! | Cloudflare</title>Sorry, you have been blocked</html>"});
    sites_.set(std::string(h::kClaude), "/cdn-cgi/trace", {200, "ip=203.0.113.7\nloc=cn\n"});
    sites_.set(std::string(h::kDeepseekChat), "/", {451, "legal"});
    // Both Grok replies are needed: the failed trace leaves the probe without a country code, and
    // the 403 from the site itself then decides. The region stays null, while DeepSeek keeps US
    // from its untouched trace although its site answers 451.
    sites_.set(std::string(h::kGrok), "/cdn-cgi/trace", {503, "down"});
    sites_.set(std::string(h::kGrok), "/", {403, "blocked"});
    auto items = run_direct();
    expect_items(items, {
        {"chatgpt_web", "blocked", "Blocked by Cloudflare", L("US")},
        {"claude", "restricted", "Region Not Supported", L("CN")},
        {"deepseek", "restricted", "Unavailable For Legal Reasons", L("US")},
        {"grok", "blocked", "IP Blocked", std::nullopt},
    });
    // Grok asked its site only because the trace gave no code.
    EXPECT_EQ(sites_.requests_to(std::string(h::kGrok)).size(), 2u);
    // Perplexity keeps its open replies and needs just one request, in contrast to Grok's second
    // one.
    EXPECT_EQ(sites_.requests_to(std::string(h::kPerplexity)).size(), 1u);
}

TEST_F(Probes, SearchRedirectedToTheRestrictedRegionDomain) {
    // The client follows the redirect and ends on a page that answers 200, so the verdict must
    // come from the address it reached and not from the status.
    sites_.set(std::string(h::kGoogleSearch), "/search?q=ip", {302, "", {{"Location", "https://" + kGoogleChina + "/"}}});
    sites_.set(kGoogleChina, "/", {200, "<html>cn</html>"});
    sites_.set(std::string(h::kTwitter), "/cdn-cgi/trace", {200, "loc=JP\n"});
    // The refusal comes from the site and the country from the trace, so the item is restricted
    // and still carries JP.
    sites_.set(std::string(h::kTwitter), "/", {403, ""});
    auto items = run_direct();
    expect_items(items, {
        {"google_search", "restricted", "Redirected to .cn", L("CN")},
        {"twitter", "restricted", "Geo Restricted / Banned", L("JP")},
    });
    // One request here proves that the redirect was really followed and not judged from the
    // Location header alone.
    EXPECT_EQ(sites_.requests_to(kGoogleChina).size(), 1u);
}

TEST_F(Probes, NetflixSpeedTestRefusedSendsNoTitleRequest) {
    // A 403 from the speed test settles the verdict at once. Other failures do not: in the table
    // further down, a 500 goes on to the title pages, or is accepted if its body still names a
    // country.
    sites_.set(std::string(h::kNetflixSpeedtest), "/netflix/speedtest/v2", {403, "{}"});
    auto items = run_direct();
    expect_items(items, {{"netflix", "blocked", "IP Banned by Netflix CDN", std::nullopt}});
    EXPECT_TRUE(sites_.requests_to(std::string(h::kNetflix)).empty());
}

TEST_F(Probes, StreamingServiceRefusingTheDeviceRequest) {
    // A 403 on the device step ends the Disney+ probe as blocked, whereas the 500 in the table
    // below sends it on to the web site.
    sites_.set(std::string(h::kDisneyEdgeApi), "/devices", {403, "forbidden"});
    sites_.set(std::string(h::kMaxTokenApi), "/token", {403, "forbidden"});
    // Here an empty countryCode counts as no region and gives null; Copilot passes its empty code
    // on as "".
    sites_.set(std::string(h::kSpotify), "/api/content/v1/country-selector", {451, R"({"countryCode":""})"});
    auto items = run_direct();
    expect_items(items, {
        {"disney", "blocked", "IP Banned by Disney+", std::nullopt},
        {"max", "blocked", "IP Blocked by Max", std::nullopt},
        {"spotify", "restricted", "Region Blocked", std::nullopt},
    });
    // The web sites are a second step that a refusal must not reach; a request here would mean the
    // probe went on after its verdict.
    EXPECT_TRUE(sites_.requests_to(std::string(h::kDisneyWeb)).empty());
    EXPECT_TRUE(sites_.requests_to(std::string(h::kMaxWeb)).empty());
}

TEST_F(Probes, RegionalProbesCarryTheCookieAndTokenSteps) {
    sites_.set(std::string(h::kBahamutAnime), "/", {200, R"(<div data-geo="JP">)"});
    // The code -10403 restricts both Bilibili items. Their region labels name the library being
    // tested and stay the same whatever the answer is.
    sites_.set(std::string(h::kBilibiliApi), "/pgc/player/web/playurl", {200, R"({"code":-10403})"});
    auto items = run_direct();
    expect_items(items, {
        {"bahamut", "unlocked", "Bahamut Playback Unlocked", L("JP")},
        {"bilibili_cn", "restricted", "Geo Restricted (Mainland only)", L("CN")},
        {"bilibili_hkmotw", "restricted", "Geo Restricted (HK/MO/TW only)", L("HK") + " / " + L("TW")},
    });
    auto bahamut = sites_.requests_to(std::string(h::kBahamutAnime));
    // Three requests: the home page, the device id and the token.
    ASSERT_EQ(bahamut.size(), 3u);
    std::map<std::string, SiteRequest> by_path;
    // Keyed by the path without its query, so the checks do not depend on the order in the log.
    // With no '?' in the target, find returns npos and substr keeps the whole text.
    for (auto& r : bahamut) by_path[r.target.substr(0, r.target.find('?'))] = r;
    const auto& device = by_path["/ajax/getdeviceid.php"];
    EXPECT_EQ(device.headers.find("Referer")->second, "https://ani.gamer.com.tw/");
    EXPECT_EQ(device.headers.find("Origin")->second, "https://ani.gamer.com.tw");
    EXPECT_EQ(device.headers.find("x-requested-with")->second, "XMLHttpRequest");
    // The device request goes out without a cookie; the token request after it is the one that
    // must carry it.
    EXPECT_EQ(device.headers.count("Cookie"), 0u);
    const auto& token = by_path["/ajax/token.php"];
    // The id dev-42 is carried over from the device step. When that step gives no id, the probe
    // ends as geo restricted, as a case in the table below shows.
    EXPECT_EQ(token.target, "/ajax/token.php?adID=89422&sn=37783&device=dev-42");
    // Only the first cookie goes back, whole, attributes included.
    EXPECT_EQ(token.headers.find("Cookie")->second, "nologinuser=a1b2; path=/; secure");
    EXPECT_EQ(token.headers.find("Referer")->second, "https://ani.gamer.com.tw/");
}

// Single probes at the edges of their decision tables.
TEST_F(Probes, DecisionTableEdges) {
    using Probe = MediaUnlockItem (*)(const ProbeClient&);
    // Each case lists only the replies that differ from the open state, the single probe to call
    // and the item it must give. A target may leave out its query: the speed test is set by path
    // alone, though the probe asks for it with a token and urlCount.
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, SiteReply>> replies;
        Probe probe;
        Expect expect;
    };
    const std::string nf(h::kNetflix), speed(h::kNetflixSpeedtest);
    // A speed test that succeeds but names no country, which leaves the decision to the title
    // pages. Two 404s then mean originals only; 500 and 404 give "HTTP 500_404", in the order the
    // titles are listed; and one 200 means the full library, with TW read from the redirect to
    // /tw-zh/.
    const SiteReply no_country{200, R"({"targets":[]})"};
    // Many rows sit just beside a valid value. Steam skips the empty "steamCountry=" at the end of
    // the first cookie and cuts "de%7C1" down to DE. Bilibili's -10403.0 is not an integer, so it
    // is read as -1 and fails where -10403 would restrict. YouTube does not take the four letters
    // ABCD for a country and reports HTTP 429, while Prime Video accepts a 503 page because it
    // names a territory.
    const std::vector<Case> cases = {
        {"netflix originals", {{speed, "/netflix/speedtest/v2", no_country}, {nf, "/title/81280792", {404, ""}}, {nf, "/title/70143836", {404, ""}}},
         check_netflix, {"netflix", "originals_only", "Originals Only", std::nullopt}},
        {"netflix pair failed", {{speed, "/netflix/speedtest/v2", {500, "x"}}, {nf, "/title/81280792", {500, ""}}, {nf, "/title/70143836", {404, ""}}},
         check_netflix, {"netflix", "failed", "HTTP 500_404", std::nullopt}},
        {"netflix region from redirect",
         {{speed, "/netflix/speedtest/v2", no_country}, {nf, "/title/81280792", {404, ""}}, {nf, "/title/70143836", {200, ""}},
          {nf, "/title/80018499", {302, "", {{"Location", "/tw-zh/title/80018499"}}}}, {nf, "/tw-zh/title/80018499", {200, ""}}},
         check_netflix, {"netflix", "unlocked", "Full Library Unlocked", L("TW")}},
        {"netflix speed test 500 with a country", {{speed, "/netflix/speedtest/v2", {500, R"({"targets":[{"location":{"country":"JP"}}]})"}}},
         check_netflix, {"netflix", "unlocked", "Full Library Unlocked", L("JP")}},
        {"youtube GL only when no country marker", {{std::string(h::kYoutube), "/premium?hl=en", {200, R"({"GL":"DE"})"}}},
         check_youtube, {"youtube", "unlocked", "Ad-Free & Background Play", L("DE")}},
        {"youtube refusal in any case", {{std::string(h::kYoutube), "/premium?hl=en", {404, "Premium is NOT available in your country"}}},
         check_youtube, {"youtube", "restricted", "Premium Not Available", std::nullopt}},
        {"youtube four letters", {{std::string(h::kYoutube), "/premium?hl=en", {429, R"({"countryCode":"ABCD"})"}}},
         check_youtube, {"youtube", "failed", "HTTP 429", std::nullopt}},
        {"tiktok hk", {{std::string(h::kTiktok), "/cdn-cgi/trace", {200, "loc=hk\n"}}},
         check_tiktok, {"tiktok", "restricted", "Region Restricted (HK/IN Restricted)", L("HK")}},
        {"tiktok unreachable", {{std::string(h::kTiktok), "/cdn-cgi/trace", {200, ""}}},
         check_tiktok, {"tiktok", "unlocked", "Available", std::nullopt}},
        {"steam cookie at the end", {{std::string(h::kSteamStore), "/", {200, "", {{"Set-Cookie", "a=1; steamCountry="}, {"Set-Cookie", "steamCountry=de%7C1"}}}},
                                      {std::string(h::kSteamCommunity), "/", {403, ""}}},
         check_steam, {"steam", "unlocked", "Store OK (Community Blocked)", L("DE")}},
        {"copilot empty region", {{std::string(h::kCopilot), "/c/api/user?api-version=2", {200, R"({"regionCode":""})"}}},
         check_copilot, {"copilot", "unlocked", "Copilot API Verified", ""}},
        {"copilot array", {{std::string(h::kCopilot), "/c/api/user?api-version=2", {200, "[1]"}}},
         check_copilot, {"copilot", "unlocked", "Copilot Ready", std::nullopt}},
        {"gemini lower-case code", {{std::string(h::kGemini), "/", {200, ",2,1,200,\"usa\" Gemini"}}},
         check_gemini, {"gemini", "unlocked", "Web Interface Reachable", std::nullopt}},
        {"gemini refused code", {{std::string(h::kGemini), "/", {200, ",2,1,200,\"HKG\""}}},
         check_gemini, {"gemini", "restricted", "Region Restricted", "HKG"}},
        {"claude empty loc", {{std::string(h::kClaude), "/cdn-cgi/trace", {200, "loc=\n"}}},
         check_claude, {"claude", "unlocked", "Fully Supported", ""}},
        {"apple three letters", {{std::string(h::kAppleLocation), "/pep/gcc", {200, "USA"}}},
         check_apple, {"apple", "unlocked", "Apple CDN Reachable", std::nullopt}},
        {"discord 204", {{std::string(h::kDiscordApi), "/api/v10/gateway", {204, ""}}},
         check_discord, {"discord", "failed", "HTTP 204", std::nullopt}},
        {"google unusual traffic", {{std::string(h::kGoogleSearch), "/search?q=ip", {200, "Our systems have detected unusual traffic"}}},
         check_google_search, {"google_search", "blocked", "Blocked (Unusual Traffic)", std::nullopt}},
        {"google 429 from the china site", {{std::string(h::kGoogleSearch), "/search?q=ip", {302, "", {{"Location", "https://www.google.cn/"}}}},
                                            {kGoogleChina, "/", {429, ""}}},
         check_google_search, {"google_search", "restricted", "HTTP 429 / Captcha", std::nullopt}},
        {"bilibili fraction code", {{std::string(h::kBilibiliApi), "/pgc/player/web/playurl", {200, R"({"code":-10403.0})"}}},
         check_bilibili_cn, {"bilibili_cn", "failed", "Code -1", L("CN")}},
        {"bahamut no device id", {{std::string(h::kBahamutAnime), "/", {200, R"(data-geo="JP")"}},
                                  {std::string(h::kBahamutAnime), "/ajax/getdeviceid.php", {200, "{}"}}},
         check_bahamut, {"bahamut", "restricted", "Geo Restricted (HK/TW only)", L("JP")}},
        {"disney site redirected to unavailable", {{std::string(h::kDisneyEdgeApi), "/devices", {500, "x"}},
                                                   {std::string(h::kDisneyWeb), "/", {302, "", {{"Location", "/en-gb/unavailable"}}}},
                                                   {std::string(h::kDisneyWeb), "/en-gb/unavailable", {200, ""}}},
         check_disney, {"disney", "restricted", "Region Unavailable", std::nullopt}},
        {"prime video error page with territory", {{std::string(h::kPrimeVideo), "/", {503, R"("currentTerritory":"JP")"}}},
         check_prime_video, {"prime_video", "unlocked", "Full Library Ready", L("JP")}},
    };
    // One client serves all cases, since only the replies of the sites change between them.
    const ProbeClient client(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the replies of the case before. Without it, a title page set to 404 for one
        // Netflix case would still answer 404 in the next.
        sites_.all_open();
        for (const auto& [host, target, reply] : c.replies) sites_.set(host, target, reply);
        expect_items({c.probe(client)}, {c.expect});
    }
}

TEST_F(Probes, ServerDownAllItemsAnswerWithTheUnreachableDetails) {
    // Every probed name points at a port where nothing listens.
    const int closed = free_tcp_port();
    nlohmann::json down = {{"connectTo", nlohmann::json::array()}};
    // Each entry has the connect-to form host:port:target-host:target-port, so requests to port
    // 443 of a site go to the closed local port.
    for (const auto& host : sites_.hosts()) down["connectTo"].push_back(host + ":443:127.0.0.1:" + std::to_string(closed));
    // Replaces the fixture's value for the rest of this test and must come before the run, whose
    // clients take their overrides from it.
    ScopedEnv env("RAVU2_TEST_OVERRIDES", down.dump().c_str());
    const auto start = std::chrono::steady_clock::now();
    auto items = run_direct();
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[benchmark] media unlock with every site refusing: %.2f s (bound 15 s)\n", secs);
    // A refused connection is reported at once, so the whole run should stay far from its
    // timeouts; a probe that waits or retries at length shows up here.
    EXPECT_LT(secs, 15.0);
    ASSERT_EQ(items.size(), 26u);
    // These four do not pass on the client's error text. Netflix prints the status of both title
    // requests, which is 0 when no answer came, hence "HTTP 0_0". Bahamut gets no device id and
    // therefore reports a restriction, even though nothing was reachable.
    const std::map<std::string, Expect> special = {
        {"claude", {"claude", "failed", "Trace Failed", std::nullopt}},
        {"netflix", {"netflix", "failed", "HTTP 0_0", std::nullopt}},
        {"tiktok", {"tiktok", "failed", std::nullopt, std::nullopt}},
        {"bahamut", {"bahamut", "restricted", "Geo Restricted (HK/TW only)", std::nullopt}},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.id);
        if (auto it = special.find(item.id); it != special.end()) {
            expect_items({item}, {it->second});
            continue;
        }
        EXPECT_EQ(item.status, MediaUnlockStatus::Failed);
        // Fatal, because the next check dereferences the details.
        ASSERT_TRUE(item.details);
        // The client's own error text, naming the refused connection.
        EXPECT_NE(item.details->find("onnect"), std::string::npos) << *item.details;
    }
    // The details are compared with the item's own text, so this line really checks the status and
    // that the CN label stays on a failed item.
    expect_items(items, {{"bilibili_cn", "failed", *items[24].details, L("CN")}});
}

// The command: the active runtime's port decides the road and isProxy.
TEST_F(Probes, CommandReportsTheRoadTheProbesTook) {
    // Started before the first run, so the token check near the end covers the direct runs as well
    // as the proxied one.
    LogCapture logs;
    TestApp t;
    commands::Router router;
    commands::register_all_channels(router);
    auto invoke = [&] {
        return t.run(router.handle_invoke(t.app, "main", {"checker:checkMediaUnlock", nullptr}));
    };

    auto direct = invoke();
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ((*direct)["isProxy"], false);
    EXPECT_EQ((*direct)["items"].size(), 26u);

    // A record with port 0 is not a proxied run: the probes go direct and say so.
    VpnControlTestAccess::set_runtime(t.state, ActiveRuntime{.mixed_port = 0});
    auto zero = invoke();
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)["isProxy"], false);

    ConnectProxy proxy;
    // From here on the recorded port belongs to a live proxy, and the command must send its probes
    // through it.
    VpnControlTestAccess::set_runtime(t.state, ActiveRuntime{.mixed_port = static_cast<std::uint16_t>(proxy.port())});
    // The two direct runs have already filled the sites' log with requests that no tunnel carried;
    // left in, they would break the comparison of counts below.
    sites_.clear_log();
    auto proxied = invoke();
    ASSERT_TRUE(proxied);
    EXPECT_EQ((*proxied)["isProxy"], true);
    EXPECT_EQ((*proxied)["items"][0]["status"], "unlocked");
    // Every request the sites saw came through a tunnel of the local port.
    EXPECT_EQ(proxy.targets().size(), sites_.log().size());
    // Guards the comparison above, which would also hold if neither side had seen a request.
    // Several probes send more than one, so a full run passes 30 with 26 items.
    EXPECT_GE(sites_.log().size(), 30u);

    // The services' tokens travel in requests only, never into the log.
    for (const char* key : {"netflixSpeedtestToken", "disneyClientToken"})
        EXPECT_EQ(logs.count(*build_config_optional_string(key)), 0u) << key;

    // Comes last because it breaks access to the runtime state. The command must then return an
    // error and not fall back to a direct run, which would report a road it could not know.
    VpnControlTestAccess::connection(t.state).poison();
    auto broken = invoke();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "TOVAN_BRIDGE_STATE_LOCK_FAILED");
    EXPECT_EQ(broken.error().message, "Failed to access active VPN runtime state");
}
