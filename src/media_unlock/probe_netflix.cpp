// Netflix: speed-test API, then the availability pair, then the region title.
#include <cctype>
#include <future>

#include <nlohmann/json.hpp>

#include "core/build_config.hpp"
#include "core/json_strict.hpp"
#include "media_unlock/hosts.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"
#include "core/text.hpp"

namespace ravu2::media_unlock {
using namespace detail;
using S = MediaUnlockStatus;

namespace {

// The first path piece (before its first "-") that is two ASCII letters.
std::optional<std::string> path_region(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto slash = text.find('/', pos);
        auto piece = trim_view(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (!piece.empty() && piece != "title" && piece != "watch" && piece != "browse") {
            // Without a '-' find returns npos and the whole piece is the head.
            // "/us-en/title/80018499" yields "US" from "us-en", while "/title/80018499" yields
            // none because neither piece has a two-letter head.
            auto head = piece.substr(0, piece.find('-'));
            if (head.size() == 2 && std::isalpha(static_cast<unsigned char>(head[0])) &&
                std::isalpha(static_cast<unsigned char>(head[1])))
                return to_upper_unicode(head);
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return std::nullopt;
}

std::string url_path(const std::string& url) {
    auto scheme = url.find("://");
    auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return "";
    auto end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// 0 stands for a failed request and matches none of the status tests in check_netflix; it shows up
// only in the failure text, as in "HTTP 0_0".
long status_or_zero(const ProbeResult& r) { return r ? r->status : 0; }

}  // namespace

MediaUnlockItem check_netflix(const ProbeClient& c) {
    auto item = make_item("netflix", "Netflix", "media");

    const std::string token = build_config_optional_string("netflixSpeedtestToken").value_or("");
    // Only a 403 or a country found in the answer ends the check here. A failed request, another
    // status or an unexpected body falls through to the title pages.
    if (auto r = c.get(https_url(hosts::kNetflixSpeedtest, "/netflix/speedtest/v2?https=true&token=" + token + "&urlCount=5"))) {
        if (r->status == 403) {
            set(item, S::Blocked, "IP Banned by Netflix CDN");
            return item;
        }
        auto doc = parse_json_or_discarded(r->body);
        if (doc.is_object()) {
            auto t = doc.find("targets");
            // Each level is checked for presence and type before it is read, so a differently
            // shaped answer skips the block instead of throwing. The empty test has to come before
            // [0].
            if (t != doc.end() && t->is_array() && !t->empty() && (*t)[0].is_object()) {
                const auto& first = (*t)[0];
                auto loc = first.find("location");
                if (loc != first.end() && loc->is_object()) {
                    auto country = loc->find("country");
                    if (country != loc->end() && country->is_string()) {
                        set(item, S::Unlocked, "Full Library Unlocked");
                        item.region = format_region_label(country->get<std::string>());
                        return item;
                    }
                }
            }
        }
    }

    // Both titles in flight at once.
    auto second = std::async(std::launch::async, [&c] { return c.get(https_url(hosts::kNetflix, "/title/70143836")); });
    // This request runs on the calling thread while the other one runs beside it. The task holds
    // `c` by reference, which is sound because get() below waits for it before the function
    // returns.
    const long a = status_or_zero(c.get(https_url(hosts::kNetflix, "/title/81280792")));
    const long b = status_or_zero(second.get());
    if (a == 404 && b == 404) {
        set(item, S::OriginalsOnly, "Originals Only");
        return item;
    }
    // Tested before availability, so one 403 decides even when the other title answers 200. A 404
    // with a 403 also ends here, since the test above needs both to be 404.
    if (a == 403 || b == 403) {
        set(item, S::Blocked, "IP Blocked");
        return item;
    }
    auto available = [](long s) { return s == 200 || s == 301 || s == 302; };
    // One available title is enough to go on: 200 with 404 passes, while 404 with 500 fails as
    // "HTTP 404_500".
    if (!available(a) && !available(b)) {
        set(item, S::Failed, "HTTP " + std::to_string(a) + "_" + std::to_string(b));
        return item;
    }

    // Asked only for the region. If it fails or shows no region, the item is still unlocked and
    // region stays empty.
    if (auto r = c.get(https_url(hosts::kNetflix, "/title/80018499"))) {
        auto code = path_region(url_path(r->effective_url));
        if (!code) {
            // Used when the final URL has no region piece. The first "location" entry is the only
            // one considered, even if its value is rejected.
            for (const auto& [name, value] : r->header_list) {
                if (name != "location") continue;
                if (is_visible_ascii(value)) code = path_region(value);
                break;
            }
        }
        if (code) item.region = format_region_label(*code);
    }
    set(item, S::Unlocked, "Full Library Unlocked");
    return item;
}

}  // namespace ravu2::media_unlock
