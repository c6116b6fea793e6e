/*
 * Captures which IPv4 addresses the machine's network interfaces hold, as sorted pairs of name and
 * address, so that two snapshots can be compared directly. The text comes from the `ip` command
 * and is parsed separately from running it. Interfaces with names typical of loopback, tunnels,
 * bridges and containers are left out.
 */
#include "vpn_process/network_snapshot.hpp"

#include <algorithm>
#include <array>

#include "platform/linux/process_util.hpp"
#include "core/text.hpp"

namespace ravu2::platform {

namespace {

// Expects a lower-case name, as the prefixes are matched exactly. "tun0" and "br-1a" are skipped,
// while "br0" and "wlan0" are kept.
bool skipped_interface(const std::string& name) {
    if (name.size() == 1) return false;
    static constexpr std::array<std::string_view, 16> prefixes = {
        "lo", "utun", "tun", "tap", "wg", "bridge", "br-", "virbr", "docker", "veth", "awdl", "llw", "stf", "gif",
        "ipsec", "ap"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// Runs of spaces and tabs count as one separator, so no empty token appears and column positions
// stay reliable.
std::vector<std::string> split_ws(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// Expects one address per line: "2: eth0 inet A/24 scope global" gives the pair (eth0, A). Lines
// with fewer than four tokens or without a value after "inet" are passed over.
NetworkEnvSnapshot parse_network_env(std::string_view text) {
    NetworkEnvSnapshot pairs;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tokens = split_ws(line);
        if (tokens.size() < 4) continue;
        std::string name = tokens[1];
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (skipped_interface(name)) continue;
        auto it = std::find(tokens.begin(), tokens.end(), "inet");
        if (it == tokens.end() || it + 1 == tokens.end()) continue;
        std::string addr = *(it + 1);
        // Drops the prefix length, so a change of the mask alone does not alter the snapshot.
        if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
        pairs.emplace_back(std::move(name), std::move(addr));
    }
    // Makes the result independent of the command's output order and brings equal pairs together,
    // which std::unique needs. An interface with two addresses keeps both.
    std::stable_sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

// No value means the command could not be run or failed; an empty list means it worked but no
// interface qualified.
std::optional<NetworkEnvSnapshot> capture_network_env() {
    auto run = linux::run_command({"ip", {"-4", "-o", "addr", "show"}, std::nullopt});
    if (!run || !run->success()) return std::nullopt;
    return parse_network_env(to_valid_utf8(run->out));
}

}  // namespace ravu2::platform
