#pragma once
// The login data record built from the service's sign-in answer, the dynamic
// rate cases it carries, and the two views of a stored record that the pages see.

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::auth {

// Sign-in answer -> the seven-member record ("dynamicRateCases", "packages",
// "packagesHash", "purchasableProducts", "responseAt", "serverTimezone", "user").
// Fails only with "API_INVALID_RESPONSE" "Login response is missing email".
Result<json> to_login_data(const json& answer);

// A number (or, with accept_text, a trimmed decimal text) as a JSON integer
// when integral (saturating to signed 64 bits), else a JSON float; else null.
json number_or_null(const json* value, bool accept_text);
// Copy of the array's elements, else empty.
std::vector<json> array_or_empty(const json* value);

// MD5 of the canonical compact text of the configuration-relevant members.
std::string compute_packages_hash(const json& dynamic_rate_cases, const json& packages, const json& server_timezone);

// Rate cases in any of their shapes -> one object key -> definition.
// Nesting (texts encoding JSON, "cases" inside "cases") deeper than
// kMaxRateCaseDepth is treated as absent.
inline constexpr int kMaxRateCaseDepth = 32;
json parse_dynamic_rate_case_map(const json* data);
json normalize_dynamic_rate_cases(const json* data, const std::vector<json>& packages);

// Views of a stored record; none when it cannot serve as a login cache.
std::optional<json> normalize_cached_session_summary(const json* document);
std::optional<json> normalize_cached_session_packages(const json* document);
std::optional<json> normalize_cached_user(const json* user);

struct CachedPackagesPayload {
    std::vector<json> packages;
    json dynamic_rate_cases;
    std::optional<std::string> server_timezone;
    std::string packages_hash;
    json response_at;
};
std::optional<CachedPackagesPayload> cached_packages_payload(const json& document);

// Node id (trimmed, non-empty; first occurrence wins) -> node object over packages[].node[].
json build_node_map(const json& login_cache);

// Lower-case hex MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace ravu2::auth
