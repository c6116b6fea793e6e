/*
 * Turns the service's login answer into the record the program keeps, and reads such a record back
 * in checked parts. to_login_data builds the user, the packages, the merged rate cases and a
 * fingerprint over them; the functions for cached documents check the record again and return a
 * summary, the packages or nothing. Both directions use the same helpers, so numbers, text and
 * rate cases follow the same rules whether fresh or cached. The templates work on a JSON type J
 * and are instantiated near the end for a sorted and an order-keeping one.
 */
#include "auth/login_data.hpp"
#include "core/json_values.hpp"
#include "core/json_strict.hpp"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <map>

#include <openssl/evp.h>

#include "api/api_client.hpp"
#include "app/bridge_state.hpp"
#include "core/text.hpp"

namespace ravu2::auth {
namespace {

// Whatever trimmed_string does not accept becomes null, so the member is still present in the
// record.
template <class J>
J trimmed_or_null(const J* v) {
    auto t = trimmed_string(v);
    return t ? J(*t) : J(nullptr);
}

// Unlike trimmed_or_null, this keeps surrounding spaces and blank text; only a value that is not a
// string becomes null.
template <class J>
J text_as_is_or_null(const J* v) {
    if (v != nullptr && v->is_string()) return *v;
    return nullptr;
}

// Converting a double outside the 64-bit range is undefined, so such values are clamped first:
// 1e30 gives 9223372036854775807. A NaN would pass both tests and must not get here; the
// whole-number test in number_or_null keeps it out.
template <class J>
J saturating_int(double v) {
    // As a double this literal rounds up to 2^63, the first value that no longer fits, hence >=
    // and not >.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Key text of a list element's key field.
template <class J>
std::string key_text(const J& v) {
    if (v.is_string()) return v.template get<std::string>();
    // is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked below. Numbers above the signed maximum, fractions, booleans and null end as
    // "", which the caller drops: 7 gives "7", 1.5 gives "".
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.template get<std::int64_t>());
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
    }
    return "";
}

// The rate-case map while it is built: ascending keys, whatever J keeps.
template <class J>
using RateCaseMap = std::map<std::string, J>;

// Declared ahead because this function and parse_rate_cases_into call each other.
template <class J>
void parse_rate_cases(const J* data, int depth, RateCaseMap<J>& out);

// The entry for nested data. Anything deeper than kMaxRateCaseDepth adds nothing, which bounds the
// recursion whatever the input nests.
template <class J>
void parse_rate_cases_into(const J* data, int depth, RateCaseMap<J>& out) {
    if (depth > kMaxRateCaseDepth) return;
    parse_rate_cases(data, depth, out);
}

// Collects cases from three shapes into out: a string holding JSON, a list of objects that carry
// their own key, or an object keyed by case. Other types add nothing. A key that is already in out
// is overwritten, so the order of processing decides which duplicate survives.
template <class J>
void parse_rate_cases(const J* data, int depth, RateCaseMap<J>& out) {
    if (data == nullptr) return;
    if (data->is_string()) {
        const std::string t = trim(data->template get_ref<const std::string&>());
        if (t.empty()) return;
        // The parser gets what is left of the depth budget. Direct calls start at depth 0 and
        // nested ones are checked before they come here, so depth never exceeds the maximum.
        auto doc = parse_json_bounded<J>(t, kMaxRateCaseDepth - depth);
        if (!doc) return;
        RateCaseMap<J> sub;
        parse_rate_cases_into(&*doc, depth + 1, sub);
        for (auto& [k, v] : sub) out[k] = std::move(v);
        return;
    }
    if (data->is_array()) {
        static constexpr const char* kKeyFields[] = {"id", "key", "case_id", "case", "dynamic_rate_case", "value"};
        for (const auto& el : *data) {
            if (!el.is_object()) continue;
            std::string key;
            for (const char* f : kKeyFields) {
                // The first field present decides, even when its value is unusable: {"id": null,
                // "key": "a"} has "id" null, which gives an empty key, and the element is skipped
                // without a look at "key".
                if (auto it = el.find(f); it != el.end()) {
                    key = key_text(*it);
                    break;
                }
            }
            key = trim(key);
            if (key.empty()) continue;
            // The whole element is kept, its key field included: [{"id": 7, "name": "x"}] gives
            // "7" -> {"id": 7, "name": "x"}. Of two elements with the same key the later one
            // stays.
            out[key] = el;
        }
        return;
    }
    if (data->is_object()) {
        // Members are taken in ascending key order, also where J keeps another order.
        std::vector<std::pair<const std::string*, const J*>> members;
        for (auto it = data->begin(); it != data->end(); ++it) members.emplace_back(&it.key(), &it.value());
        // Since later writes win, the member order affects the result. Sorting makes both JSON
        // types produce the same map from the same data.
        std::ranges::sort(members, {}, [](const auto& m) -> const std::string& { return *m.first; });
        for (const auto& [key, value] : members) {
            const std::string& k = *key;
            const J& v = *value;
            // A wrapper is opened and its entries join this level. In {"a": "x", "cases": {"a":
            // {"name": "y"}}} the member "a" sorts first, so the nested entry replaces it; a
            // sibling "d" sorts after "cases" and would replace a nested "d".
            if (k == "cases" || k == "dynamic_rate_case") {
                RateCaseMap<J> sub;
                parse_rate_cases_into(&v, depth + 1, sub);
                for (auto& [sk, sv] : sub) out[sk] = std::move(sv);
            } else if (k == "server_timezone" || k == "timezone") {
                // These carry text, which the string branch below would otherwise turn into a case
                // of that name.
                continue;
            } else if (v.is_object()) {
                out[k] = v;
            } else if (v.is_string()) {
                // Short form: "p": " Peak " becomes "p" -> {"name": "Peak"}. Blank text is
                // dropped, and so are numbers, lists, booleans and null, which match no branch.
                auto t = trim(v.template get_ref<const std::string&>());
                if (!t.empty()) out[k] = J{{"name", t}};
            }
        }
    }
}

// Moves the values out, so the map must not be read afterwards. Filling in map order gives
// ascending keys even in an order-keeping J.
template <class J>
J rate_case_object(RateCaseMap<J>&& map) {
    J out = J::object();
    for (auto& [k, v] : map) out[k] = std::move(v);
    return out;
}

}  // namespace

