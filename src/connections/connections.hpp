#pragma once
// The engine's connection list as the client shows it: typed records, the
// own-process filter, the monitor that pushes snapshots to the inspector and
// the close commands.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace ravu2::connections {

struct ConnectionMetadata {
    std::optional<std::string> network;
    std::optional<std::string> type;
    std::optional<std::string> source_ip;
    std::optional<std::string> source_port;
    std::optional<std::string> destination_ip;
    std::optional<std::string> destination_port;
    std::optional<std::string> host;
    std::optional<std::string> sniff_host;
    std::optional<std::string> process;
    std::optional<std::string> process_path;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> inbound_name;
};

struct ConnectionRecord {
    std::string id;
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> outbound;
    std::vector<std::string> chains;
    std::optional<std::string> rule;
    std::optional<std::string> rule_payload;
    ConnectionMetadata metadata;
};

struct ConnectionSnapshot {
    std::uint64_t sampled_at_ms = 0;
    std::string state = "disconnected";
    std::optional<std::uint64_t> upload_total_bytes;
    std::optional<std::uint64_t> download_total_bytes;
    std::vector<ConnectionRecord> connections;
    std::optional<std::string> error_code;
};

// JSON forms, keys in declaration order, absent values as null.
ordered_json to_json(const ConnectionMetadata& m);
ordered_json to_json(const ConnectionRecord& r);
ordered_json to_json(const ConnectionSnapshot& s);

ConnectionSnapshot normalize_connections_snapshot(const json& document);
std::optional<ConnectionRecord> parse_connection_record(const json& element);
// The same reading straight from the answer's text (no document is built);
// an unreadable text is an error whose message is the reader's description.
Result<ConnectionSnapshot> read_connections_snapshot(std::string_view body);

// Hands back to the system the memory a poll has freed. A poll resumes on
// whichever thread of the runtime's pool is free, and each thread's allocator
// keeps what that thread freed for its own later use: without this, every
// such thread keeps room for the largest answer it ever read (at 3,000
// connections several MiB each), long after the inspector has closed. The
// first call also fixes the allocator's mmap and trim thresholds at their
// default 128 KiB for the rest of the process (glibc would otherwise raise
// them to the largest block freed, beyond what a trim gives back).
void release_freed_memory();

std::string normalize_process_identity(std::string_view text);
std::optional<std::string> process_basename(std::string_view text);
bool is_current_application_process(const ConnectionRecord& record, const std::filesystem::path& executable);
void filter_current_application_connections(std::vector<ConnectionRecord>& records, const std::filesystem::path& executable);

// Snapshot of the running engine's connections; failures are carried inside.
Task<ConnectionSnapshot> fetch_connections_snapshot(App& app);

// Starts a new monitor generation (intervals below 500 become 1000).
//
// `arrival` is the page call's delivery position (IpcInvokeRequest::arrival).
// The worker threads may run a page's stop after the start it sent next; that
// stop belongs to the older start and must not end the new one. So a start or
// stop applies only when no call delivered after it has been applied already;
// otherwise it is ignored and false is returned. 0 (not a page call) always applies.
bool start_monitor(App& app, std::uint64_t interval_ms, std::uint64_t arrival);
// Clears the running flag, then advances the generation (same rule for `arrival`).
bool stop_monitor(BridgeState& state, std::uint64_t arrival);
// The core's own stop (the inspector window went away): always applies, and
// every page call delivered before it counts as older.
void stop_monitor_now(BridgeState& state);

// Awaited at once; the arguments are copied when the operation starts.
Task<Status> close_connection(App& app, const std::string& id);
Task<Status> close_all_connections(App& app);

struct CloseFailure {
    std::string id;
    std::string code;
    std::string message;
};
struct CloseManyOutcome {
    std::vector<std::string> closed_ids;
    std::vector<CloseFailure> failed;
};
// Validates all ids first ("VALIDATION_ERROR"), then closes them one by one.
Task<Result<CloseManyOutcome>> close_many_connections(App& app, const std::vector<std::string>& ids);
json to_json(const CloseManyOutcome& outcome);

// Process path -> icon data URL (never produced on Linux).
struct IconCache {
    std::mutex mutex;
    bool broken = false;
    std::map<std::string, std::optional<std::string>> entries;
};
IconCache& get_icon_cache();
// The "app:getProcessIcon" look-up: {"dataUrl": null} on Linux.
json process_icon_answer(std::string_view path);

}  // namespace ravu2::connections
