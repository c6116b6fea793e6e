#pragma once
// The WARP device account: key pair, registration, validity test and the
// owner-only cache file <app data>/sing-box/warp_account.json.

#include <array>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "async/executor.hpp"
#include "http/http_client.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::warp {

// The registration service and its time limit; the address comes from the
// build configuration ("warpApiBase"). Tests may change the fields.
struct WarpSettings {
    std::string api_base;
    std::chrono::milliseconds register_timeout{20000};
};
WarpSettings& warp_settings();
// Restores the values of the build configuration.
void reset_warp_settings();

struct WarpAccount {
    std::string id;
    std::string token;
    std::string private_key;      // "privateKey"
    std::string public_key;       // "publicKey"
    std::string local_ipv4;       // "localIpv4"
    std::string local_ipv6;       // "localIpv6"
    std::string peer_public_key;  // "peerPublicKey"
    std::string endpoint;
    std::optional<std::array<std::uint8_t, 3>> reserved;
    std::uint64_t created_at_ms = 0;  // "createdAtMs"

    bool operator==(const WarpAccount&) const = default;
};

// The file's JSON: ten keys in record order.
ordered_json warp_account_to_json(const WarpAccount& account);
// Reading rules of the file; none on any deviation.
std::optional<WarpAccount> warp_account_from_json_text(std::string_view text);

std::filesystem::path warp_account_path(const std::filesystem::path& app_data_dir);

// (private key, public key), standard base64 of 32 bytes each.
std::pair<std::string, std::string> generate_keypair();
Status save_warp_account(const std::filesystem::path& app_data_dir, const WarpAccount& account);
std::optional<WarpAccount> load_cached_warp_account(const std::filesystem::path& app_data_dir);
bool is_registered_warp_account(const WarpAccount& account);
// Address with its full-length prefix ("/32" or "/128"), or "" when invalid.
std::string normalize_warp_cidr(std::string_view text, bool want_ipv6);

// Standard base64 with canonical padding; none on any deviation.
std::optional<std::string> decode_base64_standard(std::string_view text);

// The endpoint rule of a fresh registration: a trailing ":0" (repeated) becomes ":2408".
std::string repair_endpoint_port(std::string endpoint);

// One registration request against `api_base` (blocking; run on the blocking pool).
Result<WarpAccount> register_warp_account(const HttpClient& client, const std::string& api_base);

// The cached account when usable, else a new registration that is then cached.
Task<Result<WarpAccount>> get_or_register_warp_account(App& app, std::filesystem::path app_data_dir);

}  // namespace ravu2::warp
