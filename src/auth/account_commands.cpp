// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/account_commands.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "api/api_client.hpp"
#include "auth/account_store.hpp"
#include "auth/login_data.hpp"
#include "auth/openers.hpp"
#include "core/text.hpp"
#include "singbox/render.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::auth {
namespace {

// The engine configuration a start would render now for this login cache, for
// the port the running engine took (a start may have moved past a taken one).
Task<Result<std::optional<std::string>>> render_for_running_engine(App& app, const json& login_cache) {
    // Loaded fresh for this call, so the port override below changes only this copy of the
    // settings and nothing here writes it back.
    auto state = singbox::load_render_state(app);
    if (!state) co_return std::unexpected(state.error());
    auto running = app.state().vpn.runtime();
    // With 2080 in the settings and the running engine on 2081, the render uses 2081. Without this
    // the moved port alone would make the rendered text differ and be reported as a configuration
    // change. A recorded port of 0 counts as unknown and leaves the setting as it is.
    if (running && *running && (*running)->mixed_port != 0) state->settings.mixed_port = (*running)->mixed_port;
    co_return co_await singbox::render_config_from_state(app, login_cache, state->settings, state->selection);
}

// Shared by the commands that sign in with remembered credentials, so that missing credentials
// give the same error code in each; a failed read of the store is passed on as its own error
// instead.
std::unexpected<AppError> reauth_required() { return fail("AUTH_REAUTH_REQUIRED", "Please login again to continue"); }

struct Remembered {
    std::string email;
    std::string password;
};

// The remembered e-mail and password; none when either is missing.
Result<std::optional<Remembered>> remembered_credentials(App& app) {
    // A failed read returns as an error, while a value that is simply absent becomes an empty
    // optional further down. Callers depend on the difference: only the empty optional turns into
    // AUTH_REAUTH_REQUIRED.
    auto pw = account_store::get_login_password(app);
    if (!pw) return std::unexpected(pw.error());
    auto email = account_store::get_login_email(app);
    if (!email) return std::unexpected(email.error());
    // Both optionals are tested before value() is called, because value() on an empty optional
    // throws. An e-mail stored as an empty text counts as missing.
    if (!*pw || !*email || email->value().empty()) return std::optional<Remembered>();
    return std::optional<Remembered>(Remembered{**email, **pw});
}

// The record keeps the service's member order on its way to the store and the pages.
Task<Result<ordered_json>> sign_in(App& app, const std::string& email, const std::string& password) {
    // The coroutine holds email and password as references, not copies, so the caller's strings
    // must live until it finishes. Both callers await it directly with strings kept in their own
    // frames.
    api::ApiCall call{.action = "login", .email = email, .password = password};
    auto reply = co_await api::request(app, *app.state().http_client, std::move(call));
    if (!reply) co_return std::unexpected(reply.error());
    // The reply is turned into a login record before anything is stored, so a reply that cannot be
    // converted leaves the stored login and the tray's node list untouched.
    auto record = to_login_data(*reply);
    if (!record) co_return std::unexpected(record.error());
    // The lambda borrows locals by reference; that holds because this coroutine stays suspended,
    // with its frame alive, until the work is done.
    auto stored = co_await app.blocking([&app, &email, &password, &record]() {
        return account_store::persist_login_state(app, email, password, *record);
    });
    if (!stored) co_return std::unexpected(stored.error());
    // The tray hook takes plain json, which sorts object keys. Converting into a separate copy
    // leaves the order of the returned record alone.
    const json nodes_view(*record);
    // Runs after the record is stored, so a failure here reports an error to the caller although
    // the new login is already on disk.
    if (auto st = update_cached_login_nodes(app, &nodes_view); !st) co_return std::unexpected(st.error());
    co_return std::move(*record);
}

}  // namespace

// A null login_cache is how logout and an unusable cache tell the tray that there is no login data
// to list nodes from.
Status update_cached_login_nodes(App& app, const json* login_cache) {
    return app.tray().update_cached_login_nodes(app, login_cache);
}

