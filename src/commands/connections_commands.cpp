// The connections inspector's channels (the window-opening ones live with the window code).
#include "commands/router.hpp"
#include "connections/connections.hpp"
#include "runtime/neighbours.hpp"

namespace ravu2::commands {

namespace {

std::string json_type_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

AppError payload_error(const std::string& reader_message) {
    return app_error("VALIDATION_ERROR", "invalid request payload: " + reader_message);
}

// Reads one text field of a payload record.
Result<std::string> read_text_field(const json& payload, const char* record, const char* key) {
    if (!payload.is_object())
        return std::unexpected(payload_error("invalid type: " + json_type_text(payload) + ", expected struct " + record));
    auto it = payload.find(key);
    if (it == payload.end()) return std::unexpected(payload_error(std::string("missing field `") + key + "`"));
    if (!it->is_string())
        return std::unexpected(payload_error("invalid type: " + json_type_text(*it) + ", expected a string"));
    return it->get<std::string>();
}

Result<std::vector<std::string>> read_ids(const json& payload) {
    if (!payload.is_object())
        return std::unexpected(
            payload_error("invalid type: " + json_type_text(payload) + ", expected struct CloseManyConnectionsPayload"));
    auto it = payload.find("ids");
    if (it == payload.end()) return std::unexpected(payload_error("missing field `ids`"));
    if (!it->is_array()) return std::unexpected(payload_error("invalid type: " + json_type_text(*it) + ", expected a sequence"));
    std::vector<std::string> ids;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(payload_error("invalid type: " + json_type_text(v) + ", expected a string"));
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

}  // namespace

void register_connections_commands(Router& router) {
    router.add("connections:start", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        std::uint64_t interval = 1000;
        if (payload.is_object()) {
            auto it = payload.find("intervalMs");
            if (it != payload.end()) interval = runtime::json_non_negative_integer(*it).value_or(1000);
        }
        connections::start_monitor(app, interval);
        co_return json{{"started", true}};
    });
    router.add("connections:stop", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        connections::stop_monitor(app.state());
        co_return json{{"stopped", true}};
    });
    router.add("connections:getSnapshot", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        auto snapshot = co_await connections::fetch_connections_snapshot(app);
        co_return json(connections::to_json(snapshot));
    });
    router.add("connections:close", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto id = read_text_field(payload, "ConnectionsClosePayload", "id");
        if (!id) co_return std::unexpected(id.error());
        auto closed = co_await connections::close_connection(app, *id);
        if (!closed) co_return std::unexpected(closed.error());
        co_return json{{"closed", true}};
    });
    router.add("connections:closeAll", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        auto closed = co_await connections::close_all_connections(app);
        if (!closed) co_return std::unexpected(closed.error());
        co_return json{{"closed", true}};
    });
    router.add("connections:closeMany", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        auto ids = read_ids(payload);
        if (!ids) co_return std::unexpected(ids.error());
        auto outcome = co_await connections::close_many_connections(app, *ids);
        if (!outcome) co_return std::unexpected(outcome.error());
        co_return connections::to_json(*outcome);
    });
    router.add("app:getProcessIcon", [](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        auto path = read_text_field(payload, "GetProcessIconPayload", "path");
        if (!path) co_return std::unexpected(path.error());
        co_return connections::process_icon_answer(*path);
    });
    router.add("process:listRunningApps", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return json{{"apps", json::array()}};
    });
}

}  // namespace ravu2::commands