// MD5 gives 16 bytes, so the result has 32 lower-case digits. In this code it serves as a
// fingerprint for telling package data apart.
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

// Whole numbers are stored as integers and others as doubles: 12.0 becomes 12, while 12.5 stays.
// accept_text says whether a string may be read as a number. The type_identity_t parameter takes
// no part in deduction, so callers name J themselves.
template <class J>
J number_or_null(std::type_identity_t<const J*> value, bool accept_text) {
    auto n = parse_number(value, accept_text);
    if (!n) return nullptr;
    if (std::trunc(*n) == *n) return saturating_int<J>(*n);
    return *n;
}

// Returns copies of the elements; a missing value or one that is not a list gives an empty vector.
template <class J>
std::vector<J> array_or_empty(std::type_identity_t<const J*> value) {
    if (value == nullptr || !value->is_array()) return {};
    return std::vector<J>(value->begin(), value->end());
}

template <class J>
J parse_dynamic_rate_case_map(std::type_identity_t<const J*> data) {
    RateCaseMap<J> out;
    parse_rate_cases(data, 0, out);
    return rate_case_object(std::move(out));
}

// Merges the general cases with those inside the packages. Packages come last and in list order,
// so a package's case replaces a general one with the same key, and a later package replaces an
// earlier one.
template <class J>
J normalize_dynamic_rate_cases(std::type_identity_t<const J*> data, const std::vector<J>& packages) {
    RateCaseMap<J> result;
    parse_rate_cases(data, 0, result);
    for (const auto& pkg : packages) {
        const J* sub_data = json_member(&pkg, "dynamic_rate_case");
        if (sub_data == nullptr) continue;
        RateCaseMap<J> sub;
        // The depth starts again at 0 for each package, so a package's cases get the full nesting
        // budget.
        parse_rate_cases(sub_data, 0, sub);
        for (auto& [k, v] : sub) result[k] = std::move(v);
    }
    return rate_case_object(std::move(result));
}

