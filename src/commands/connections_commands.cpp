// The connections inspector's channels (the window-opening ones live with the window code).
#include "commands/payloads.hpp"
#include "commands/router.hpp"
#include "connections/connections.hpp"
#include "runtime/control_inputs.hpp"

namespace ravu2::commands {

// Puts the connection monitor, the snapshot and the close calls behind their channels. Starting
// and stopping the monitor are plain calls with a fixed reply, while the snapshot and close
// channels await work in the connections module. Channels that need an id, a list of ids or a path
// decode the payload first, so a malformed request ends before any connection is touched. A failed
// close passes its error on unchanged.
void register_connections_commands(Router& router) {
    // Start and stop carry the call's delivery position, so a stop the worker
    // threads run after a later start cannot end that start's monitor. The
    // answers stay the same when a call is ignored as older.
    router.add("connections:start", [](App& app, const std::string&, const json& payload,
                                       std::uint64_t arrival) -> Task<Result<json>> {
        // This default stands when the payload is not an object, when the key is missing, or when
        // the value cannot be read as an interval; a bad interval therefore never makes the start
        // fail.
        std::uint64_t interval = 1000;
        if (payload.is_object()) {
            auto it = payload.find("intervalMs");
            if (it != payload.end()) interval = runtime::json_non_negative_integer(*it).value_or(1000);
        }
        connections::start_monitor(app, interval, arrival);
        co_return json{{"started", true}};
    });
    router.add("connections:stop",
               [](App& app, const std::string&, const json&, std::uint64_t arrival) -> Task<Result<json>> {
        connections::stop_monitor(app.state(), arrival);
        co_return json{{"stopped", true}};
    });
    router.add("connections:getSnapshot", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        // There is no error branch: whatever snapshot comes back is turned into JSON and sent as a
        // success.
        auto snapshot = co_await connections::fetch_connections_snapshot(app);
        co_return json(connections::to_json(snapshot));
    });
    router.add("connections:close", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto record = parse_payload<ConnectionsClosePayload>(payload);
        if (!record) co_return std::unexpected(record.error());
        // The fixed reply below is reached only after the awaited close has succeeded.
        auto closed = co_await connections::close_connection(app, record->id);
        if (!closed) co_return std::unexpected(closed.error());
        co_return json{{"closed", true}};
    });
    router.add("connections:closeAll", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        auto closed = co_await connections::close_all_connections(app);
        if (!closed) co_return std::unexpected(closed.error());
        co_return json{{"closed", true}};
    });
    router.add("connections:closeMany", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto record = parse_payload<CloseManyConnectionsPayload>(payload);
        if (!record) co_return std::unexpected(record.error());
        // The ids go on as decoded, so an empty list and repeated ids both reach this call. The
        // reply is built from its outcome, not from a fixed flag as in the other close channels.
        auto outcome = co_await connections::close_many_connections(app, record->ids);
        if (!outcome) co_return std::unexpected(outcome.error());
        co_return connections::to_json(*outcome);
    });
    router.add("app:getProcessIcon", [](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        auto record = parse_payload<GetProcessIconPayload>(payload);
        if (!record) co_return std::unexpected(record.error());
        co_return connections::process_icon_answer(record->path);
    });
    router.add("process:listRunningApps", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return json{{"apps", json::array()}};
    });
}

}  // namespace ravu2::commands
