#pragma once
// This machine's own addresses for the LAN sharing guard. The engine reads
// them from a rule-set file and reloads it when the file changes; while the
// engine runs with LAN sharing on, the file follows the machine's address list,
// so an address gained after the start is refused as well, without a restart.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace ravu2::singbox {

inline constexpr std::string_view kOwnAddressRuleSetTag = "lan-own-addresses";

// <app data>/sing-box/lan-own-addresses.json
std::filesystem::path own_address_rule_set_path(const std::filesystem::path& app_data_dir);

// The addresses of this machine's interfaces (of the calling thread's network
// namespace) as "a/32" and "a/128" entries, sorted, without duplicates. Those in
// 127.0.0.0/8 and ::1 are left out: the guard refuses them as a whole.
std::vector<std::string> local_interface_addresses();

// The rule set's source text: one rule holding every entry, or no rule at all
// for an empty list.
std::string own_address_rule_set_text(const std::vector<std::string>& cidrs);

// Writes the rule set (owner-only, swapped in by a rename) unless the file holds
// exactly that text already. Returns whether it wrote; the system's complaint
// when it could not.
std::expected<bool, std::string> write_own_address_rule_set(const std::filesystem::path& file,
                                                            const std::vector<std::string>& cidrs);

using AddressLister = std::function<std::vector<std::string>()>;

struct OwnAddressWatchTimings {
    // After the kernel reports an address change: the wait for the rest of a
    // burst (an interface coming up brings several) before the list is read.
    std::chrono::milliseconds settle{250};
    // The list is read again, and `keep_going` asked, at least this often.
    std::chrono::milliseconds recheck{15000};
};

// Keeps `file` equal to the rule set of what `list` gives: writes it at once,
// then again whenever an address change reported by the kernel changes the
// list. Ends once `keep_going` answers false. The reports are those of the
// network namespace of the thread that first runs the task. The list is read
// and the file written on the `blocking` pool (without one, on the task's own thread).
Task<void> follow_own_addresses(std::filesystem::path file, AddressLister list, std::function<bool()> keep_going,
                                OwnAddressWatchTimings timings = {}, asio::thread_pool* blocking = nullptr);

// After an engine start: with LAN sharing on, follows this machine's addresses
// into the rule set for as long as `engine_lives` answers true (that engine's
// process runs, whatever its status says). Either way an earlier follower ends.
void watch_own_addresses_for_engine(App& app, bool lan_sharing, std::function<bool()> engine_lives);

}  // namespace ravu2::singbox
