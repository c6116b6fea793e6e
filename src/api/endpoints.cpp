/*
 * Hands out copies of one process-wide set of service addresses and durations. The first accessor
 * called, getter or setter, fills the set under its mutex; later calls find it loaded. Addresses
 * come from the override document, then from the build configuration, then stay empty. Durations
 * keep their built-in defaults unless an override replaces them.
 */
#include "api/endpoints.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/build_config.hpp"

namespace ravu2::api {
namespace {

using nlohmann::json;

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The override document; empty unless the build allows overrides.
json overrides() { return test_overrides(); }

// An override counts when it is a string, even an empty one; any other type falls through to the
// build configuration.
std::string pick(const json& ov, const char* key) {
    if (auto it = ov.find(key); it != ov.end() && it->is_string()) return it->get<std::string>();
    return build_config_optional_string(key).value_or("");
}

// Leaves the default in place when the key is missing or holds a negative number, a fraction or a
// text. Zero is accepted.
void pick_ms(const json& ov, const char* key, std::chrono::milliseconds& out) {
    if (auto it = ov.find(key); it != ov.end() && it->is_number_unsigned()) out = std::chrono::milliseconds(it->get<std::uint64_t>());
}

struct Holder {
    std::mutex mutex;
    bool loaded = false;
    AccountTimings timings;
    AccountEndpoints endpoints;

    // The caller must hold the mutex, since nothing here locks it. The values are read once per
    // process.
    void load() {
        if (loaded) return;
        loaded = true;
        const json ov = overrides();
        endpoints.api_primary = strip_trailing_slashes(pick(ov, "apiPrimaryBase")) + std::string(kApiPath);
        endpoints.api_backup = strip_trailing_slashes(pick(ov, "apiBackupBase")) + std::string(kApiPath);
        endpoints.report_url = pick(ov, "reportUrl");
        endpoints.report_token = pick(ov, "reportToken");
        endpoints.report_secret_key = pick(ov, "reportSecretKey");
        endpoints.latency_test_url = pick(ov, "latencyTestUrl");
        endpoints.avatar_base = pick(ov, "avatarBase");
        endpoints.announcement_url = pick(ov, "announcementUrl");
        pick_ms(ov, "heartbeatFirstDelayMs", timings.heartbeat_first_delay);
        pick_ms(ov, "heartbeatPeriodMs", timings.heartbeat_period);
        pick_ms(ov, "reportTimeoutMs", timings.report_timeout);
        pick_ms(ov, "enforcementPermitWaitMs", timings.enforcement_permit_wait);
        pick_ms(ov, "loginTimeoutMs", timings.login_timeout);
        pick_ms(ov, "defaultApiTimeoutMs", timings.default_api_timeout);
        pick_ms(ov, "downloadTimeoutMs", timings.download_timeout);
    }
};

Holder& holder() {
    // Built at first use; the language guarantees a single construction even when several threads
    // arrive together.
    static Holder h;
    return h;
}

}  // namespace

AccountTimings account_timings() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.load();
    return h.timings;
}

AccountEndpoints account_endpoints() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.load();
    return h.endpoints;
}

void set_account_timings(const AccountTimings& t) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    // Loads first even though the timings are replaced at once. Otherwise the next getter would
    // still find nothing loaded and could write overrides over the values set here.
    h.load();
    h.timings = t;
}

void set_account_endpoints(const AccountEndpoints& e) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.load();
    h.endpoints = e;
}

}  // namespace ravu2::api
