// The connectivity-test channels against local servers: the resource host for
// the test documents, the look-up services, and sites reached by name through
// the client's connect-to overrides; the desktop's proxy in a private dconf.
#include <gtest/gtest.h>

#include "checker/checker.hpp"
#include "commands/router.hpp"
#include "support/gsettings.hpp"
#include "support/connect_proxy.hpp"
#include "support/engine.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/probe_sites.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Host name that sites_ answers for. Tests put it into the URLs they ask for and also read the
// recorded requests back under it, so both sides have to use this one constant.
const std::string kSite = "trace.example.com";
// The private addresses the refusal table asks for over plain HTTP, as libcurl names their hosts.
constexpr const char* kPrivateHosts[] = {"10.0.0.1", "172.16.5.4", "172.31.255.254", "192.168.1.1", "169.254.1.1", "0.0.0.0",
                                         "[fe80::1]", "[fd00::1]"};

// A test sets canned answers with reply() or sites_.set(), calls a channel through the real router
// with invoke(), then checks both the result and what the servers recorded. resource_ stands in
// for the document host and both look-up services over plain HTTP, while sites_ serves kSite over
// HTTPS. The channels learn of both servers only through the JSON in RAVU2_TEST_OVERRIDES.
class Checker : public ::testing::Test {
protected:
    Checker() : sites_({kSite}) {
        test_ca();
        resource_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            resource_log_.push_back(req.target);
            // Headers of successive requests pile up here without their path. Unlike httplib's own
            // map, this one compares keys case-sensitively, so a test has to look a name up
            // exactly as the client sent it.
            for (const auto& [k, v] : req.headers) resource_headers_.emplace(k, v);
            auto it = resource_replies_.find(req.path);
            // The request is already logged at this point, so even a path without a reply shows up
            // in resource_log(). The 404 makes a missing reply() call surface as an HTTP error.
            if (it == resource_replies_.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, "application/json");
        });
        // The overrides built next carry this server's port, so it is started before them.
        resource_.start();
        json ov = sites_.overrides();
        // A private address the guard let through would still end on this machine.
        for (const char* host : kPrivateHosts) ov["connectTo"].push_back(std::string(host) + ":80:127.0.0.1:" + std::to_string(resource_.port()));
        // Only the prefix is replaced; the channel adds the rest, so stun.json is requested as
        // /DeraZor-ErovAra/json/stun.json.
        ov["engineDownloadPrefix"] = resource_.base_url() + "/DeraZor-ErovAra/";
        // Ends in "?ip=" because the encoded address is appended directly to it.
        ov["ipLookupUrlPrefix"] = resource_.base_url() + "/ip/?ip=";
        // The address starts with a space, and the IPv6 look-up tests still expect the request to
        // arrive at path "/".
        ov["ipv6LookupUrl"] = " " + resource_.base_url() + "/?format=json";
        env_ = std::make_unique<ScopedEnv>("RAVU2_TEST_OVERRIDES", ov.dump().c_str());
        app_ = std::make_unique<TestApp>();
        commands::register_all_channels(router_);
        // The proxy tests leave the mode at 'manual', and the setting outlives the fixture object.
        // Without this reset a later test could send its traces to a proxy that is gone.
        gs_set("org.gnome.system.proxy", "mode", "'none'");
    }

    // Going through the router covers the payload checks as well as the channel body. A channel
    // that needs no input, such as checker:lookupIpv6, is called with the default null payload.
    Result<json> invoke(const std::string& channel, json payload = nullptr) {
        return app_->run(router_.handle_invoke(app_->app, "main", {channel, std::move(payload)}));
    }
    // Sets or replaces the answer for a path given without its query. A test may call it again
    // between two invocations to change what the next one sees.
    void reply(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mutex_);
        resource_replies_[path] = SiteReply{status, std::move(body)};
    }
    // Returns a copy taken under the lock, so the caller can compare it while the server is still
    // able to append.
    std::vector<std::string> resource_log() {
        std::lock_guard lock(mutex_);
        return resource_log_;
    }
    // The fatal check comes first because error() may only be read on a failed result; on an
    // unexpected success the answer is printed instead.
    static void expect_error(const Result<json>& r, const std::string& code, const std::string& message) {
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error().code, code);
        EXPECT_EQ(r.error().message, message);
    }

    ProbeSites sites_;
    TestHttpServer resource_;
    // Shared by the server's handler, reply() and resource_log(), which run on different threads.
    std::mutex mutex_;
    std::map<std::string, SiteReply> resource_replies_;
    std::vector<std::string> resource_log_;
    std::multimap<std::string, std::string> resource_headers_;
    // Declared before app_, so it is destroyed after it: the overrides stay in the environment for
    // the app's whole life.
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<TestApp> app_;
    commands::Router router_;
};

}  // namespace

