// The connect, disconnect and toggle channels.

#include "commands/payloads.hpp"
#include "commands/router.hpp"
#include "core/text.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::commands {

namespace {

// The profile id of a "vpn:start" / "vpn:toggle" payload, trimmed.
Result<std::string> read_profile_id(const json& payload) {
    // A payload that does not parse returns the parser's error. Trimming comes before the
    // emptiness test, so " abc " gives "abc" and an id of blanks is refused like an empty one.
    auto record = parse_payload<VpnProfilePayload>(payload);
    if (!record) return std::unexpected(record.error());
    auto id = trim(record->profile_id);
    if (id.empty()) return fail("VALIDATION_ERROR", "profileId is required");
    return id;
}

// Shared by the three channels so that each operation is marked as started by the user and uses
// the HTTP client from the application state.
Task<Result<json>> run_user_operation(App& app, vpn_process::VpnRuntimeOperation op) {
    co_return co_await vpn_process::run_vpn_runtime_operation(app, app.state().http_client, std::move(op),
                                                              vpn_process::OperationTrigger::User);
}

}  // namespace

// Start and toggle read the profile id first, so a bad payload returns its error before an
// operation is built. Stop takes no id and ignores its payload.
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
