#include "runtime/control_inputs.hpp"

#include "platform/linux/process_util.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/settings_store.hpp"
#include "core/text.hpp"


namespace ravu2::runtime {

namespace {

bool is_virtual_interface(std::string_view name) {
    static constexpr std::array<std::string_view, 19> prefixes = {
        "lo", "tun", "tap", "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "wg", "utun",
        "zt", "tailscale", "cni", "flannel", "podman", "lxc", "lxdbr", "kube"};
    for (auto p : prefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

}  // namespace

Result<ControlSettings> load_control_settings(App& app) {
    auto s = store::load_settings(app);
    if (!s) return std::unexpected(s.error());
    return ControlSettings{.language = s->language,
                           .proxy_chain_mode = s->proxy_chain_mode,
                           .ad_block_primary_enabled = s->ad_block_primary_enabled,
                           .privacy_protection_enabled = s->privacy_protection_enabled,
                           .diagnostic_debug_enabled = s->diagnostic_debug_enabled};
}

Result<ControlSelection> load_control_selection(App& app) {
    auto s = store::load_selection(app);
    if (!s) return std::unexpected(s.error());
    return ControlSelection{.mode_key = s->mode_key, .node_id = s->node_id, .product_sid = s->product_sid};
}

std::vector<InterfaceAddress> parse_ip_addr_listing(std::string_view output) {
    std::vector<InterfaceAddress> pairs;
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto end = output.find('\n', pos);
        std::string_view line = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? output.size() : end + 1;
        // "<index>: <name> inet <addr>/<prefix> ..."
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 4 || fields[2] != "inet") continue;
        std::string name = to_lower_unicode(fields[1]);
        if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
        if (is_virtual_interface(name)) continue;
        auto addr = fields[3].substr(0, fields[3].find('/'));
        pairs.emplace_back(std::move(name), std::string(addr));
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::optional<std::vector<InterfaceAddress>> capture_network_env_default() {
    bool ok = false;
    auto out = run_capture({"ip", "-4", "-o", "addr", "show"}, &ok);
    if (!out || !ok) return std::nullopt;
    return parse_ip_addr_listing(*out);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, bool* ok) {
    if (ok) *ok = false;
    if (argv.empty()) return std::nullopt;
    auto run = platform::linux::run_command({argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt});
    if (!run) return std::nullopt;
    if (ok) *ok = run->success();
    return std::move(run->out);
}

}  // namespace ravu2::runtime