// File names are matched exactly and refused before anything is fetched; a fetched document must
// then have a good status and parse as JSON.
TEST_F(Checker, GetConfigFetchesOnlyTheKnownDocuments) {
    reply("/DeraZor-ErovAra/json/stun.json", 200, R"({"servers":["stun.example:3478"]})");
    auto doc = invoke("checker:getConfig", {{"filename", "stun.json"}});
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(*doc, json::parse(R"({"servers":["stun.example:3478"]})"));

    // Neither case nor blanks are normalised, so "Stun.json" and " stun.json" are as unknown as
    // "other.json".
    for (const char* name : {"Stun.json", " stun.json", "other.json", "../stun.json"})
        expect_error(invoke("checker:getConfig", {{"filename", name}}), "VALIDATION_ERROR", "Invalid connectivity test config filename");
    expect_error(invoke("checker:getConfig", {{"filename", 7}}), "VALIDATION_ERROR", "filename must be a string");
    // Still only the first fetch after five refused calls, which shows that the refusals happen
    // before any request is sent.
    EXPECT_EQ(resource_log(), std::vector<std::string>{"/DeraZor-ErovAra/json/stun.json"});

    // The body is valid JSON, so the error can only come from the status; the next case turns this
    // around with status 200 and a body that does not parse.
    reply("/DeraZor-ErovAra/json/split.json", 500, "{}");
    auto failed = invoke("checker:getConfig", {{"filename", "split.json"}});
    expect_error(failed, "API_HTTP_ERROR", "Connectivity test config response is not successful");
    EXPECT_EQ(failed.error().details->at("status"), 500);
    reply("/DeraZor-ErovAra/json/reachable.json", 200, "<html>");
    expect_error(invoke("checker:getConfig", {{"filename", "reachable.json"}}), "API_INVALID_RESPONSE",
                 "Connectivity test config response is not valid JSON");
}

