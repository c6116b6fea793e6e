// "discord:syncPresence" and "discord:stop": hand the wish to the presence worker.
#include "commands/payloads.hpp"
#include "commands/router.hpp"
#include "discord_presence/discord_presence.hpp"

namespace ravu2::commands {

// Passes presence requests to the discord_presence functions through the shared state. Both
// handlers turn a failure into the channel's error and otherwise send the same plain
// acknowledgement, without any value from the call.
void register_presence_commands(Router& router) {
    router.add("discord:syncPresence", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto request = parse_payload<DiscordSyncPresencePayload>(payload);
        if (!request) co_return std::unexpected(request.error());
        // activity_json has only been checked to be a string at this point; its content goes on
        // unparsed.
        auto r = discord_presence::sync_presence(app.state(), request->application_id, request->activity_json);
        if (!r) co_return std::unexpected(r.error());
        co_return ok_reply();
    });
    router.add("discord:stop", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        auto r = discord_presence::stop_presence(app.state());
        if (!r) co_return std::unexpected(r.error());
        co_return ok_reply();
    });
}

}  // namespace ravu2::commands
