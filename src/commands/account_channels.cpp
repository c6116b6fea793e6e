// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/account_channels.hpp"

#include "auth/account_commands.hpp"
#include "auth/avatar_announcement.hpp"
#include "auth/openers.hpp"
#include "commands/payloads.hpp"

namespace ravu2::commands {

// Maps channel names to auth functions, passing on the app and, where a call takes input, the
// request's JSON payload. Handlers that need a typed record decode it first and answer with the
// decode error before any auth call is made. The two openers go through app.blocking, while the
// other auth functions are called directly from their handlers. What the awaited auth coroutines
// return goes back unchanged, so the shape of those answers and errors is decided there.
void register_account_channels(Router& router) {
    router.add("auth:login", [](App& app, const std::string&, const json& p) -> Task<Result<ordered_json>> {
        co_return co_await auth::login(app, p);
    });
    router.add("auth:logout", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await auth::logout(app);
    });
    router.add("auth:getSessionSummary", [](App& app, const std::string&, const json&) -> Task<Result<ordered_json>> {
        co_return co_await auth::get_session_summary(app);
    });
    router.add("auth:getSessionPackages", [](App& app, const std::string&, const json&) -> Task<Result<ordered_json>> {
        co_return co_await auth::get_session_packages(app);
    });
    router.add("auth:refreshSessionSummary", [](App& app, const std::string&, const json& p) -> Task<Result<ordered_json>> {
        co_return co_await auth::refresh_session_summary(app, p);
    });
    router.add("auth:getAutoAuth", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        co_return co_await auth::get_auto_auth(app, p);
    });
    router.add("auth:getLoginIdentity", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await auth::get_login_identity(app);
    });
    router.add("auth:setLoginIdentity", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        // {}, {"email": null} and [] all decode to a record without an e-mail and still reach the
        // auth call, while {"email": 5} ends here with a VALIDATION_ERROR.
        auto record = parse_payload<AuthSetLoginIdentityPayload>(p);
        if (!record) co_return std::unexpected(record.error());
        co_return co_await auth::set_login_identity(app, std::move(record->email));
    });
    router.add("product:list", [](App& app, const std::string&, const json&) -> Task<Result<ordered_json>> {
        co_return co_await auth::product_list(app);
    });
    router.add("nodeLatency:uploadResults", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        co_return co_await auth::upload_node_latency(app, p);
    });
    router.add("app:openExternal", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        auto record = parse_payload<AppOpenExternalPayload>(p);
        if (!record) co_return std::unexpected(record.error());
        // The lambda holds a reference to record, which lives in this coroutine's frame. Awaiting
        // the call here keeps the frame in place while the opener uses the url; work started
        // without the await could outlive it.
        auto st = co_await app.blocking([&record]() { return auth::open_external_url(record->url); });
        if (!st) co_return std::unexpected(st.error());
        co_return json{{"ok", true}};
    });
    router.add("app:openTimeSettings", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        // The opener's outcome is not passed on: the lambda returns a plain 0 as the value of the
        // blocking call, and the reply below is the same each time.
        co_await app.blocking([]() {
            auth::open_time_settings();
            return 0;
        });
        co_return json{{"ok", true}};
    });
    router.add("app:getAvatar", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        co_return co_await auth::get_avatar(app, p);
    });
    router.add("app:getClientAnnouncement", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await auth::get_client_announcement(app);
    });
    router.add("app:markClientAnnouncementShown", [](App& app, const std::string&, const json& p) -> Task<Result<json>> {
        // Nothing is awaited here, so the call runs to its end on the thread that is running the
        // handler.
        co_return auth::mark_client_announcement_shown(app, p);
    });
}

}  // namespace ravu2::commands