TEST_F(Checker, TraceGivesTheParsedPage) {
    const std::string page = "fl=1\r\nip = 192.0.2.7\r\nts=1\r\n";
    sites_.set(kSite, "/cdn-cgi/trace", {200, page});
    auto r = invoke("checker:trace", {{"url", "https://" + kSite + "/cdn-cgi/trace"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (json{{"ip", "192.0.2.7"}, {"loc", nullptr}, {"raw", page}}));
    auto req = sites_.requests_to(kSite).at(0);
    // These headers ask caches not to answer from a stored copy and the server not to keep the
    // connection open.
    EXPECT_EQ(req.headers.find("Accept")->second, "text/plain");
    EXPECT_EQ(req.headers.find("Cache-Control")->second, "no-store, no-cache, max-age=0, must-revalidate");
    EXPECT_EQ(req.headers.find("Pragma")->second, "no-cache");
    EXPECT_EQ(req.headers.find("Connection")->second, "close");

    // The body would parse as a trace page, but the status is checked first, so no loc is
    // returned.
    sites_.set(kSite, "/missing", {404, "loc=US"});
    auto missing = invoke("checker:trace", {{"url", "https://" + kSite + "/missing"}});
    expect_error(missing, "API_HTTP_ERROR", "Connectivity test trace response is not successful");
    EXPECT_EQ(missing.error().details->at("status"), 404);

    // The page text is capped.
    sites_.set(kSite, "/huge", {200, std::string(checker::kTraceBodyLimit + 1, 'x')});
    EXPECT_FALSE(invoke("checker:trace", {{"url", "https://" + kSite + "/huge"}}));

    expect_error(invoke("checker:trace", nullptr), "VALIDATION_ERROR", "url must be a string");
    expect_error(invoke("checker:trace", {{"url", 42}}), "VALIDATION_ERROR", "url must be a string");
}

// Any 2xx answer tried here counts, with an empty body or a 4 MiB one, and the result carries a
// whole number of milliseconds. A 503 is an error even though the site did respond.
TEST_F(Checker, ProbeTimesTheResponseHead) {
    sites_.set(kSite, "/204", {204, ""});
    sites_.set(kSite, "/big", {200, std::string(4 * 1024 * 1024, 'b')});
    sites_.set(kSite, "/503", {503, "down"});
    for (const char* path : {"/204", "/big"}) {
        auto r = invoke("checker:probe", {{"url", "https://" + kSite + path}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE((*r)["durationMs"].is_number_unsigned());
    }
    EXPECT_EQ(sites_.requests_to(kSite).at(0).headers.find("Accept")->second, "*/*");
    auto down = invoke("checker:probe", {{"url", "https://" + kSite + "/503"}});
    expect_error(down, "API_HTTP_ERROR", "Connectivity test probe response is not successful");
    EXPECT_EQ(down.error().details->at("status"), 503);
}

// Addresses from remote documents never reach this machine or its networks.
TEST_F(Checker, TraceAndProbeRefuseLocalAddresses) {
    // The first address is a public name and passes; only the Location leads to loopback. The case
    // holds only if redirect targets are checked like the original URL.
    sites_.set(kSite, "/to-loopback", {302, "", {{"Location", "https://127.0.0.1:" + std::to_string(resource_.port()) + "/"}}});
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {"https://localhost:" + std::to_string(resource_.port()) + "/", ""},
        {"http://LOCALHOST./", ""},
        {"https://127.0.0.1:" + std::to_string(resource_.port()) + "/", ""},
        {"http://127.1/", ""},
        {"http://10.0.0.1/", ""},
        {"http://172.16.5.4/", ""},
        {"http://172.31.255.254/", ""},
        {"http://192.168.1.1/", ""},
        {"http://[::1]/", ""},
        {"http://[fe80::1]/", ""},
        {"http://[fd00::1]/", ""},
        {"http://[::ffff:127.0.0.1]/", ""},
        {"http://169.254.1.1/", ""},
        {"http://0.0.0.0/", ""},
        {"https://" + kSite + "/to-loopback", ""},
        {"file:///etc/passwd", "Only HTTP(S) URLs are allowed"},
        {"ftp://" + kSite + "/", "Only HTTP(S) URLs are allowed"},
    };
    for (const char* channel : {"checker:trace", "checker:probe"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(channel) + " " + c.url);
            auto r = invoke(channel, {{"url", c.url}});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
            if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message);
            else EXPECT_EQ(r.error().message, "Connectivity tests only reach public HTTP(S) addresses");
        }
    }
    // The error codes alone would not show that nothing was sent. The private hosts are mapped to
    // this server on port 80, so a plain HTTP request let through to one of them would appear in
    // the log.
    EXPECT_TRUE(resource_log().empty());
}

// The service's snake_case keys are mapped to the channel's own names, region_name to region for
// instance. The numeric asn 13335 becomes "AS13335", and absent or null fields come back as null.
TEST_F(Checker, LookupIpEncodesAndShapesTheAnswer) {
    reply("/ip/", 200, R"({"asn":13335,"isp":null,"organization":"Org","country":"Australia","country_code":"AU","region_name":"NSW"})");
    auto r = invoke("checker:lookupIp", {{"ip", " 192.0.2.1 "}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (json{{"asn", "AS13335"}, {"isp", nullptr}, {"organization", "Org"}, {"asnOrganization", nullptr},
                        {"country", "Australia"}, {"countryCode", "AU"}, {"region", "NSW"}}));
    ASSERT_TRUE(invoke("checker:lookupIp", {{"ip", "2001:db8::1"}}));
    // The first address is trimmed before it is sent, and the colons of the second are
    // percent-encoded as %3A.
    EXPECT_EQ(resource_log(), (std::vector<std::string>{"/ip/?ip=192.0.2.1", "/ip/?ip=2001%3Adb8%3A%3A1"}));
    expect_error(invoke("checker:lookupIp", {{"ip", "   "}}), "VALIDATION_ERROR", "ip must be a non-empty string");

    // A textual asn is kept as written, without changing "as" to "AS", and a blank one counts as
    // absent. The nested "as" object supplies both number and organization, the latter trimmed.
    struct Case {
        const char* answer;
        json asn, asn_org;
    } cases[] = {
        {R"({"asn":"as13335"})", "as13335", nullptr},
        {R"({"asn":"   "})", nullptr, nullptr},
        {R"({"as":{"number":64500,"organization":" Org "}})", "AS64500", "Org"},
        {R"([1,2])", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto shaped = checker::shape_ip_lookup(json::parse(c.answer));
        EXPECT_EQ(shaped["asn"], c.asn) << c.answer;
        EXPECT_EQ(shaped["asnOrganization"], c.asn_org) << c.answer;
        // The shape is fixed: even an answer that is not an object, such as [1,2], yields all
        // seven keys.
        EXPECT_EQ(shaped.size(), 7u);
    }
}

// An IPv4 answer is not a failure: the call succeeds with a null ip. An IPv6 answer is trimmed
// before it is returned.
TEST_F(Checker, LookupIpv6OnlyAnswersAnIpv6Address) {
    reply("/", 200, R"({"ip":"203.0.113.9"})");
    auto v4 = invoke("checker:lookupIpv6");
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(*v4, (json{{"ip", nullptr}}));
    EXPECT_EQ(resource_headers_.find("Connection")->second, "close");
    reply("/", 200, R"({"ip":" 2001:db8::9 "})");
    EXPECT_EQ(*invoke("checker:lookupIpv6"), (json{{"ip", "2001:db8::9"}}));
}

TEST_F(Checker, TraceFollowsTheDesktopProxy) {
    sites_.set(kSite, "/cdn-cgi/trace", {200, "ip=198.51.100.1\nloc=DE\n"});
    ConnectProxy proxy;
    gs_set("org.gnome.system.proxy", "mode", "'manual'");
    gs_set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    gs_set("org.gnome.system.proxy.http", "port", std::to_string(proxy.port()));

    auto r = invoke("checker:trace", {{"url", "https://" + kSite + "/cdn-cgi/trace"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["loc"], "DE");
    ASSERT_EQ(proxy.targets().size(), 1u);
    // The tunnel is asked for localhost and the site server's port, not for kSite, because the
    // connect-to override has already replaced the destination.
    EXPECT_EQ(proxy.targets()[0], "localhost:" + std::to_string(sites_.port()));
    EXPECT_TRUE(invoke("checker:probe", {{"url", "https://" + kSite + "/cdn-cgi/trace"}}));
    EXPECT_EQ(proxy.targets().size(), 2u);

    // The look-ups keep the shared client.
    reply("/", 200, R"({"ip":"2001:db8::9"})");
    EXPECT_TRUE(invoke("checker:lookupIpv6"));
    // The count has not moved, so the look-up did not pass through the desktop proxy.
    EXPECT_EQ(proxy.targets().size(), 2u);

    // A host the proxy parser refuses fails the trace; the look-ups still work.
    gs_set("org.gnome.system.proxy.http", "host", "'bad host'");
    auto bad = invoke("checker:trace", {{"url", "https://" + kSite + "/cdn-cgi/trace"}});
    expect_error(bad, "CHECKER_PROXY_CONFIG_INVALID", "Failed to apply the detected system proxy to the connectivity test");
    EXPECT_TRUE(bad.error().details->contains("reason"));
    EXPECT_TRUE(invoke("checker:lookupIpv6"));
}

// A SOCKS desktop proxy is spoken to as SOCKS (here the real engine's socks inbound).
TEST_F(Checker, TraceThroughASocksDesktopProxy) {
    sites_.set(kSite, "/cdn-cgi/trace", {200, "ip=198.51.100.1\nloc=FR\n"});
    const int socks_port = free_tcp_port();
    EngineInstance socks(json{{"log", {{"level", "info"}}},
                              {"inbounds", json::array({{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                                                         {"listen_port", socks_port}}})},
                              {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}});
    // The engine starts in its own time, so the trace must wait until its log says the inbound is
    // listening.
    ASSERT_TRUE(wait_until([&] { return socks.output().find("tcp server started") != std::string::npos; },
                           std::chrono::seconds(15)))
        << socks.output();
    gs_set("org.gnome.system.proxy", "mode", "'manual'");
    // SOCKS settings take precedence over HTTP ones, so an HTTP host left by an earlier test does
    // not matter here.
    gs_set("org.gnome.system.proxy.socks", "host", "'127.0.0.1'");
    gs_set("org.gnome.system.proxy.socks", "port", std::to_string(socks_port));

    auto r = invoke("checker:trace", {{"url", "https://" + kSite + "/cdn-cgi/trace"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["loc"], "FR");
    // The logged destination is a name rather than an address, so resolving it was left to the
    // proxy. The log may lag behind the reply, hence the polling.
    EXPECT_TRUE(wait_until([&] {
        return socks.output().find("inbound connection to localhost:" + std::to_string(sites_.port())) != std::string::npos;
    }, std::chrono::seconds(10))) << socks.output();
}