template <class J>
std::string compute_packages_hash(const J& dynamic_rate_cases, const J& packages, const J& server_timezone) {
    // The fingerprint is taken over sorted keys, so it does not depend on the
    // order a record keeps (and matches fingerprints stored before).
    json doc = json::object();
    // Converting to json sorts the keys at every level, which is what makes an ordered_json record
    // and a json record with equal content hash alike.
    doc["dynamicRateCases"] = json(dynamic_rate_cases);
    doc["packages"] = json(packages);
    doc["serverTimezone"] = json(server_timezone);
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8. The exception is caught and the hash is
        // taken over empty text.
        text = doc.dump();
    } catch (const json::exception&) {
        text.clear();
    }
    return md5_hex(text);
}

// A missing e-mail is the only thing reported as an error. Other absent or wrongly typed parts
// become null or empty, so the record has the same members whatever the answer holds.
template <class J>
Result<J> to_login_data(const J& answer) {
    auto email = trimmed_string(json_member(&answer, "email"));
    if (!email) return fail("API_INVALID_RESPONSE", "Login response is missing email");

    const std::vector<J> packages = array_or_empty<J>(json_member(&answer, "package"));
    const J* affiliate = json_member(&answer, "affiliate");
    // From here a null pointer means "absent". The lookups below pass affiliate, client and stats
    // to json_member without testing them, so it has to accept a null parent.
    if (affiliate && !affiliate->is_object()) affiliate = nullptr;
    const J* client_detail = json_member(&answer, "client_detail");
    const J* client = nullptr;
    const J* stats = nullptr;
    // The client is looked for under "client" and, if that is not an object, under a nested
    // "client_detail".
    if (client_detail && client_detail->is_object()) {
        if (auto c = json_member(client_detail, "client"); c && c->is_object()) client = c;
        else if (auto cd = json_member(client_detail, "client_detail"); cd && cd->is_object()) client = cd;
        if (auto s = json_member(client_detail, "stats"); s && s->is_object()) stats = s;
    }
    const J* products = json_member(json_member(&answer, "purchasable_products"), "products");
    J rate_cases = normalize_dynamic_rate_cases<J>(json_member(&answer, "dynamic_rate_case"), packages);
    J timezone = trimmed_or_null(json_member(&answer, "server_timezone"));
    J packages_json = J(packages);
    // Readers can count on a list here, also for an answer without packages.
    if (!packages_json.is_array()) packages_json = J::array();

    J client_id = nullptr;
    {
        bool found = false;
        // The first of these fields found settles the id, even when its value is not a number and
        // the result is null. The affiliate's "clientid" is consulted only when none is found. The
        // id matters beyond display: the heartbeat sends no report for a record whose clientId is
        // not a 64-bit integer.
        for (const char* k : {"client_id", "clientid", "userid", "id"}) {
            if (const J* v = json_member(client, k)) {
                client_id = number_or_null<J>(v, true);
                found = true;
                break;
            }
        }
        if (!found) client_id = number_or_null<J>(json_member(affiliate, "clientid"), true);
    }

    // Members are added in ascending key order here and in the record below, so an order-keeping J
    // ends up in the same order as the sorted type. New members should go in at their sorted
    // place.
    J user = J::object();
    user["affiliateBalance"] = number_or_null<J>(json_member(affiliate, "balance"), true);
    user["affiliateId"] = number_or_null<J>(json_member(affiliate, "id"), true);
    user["affiliateVisitors"] = number_or_null<J>(json_member(affiliate, "visitors"), true);
    // Taken only from a JSON number; text is refused here, unlike for the affiliate's balance.
    // normalize_cached_user follows the same rule.
    user["balance"] = number_or_null<J>(json_member(&answer, "balance"), false);
    user["clientId"] = client_id;
    user["currency"] = text_as_is_or_null(json_member(&answer, "currency"));
    user["email"] = *email;
    user["name"] = trimmed_or_null(json_member(&answer, "name"));
    user["numActiveTickets"] = number_or_null<J>(json_member(stats, "numactivetickets"), true);
    user["numDueInvoices"] = number_or_null<J>(json_member(stats, "numdueinvoices"), true);
    user["numOverdueInvoices"] = number_or_null<J>(json_member(stats, "numoverdueinvoices"), true);

    J record = J::object();
    record["dynamicRateCases"] = rate_cases;
    record["packages"] = packages_json;
    // Hashed after the three values have their final form, so the fingerprint covers exactly what
    // is stored beside it.
    record["packagesHash"] = compute_packages_hash(rate_cases, packages_json, timezone);
    record["purchasableProducts"] = (products && products->is_array()) ? *products : J(nullptr);
    record["responseAt"] = number_or_null<J>(json_member(&answer, "response_at"), true);
    record["serverTimezone"] = timezone;
    record["user"] = user;
    return record;
}

