#pragma once
#include "support/ports.hpp"
// The local stand-in of the subscription service (tools/standin-service),
// started on free ports with the test CA's server certificate.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace ravu2::test {

// The account in the shipped fixture (tools/standin-service/fixture.json).
inline constexpr const char* kStandinEmail = "user@example.test";
inline constexpr const char* kStandinPassword = "correct-horse";

class StandinService {
public:
    // `fixture`: another fixture file than the shipped one.
    explicit StandinService(const std::string& fixture = {});
    ~StandinService();
    StandinService(const StandinService&) = delete;
    StandinService& operator=(const StandinService&) = delete;

    int primary_port = 0, backup_port = 0, report_port = 0, media_port = 0;
    static std::string base(int port) { return "https://127.0.0.1:" + std::to_string(port); }

    // RAVU2_TEST_OVERRIDES pointing the client at this stand-in, plus `extra` members.
    nlohmann::json overrides(const nlohmann::json& extra = nlohmann::json::object()) const;
    // Environment for a client process (overrides and the CA file).
    std::map<std::string, std::string> client_env(const nlohmann::json& extra = nlohmann::json::object()) const;

    void set_switch(const nlohmann::json& update);
    nlohmann::json requests() const;
    // Requests seen by one role ("primary", "backup", "report", "media").
    nlohmann::json requests_for(const std::string& role) const;
    void reset();
    std::string output() const { return child_->output(); }

private:
    nlohmann::json control(const std::string& path, const nlohmann::json* body) const;
    std::unique_ptr<Child> child_;
};

// `ravu2-headless session` kept running: requests are written one at a time
// and their replies awaited, while the process's background tasks keep going.
class LiveSession {
public:
    LiveSession(const std::filesystem::path& home, const std::map<std::string, std::string>& extra_env);
    ~LiveSession();
    // Sends one request and waits for its reply envelope.
    nlohmann::json invoke(const std::string& channel, const nlohmann::json& payload = nullptr);
    std::string output() const { return child_->output(); }
    bool running() { return child_->running(); }
    // Waits until the process has ended; its wait status, or none on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void close_input() { child_->close_input(); }

private:
    std::unique_ptr<Child> child_;
    std::size_t replies_seen_ = 0;
};


// First header value by name (case-insensitive) of a recorded request, or "".
std::string recorded_header(const nlohmann::json& request, const std::string& name);
bool recorded_has_header(const nlohmann::json& request, const std::string& name);

}  // namespace ravu2::test