// Returns nothing on purpose of its callers' results: a tray that cannot redraw is logged and
// never turns a finished login or logout into a failure. The text in after must not be null, since
// it is read as a C string; "force logout" selects the heartbeat wording, and other texts are put
// into the tray message.
void refresh_tray_logged(App& app, const char* after) {
    auto r = app.tray().refresh(app);
    if (r) return;
    if (std::string_view(after) == "force logout")
        spdlog::warn("[heartbeat] Failed to refresh tray after force logout: {}", to_debug_string(r.error()));
    else
        spdlog::warn("[tray] Failed to refresh after {}: {}", after, to_debug_string(r.error()));
}

// A coarse check made before any request: "user" fails for want of an '@', "user@host" passes.
// Whether the account exists is left to the service.
Status validate_email(std::string_view email) {
    if (is_blank(email) || email.find('@') == std::string_view::npos)
        return fail("VALIDATION_ERROR", "Invalid email format");
    return {};
}

Status validate_password(std::string_view password) {
    // Surrounding blanks do not count towards the length, so "  abcde  " is measured as 5 and
    // refused. The trimming is for measuring only; login passes the password on exactly as typed.
    if (trim_view(password).size() < 6) return fail("VALIDATION_ERROR", "Password must be at least 6 characters");
    return {};
}

// Checks the payload's shape and both values first, so malformed input costs no request and leaves
// the stored login alone. The rest is done by sign_in, which stores the record, and a tray redraw.
Task<Result<ordered_json>> login(App& app, const json& payload) {
    if (!payload.is_object()) co_return fail("VALIDATION_ERROR", "payload is required");
    // The e-mail is trimmed here, so the trimmed form is what gets validated, sent and stored.
    auto email = trimmed_string(json_member(payload, "email"));
    if (!email) co_return fail("VALIDATION_ERROR", "email must be a string");
    const json* pw = json_member(payload, "password");
    if (pw == nullptr || !pw->is_string()) co_return fail("VALIDATION_ERROR", "password must be a string");
    const std::string password = pw->get<std::string>();
    if (auto st = validate_email(*email); !st) co_return std::unexpected(st.error());
    if (auto st = validate_password(password); !st) co_return std::unexpected(st.error());
    auto record = co_await sign_in(app, *email, password);
    if (!record) co_return record;
    // Comes after sign_in because that step hands the new nodes to the tray; redrawing earlier
    // would show the previous login's list.
    refresh_tray_logged(app, "login");
    co_return record;
}

// Repeats a full sign-in with the remembered credentials, which also replaces the stored record,
// then reduces the new record to its summary view. A null payload is accepted and means no
// configuration check.
Task<Result<ordered_json>> refresh_session_summary(App& app, const json& payload) {
    bool check_change = false;
    if (!payload.is_null()) {
        if (!payload.is_object()) co_return fail("VALIDATION_ERROR", "payload must be an object");
        if (const json* c = json_member(payload, "checkRuntimeConfigChange")) {
            if (!c->is_boolean()) co_return fail("VALIDATION_ERROR", "checkRuntimeConfigChange must be a boolean value");
            check_change = c->get<bool>();
        }
    }
    auto creds = co_await app.blocking([&app]() { return remembered_credentials(app); });
    if (!creds) co_return std::unexpected(creds.error());
    if (!*creds) co_return reauth_required();
    // From here on the new record is already stored, so later errors in this function report a
    // failed reply, not an unchanged login.
    auto record = co_await sign_in(app, (*creds)->email, (*creds)->password);
    if (!record) co_return record;

    // The running engine's configuration against the one a start would render
    // now; with no engine running nothing changed.
    bool changed = false;
    // The comparison needs a render, so it is made only when asked for and while an engine is
    // connected. In the other cases the flag stays false.
    if (check_change && app.state().vpn.runtime_connected()) {
        auto current = active_runtime_config(app.state());
        if (current) {
            // The json copy is a temporary passed by reference; it lives until the end of this
            // full expression and so outlasts the awaited render.
            auto rendered = co_await render_for_running_engine(app, json(*record));
            if (!rendered) co_return std::unexpected(rendered.error());
            // An exact text comparison, so a difference of any kind in the rendered configuration
            // counts. A render that yields no configuration is reported as unchanged.
            changed = rendered->has_value() && **rendered != *current;
        }
    }
    auto summary = normalize_cached_session_summary<ordered_json>(&*record);
    if (!summary) co_return fail("API_INVALID_RESPONSE", "Refreshed session is missing user summary");
    (*summary)["runtimeConfigChanged"] = changed;
    // The view's own members stay in ascending key order.
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, which would leave the flag just added at the end.
    // Collecting and sorting the names first, then refilling a new object, puts it in its
    // alphabetical place. Only top-level members are reordered; nested values move over as they
    // are.
    for (const auto& [k, v] : summary->items()) keys.push_back(k);
    std::ranges::sort(keys);
    ordered_json reply = ordered_json::object();
    for (const auto& k : keys) reply[k] = std::move((*summary)[k]);
    co_return reply;
}

