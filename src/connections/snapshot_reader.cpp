// Reads the engine's "/connections" answer straight into the client's records.
// The answer of a busy engine runs to megabytes several times a second, so this
// one reader uses simdjson (the whole text is validated, then walked once
// without building a general document). The rules are those of
// normalize_connections_snapshot: a member named twice counts as its last
// occurrence there, and walking the members in order gives the same.
#include <simdjson.h>

#include "connections/connections.hpp"

namespace ravu2::connections {

namespace {

namespace dom = simdjson::dom;

// The totals and counters: non-negative integers as they are, negative ones 0,
// anything else (fractions included) none.
std::optional<std::uint64_t> counter_of(dom::element e) {
    if (e.is_uint64()) return e.get_uint64().value_unsafe();
    if (e.is_int64()) return std::uint64_t{0};  // what is left of integers: the negative ones
    return std::nullopt;
}

std::optional<std::string> text_of(dom::element e) {
    if (e.type() != dom::element_type::STRING) return std::nullopt;
    return std::string(e.get_string().value_unsafe());
}

// Numbers as the document reader writes them: integers in decimal, others as JSON writes a double.
std::optional<std::string> number_text(dom::element e) {
    switch (e.type()) {
        case dom::element_type::INT64: return std::to_string(e.get_int64().value_unsafe());
        case dom::element_type::UINT64: return std::to_string(e.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE: return json(e.get_double().value_unsafe()).dump();
        default: return std::nullopt;
    }
}

std::optional<std::string> port_of(dom::element e) {
    auto out = e.type() == dom::element_type::STRING ? text_of(e) : number_text(e);
    if (!out || out->empty()) return std::nullopt;
    return out;
}

void read_metadata(dom::object md, ConnectionMetadata& m) {
    for (auto [key, value] : md) {
        if (key == "network") m.network = text_of(value);
        else if (key == "type") m.type = text_of(value);
        else if (key == "sourceIP") m.source_ip = text_of(value);
        else if (key == "sourcePort") m.source_port = port_of(value);
        else if (key == "destinationIP") m.destination_ip = text_of(value);
        else if (key == "destinationPort") m.destination_port = port_of(value);
        else if (key == "host") m.host = text_of(value);
        else if (key == "sniffHost") m.sniff_host = text_of(value);
        else if (key == "process") m.process = text_of(value);
        else if (key == "processPath") m.process_path = text_of(value);
        else if (key == "inboundName") m.inbound_name = text_of(value);
        else if (key == "uid") {
            if (value.is_uint64()) m.uid = static_cast<std::uint32_t>(value.get_uint64().value_unsafe());
            else m.uid.reset();
        }
    }
}

std::optional<ConnectionRecord> read_record(dom::element element) {
    dom::object fields;
    if (element.get_object().get(fields)) return std::nullopt;
    ConnectionRecord r;
    bool id_ok = false;
    for (auto [key, value] : fields) {
        if (key == "id") {
            if (value.type() == dom::element_type::STRING) r.id = std::string(value.get_string().value_unsafe()), id_ok = true;
            else if (auto n = number_text(value)) r.id = std::move(*n), id_ok = true;
            else id_ok = false;
        } else if (key == "upload") {
            r.upload_bytes = counter_of(value).value_or(0);
        } else if (key == "download") {
            r.download_bytes = counter_of(value).value_or(0);
        } else if (key == "start") {
            r.started_at = text_of(value);
        } else if (key == "rule") {
            r.rule = text_of(value);
        } else if (key == "rulePayload") {
            r.rule_payload = text_of(value);
        } else if (key == "chains") {
            r.chains.clear();
            if (dom::array chains; !value.get_array().get(chains)) {
                for (dom::element c : chains)
                    if (c.type() == dom::element_type::STRING) r.chains.emplace_back(c.get_string().value_unsafe());
            }
        } else if (key == "metadata") {
            r.metadata = ConnectionMetadata{};
            if (dom::object md; !value.get_object().get(md)) read_metadata(md, r.metadata);
        }
    }
    if (!id_ok) return std::nullopt;
    r.outbound = r.chains.empty() ? std::nullopt : std::optional<std::string>(r.chains.front());
    return r;
}

}  // namespace

Result<ConnectionSnapshot> read_connections_snapshot(std::string_view body) {
    // A parser of its own for each answer: its buffers (several times the
    // answer's size) go with it instead of staying on every thread of the pool
    // that ever resumed a poll.
    dom::parser parser;
    ConnectionSnapshot snapshot;
    snapshot.sampled_at_ms = now_ms_u64();
    snapshot.state = "connected";
    dom::element root;
    if (auto error = parser.parse(body.data(), body.size()).get(root))
        return fail("PARSE_ERROR", std::string("parse error: ") + simdjson::error_message(error));
    dom::object top;
    if (root.get_object().get(top)) return snapshot;
    for (auto [key, value] : top) {
        if (key == "uploadTotal") snapshot.upload_total_bytes = counter_of(value);
        else if (key == "downloadTotal") snapshot.download_total_bytes = counter_of(value);
        else if (key == "connections") {
            snapshot.connections.clear();
            dom::array list;
            if (value.get_array().get(list)) continue;
            snapshot.connections.reserve(list.size());
            for (dom::element element : list)
                if (auto r = read_record(element)) snapshot.connections.push_back(std::move(*r));
        }
    }
    return snapshot;
}

}  // namespace ravu2::connections
