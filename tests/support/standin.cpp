/*
 * Runs two helper processes for tests and talks to them. StandinService starts a Python script on
 * four local ports, points the client at them through environment overrides, and steers or queries
 * the script over HTTPS on the media port. LiveSession keeps the headless program running and
 * exchanges JSON lines with it: requests go to its standard input, and replies are picked out of
 * its collected output. Both stop their child on destruction.
 */
#include "support/paths.hpp"
#include "support/standin.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/headless.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace ravu2::test {

// Returns only once all four ports answer, so callers can connect right away. The script needs
// python3 on the PATH.
StandinService::StandinService(const std::string& fixture) {
    const auto& ca = test_ca();
    primary_port = free_tcp_port();
    backup_port = free_tcp_port();
    report_port = free_tcp_port();
    media_port = free_tcp_port();
    const std::string script = std::string(::ravu2::test::source_dir()) + "/tools/standin-service/standin_service.py";
    std::vector<std::string> argv{
        "python3", script, "--cert", ca.server_cert.string(), "--key", ca.server_key.string(), "--primary-port",
        std::to_string(primary_port), "--backup-port", std::to_string(backup_port), "--report-port",
        std::to_string(report_port), "--media-port", std::to_string(media_port)};
    if (!fixture.empty()) {
        argv.push_back("--fixture");
        argv.push_back(fixture);
    }
    child_ = std::make_unique<Child>(argv);
    for (int port : {primary_port, backup_port, report_port, media_port}) {
        // The child's output goes into the message because its log file is deleted with the Child.
        if (!wait_for_port(port)) throw std::runtime_error("stand-in service did not start: " + child_->output());
    }
}

StandinService::~StandinService() {
    if (child_) child_->stop(std::chrono::milliseconds(2000));
}

nlohmann::json StandinService::overrides(const nlohmann::json& extra) const {
    nlohmann::json o = {{"apiPrimaryBase", base(primary_port)},
                        {"apiBackupBase", base(backup_port)},
                        {"reportUrl", base(report_port) + "/device/report_device.php"},
                        {"avatarBase", base(media_port) + "/avatar"},
                        {"announcementUrl", base(media_port) + "/RAVU/2.0/announcement.json"}};
    // Applied last, so an extra key replaces a default: an extra "reportUrl" wins over the one
    // above.
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
}

std::map<std::string, std::string> StandinService::client_env(const nlohmann::json& extra) const {
    // The client needs the test CA file to accept the service's certificate.
    return {{"RAVU2_TEST_OVERRIDES", overrides(extra).dump()}, {"RAVU2_CA_FILE", test_ca().ca_cert.string()}};
}

// A null body sends a GET, any other a POST. No response and any status but 200 both throw, so
// callers get parsed JSON or an exception.
nlohmann::json StandinService::control(const std::string& path, const nlohmann::json* body) const {
    httplib::SSLClient cli("127.0.0.1", media_port);
    cli.set_ca_cert_path(test_ca().ca_cert.string().c_str());
    cli.enable_server_certificate_verification(true);
    auto res = body ? cli.Post(path.c_str(), body->dump(), "application/json") : cli.Get(path.c_str());
    if (!res || res->status != 200) throw std::runtime_error("stand-in control request failed: " + path);
    return nlohmann::json::parse(res->body);
}

void StandinService::set_switch(const nlohmann::json& update) { control("/__standin/switch", &update); }
nlohmann::json StandinService::requests() const { return control("/__standin/requests", nullptr); }

nlohmann::json StandinService::requests_for(const std::string& role) const {
    nlohmann::json out = nlohmann::json::array();
    // rfind with position 0 tests for a prefix, so this leaves out the control calls that the
    // tests make themselves.
    for (auto& r : requests())
        if (r.value("role", "") == role && r.value("path", "").rfind("/__standin/", 0) != 0) out.push_back(r);
    return out;
}

void StandinService::reset() {
    // The empty object serves to make control() send a POST.
    nlohmann::json empty = nlohmann::json::object();
    control("/__standin/reset", &empty);
}

LiveSession::LiveSession(const std::filesystem::path& home, const std::map<std::string, std::string>& extra_env) {
    RunOptions opts;
    opts.env = isolated_env(home);
    // Applied after the isolated environment, so the caller's values win.
    for (const auto& [k, v] : extra_env) opts.env[k] = v;
    child_ = std::make_unique<Child>(std::vector<std::string>{headless_path().string(), "session"}, opts);
}

LiveSession::~LiveSession() {
    if (child_) child_->stop(std::chrono::milliseconds(3000));
}

namespace {
std::vector<nlohmann::json> reply_lines(const std::string& out) {
    std::vector<nlohmann::json> replies;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        // With exceptions turned off, a line that is not JSON yields a discarded value, which is
        // not an object. That skips log text, which shares the file with the replies.
        auto j = nlohmann::json::parse(out.substr(pos, end - pos), nullptr, false);
        if (j.is_object() && j.contains("reply")) replies.push_back(j["reply"]);
        pos = end + 1;
    }
    return replies;
}
}  // namespace

// Replies are matched by position, not by an id, so requests must go one at a time. With two
// replies seen, want is 3 and the result is r[2]. Each poll parses the whole output again, so
// earlier replies count every time.
nlohmann::json LiveSession::invoke(const std::string& channel, const nlohmann::json& payload) {
    nlohmann::json req = {{"request", {{"channel", channel}, {"payload", payload}}}};
    child_->write_input(req.dump() + "\n");
    const std::size_t want = replies_seen_ + 1;
    nlohmann::json reply;
    bool ok = wait_until([&] {
        auto r = reply_lines(child_->output());
        if (r.size() < want) return false;
        reply = r[want - 1];
        return true;
    }, std::chrono::seconds(60));
    if (!ok) throw std::runtime_error("no reply for " + channel + ": " + child_->output());
    replies_seen_ = want;
    return reply;
}

std::optional<int> LiveSession::wait_exit(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return !child_->running(); }, limit)) return std::nullopt;
    // running() has already reaped the child, so stop() sends no signal and just returns the saved
    // raw wait status.
    return child_->stop();
}


// Headers are stored as [name, value] pairs and names compare without regard to case; the first
// match wins. An absent header and an empty one both give "", which recorded_has_header() can tell
// apart.
std::string recorded_header(const nlohmann::json& request, const std::string& name) {
    auto lower = [](std::string s) {
        // Taking unsigned char matters: std::tolower is undefined for negative values other than
        // EOF.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    for (const auto& h : request.at("headers"))
        if (lower(h.at(0).get<std::string>()) == lower(name)) return h.at(1).get<std::string>();
    return "";
}

bool recorded_has_header(const nlohmann::json& request, const std::string& name) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    for (const auto& h : request.at("headers"))
        if (lower(h.at(0).get<std::string>()) == lower(name)) return true;
    return false;
}

}  // namespace ravu2::test