// Signs out locally even when the engine could not be stopped: the stop error is kept aside, the
// clean-up runs, and errors are reported only at the end.
Task<Result<json>> logout(App& app) {
    Status stop_result;
    if (auto stopped = co_await vpn_process::stop_vpn_runtime_for_logout(app); !stopped)
        stop_result = std::unexpected(stopped.error());
    auto cleanup = co_await app.blocking([&app]() {
        Status first;
        auto note = [&first](Status s) {
            // Keeps the first failure and lets the later steps run. If deleting the key and
            // clearing the cache both fail, the key's error is the one returned, and the tray's
            // nodes are still dropped.
            if (!s && first) first = std::move(s);
        };
        note(account_store::delete_credential_key(app));
        note(account_store::clear_login_cache(app));
        note(update_cached_login_nodes(app, nullptr));
        return first;
    });
    // Redrawn before the errors are looked at, so the tray is refreshed after a partly failed
    // logout too.
    refresh_tray_logged(app, "logout");
    if (!cleanup) {
        // Just one error can be returned and the clean-up error takes precedence, so the stop
        // error is logged here or it would be lost.
        if (!stop_result)
            spdlog::warn("[vpn] Runtime stop also failed while logout cleanup failed: {}", to_debug_string(stop_result.error()));
        co_return std::unexpected(cleanup.error());
    }
    if (!stop_result) co_return std::unexpected(stop_result.error());
    co_return json{{"ok", true}};
}

namespace {

// Common body of the two cached views; summary picks which one is built from the stored record. It
// makes no service request, and it keeps the tray in step: a usable cache refills the node list,
// an unusable one is deleted and empties it.
Task<Result<ordered_json>> session_view(App& app, bool summary) {
    co_return co_await app.blocking([&app, summary]() -> Result<ordered_json> {
        auto doc = account_store::load_login_cache_ordered(app);
        if (!doc) return std::unexpected(doc.error());
        // Points into doc, which stays alive for the whole lambda; null means that no login is
        // cached.
        const ordered_json* d = *doc ? &**doc : nullptr;
        auto view = summary ? normalize_cached_session_summary<ordered_json>(d)
                            : normalize_cached_session_packages<ordered_json>(d);
        if (view) {
            const json nodes_view(*d);
            if (auto st = update_cached_login_nodes(app, &nodes_view); !st) return std::unexpected(st.error());
            return std::move(*view);
        }
        // Reached when no view could be built. A record that exists but gives no view is removed,
        // so the next call finds no cache instead of failing on the same record again.
        if (d) {
            if (auto st = account_store::clear_login_cache(app); !st) return std::unexpected(st.error());
        }
        if (auto st = update_cached_login_nodes(app, nullptr); !st) return std::unexpected(st.error());
        // JSON null as a successful result tells the page that there is no session; errors are
        // kept for failing store or tray calls.
        return ordered_json(nullptr);
    });
}

}  // namespace

