#pragma once
// One local HTTPS server standing in for every probed site. The client's
// connect-to overrides send each probed host's port 443 here; the server
// answers per Host and path from a scenario table and logs every request.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace ravu2::test {

struct SiteReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SiteRequest {
    std::string method;
    std::string host;
    std::string target;  // path with its query
    std::string remote_addr;
    std::multimap<std::string, std::string> headers;
};

class ProbeSites {
public:
    // `extra_hosts`: further names the certificate and the connect-to list carry.
    explicit ProbeSites(std::vector<std::string> extra_hosts = {});

    // The reply for `host` and `target` ("/path" or "/path?query"; a target
    // without a query also answers requests that carry one).
    void set(const std::string& host, const std::string& target, SiteReply reply);
    void clear();
    // Every service open and reporting the United States (Bahamut: Taiwan).
    void all_open();

    std::vector<SiteRequest> log() const;
    std::vector<SiteRequest> requests_to(const std::string& host) const;
    void clear_log();

    int port() const { return server_.port(); }
    const std::vector<std::string>& hosts() const { return hosts_; }
    // "host:443:<connect host>:<port>" for every host.
    std::vector<std::string> connect_to(const std::string& connect_host = "localhost") const;
    // {"connectTo": [...]} for RAVU2_TEST_OVERRIDES.
    nlohmann::json overrides(const std::string& connect_host = "localhost") const;

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::vector<std::string> hosts_;
    TestHttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, SiteReply> replies_;
    std::vector<SiteRequest> log_;
};

// Every probed host of the client.
std::vector<std::string> probed_hosts();

}  // namespace ravu2::test
