// Bahamut anime site and the two Bilibili catalogues.
#include <nlohmann/json.hpp>

#include "media_unlock/hosts.hpp"
#include "core/json_strict.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"

namespace ravu2::media_unlock {
using namespace detail;
using S = MediaUnlockStatus;

namespace {

// The parts in which the two catalogue checks differ. The texts are views, so they must outlive
// the call, which the string literals passed below do; region owns its text because its label is
// built at run time.
struct BilibiliVerdicts {
    std::string_view id, name, query, restricted, ready;
    std::string region;
};

// Shared by both catalogue checks: requests one fixed episode and judges by the "code" field of
// the JSON reply, not by the HTTP status.
MediaUnlockItem check_bilibili(const ProbeClient& c, const BilibiliVerdicts& v) {
    auto item = make_item(v.id, v.name, "regional");
    // The region names the catalogue being tested, not where the machine appears to be, so it is
    // set before the request and stays on failed and restricted results too.
    item.region = v.region;
    auto r = c.get(https_url(hosts::kBilibiliApi, "/pgc/player/web/playurl?" + std::string(v.query)));
    if (!r) {
        request_failure(item, r.error());
        return item;
    }
    auto parsed = parse_json_bounded(r->body);
    if (!parsed) {
        request_failure(item, parsed.error());
        return item;
    }
    const nlohmann::json doc = std::move(*parsed);
    // Stays -1 when the reply is not an object or "code" is missing, not an integer or too large.
    // All these cases end as Failed with "Code -1".
    std::int64_t code = -1;
    if (doc.is_object()) {
        auto it = doc.find("code");
        // is_number_integer is also true for unsigned values, and converting one above INT64_MAX
        // would change its value. Thus 9223372036854775808 is refused here, while negative codes
        // are held as signed and pass straight through.
        if (it != doc.end() && it->is_number_integer() &&
            (it->is_number_unsigned() ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true))
            code = it->get<std::int64_t>();
    }
    if (code == -10403) set(item, S::Restricted, std::string(v.restricted));
    else if (code == 0) set(item, S::Unlocked, std::string(v.ready));
    else set(item, S::Failed, "Code " + std::to_string(code));
    return item;
}

}  // namespace

// Up to three requests build on each other: the home page gives a region, the device ID call gives
// an ID and perhaps a cookie, and the token call uses both. A failed step does not end the check;
// the region from the first step then decides.
MediaUnlockItem check_bahamut(const ProbeClient& c) {
    auto item = make_item("bahamut", "巴哈姆特动画疯", "regional");
    // One agent string serves all three requests, so the site sees the same browser throughout.
    const std::string agent(kBrowserUserAgent);
    std::optional<std::string> site_region;
    if (auto r = c.send(ProbeRequest{.url = https_url(hosts::kBahamutAnime, "/"), .headers = {{"User-Agent", agent}}})) {
        if (auto geo = extract_between(r->body, "data-geo=\"", "\"")) site_region = format_region_label(*geo);
    }
    // Kept for the fallback at the end; a successful token reply is accepted whatever this says.
    // False when the page could not be fetched or carried no data-geo value.
    const bool regional = site_region && (contains(*site_region, "TW") || contains(*site_region, "HK") || contains(*site_region, "MO"));

    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Referer", https_url(hosts::kBahamutAnime, "/")},
        {"Origin", https_url(hosts::kBahamutAnime, "")},
        {"x-requested-with", "XMLHttpRequest"},
        {"User-Agent", agent}};
    std::optional<std::string> cookie;
    std::string device_id;
    if (auto r = c.send(ProbeRequest{.url = https_url(hosts::kBahamutAnime, "/ajax/getdeviceid.php"), .headers = headers})) {
        for (const auto& [name, value] : r->header_list) {
            // Only the first set-cookie header is considered. If its value is not visible ASCII,
            // no cookie is sent at all, since the loop stops without looking at later ones.
            if (name != "set-cookie") continue;
            if (is_visible_ascii(value)) cookie = value;
            break;
        }
        if (auto id = extract_between(r->body, "\"deviceid\":\"", "\"")) device_id = *id;
    }
    // The ID is part of the token URL, so without one the request is skipped and the region
    // fallback decides.
    if (!device_id.empty()) {
        auto token_headers = headers;
        if (cookie) token_headers.emplace_back("Cookie", *cookie);
        auto r = c.send(ProbeRequest{
            .url = https_url(hosts::kBahamutAnime, "/ajax/token.php?adID=89422&sn=37783&device=" + device_id),
            .headers = token_headers});
        // The strongest evidence, so it overrides the page's region. With no region from the page,
        // TW is used as the label.
        if (r && contains(r->body, "animeSn")) {
            set(item, S::Unlocked, "Bahamut Playback Unlocked");
            item.region = site_region ? *site_region : format_region_label("TW");
            return item;
        }
    }
    // Reached without a device ID or when the token reply lacks animeSn. A page region of HK, MO
    // or TW is then enough for Unlocked; a missing or different one gives Restricted.
    if (regional) set(item, S::Unlocked, "Bahamut Playback Unlocked");
    else set(item, S::Restricted, "Geo Restricted (HK/TW only)");
    item.region = site_region;
    return item;
}

MediaUnlockItem check_bilibili_cn(const ProbeClient& c) {
    // The initialiser follows the field order of BilibiliVerdicts: id, name, query, restricted
    // text, ready text, region. Five are plain strings, so the compiler would not notice two of
    // them swapped.
    return check_bilibili(c, {"bilibili_cn", "哔哩哔哩大陆",
                              "avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi",
                              "Geo Restricted (Mainland only)", "Mainland Library Ready", format_region_label("CN")});
}

MediaUnlockItem check_bilibili_hkmotw(const ProbeClient& c) {
    // One query stands for several territories, so the region joins two labels with a slash
    // instead of naming a single place.
    return check_bilibili(c, {"bilibili_hkmotw", "哔哩哔哩港澳台",
                              "avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16&module=bangumi",
                              "Geo Restricted (HK/MO/TW only)", "HK/MO/TW Ready",
                              format_region_label("HK") + " / " + format_region_label("TW")});
}

}  // namespace ravu2::media_unlock
