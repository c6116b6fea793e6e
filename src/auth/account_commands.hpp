#pragma once
// Bodies of the account channels: sign-in and refresh, sign-out, the cached
// session views, the remembered e-mail, auto-login, product list and latency upload.
// Replies that carry service records (login data, its views, products) are
// ordered_json, so they reach the pages in the service's member order.

#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::auth {

Status validate_email(std::string_view email);
Status validate_password(std::string_view password);
Status validate_latency_upload(const json& payload);

// "auth:login": the stored login data record.
Task<Result<ordered_json>> login(App& app, const json& payload);
// "auth:refreshSessionSummary": the summary view plus "runtimeConfigChanged".
Task<Result<ordered_json>> refresh_session_summary(App& app, const json& payload);
// "auth:logout": waits for the VPN operation permit, stops, forgets password and cache.
Task<Result<json>> logout(App& app);
// "auth:getSessionSummary" / "auth:getSessionPackages".
Task<Result<ordered_json>> get_session_summary(App& app);
Task<Result<ordered_json>> get_session_packages(App& app);
// "auth:getLoginIdentity" / "auth:setLoginIdentity".
Task<Result<json>> get_login_identity(App& app);
// "auth:setLoginIdentity" with its decoded e-mail: none clears the identity,
// a text is stored trimmed (blank: "VALIDATION_ERROR").
Task<Result<json>> set_login_identity(App& app, std::optional<std::string> email);
// "auth:getAutoAuth", "product:list", "nodeLatency:uploadResults".
Task<Result<json>> get_auto_auth(App& app, const json& payload);
Task<Result<ordered_json>> product_list(App& app);
Task<Result<json>> upload_node_latency(App& app, const json& payload);

// Tray node lists follow the login cache (no-op until the tray fills its hook).
Status update_cached_login_nodes(App& app, const json* login_cache);
void refresh_tray_logged(App& app, const char* after);

}  // namespace ravu2::auth
