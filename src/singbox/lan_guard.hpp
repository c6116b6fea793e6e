#pragma once
// The LAN sharing guard: what a device on the network may not reach through the
// local proxy (this machine, by any of the addresses it answers to), and the
// follower that keeps the engine on the machine's current address list.
//
// The addresses live in a rule-set file that the engine reloads when the file
// changes. Each version of the file carries a marker name that the engine's
// DNS answers for only while it holds that version, so the follower asks the
// engine whether it took a new list instead of trusting its file watch; when
// the engine does not follow the file (no watch could be made, or the folder
// it watches was replaced), the engine is restarted onto the new list.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace ravu2::singbox {

inline constexpr std::string_view kOwnAddressRuleSetTag = "lan-own-addresses";
// Names in this zone exist only to ask the engine which version of the list it holds.
inline constexpr std::string_view kOwnAddressMarkerZone = "lan-own-addresses.invalid";

// <app data>/sing-box/lan-own-addresses.json
std::filesystem::path own_address_rule_set_path(const std::filesystem::path& app_data_dir);

// Everything of this machine (of the calling thread's network namespace) that
// a packet may be addressed to: its interface addresses, the subnet broadcast
// address of each IPv4 subnet and the subnet-router anycast address of each
// IPv6 prefix, and the kernel's local, broadcast and anycast routes (an AnyIP
// prefix as a whole). Entries "a/len", sorted, without duplicates; those inside
// 127.0.0.0/8 and ::1 are left out, the guard refuses them as a whole.
std::vector<std::string> local_interface_addresses();

// The rule set's source text: one rule holding every entry and the marker name
// of this version of the list.
std::string own_address_rule_set_text(const std::vector<std::string>& cidrs, std::string_view marker);
// The entries of a rule-set text written above; none when it is not one.
std::optional<std::vector<std::string>> own_address_rule_set_entries(std::string_view text);
// A new marker name in kOwnAddressMarkerZone.
std::string new_own_address_marker();

// Writes the rule set (owner-only, swapped in by a rename) unless the file holds
// exactly that text already. Returns whether it wrote; the system's complaint
// when it could not.
std::expected<bool, std::string> write_own_address_rule_set(const std::filesystem::path& file,
                                                            const std::vector<std::string>& cidrs,
                                                            std::string_view marker);

// With LAN sharing on: the route rules, first in the route, that keep
// connections reaching the mixed inbound from outside the machine off loopback,
// link-local, multicast, broadcast, IPv4-mapped and the machine's own
// addresses, by address or by a name that resolves to one, for every datagram
// of a UDP association as for TCP; and the DNS rules that answer the marker
// names. The own addresses are the rule set in `own_addresses_file`. In TUN
// mode the TUN inbounds lose the loopback route exclusions, so that the
// proxy's answers to the network leave by the LAN's own route.
void apply_lan_sharing_guard(json& document, const std::filesystem::path& own_addresses_file);

using AddressLister = std::function<std::vector<std::string>()>;

struct OwnAddressWatchTimings {
    // After the kernel reports an address change the list is written at once,
    // and once more after this wait for the rest of a burst (an interface
    // coming up brings several reports).
    std::chrono::milliseconds settle{250};
    // The list is read again, and `keep_going` asked, at least this often.
    std::chrono::milliseconds recheck{15000};
    // How long the engine has to take a new list before it counts as not
    // following its file (it waits 100 ms after a write, then reads the file).
    std::chrono::milliseconds confirm{3000};
    std::chrono::milliseconds confirm_poll{50};
};

struct OwnAddressFollowing {
    std::filesystem::path file;
    AddressLister list;
    std::function<bool()> keep_going;
    // Whether the engine holds the version of the list with this marker; none
    // when it gave no answer.
    std::function<Task<std::optional<bool>>(std::string marker)> engine_holds;
    // Puts the engine on the file's list another way (a restart); called when a
    // changed list was not taken.
    std::function<void()> reapply;
    OwnAddressWatchTimings timings{};
    // Where the list is read and the file written (without one, on the task's own thread).
    asio::thread_pool* blocking = nullptr;
};

// Keeps the engine on the rule set of what `list` gives: writes the file at
// once with a fresh marker and asks whether the engine took it, then again
// whenever an address or local route change reported by the kernel, or the
// periodic read, changes the list. Ends once `keep_going` answers false. The
// reports are those of the network namespace of the thread that first runs the task.
Task<void> follow_own_addresses(OwnAddressFollowing following);

// The engine's answer through its control API for a marker name.
Task<std::optional<bool>> engine_holds_own_address_marker(App& app, std::string marker);

// After an engine start: with LAN sharing on, keeps that engine on this
// machine's addresses for as long as `engine_lives` answers true (that engine's
// process runs, whatever its status says); `reapply` restarts it. Either way an
// earlier follower ends.
void watch_own_addresses_for_engine(App& app, bool lan_sharing, std::function<bool()> engine_lives,
                                    std::function<void()> reapply);

}  // namespace ravu2::singbox
