#pragma once
// The login data record built from the service's sign-in answer, the dynamic
// rate cases it carries, and the two views of a stored record that the pages see.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::auth {

// Every record function below works on `json` and on `ordered_json`: the
// sign-in path and the pages' views use ordered_json so that the members of
// packages, nodes, products and rate-case definitions keep the order the
// service sent them in; the record's own members, the user summary and the
// rate-case map are built in ascending key order either way.
// Functions taking a pointer are called as f<ordered_json>(...) for that type.

// Sign-in answer -> the seven-member record ("dynamicRateCases", "packages",
// "packagesHash", "purchasableProducts", "responseAt", "serverTimezone", "user").
// Fails only with "API_INVALID_RESPONSE" "Login response is missing email".
template <class J>
Result<J> to_login_data(const J& answer);

// A number (or, with accept_text, a trimmed decimal text) as a JSON integer
// when integral (saturating to signed 64 bits), else a JSON float; else null.
template <class J = json>
J number_or_null(std::type_identity_t<const J*> value, bool accept_text);
// Copy of the array's elements, else empty.
template <class J = json>
std::vector<J> array_or_empty(std::type_identity_t<const J*> value);

// MD5 of the canonical compact text (keys sorted at every depth) of the
// configuration-relevant members, whatever order the record keeps.
template <class J>
std::string compute_packages_hash(const J& dynamic_rate_cases, const J& packages, const J& server_timezone);

// Rate cases in any of their shapes -> one object key -> definition, keys in
// ascending order; each definition keeps its own members' order.
// Nesting (texts encoding JSON, "cases" inside "cases") deeper than
// kMaxRateCaseDepth is treated as absent.
inline constexpr int kMaxRateCaseDepth = 32;
template <class J = json>
J parse_dynamic_rate_case_map(std::type_identity_t<const J*> data);
template <class J = json>
J normalize_dynamic_rate_cases(std::type_identity_t<const J*> data, const std::vector<J>& packages);

// Views of a stored record; none when it cannot serve as a login cache.
template <class J = json>
std::optional<J> normalize_cached_session_summary(std::type_identity_t<const J*> document);
template <class J = json>
std::optional<J> normalize_cached_session_packages(std::type_identity_t<const J*> document);
template <class J = json>
std::optional<J> normalize_cached_user(std::type_identity_t<const J*> user);

template <class J = json>
struct CachedPackagesPayload {
    std::vector<J> packages;
    J dynamic_rate_cases;
    std::optional<std::string> server_timezone;
    std::string packages_hash;
    J response_at;
};
template <class J>
std::optional<CachedPackagesPayload<J>> cached_packages_payload(const J& document);

// Node id (trimmed, non-empty; first occurrence wins) -> node object over packages[].node[].
json build_node_map(const json& login_cache);

// Lower-case hex MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace ravu2::auth