// Reads the member names that to_login_data writes and applies the same conversions again. Members
// it does not know are dropped, and a user without an e-mail counts as no user at all.
template <class J>
std::optional<J> normalize_cached_user(std::type_identity_t<const J*> user) {
    if (user == nullptr || !user->is_object()) return std::nullopt;
    auto email = trimmed_string(json_member(user, "email"));
    if (!email) return std::nullopt;
    J out = J::object();
    out["affiliateBalance"] = number_or_null<J>(json_member(user, "affiliateBalance"), true);
    out["affiliateId"] = number_or_null<J>(json_member(user, "affiliateId"), true);
    out["affiliateVisitors"] = number_or_null<J>(json_member(user, "affiliateVisitors"), true);
    out["balance"] = number_or_null<J>(json_member(user, "balance"), false);
    out["clientId"] = number_or_null<J>(json_member(user, "clientId"), true);
    out["currency"] = text_as_is_or_null(json_member(user, "currency"));
    out["email"] = *email;
    out["name"] = trimmed_or_null(json_member(user, "name"));
    out["numActiveTickets"] = number_or_null<J>(json_member(user, "numActiveTickets"), true);
    out["numDueInvoices"] = number_or_null<J>(json_member(user, "numDueInvoices"), true);
    out["numOverdueInvoices"] = number_or_null<J>(json_member(user, "numOverdueInvoices"), true);
    return out;
}

// A document without a packagesHash gives nothing. The stored hash is handed on as it is and not
// computed again, although the rate cases are normalized and merged anew.
template <class J>
std::optional<CachedPackagesPayload<J>> cached_packages_payload(const J& document) {
    auto hash = trimmed_string(json_member(&document, "packagesHash"));
    if (!hash) return std::nullopt;
    CachedPackagesPayload<J> p;
    p.packages = array_or_empty<J>(json_member(&document, "packages"));
    p.dynamic_rate_cases = normalize_dynamic_rate_cases<J>(json_member(&document, "dynamicRateCases"), p.packages);
    p.server_timezone = trimmed_string(json_member(&document, "serverTimezone"));
    p.packages_hash = *hash;
    // Copied with whatever type it has; no number conversion is applied as in to_login_data.
    const J* ra = json_member(&document, "responseAt");
    p.response_at = ra ? *ra : J(nullptr);
    return p;
}

