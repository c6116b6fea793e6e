#include "vpn_process/network_snapshot.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "text.hpp"

extern char** environ;

namespace ravu2::platform {

namespace {

bool skipped_interface(const std::string& name) {
    if (name.size() == 1) return false;
    static constexpr std::array<std::string_view, 16> prefixes = {
        "lo", "utun", "tun", "tap", "wg", "bridge", "br-", "virbr", "docker", "veth", "awdl", "llw", "stf", "gif",
        "ipsec", "ap"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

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
        if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
        pairs.emplace_back(std::move(name), std::move(addr));
    }
    std::stable_sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::optional<NetworkEnvSnapshot> capture_network_env() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"ip", "-4", "-o", "addr", "show", nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "ip", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
    return parse_network_env(to_valid_utf8(text));
}

}  // namespace ravu2::platform
