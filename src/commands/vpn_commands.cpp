// The connect, disconnect and toggle channels.

#include "commands/router.hpp"
#include "core/text.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::commands {

namespace {

// {profileId} as an object, or a one-element array holding it.
Result<std::string> read_profile_id(const json& payload) {
    const json* value = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("profileId");
        if (it == payload.end())
            return fail("VALIDATION_ERROR", "invalid request payload: missing field `profileId`");
        value = &*it;
    } else if (payload.is_array()) {
        if (payload.size() != 1)
            return fail("VALIDATION_ERROR", "invalid request payload: invalid length " + std::to_string(payload.size()) +
                                                ", expected struct VpnProfilePayload with 1 element");
        value = &payload[0];
    } else {
        return fail("VALIDATION_ERROR", "invalid request payload: invalid type: " + std::string(payload.type_name()) +
                                            ", expected struct VpnProfilePayload");
    }
    if (!value->is_string())
        return fail("VALIDATION_ERROR", "invalid request payload: invalid type: " + std::string(value->type_name()) +
                                            ", expected a string");
    auto id = trim(value->get<std::string>());
    if (id.empty()) return fail("VALIDATION_ERROR", "profileId is required");
    return id;
}

Task<Result<json>> run_user_operation(App& app, vpn_process::VpnRuntimeOperation op) {
    co_return co_await vpn_process::run_vpn_runtime_operation(app, app.state().http_client, std::move(op),
                                                              vpn_process::OperationTrigger::User);
}

}  // namespace

void register_vpn_runtime_channels(Router& router) {
    router.add("vpn:start", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto id = read_profile_id(payload);
        if (!id) co_return std::unexpected(id.error());
        co_return co_await run_user_operation(app, vpn_process::VpnRuntimeOperation::Start(*id));
    });
    router.add("vpn:toggle", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto id = read_profile_id(payload);
        if (!id) co_return std::unexpected(id.error());
        co_return co_await run_user_operation(app, vpn_process::VpnRuntimeOperation::Toggle(*id));
    });
    router.add("vpn:stop", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await run_user_operation(app, vpn_process::VpnRuntimeOperation::Stop());
    });
}

}  // namespace ravu2::commands