// Returns the inner task directly without being a coroutine itself. That works because the task
// keeps only the app reference and a bool, nothing local to this function.
Task<Result<ordered_json>> get_session_summary(App& app) { return session_view(app, true); }
Task<Result<ordered_json>> get_session_packages(App& app) { return session_view(app, false); }

Task<Result<json>> get_login_identity(App& app) {
    auto id = co_await app.blocking([&app]() { return account_store::get_login_identity(app); });
    if (!id) co_return std::unexpected(id.error());
    // The outer layer is the read's success, the inner one whether an e-mail is stored; an absent
    // one becomes null in the reply.
    co_return json{{"email", *id ? json(**id) : json(nullptr)}};
}

Task<Result<json>> set_login_identity(App& app, std::optional<std::string> email) {
    // Only an absent e-mail clears the identity. A blank text is refused below, so an emptied
    // input field cannot erase it by accident.
    if (!email) {
        auto st = co_await app.blocking([&app]() { return account_store::clear_login_identity(app); });
        if (!st) co_return std::unexpected(st.error());
        co_return json{{"email", nullptr}};
    }
    const std::string trimmed = trim(*email);
    if (trimmed.empty()) co_return fail("VALIDATION_ERROR", "email must be a string or null");
    auto st = co_await app.blocking([&app, &trimmed]() { return account_store::set_login_identity(app, trimmed); });
    if (!st) co_return std::unexpected(st.error());
    co_return json{{"email", trimmed}};
}

// Asks the service for a sign-in link with the remembered credentials, checks the reply's fields
// and, unless told otherwise, opens the link. The link and token are returned to the caller as
// well.
Task<Result<json>> get_auto_auth(App& app, const json& payload) {
    if (!payload.is_object()) co_return fail("VALIDATION_ERROR", "payload is required");
    std::optional<std::string> redirect;
    if (const json* r = json_member(payload, "redirectPath")) {
        // Leaving redirectPath out is allowed, but a present member must be a text with content,
        // so an explicit null is refused.
        if (!r->is_string() || is_blank(r->get_ref<const std::string&>()))
            co_return fail("VALIDATION_ERROR", "redirectPath cannot be empty");
        redirect = r->get<std::string>();
    }
    bool open = true;
    if (const json* o = json_member(payload, "openExternal")) {
        if (!o->is_boolean()) co_return fail("VALIDATION_ERROR", "openExternal must be a boolean value");
        open = o->get<bool>();
    }
    auto creds = co_await app.blocking([&app]() { return remembered_credentials(app); });
    if (!creds) co_return std::unexpected(creds.error());
    if (!*creds) co_return reauth_required();
    api::ApiCall call{.action = "getautoauth", .email = (*creds)->email, .password = (*creds)->password,
                      .redirect_path = redirect};
    auto reply = co_await api::request(app, *app.state().http_client, std::move(call));
    if (!reply) co_return std::unexpected(reply.error());

    const ordered_json* cid = json_member(*reply, "client_id");
    // The id is returned as a signed 64-bit number. An unsigned 9223372036854775808 is one past
    // that range and would come out negative, so it is refused; a fractional value such as 12.5 is
    // not an integer and fails as well.
    if (cid == nullptr || !cid->is_number_integer() ||
        (cid->is_number_unsigned() && cid->get<std::uint64_t>() > 9223372036854775807ull))
        co_return fail("API_INVALID_RESPONSE", "Invalid autoauth client id");
    auto token = trimmed_string(json_member(*reply, "access_token"));
    if (!token) co_return fail("API_INVALID_RESPONSE", "Invalid autoauth access token");
    auto url = trimmed_string(json_member(*reply, "autoauth_url"));
    if (!url) co_return fail("API_INVALID_RESPONSE", "Invalid autoauth URL");
    // The only optional field read from the reply: when it is missing the answer carries null,
    // while a bad id, token or URL ends the call.
    auto rp = trimmed_string(json_member(*reply, "redirect_path"));
    json answer = json::object();
    answer["accessToken"] = *token;
    answer["autoauthUrl"] = *url;
    answer["clientId"] = cid->get<std::int64_t>();
    answer["redirectPath"] = rp ? json(*rp) : json(nullptr);
    // Opening happens after the whole answer is checked and built. If it fails, the caller gets
    // that error and not the answer.
    if (open) {
        // The log and the failure name the page, never the link with its sign-in token.
        const std::string page = auto_login_page_address(*url, redirect);
        auto st = co_await app.blocking([&url, &page]() { return open_external_url(*url, page); });
        if (!st) co_return std::unexpected(st.error());
    }
    co_return answer;
}

