// YouTube Premium, Disney+, Max, Prime Video, Spotify, TikTok, Steam.
#include <algorithm>
#include <cctype>

#include "core/build_config.hpp"
#include "media_unlock/hosts.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"
#include "core/text.hpp"

namespace ravu2::media_unlock {
using namespace detail;
using S = MediaUnlockStatus;

namespace {

// The same ID goes out twice for one check: as the deviceId query parameter and inside
// kMaxDeviceInfo. Change both strings together.
constexpr std::string_view kMaxDeviceId = "caff1bdd-e212-082b-0717-f3f5c6ab6f0d";
constexpr std::string_view kMaxDeviceInfo =
    "beam/5.0.0 (desktop/desktop; Windows/10; caff1bdd-e212-082b-0717-f3f5c6ab6f0d/bc5aae78-1d11-85da-eb44-02bda4c028b5)";
constexpr std::string_view kMaxDiscoClient = "WEB:10:beam:5.2.1";

bool short_letters(std::string_view s) {
    // The lambda takes unsigned char because std::isalpha is undefined for negative char values,
    // which bytes of non-ASCII text can give. "US" passes and "U1" fails; an empty value passes as
    // well, since all_of holds for an empty range.
    return s.size() <= 3 && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isalpha(ch) != 0; });
}

}  // namespace

// Region and verdict are worked out separately from one page, so a restricted result can still
// carry the country the page named.
MediaUnlockItem check_youtube(const ProbeClient& c) {
    auto item = make_item("youtube", "YouTube Premium", "media");
    auto r = c.get(https_url(hosts::kYoutube, "/premium?hl=en"));
    if (!r) {
        request_failure(item, r.error());
        return item;
    }
    // The view and the candidate cut from it point into the response body, so r has to outlive
    // both.
    const std::string_view body = r->body;
    std::optional<std::string_view> candidate;
    // The countryCode key is preferred, and GL is looked up only when that key's marker is absent.
    // If countryCode is present but its value cannot be extracted, GL is not tried and the region
    // stays unset.
    if (contains(body, key_marker("countryCode"))) candidate = quoted_value(body, "countryCode");
    else if (contains(body, key_marker("GL"))) candidate = quoted_value(body, "GL");
    if (candidate && short_letters(*candidate)) item.region = format_region_label(*candidate);

    const std::string lower = ascii_lower(body);
    // The refusal text is tested before the status, because a page that says Premium is
    // unavailable may still arrive with a 200 and would otherwise count as Unlocked.
    if (contains(lower, "premium is not available in your country") || contains(lower, "premium is not available in your region"))
        set(item, S::Restricted, "Premium Not Available");
    else if (!in_range(r->status, 200, 299)) http_status_outcome(item, r->status);
    else set(item, S::Unlocked, "Ad-Free & Background Play");
    return item;
}

// Two stages: a device registration against the API, then the public web page if that gave no
// clear answer. A failed registration request is not reported by itself; it only moves the check
// on to the page.
MediaUnlockItem check_disney(const ProbeClient& c) {
    auto item = make_item("disney", "Disney+", "media");
    ProbeRequest reg;
    reg.method = "POST";
    reg.url = https_url(hosts::kDisneyEdgeApi, "/devices");
    reg.headers = {{"authorization", "Bearer " + build_config_optional_string("disneyClientToken").value_or("")},
                   {"content-type", "application/json; charset=UTF-8"}};
    reg.body = R"({"applicationRuntime":"chrome","attributes":{},"deviceFamily":"browser","deviceProfile":"windows"})";
    auto r = c.send(reg);
    // A 403 from the API is final. Without this return the web page, which may still load, could
    // turn the verdict into Unlocked.
    if (r && r->status == 403) {
        set(item, S::Blocked, "IP Banned by Disney+");
        return item;
    }
    if (r && contains(r->body, "\"assertion\"")) {
        // This fetch only supplies the region. If it fails, the item is still Unlocked but has no
        // region, because the assertion has already settled the verdict.
        if (auto site = c.get(https_url(hosts::kDisneyWeb, "/"))) {
            if (auto region = quoted_value(site->body, "region")) item.region = format_region_label(*region);
        }
        set(item, S::Unlocked, "Available (Assertion Verified)");
        return item;
    }
    auto site = c.get(https_url(hosts::kDisneyWeb, "/"));
    // The final URL after redirects is checked before the status range, since an "unavailable"
    // page may itself answer 200 and would then pass as Available.
    if (!site) request_failure(item, site.error());
    else if (site->status == 403) set(item, S::Blocked, "IP Blocked");
    else if (contains(site->effective_url, "unavailable")) set(item, S::Restricted, "Region Unavailable");
    else if (!in_range(site->status, 200, 299)) http_status_outcome(item, site->status);
    else set(item, S::Unlocked, "Available");
    return item;
}

// Asks the token API first and falls back to the web page when that request fails or its reply
// holds neither a 403 nor a token.
MediaUnlockItem check_max(const ProbeClient& c) {
    auto item = make_item("max", "Max (HBO)", "media");
    ProbeRequest token;
    token.url = https_url(hosts::kMaxTokenApi, "/token?realm=bolt&deviceId=" + std::string(kMaxDeviceId));
    token.headers = {{"x-device-info", std::string(kMaxDeviceInfo)}, {"x-disco-client", std::string(kMaxDiscoClient)}};
    auto r = c.send(token);
    if (r && r->status == 403) {
        set(item, S::Blocked, "IP Blocked by Max");
        return item;
    }
    // The token decides, whatever the status apart from 403. The region is a fixed US label here,
    // not something read from the reply; the web page path below leaves it unset.
    if (r && contains(r->body, "\"token\"")) {
        set(item, S::Unlocked, "Full Library Ready");
        item.region = format_region_label("US");
        return item;
    }
    auto site = c.get(https_url(hosts::kMaxWeb, "/"));
    // A bare 301 or 302 counts as Available just like a 2xx, because a redirect also shows that
    // the host answered.
    if (!site) request_failure(item, site.error());
    else if (site->status == 403) set(item, S::Blocked, "IP Blocked");
    else if (in_range(site->status, 200, 299) || site->status == 301 || site->status == 302) set(item, S::Unlocked, "Available");
    else http_status_outcome(item, site->status);
    return item;
}

