/*
 * Polls the engine's control endpoint for its connections, turns the answer into typed records,
 * drops those made by this very program and pushes the result to a window as JSON. A start spawns
 * a coroutine loop that fetches, emits, trims memory and sleeps until its generation is no longer
 * the current one. The running flag, the generation and the newest applied call position live in
 * the shared BridgeState and are changed together under one lock. Separate requests close
 * connections through the same endpoint, and a process-wide cache serves icon look-ups.
 */
#include "connections/connections.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "control_api/control_api.hpp"
#include "runtime/control_inputs.hpp"
#include "core/text.hpp"

namespace ravu2::connections {

namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Engine totals: a non-negative integer as is, a negative one as 0, anything else none.
std::optional<std::uint64_t> total_rule(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer()) return runtime::json_non_negative_integer(*v).value_or(0);
    return std::nullopt;
}

// A record's counters have no absent state, so a missing or fractional "upload" becomes 0, while a
// missing total stays none and is shown as null.
std::uint64_t counter_rule(const json* v) { return total_rule(v).value_or(0); }

std::optional<std::string> text_of(const json& obj, const char* key) {
    const json* v = json_member(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Ports may come as text or number: both 443 and "443" give "443", and an empty string counts as
// no port.
std::optional<std::string> port_of(const json& obj, const char* key) {
    const json* v = json_member(obj, key);
    if (v == nullptr) return std::nullopt;
    std::string out;
    if (v->is_string()) out = v->get<std::string>();
    else if (v->is_number()) out = v->dump();
    else return std::nullopt;
    if (out.empty()) return std::nullopt;
    return out;
}

// The engine writes "<path> (<user>)" when it knows the process owner.
std::string without_user_suffix(std::string text) {
    if (text.size() > 3 && text.back() == ')') {
        // The last " (" is taken, so brackets inside the path survive: "/opt/App (beta)/app (bob)"
        // becomes "/opt/App (beta)/app".
        auto open = text.rfind(" (");
        if (open != std::string::npos) text.resize(open);
    }
    return text;
}

ConnectionSnapshot empty_snapshot(std::string state, std::optional<std::string> error_code) {
    ConnectionSnapshot s;
    s.sampled_at_ms = now_ms_u64();
    s.state = std::move(state);
    s.error_code = std::move(error_code);
    return s;
}

Task<void> monitor_loop(App& app, std::uint64_t generation, std::uint64_t interval_ms) {
    BridgeState& state = app.state();
    spdlog::debug("[connections] monitor started generation={} intervalMs={}", generation, interval_ms);
    for (;;) {
        // Both are tested because a stop followed by a new start sets the flag again while this
        // loop sleeps; only the number then tells it that it was replaced. A stop during the fetch
        // is noticed on the next round, so one more snapshot can still be emitted.
        if (!state.connections_monitor_running.load() || state.connections_monitor_generation.load() != generation) {
            spdlog::debug("[connections] monitor ended generation={}", generation);
            co_return;
        }
        {
            auto snapshot = co_await fetch_connections_snapshot(app);
            // A snapshot that can't be serialized or delivered is dropped and the loop goes on; an
            // escaping exception would end the polling while the running flag stayed set.
            try {
                app.shell().emit_to("connections_inspector", "connections:onSnapshot", json(to_json(snapshot)));
            } catch (...) {
            }
        }
        // Placed after the block so that the snapshot is already destroyed and its memory can be
        // returned.
        release_freed_memory();
        // The pause starts after the work: a 200 ms fetch with an interval of 1000 gives about
        // 1200 ms between polls.
        co_await sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

}  // namespace

void release_freed_memory() {
#ifdef __GLIBC__
    // glibc raises its thresholds to the largest block freed so far (an answer,
    // a payload); each thread's heap then keeps up to twice that at its top,
    // which no trim gives back. Fixed at their default values they stay small.
    static std::once_flag fixed;
    std::call_once(fixed, [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    });
    malloc_trim(0);
#endif
}

ordered_json to_json(const ConnectionMetadata& m) {
    return ordered_json{{"network", opt(m.network)},          {"type", opt(m.type)},
                        {"sourceIp", opt(m.source_ip)},       {"sourcePort", opt(m.source_port)},
                        {"destinationIp", opt(m.destination_ip)}, {"destinationPort", opt(m.destination_port)},
                        {"host", opt(m.host)},                {"sniffHost", opt(m.sniff_host)},
                        {"process", opt(m.process)},          {"processPath", opt(m.process_path)},
                        {"uid", opt(m.uid)},                  {"inboundName", opt(m.inbound_name)}};
}

ordered_json to_json(const ConnectionRecord& r) {
    return ordered_json{{"id", r.id},
                        {"uploadBytes", r.upload_bytes},
                        {"downloadBytes", r.download_bytes},
                        {"startedAt", opt(r.started_at)},
                        {"outbound", opt(r.outbound)},
                        {"chains", r.chains},
                        {"rule", opt(r.rule)},
                        {"rulePayload", opt(r.rule_payload)},
                        {"metadata", to_json(r.metadata)}};
}

ordered_json to_json(const ConnectionSnapshot& s) {
    ordered_json list = ordered_json::array();
    for (const auto& r : s.connections) list.push_back(to_json(r));
    return ordered_json{{"sampledAtMs", s.sampled_at_ms},
                        {"state", s.state},
                        {"uploadTotalBytes", opt(s.upload_total_bytes)},
                        {"downloadTotalBytes", opt(s.download_total_bytes)},
                        {"connections", std::move(list)},
                        {"errorCode", opt(s.error_code)}};
}

// Only an element that is no object or lacks a string or number id is rejected; other malformed
// members just become absent, zero or empty. A numeric id 7 is kept as "7".
std::optional<ConnectionRecord> parse_connection_record(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const json* id = json_member(element, "id");
    if (id == nullptr) return std::nullopt;
    ConnectionRecord r;
    if (id->is_string()) r.id = id->get<std::string>();
    else if (id->is_number()) r.id = id->dump();
    else return std::nullopt;
    r.upload_bytes = counter_rule(json_member(element, "upload"));
    r.download_bytes = counter_rule(json_member(element, "download"));
    r.started_at = text_of(element, "start");
    r.rule = text_of(element, "rule");
    r.rule_payload = text_of(element, "rulePayload");
    if (const json* chains = json_member(element, "chains"); chains != nullptr && chains->is_array()) {
        for (const auto& c : *chains)
            if (c.is_string()) r.chains.push_back(c.get<std::string>());
    }
    // Set after the non-string items were skipped: [3, "a", "b"] gives the chains "a", "b" and the
    // outbound "a".
    if (!r.chains.empty()) r.outbound = r.chains.front();
    if (const json* md = json_member(element, "metadata"); md != nullptr && md->is_object()) {
        auto& m = r.metadata;
        m.network = text_of(*md, "network");
        m.type = text_of(*md, "type");
        m.source_ip = text_of(*md, "sourceIP");
        m.source_port = port_of(*md, "sourcePort");
        m.destination_ip = text_of(*md, "destinationIP");
        m.destination_port = port_of(*md, "destinationPort");
        m.host = text_of(*md, "host");
        m.sniff_host = text_of(*md, "sniffHost");
        m.process = text_of(*md, "process");
        m.process_path = text_of(*md, "processPath");
        if (const json* uid = json_member(*md, "uid"); uid != nullptr) {
            if (auto v = runtime::json_non_negative_integer(*uid)) m.uid = static_cast<std::uint32_t>(*v);
        }
        m.inbound_name = text_of(*md, "inboundName");
    }
    return r;
}

// Must follow the same rules as read_connections_snapshot, which the poll uses. A document that
// isn't an object still counts as connected, with no totals and an empty list.
ConnectionSnapshot normalize_connections_snapshot(const json& document) {
    ConnectionSnapshot s;
    s.sampled_at_ms = now_ms_u64();
    s.state = "connected";
    if (document.is_object()) {
        s.upload_total_bytes = total_rule(json_member(document, "uploadTotal"));
        s.download_total_bytes = total_rule(json_member(document, "downloadTotal"));
        if (const json* list = json_member(document, "connections"); list != nullptr && list->is_array()) {
            s.connections.reserve(list->size());
            for (const auto& element : *list)
                if (auto r = parse_connection_record(element)) s.connections.push_back(std::move(*r));
        }
    }
    return s;
}

// Makes paths comparable as text: "\\?\C:\Apps\x.exe" becomes "C:/Apps/x.exe". Backslashes are
// turned first because the prefix is looked for in its slash form; letter case is kept.
std::string normalize_process_identity(std::string_view text) {
    std::string t = trim(text);
    for (auto& c : t)
        if (c == '\\') c = '/';
    while (t.rfind("//?/", 0) == 0) t.erase(0, 4);
    return t;
}

std::optional<std::string> process_basename(std::string_view text) {
    std::string t = normalize_process_identity(text);
    auto slash = t.rfind('/');
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return last;
}

namespace {

bool is_own_record(const ConnectionRecord& record, const std::string& exe, const std::optional<std::string>& exe_base) {
    // A known path decides alone, so another program that merely shares the file name stays
    // listed.
    if (record.metadata.process_path) {
        const std::string path = normalize_process_identity(*record.metadata.process_path);
        return path == exe || normalize_process_identity(without_user_suffix(path)) == exe;
    }
    // Without a path the process name is the only evidence; if that is missing too, the record is
    // kept.
    if (!exe_base || !record.metadata.process) return false;
    auto base = process_basename(*record.metadata.process);
    if (!base) return false;
    return *base == *exe_base || process_basename(without_user_suffix(*base)) == exe_base;
}

}  // namespace

bool is_current_application_process(const ConnectionRecord& record, const std::filesystem::path& executable) {
    const std::string exe = normalize_process_identity(to_valid_utf8(executable.native()));
    return is_own_record(record, exe, process_basename(exe));
}

void filter_current_application_connections(std::vector<ConnectionRecord>& records, const std::filesystem::path& executable) {
    // The executable's identity is the same for every record: normalise it once.
    const std::string exe = normalize_process_identity(to_valid_utf8(executable.native()));
    const auto exe_base = process_basename(exe);
    // Keeps the order of the remaining records. The engine's totals aren't reduced by what is
    // removed here.
    std::erase_if(records, [&](const ConnectionRecord& r) { return is_own_record(r, exe, exe_base); });
}

Task<ConnectionSnapshot> fetch_connections_snapshot(App& app) {
    auto status = app.state().vpn.status();
    // An unreadable status counts as disconnected too, and no request is sent in either case.
    if (!status || status->status != VpnStatus::Connected) co_return empty_snapshot("disconnected", std::nullopt);
    const control_api::ControlRequest request{.path_or_url = "/connections", .timeout_ms = 2000};
    auto r = co_await control_api::fetch_control_endpoint(app, request);
    if (!r) co_return empty_snapshot("error", r.error().code);
    if (r->status < 200 || r->status > 299) co_return empty_snapshot("error", "HTTP_" + std::to_string(r->status));
    auto read = read_connections_snapshot(r->body);
    if (!read) co_return empty_snapshot("error", "PARSE_ERROR: " + read.error().message);
    auto snapshot = std::move(*read);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, the filter is skipped and the program's own connections stay in
    // the list.
    if (!ec) filter_current_application_connections(snapshot.connections, exe);
    co_return snapshot;
}

namespace {

// Runs `apply` unless a call delivered after `arrival` was applied already
// (0: not a page call, always applies); the lock keeps the check and the
// monitor change together. Page calls have distinct positions.
template <class F>
bool apply_monitor_call(BridgeState& state, std::uint64_t arrival, F&& apply) {
    // If start 7 was applied and stop 6 runs later, 6 <= 7 makes it ignored. Call 0 skips the test
    // and leaves the newest position as it was.
    auto applied = state.connections_monitor_newest_call.with([&](std::uint64_t& newest) {
        if (arrival != 0) {
            if (arrival <= newest) return false;
            newest = arrival;
        }
        apply();
        return true;
    });
    return applied.value_or(false);
}

// Call it only while holding the lock on the newest call. The advance retires a sleeping loop even
// if the flag is soon set again: loop 4 sleeps, a stop gives 5, a start gives 6, and 4 no longer
// matches.
void end_monitor(BridgeState& state) {
    state.connections_monitor_running.exchange(false);
    state.connections_monitor_generation.fetch_add(1);
}

}  // namespace

bool start_monitor(App& app, std::uint64_t interval_ms, std::uint64_t arrival) {
    BridgeState& state = app.state();
    return apply_monitor_call(state, arrival, [&] {
        // fetch_add returns the old number, so adding 1 gives the one now stored. Number and flag
        // must be set before the spawn, as the loop tests both before its first fetch. A loop
        // already running isn't waited for; it ends at its next test.
        const std::uint64_t generation = state.connections_monitor_generation.fetch_add(1) + 1;
        state.connections_monitor_running.store(true);
        const std::uint64_t interval = interval_ms >= 500 ? interval_ms : 1000;
        app.executor().spawn(monitor_loop(app, generation, interval));
    });
}

bool stop_monitor(BridgeState& state, std::uint64_t arrival) {
    return apply_monitor_call(state, arrival, [&] { end_monitor(state); });
}

void stop_monitor_now(BridgeState& state) {
    // With newest at 3 and 9 calls delivered, newest becomes 9: a start 8 still waiting is then
    // ignored, while call 10 applies. Taking the maximum keeps the position from moving back.
    state.connections_monitor_newest_call.with([&](std::uint64_t& newest) {
        // Read on the thread that delivers the pages' calls, this is the
        // position of the last call delivered so far: none of them applies later.
        newest = std::max(newest, state.ipc_arrival_sequence.load());
        end_monitor(state);
    });
}

Task<Status> close_connection(App& app, const std::string& id_ref) {
    // A coroutine keeps only the reference for such a parameter, and the caller's string may be
    // gone once it has suspended.
    const std::string id = id_ref;
    const control_api::ControlRequest request{
        .path_or_url = "/connections/" + control_api::encode_path_segment(id), .method = "DELETE", .timeout_ms = 2000};
    auto r = co_await control_api::fetch_control_endpoint(app, request);
    if (!r) co_return std::unexpected(r.error());
    // 404 means the connection is already gone, which is the wanted result.
    if ((r->status >= 200 && r->status <= 299) || r->status == 404) co_return Status{};
    co_return fail("SINGBOX_CLOSE_CONNECTION_FAILED",
                   "Failed to close connection " + id + ", status: " + control_api::status_with_reason(r->status));
}

Task<Status> close_all_connections(App& app) {
    const control_api::ControlRequest request{.path_or_url = "/connections", .method = "DELETE", .timeout_ms = 2000};
    auto r = co_await control_api::fetch_control_endpoint(app, request);
    if (!r) co_return std::unexpected(r.error());
    if (r->status >= 200 && r->status <= 299) co_return Status{};
    co_return fail("SINGBOX_CLOSE_ALL_CONNECTIONS_FAILED",
                   "Failed to close all connections, status: " + control_api::status_with_reason(r->status));
}

Task<Result<CloseManyOutcome>> close_many_connections(App& app, const std::vector<std::string>& ids_ref) {
    const std::vector<std::string> ids = ids_ref;
    if (ids.size() > 100) co_return fail("VALIDATION_ERROR", "ids must contain at most 100 items");
    std::vector<std::string> to_close;
    std::unordered_set<std::string> seen;
    for (const auto& raw : ids) {
        std::string id = trim(raw);
        if (id.empty() || id.size() > 256)
            co_return fail("VALIDATION_ERROR", "each connection id must contain between 1 and 256 characters");
        // Duplicates are found after trimming and the first occurrence sets the order: " a", "b",
        // "a" closes "a", then "b".
        if (seen.insert(id).second) to_close.push_back(std::move(id));
    }
    CloseManyOutcome outcome;
    for (auto& id : to_close) {
        // One failure doesn't stop the rest, and the call as a whole still succeeds, so the caller
        // must look at the failed list. With 2000 ms allowed per request, 100 ids that time out
        // may take about 200 seconds.
        auto closed = co_await close_connection(app, id);
        if (closed) outcome.closed_ids.push_back(id);
        else outcome.failed.push_back({id, closed.error().code, closed.error().message});
    }
    co_return outcome;
}

json to_json(const CloseManyOutcome& outcome) {
    json failed = json::array();
    for (const auto& f : outcome.failed) failed.push_back(json{{"code", f.code}, {"id", f.id}, {"message", f.message}});
    return json{{"closedIds", outcome.closed_ids}, {"failed", std::move(failed)}};
}

IconCache& get_icon_cache() {
    static IconCache cache;
    return cache;
}

json process_icon_answer(std::string_view path) {
    std::string key = trim(path);
    if (key.empty()) return json{{"dataUrl", nullptr}};
    auto& cache = get_icon_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (!cache.broken) {
            auto it = cache.entries.find(key);
            if (it != cache.entries.end())
                return json{{"dataUrl", it->second ? json(*it->second) : json(nullptr)}};
        }
    }
    // The lock was released in between, so another thread may have added the key; emplace then
    // leaves that entry alone.
    std::lock_guard lock(cache.mutex);
    if (!cache.broken) {
        // The whole map is emptied when a miss finds 301 entries, so it never exceeds 301 and
        // restarts with one.
        if (cache.entries.size() >= 301) cache.entries.clear();
        cache.entries.emplace(key, std::nullopt);
    }
    return json{{"dataUrl", nullptr}};
}

}  // namespace ravu2::connections