Task<Result<ordered_json>> product_list(App& app) {
    api::ApiCall call{.action = "getproducts"};
    auto reply = co_await api::request(app, *app.state().http_client, std::move(call));
    if (!reply) co_return std::unexpected(reply.error());
    // Starts as an empty array, so a reply that yields no products still gives the page an array
    // and not null.
    ordered_json products = ordered_json::array();
    for (auto& p : array_or_empty<ordered_json>(json_member(*reply, "products"))) products.push_back(std::move(p));
    ordered_json total = number_or_null<ordered_json>(json_member(*reply, "totalresults"), false);
    // A total that is not an integer is replaced by 0, so this member is a number in every
    // successful reply.
    co_return ordered_json{{"products", products}, {"totalresults", total.is_number_integer() ? total : ordered_json(0)}};
}

Status validate_latency_upload(const json& payload) {
    if (!payload.is_object()) return fail("VALIDATION_ERROR", "payload is required");
    const json* t = json_member(payload, "tested_at");
    // The type test comes first because get<double>() throws on a text. The finiteness test is
    // needed besides the sign test, since infinity is greater than 0.
    if (t == nullptr || !t->is_number() || !std::isfinite(t->get<double>()) || t->get<double>() <= 0)
        return fail("VALIDATION_ERROR", "tested_at must be a positive number");
    const json* lat = json_member(payload, "latencies");
    if (lat == nullptr || !lat->is_object()) return fail("VALIDATION_ERROR", "latencies must be an object");
    for (const auto& [k, v] : lat->items()) {
        if (is_blank(k)) return fail("VALIDATION_ERROR", "latencies cannot contain empty node ids");
        // Null is a valid entry, so {"a": 42, "b": null} passes while {"a": 0} is refused. One bad
        // entry rejects the whole upload.
        if (v.is_null()) continue;
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0)
            return fail("VALIDATION_ERROR", "latencies values must be positive numbers or null");
    }
    return {};
}

// Best effort after validation: without remembered credentials nothing is sent, and the outcome of
// the request is ignored. The ok reply therefore means that the payload was valid and the store
// readable, not that the service took the results.
Task<Result<json>> upload_node_latency(App& app, const json& payload) {
    if (auto st = validate_latency_upload(payload); !st) co_return std::unexpected(st.error());
    auto pw = co_await app.blocking([&app]() { return account_store::get_login_password(app); });
    if (!pw) co_return std::unexpected(pw.error());
    auto email = co_await app.blocking([&app]() { return account_store::get_login_email(app); });
    if (!email) co_return std::unexpected(email.error());
    if (*pw && *email && !email->value().empty()) {
        api::ApiCall call{.action = "uploadnodelatency", .email = **email, .password = **pw, .body = payload};
        (void)co_await api::request(app, *app.state().http_client, std::move(call));
    }
    co_return json{{"ok", true}};
}

}  // namespace ravu2::auth