MediaUnlockItem check_prime_video(const ProbeClient& c) {
    auto item = make_item("prime_video", "Prime Video", "media");
    auto r = c.get(https_url(hosts::kPrimeVideo, ""));
    // Decided by page content alone; the HTTP status is not consulted. The restriction marker is
    // tested first, so it wins even when the page also names a territory. A page with neither ends
    // as "Reachable" without a region.
    if (!r) request_failure(item, r.error());
    else if (contains(r->body, "isServiceRestricted")) set(item, S::Restricted, "Service Restricted");
    else if (auto territory = quoted_value(r->body, "currentTerritory")) {
        set(item, S::Unlocked, "Full Library Ready");
        item.region = format_region_label(*territory);
    } else set(item, S::Unlocked, "Reachable");
    return item;
}

MediaUnlockItem check_spotify(const ProbeClient& c) {
    auto item = make_item("spotify", "Spotify", "media");
    auto r = c.get(https_url(hosts::kSpotify, "/api/content/v1/country-selector?platform=web&format=json"));
    if (!r) {
        request_failure(item, r.error());
        return item;
    }
    // Filled in before the verdict, so a Restricted item can also show which country the service
    // saw. An empty code is dropped to avoid a blank label.
    if (auto code = quoted_value(r->body, "countryCode"); code && !code->empty()) item.region = format_region_label(*code);
    // These tests must precede the range check: 451 and 403 lie outside 200 to 299 and would
    // otherwise be handed to the generic status handler instead of being named a region block.
    if (r->status == 451 || r->status == 403 || contains(r->body, "not available in your country"))
        set(item, S::Restricted, "Region Blocked");
    else if (!in_range(r->status, 200, 299)) http_status_outcome(item, r->status);
    else set(item, S::Unlocked, "Available for Registration");
    return item;
}

// Works from the trace endpoint alone: its location code gives the region, and the region in turn
// takes part in the verdict.
MediaUnlockItem check_tiktok(const ProbeClient& c) {
    auto item = make_item("tiktok", "TikTok", "media");
    // Set up front because the early return below hands the item back as it is, without the
    // request_failure call the other checks in this file use.
    item.status = S::Failed;
    auto r = c.get(https_url(hosts::kTiktok, "/cdn-cgi/trace"));
    if (!r) return item;
    if (auto code = trace_loc_code(r->body); code && !code->empty()) item.region = format_region_label(*code);
    const std::string lower = to_lower_unicode(r->body);
    // Refusal text comes first, then the country. A reply without a location code has nothing to
    // compare and counts as Unlocked; otherwise the formatted label, not the raw code, is searched
    // for HK or IN.
    if (contains(lower, "access denied") || contains(lower, "not available")) set(item, S::Restricted, "Access Denied");
    else if (!item.region) set(item, S::Unlocked, "Available");
    else if (contains(*item.region, "HK") || contains(*item.region, "IN"))
        set(item, S::Restricted, "Region Restricted (HK/IN Restricted)");
    else set(item, S::Unlocked, "Available");
    return item;
}

MediaUnlockItem check_steam(const ProbeClient& c) {
    auto item = make_item("steam", "Steam 商店", "media");
    auto store = c.get(https_url(hosts::kSteamStore, "/"));
    if (!store) {
        request_failure(item, store.error());
        return item;
    }
    if (store->status == 403) {
        set(item, S::Blocked, "Access Denied (403)");
        return item;
    }
    // Accepts redirects as well as 2xx, so a 302 from the store goes on to the cookie and
    // community steps, while a 404 or 500 ends here.
    if (!in_range(store->status, 200, 399)) {
        http_status_outcome(item, store->status);
        return item;
    }
    // The country comes from a cookie the store sets. Headers are walked as a list because
    // set-cookie may occur several times; the first one with a usable steamCountry value ends the
    // loop.
    for (const auto& [name, value] : store->header_list) {
        if (name != "set-cookie" || !is_visible_ascii(value)) continue;
        static constexpr std::string_view kKey = "steamCountry=";
        auto at = value.find(kKey);
        // find has succeeded by the time of the subtraction, so it cannot wrap below zero. With
        // "steamCountry=us" two characters remain and give "US"; with "steamCountry=u" only one
        // remains and the cookie is skipped.
        if (at == std::string::npos || value.size() - (at + kKey.size()) < 2) continue;
        item.region = format_region_label(to_upper_unicode(value.substr(at + kKey.size(), 2)));
        break;
    }
    // The store has already settled the status as Unlocked, so this second request only picks the
    // detail text. A transport error and a non-2xx status lead to the same wording.
    auto community = c.get(https_url(hosts::kSteamCommunity, "/"));
    if (community && in_range(community->status, 200, 299)) set(item, S::Unlocked, "Store & Community OK");
    else set(item, S::Unlocked, "Store OK (Community Blocked)");
    return item;
}

}  // namespace ravu2::media_unlock
