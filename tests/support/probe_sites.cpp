/*
 * Stands in for many public sites with one local HTTPS server, so that probes get prepared
 * replies. The certificate is issued for the whole host list, connect_to() builds the entries that
 * point each host's port 443 at this server, and handle() tells the hosts apart by their Host
 * header. Tests fill the reply table with set() or all_open() and read the request log afterwards.
 * Requests arrive on the server's threads, so mutex_ guards both the table and the log.
 */
#include "support/probe_sites.hpp"

#include "media_unlock/hosts.hpp"
#include "support/test_ca.hpp"

namespace ravu2::test {
namespace h = ravu2::media_unlock::hosts;

// The certificate and the connect entries are both built from this list. A host left out gets
// neither, unless the test passes it as an extra host.
std::vector<std::string> probed_hosts() {
    return {std::string(h::kChatgptWeb),   std::string(h::kChatgptIos),      std::string(h::kOpenaiApi),
            std::string(h::kClaude),       std::string(h::kGemini),          std::string(h::kDeepseekChat),
            std::string(h::kGrok),         std::string(h::kCopilot),         std::string(h::kPerplexity),
            std::string(h::kGoogleSearch), std::string(h::kTwitter),         std::string(h::kTelegramWeb),
            std::string(h::kDiscordApi),   std::string(h::kAppleLocation),   std::string(h::kGithubApi),
            std::string(h::kWikipedia),    std::string(h::kYoutube),         std::string(h::kNetflixSpeedtest),
            std::string(h::kNetflix),      std::string(h::kDisneyEdgeApi),   std::string(h::kDisneyWeb),
            std::string(h::kMaxTokenApi),  std::string(h::kMaxWeb),          std::string(h::kPrimeVideo),
            std::string(h::kSpotify),      std::string(h::kTiktok),          std::string(h::kSteamStore),
            std::string(h::kSteamCommunity), std::string(h::kBahamutAnime),  std::string(h::kBilibiliApi)};
}

namespace {

std::vector<std::string> with_extra(std::vector<std::string> extra) {
    auto all = probed_hosts();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// Issues one certificate per distinct host list and keeps it for the life of the process. The
// constructor calls this twice, and the cache is what makes the certificate and the key come from
// the same pair. Order counts: the same hosts in another order are another list. The lock is held
// while issuing, so two threads cannot both issue for one list.
std::string cert_path(const std::vector<std::string>& hosts, bool key) {
    static std::mutex m;
    std::lock_guard lock(m);
    static std::map<std::vector<std::string>, ServerCert> issued;
    auto it = issued.find(hosts);
    if (it == issued.end()) it = issued.emplace(hosts, issue_server_cert(hosts)).first;
    return key ? it->second.key.string() : it->second.cert.string();
}

}  // namespace

// Members are initialised in the order of their declaration, so hosts_ has to be declared before
// server_, which reads it here.
ProbeSites::ProbeSites(std::vector<std::string> extra_hosts)
    : hosts_(with_extra(std::move(extra_hosts))), server_(cert_path(hosts_, false), cert_path(hosts_, true)) {
    // The handler keeps this pointer, so the object must stay where it was built while the server
    // runs. Both routes are in place before start() lets the first request in.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.start();
}

void ProbeSites::handle(const httplib::Request& req, httplib::Response& res) {
    SiteRequest logged;
    logged.method = req.method;
    logged.host = req.get_header_value("Host");
    // The table and the log use bare host names: "example.org:8443" becomes "example.org".
    if (auto colon = logged.host.find(':'); colon != std::string::npos) logged.host.resize(colon);
    logged.target = req.target;
    logged.remote_addr = req.remote_addr;
    for (const auto& [k, v] : req.headers) logged.headers.emplace(k, v);
    // A host and target with no entry gets this 404, and the request is logged all the same.
    SiteReply reply{404, "not found", {}};
    {
        // The reply is copied out under the lock, so a set() or clear() from the test cannot
        // change it while the response is being built.
        std::lock_guard lock(mutex_);
        log_.push_back(logged);
        // The target with its query is tried first, then the path alone. A request for
        // "/token?a=1" is thus answered by an entry for "/token", but an entry for "/search?q=ip"
        // does not answer "/search".
        auto it = replies_.find(logged.host + logged.target);
        if (it == replies_.end()) it = replies_.find(logged.host + req.path);
        if (it != replies_.end()) reply = it->second;
    }
    res.status = reply.status;
    // httplib's headers are a multimap, so emplace keeps repeated names, as the paired Set-Cookie
    // entries in all_open() need.
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    // Only the first character decides: a bare JSON object is sent as JSON, while a page with JSON
    // inside its markup stays HTML.
    const auto type = reply.body.starts_with("{") ? "application/json" : "text/html";
    res.set_content(reply.body, type);
}

void ProbeSites::set(const std::string& host, const std::string& target, SiteReply reply) {
    std::lock_guard lock(mutex_);
    // A later entry replaces an earlier one for the same host and target, so a test can call
    // all_open() and then change a single site.
    replies_[host + target] = std::move(reply);
}

void ProbeSites::clear() {
    std::lock_guard lock(mutex_);
    replies_.clear();
}

std::vector<SiteRequest> ProbeSites::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<SiteRequest> ProbeSites::requests_to(const std::string& host) const {
    std::vector<SiteRequest> out;
    // log() returns a copy, so this loop runs without the lock and new requests are not held up.
    for (auto& r : log())
        if (r.host == host) out.push_back(r);
    return out;
}

void ProbeSites::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::vector<std::string> ProbeSites::connect_to(const std::string& connect_host) const {
    std::vector<std::string> out;
    for (const auto& host : hosts_) out.push_back(host + ":443:" + connect_host + ":" + std::to_string(port()));
    return out;
}

nlohmann::json ProbeSites::overrides(const std::string& connect_host) const {
    return nlohmann::json{{"connectTo", connect_to(connect_host)}};
}

// Adds to the table without clearing it, so entries for other targets survive. Each set() takes
// the lock by itself; a request that arrives halfway through may still find its site missing.
void ProbeSites::all_open() {
    // Several hosts share this text, so changing its loc line moves all of them to another country
    // at once. The address comes from a range reserved for documentation.
    const std::string trace = "fl=29f\nh=example\nip=203.0.113.7\nts=1700000000\nloc=US\nwarp=off\n";
    set(std::string(h::kChatgptWeb), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kChatgptIos), "/", {200, "ok"});
    set(std::string(h::kOpenaiApi), "/compliance/cookie_requirements", {200, "{}"});
    set(std::string(h::kClaude), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kGemini), "/", {200, "<html>window.x=[null,2,1,200,\"USA\",1];Gemini</html>"});
    set(std::string(h::kDeepseekChat), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kDeepseekChat), "/", {200, "<html>DeepSeek</html>"});
    set(std::string(h::kGrok), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kCopilot), "/c/api/user?api-version=2", {200, R"({"regionCode":"US"})"});
    set(std::string(h::kPerplexity), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kGoogleSearch), "/search?q=ip", {200, "<html>results</html>"});
    set(std::string(h::kTwitter), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kTwitter), "/", {200, "<html>x</html>"});
    set(std::string(h::kTelegramWeb), "/", {200, "<html>telegram</html>"});
    set(std::string(h::kDiscordApi), "/api/v10/gateway", {200, R"({"url":"wss://gateway.discord.gg"})"});
    set(std::string(h::kAppleLocation), "/pep/gcc", {200, "US\n"});
    set(std::string(h::kGithubApi), "/zen", {200, "Keep it logically awesome."});
    set(std::string(h::kWikipedia), "/", {200, "<html>wikipedia</html>"});
    set(std::string(h::kYoutube), "/premium?hl=en", {200, R"(<html>{"countryCode":"US","GL":"US"}</html>)"});
    set(std::string(h::kNetflixSpeedtest), "/netflix/speedtest/v2",
        {200, R"({"client":{},"targets":[{"url":"https://x","location":{"city":"A","country":"US"}}]})"});
    set(std::string(h::kDisneyEdgeApi), "/devices", {200, R"({"assertion":"eyJ0eXAi"})"});
    set(std::string(h::kDisneyWeb), "/", {200, R"(<html>{"region":"US"}</html>)"});
    set(std::string(h::kMaxTokenApi), "/token", {200, R"({"data":{"attributes":{"token":"abc"}}})"});
    set(std::string(h::kMaxWeb), "/", {200, "<html>max</html>"});
    set(std::string(h::kPrimeVideo), "/", {200, R"(<html>{"currentTerritory":"US"}</html>)"});
    set(std::string(h::kSpotify), "/api/content/v1/country-selector", {200, R"({"countryCode":"US"})"});
    set(std::string(h::kTiktok), "/cdn-cgi/trace", {200, trace});
    set(std::string(h::kSteamStore), "/",
        {200, "<html>store</html>", {{"Set-Cookie", "browserid=1; path=/"}, {"Set-Cookie", "steamCountry=US%7Cabc; path=/"}}});
    set(std::string(h::kSteamCommunity), "/", {200, "<html>community</html>"});
    set(std::string(h::kBahamutAnime), "/", {200, R"(<html><div data-geo="TW"></div></html>)"});
    set(std::string(h::kBahamutAnime), "/ajax/getdeviceid.php",
        {200, R"({"deviceid":"dev-42"})", {{"Set-Cookie", "nologinuser=a1b2; path=/; secure"}, {"Set-Cookie", "second=x"}}});
    set(std::string(h::kBahamutAnime), "/ajax/token.php", {200, R"({"animeSn":37783})"});
    set(std::string(h::kBilibiliApi), "/pgc/player/web/playurl", {200, R"({"code":0,"message":"0"})"});
}

}  // namespace ravu2::test
