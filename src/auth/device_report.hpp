#pragma once
// The device-status report: its twenty-member body, the request signature and
// the signed POST to the device-report endpoint.

#include <cstdint>
#include <optional>
#include <string>

#include "app/vpn_control.hpp"
#include "core/app_error.hpp"
#include "http/http_client.hpp"

namespace ravu2::auth {

struct ApiSignature {
    std::string signature;  // 64 lower-case hex digits
    std::uint64_t timestamp = 0;
    std::string nonce;      // 16 ASCII letters and digits
};

// HMAC-SHA256 of "data:timestamp:nonce" under key, with a fresh nonce.
ApiSignature generate_api_signature(std::string_view data, std::string_view key);
// The same for a given timestamp and nonce (the signed text's MAC).
std::string sign_text_hex(std::string_view text, std::string_view key);

struct DeviceReportInputs {
    json login_cache;  // the login data record
    std::string device_id;
    std::string device_name;
    std::optional<std::string> selected_node_id;
    std::optional<std::int64_t> product_sid;
    VpnStatus status = VpnStatus::Disconnected;
    std::optional<std::string> status_detail;
    std::optional<std::string> running_config_text;
    std::uint64_t upload_rate = 0;
    std::uint64_t download_rate = 0;
    std::optional<std::uint64_t> connect_latency;
    std::optional<std::string> last_error;
    std::uint32_t crash_count = 0;
    std::string os_detail;
    std::string token;
};

// The body, keys in ascending byte order.
json build_device_report(const DeviceReportInputs& in);

// COMPUTERNAME, else HOSTNAME (set and valid UTF-8, empty included), else "Unknown-Device".
std::string device_name_from_env();

// Signs the device id and posts the compact body. Blocking.
std::expected<HttpResponse, HttpError> send_device_report(const HttpClient& client, const std::string& url,
                                                          const json& body, const std::string& device_id,
                                                          const std::string& secret_key,
                                                          std::chrono::milliseconds timeout);

}  // namespace ravu2::auth