// The light view of a cached session: user, products, time zone and hash, without the packages. A
// caller can compare the hash to see whether the packages changed.
template <class J>
std::optional<J> normalize_cached_session_summary(std::type_identity_t<const J*> document) {
    if (document == nullptr) return std::nullopt;
    const J* user = json_member(document, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    auto payload = cached_packages_payload(*document);
    if (!payload) return std::nullopt;
    auto u = normalize_cached_user<J>(user);
    if (!u) return std::nullopt;
    const J* products = json_member(document, "purchasableProducts");
    J out = J::object();
    out["packagesHash"] = payload->packages_hash;
    out["purchasableProducts"] = (products && products->is_array()) ? *products : J(nullptr);
    out["serverTimezone"] = payload->server_timezone ? J(*payload->server_timezone) : J(nullptr);
    out["user"] = *u;
    return out;
}

template <class J>
std::optional<J> normalize_cached_session_packages(std::type_identity_t<const J*> document) {
    if (document == nullptr) return std::nullopt;
    const J* user = json_member(document, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    // The user is checked but not returned. With the same conditions as
    // normalize_cached_session_summary, a document yields both views or neither.
    if (!normalize_cached_user<J>(user)) return std::nullopt;
    auto payload = cached_packages_payload(*document);
    if (!payload) return std::nullopt;
    J pk = J::array();
    // Moves the packages out of the payload; the members read below are other ones and still
    // intact.
    for (auto& p : payload->packages) pk.push_back(std::move(p));
    J out = J::object();
    out["dynamicRateCases"] = payload->dynamic_rate_cases;
    out["packages"] = pk;
    out["packagesHash"] = payload->packages_hash;
    out["responseAt"] = payload->response_at;
    out["serverTimezone"] = payload->server_timezone ? J(*payload->server_timezone) : J(nullptr);
    return out;
}

// The template bodies live in this source file, so other units can link only against the instances
// listed here. A new public template needs a line in this list.
#define RAVU2_LOGIN_DATA_INSTANCES(J)                                                                        \
    template Result<J> to_login_data<J>(const J&);                                                          \
    template J number_or_null<J>(const J*, bool);                                                           \
    template std::vector<J> array_or_empty<J>(const J*);                                                    \
    template std::string compute_packages_hash<J>(const J&, const J&, const J&);                            \
    template J parse_dynamic_rate_case_map<J>(const J*);                                                    \
    template J normalize_dynamic_rate_cases<J>(const J*, const std::vector<J>&);                            \
    template std::optional<J> normalize_cached_session_summary<J>(const J*);                                \
    template std::optional<J> normalize_cached_session_packages<J>(const J*);                               \
    template std::optional<J> normalize_cached_user<J>(const J*);                                           \
    template std::optional<CachedPackagesPayload<J>> cached_packages_payload<J>(const J&);
// Has to follow the definitions above, since an explicit instantiation needs the template's body
// in view.
RAVU2_LOGIN_DATA_INSTANCES(json)
RAVU2_LOGIN_DATA_INSTANCES(ordered_json)
#undef RAVU2_LOGIN_DATA_INSTANCES

json build_node_map(const json& login_cache) {
    // Keys are the trimmed ids, while the copied node keeps its own "id" text: a node with id " n1
    // " is found under "n1".
    json map = json::object();
    const json* packages = json_member(&login_cache, "packages");
    if (packages == nullptr || !packages->is_array()) return map;
    for (const auto& pkg : *packages) {
        const json* nodes = json_member(&pkg, "node");
        if (nodes == nullptr || !nodes->is_array()) continue;
        for (const auto& node : *nodes) {
            auto id = trimmed_string(json_member(&node, "id"));
            // The first node with an id wins across all packages, the reverse of the rate cases,
            // where the last one does. Nodes without a usable id are left out.
            if (!id || map.contains(*id)) continue;
            map[*id] = node;
        }
    }
    return map;
}

}  // namespace ravu2::auth
