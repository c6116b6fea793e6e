#include "auth/login_data.hpp"
#include "core/json_values.hpp"
#include "core/json_strict.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <openssl/evp.h>

#include "api/api_client.hpp"
#include "app/bridge_state.hpp"
#include "core/text.hpp"

namespace ravu2::auth {
namespace {

json trimmed_or_null(const json* v) {
    auto t = trimmed_string(v);
    return t ? json(*t) : json(nullptr);
}

json text_as_is_or_null(const json* v) {
    if (v != nullptr && v->is_string()) return *v;
    return nullptr;
}

json saturating_int(double v) {
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Key text of a list element's key field.
std::string key_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
    }
    return "";
}

void parse_rate_cases(const json* data, int depth, json& out);

void parse_rate_cases_into(const json* data, int depth, json& out) {
    if (depth > kMaxRateCaseDepth) return;
    parse_rate_cases(data, depth, out);
}

void parse_rate_cases(const json* data, int depth, json& out) {
    if (data == nullptr) return;
    if (data->is_string()) {
        const std::string t = trim(data->get_ref<const std::string&>());
        if (t.empty()) return;
        json doc = parse_json_or_discarded(t, kMaxRateCaseDepth - depth);
        if (doc.is_discarded()) return;
        json sub = json::object();
        parse_rate_cases_into(&doc, depth + 1, sub);
        for (auto& [k, v] : sub.items()) out[k] = v;
        return;
    }
    if (data->is_array()) {
        static constexpr const char* kKeyFields[] = {"id", "key", "case_id", "case", "dynamic_rate_case", "value"};
        for (const auto& el : *data) {
            if (!el.is_object()) continue;
            std::string key;
            for (const char* f : kKeyFields) {
                if (auto it = el.find(f); it != el.end()) {
                    key = key_text(*it);
                    break;
                }
            }
            key = trim(key);
            if (key.empty()) continue;
            out[key] = el;
        }
        return;
    }
    if (data->is_object()) {
        for (const auto& [k, v] : data->items()) {  // ascending key order
            if (k == "cases" || k == "dynamic_rate_case") {
                json sub = json::object();
                parse_rate_cases_into(&v, depth + 1, sub);
                for (auto& [sk, sv] : sub.items()) out[sk] = sv;
            } else if (k == "server_timezone" || k == "timezone") {
                continue;
            } else if (v.is_object()) {
                out[k] = v;
            } else if (v.is_string()) {
                auto t = trim(v.get_ref<const std::string&>());
                if (!t.empty()) out[k] = json{{"name", t}};
            }
        }
    }
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

json number_or_null(const json* value, bool accept_text) {
    auto n = parse_number(value, accept_text);
    if (!n) return nullptr;
    if (std::trunc(*n) == *n) return saturating_int(*n);
    return *n;
}

std::vector<json> array_or_empty(const json* value) {
    if (value == nullptr || !value->is_array()) return {};
    return std::vector<json>(value->begin(), value->end());
}

json parse_dynamic_rate_case_map(const json* data) {
    json out = json::object();
    parse_rate_cases(data, 0, out);
    return out;
}

json normalize_dynamic_rate_cases(const json* data, const std::vector<json>& packages) {
    json result = parse_dynamic_rate_case_map(data);
    for (const auto& pkg : packages) {
        const json* sub_data = json_member(&pkg, "dynamic_rate_case");
        if (sub_data == nullptr) continue;
        json sub = parse_dynamic_rate_case_map(sub_data);
        for (auto& [k, v] : sub.items()) result[k] = v;
    }
    return result;
}

std::string compute_packages_hash(const json& dynamic_rate_cases, const json& packages, const json& server_timezone) {
    json doc = json::object();
    doc["dynamicRateCases"] = dynamic_rate_cases;
    doc["packages"] = packages;
    doc["serverTimezone"] = server_timezone;
    std::string text;
    try {
        text = doc.dump();
    } catch (const json::exception&) {
        text.clear();
    }
    return md5_hex(text);
}

Result<json> to_login_data(const json& answer) {
    auto email = trimmed_string(json_member(&answer, "email"));
    if (!email) return fail("API_INVALID_RESPONSE", "Login response is missing email");

    const std::vector<json> packages = array_or_empty(json_member(&answer, "package"));
    const json* affiliate = json_member(&answer, "affiliate");
    if (affiliate && !affiliate->is_object()) affiliate = nullptr;
    const json* client_detail = json_member(&answer, "client_detail");
    const json* client = nullptr;
    const json* stats = nullptr;
    if (client_detail && client_detail->is_object()) {
        if (auto c = json_member(client_detail, "client"); c && c->is_object()) client = c;
        else if (auto cd = json_member(client_detail, "client_detail"); cd && cd->is_object()) client = cd;
        if (auto s = json_member(client_detail, "stats"); s && s->is_object()) stats = s;
    }
    const json* products = json_member(json_member(&answer, "purchasable_products"), "products");
    json rate_cases = normalize_dynamic_rate_cases(json_member(&answer, "dynamic_rate_case"), packages);
    json timezone = trimmed_or_null(json_member(&answer, "server_timezone"));
    json packages_json = json(packages);
    if (!packages_json.is_array()) packages_json = json::array();

    json client_id = nullptr;
    {
        bool found = false;
        for (const char* k : {"client_id", "clientid", "userid", "id"}) {
            if (const json* v = json_member(client, k)) {
                client_id = number_or_null(v, true);
                found = true;
                break;
            }
        }
        if (!found) client_id = number_or_null(json_member(affiliate, "clientid"), true);
    }

    json user = json::object();
    user["affiliateBalance"] = number_or_null(json_member(affiliate, "balance"), true);
    user["affiliateId"] = number_or_null(json_member(affiliate, "id"), true);
    user["affiliateVisitors"] = number_or_null(json_member(affiliate, "visitors"), true);
    user["balance"] = number_or_null(json_member(&answer, "balance"), false);
    user["clientId"] = client_id;
    user["currency"] = text_as_is_or_null(json_member(&answer, "currency"));
    user["email"] = *email;
    user["name"] = trimmed_or_null(json_member(&answer, "name"));
    user["numActiveTickets"] = number_or_null(json_member(stats, "numactivetickets"), true);
    user["numDueInvoices"] = number_or_null(json_member(stats, "numdueinvoices"), true);
    user["numOverdueInvoices"] = number_or_null(json_member(stats, "numoverdueinvoices"), true);

    json record = json::object();
    record["dynamicRateCases"] = rate_cases;
    record["packages"] = packages_json;
    record["packagesHash"] = compute_packages_hash(rate_cases, packages_json, timezone);
    record["purchasableProducts"] = (products && products->is_array()) ? *products : json(nullptr);
    record["responseAt"] = number_or_null(json_member(&answer, "response_at"), true);
    record["serverTimezone"] = timezone;
    record["user"] = user;
    return record;
}

std::optional<json> normalize_cached_user(const json* user) {
    if (user == nullptr || !user->is_object()) return std::nullopt;
    auto email = trimmed_string(json_member(user, "email"));
    if (!email) return std::nullopt;
    json out = json::object();
    out["affiliateBalance"] = number_or_null(json_member(user, "affiliateBalance"), true);
    out["affiliateId"] = number_or_null(json_member(user, "affiliateId"), true);
    out["affiliateVisitors"] = number_or_null(json_member(user, "affiliateVisitors"), true);
    out["balance"] = number_or_null(json_member(user, "balance"), false);
    out["clientId"] = number_or_null(json_member(user, "clientId"), true);
    out["currency"] = text_as_is_or_null(json_member(user, "currency"));
    out["email"] = *email;
    out["name"] = trimmed_or_null(json_member(user, "name"));
    out["numActiveTickets"] = number_or_null(json_member(user, "numActiveTickets"), true);
    out["numDueInvoices"] = number_or_null(json_member(user, "numDueInvoices"), true);
    out["numOverdueInvoices"] = number_or_null(json_member(user, "numOverdueInvoices"), true);
    return out;
}

std::optional<CachedPackagesPayload> cached_packages_payload(const json& document) {
    auto hash = trimmed_string(json_member(&document, "packagesHash"));
    if (!hash) return std::nullopt;
    CachedPackagesPayload p;
    p.packages = array_or_empty(json_member(&document, "packages"));
    p.dynamic_rate_cases = normalize_dynamic_rate_cases(json_member(&document, "dynamicRateCases"), p.packages);
    p.server_timezone = trimmed_string(json_member(&document, "serverTimezone"));
    p.packages_hash = *hash;
    const json* ra = json_member(&document, "responseAt");
    p.response_at = ra ? *ra : json(nullptr);
    return p;
}

std::optional<json> normalize_cached_session_summary(const json* document) {
    if (document == nullptr) return std::nullopt;
    const json* user = json_member(document, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    auto payload = cached_packages_payload(*document);
    if (!payload) return std::nullopt;
    auto u = normalize_cached_user(user);
    if (!u) return std::nullopt;
    const json* products = json_member(document, "purchasableProducts");
    json out = json::object();
    out["packagesHash"] = payload->packages_hash;
    out["purchasableProducts"] = (products && products->is_array()) ? *products : json(nullptr);
    out["serverTimezone"] = payload->server_timezone ? json(*payload->server_timezone) : json(nullptr);
    out["user"] = *u;
    return out;
}

std::optional<json> normalize_cached_session_packages(const json* document) {
    if (document == nullptr) return std::nullopt;
    const json* user = json_member(document, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    if (!normalize_cached_user(user)) return std::nullopt;
    auto payload = cached_packages_payload(*document);
    if (!payload) return std::nullopt;
    json pk = json::array();
    for (auto& p : payload->packages) pk.push_back(std::move(p));
    json out = json::object();
    out["dynamicRateCases"] = payload->dynamic_rate_cases;
    out["packages"] = pk;
    out["packagesHash"] = payload->packages_hash;
    out["responseAt"] = payload->response_at;
    out["serverTimezone"] = payload->server_timezone ? json(*payload->server_timezone) : json(nullptr);
    return out;
}

json build_node_map(const json& login_cache) {
    json map = json::object();
    const json* packages = json_member(&login_cache, "packages");
    if (packages == nullptr || !packages->is_array()) return map;
    for (const auto& pkg : *packages) {
        const json* nodes = json_member(&pkg, "node");
        if (nodes == nullptr || !nodes->is_array()) continue;
        for (const auto& node : *nodes) {
            auto id = trimmed_string(json_member(&node, "id"));
            if (!id || map.contains(*id)) continue;
            map[*id] = node;
        }
    }
    return map;
}

}  // namespace ravu2::auth
