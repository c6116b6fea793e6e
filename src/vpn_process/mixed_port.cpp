/*
 * Finds a TCP port that the local proxy can listen on, starting from the requested one and moving
 * upwards. Each candidate is tested by really binding and listening on it, and the first success
 * wins. Failed attempts are kept with their error texts, both for the error shown when no port is
 * left and for log output.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

// Gives the requested port and up to eight above it: 2080 yields 2080 to 2088, while 65530 yields
// six ports ending at 65535. Port 0 yields none.
std::vector<std::uint16_t> mixed_port_candidates(std::uint16_t requested) {
    std::vector<std::uint16_t> out;
    if (requested == 0) return out;
    // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never pass
    // the limit.
    for (std::uint32_t p = requested; p <= static_cast<std::uint32_t>(requested) + 8 && p <= 65535; ++p)
        out.push_back(static_cast<std::uint16_t>(p));
    return out;
}

// Must name the same address that probe_mixed_port_candidate binds, since error texts quote it.
std::string listen_address_for(bool allow_lan) { return allow_lan ? "0.0.0.0" : "127.0.0.1"; }

std::expected<void, std::string> probe_mixed_port_candidate(std::uint16_t port, bool allow_lan) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    int one = 1;
    std::expected<void, std::string> result;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = allow_lan ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    // The first failing call ends the chain, and its errno is read before close() can change it.
    // On Linux, SO_REUSEADDR may let a bind succeed beside another bound socket that is not
    // listening, so listen() is part of the test.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
        result = std::unexpected(os_error_text(errno));
    ::close(fd);
    return result;
}

// Earlier failures are returned with a success too: if 2080 is busy and 2081 is free, 2081 is
// selected and `attempts` holds 2080 with its error.
Result<MixedPortSelection> select_available_mixed_port(std::uint16_t requested_port, bool allow_lan) {
    MixedPortSelection sel;
    sel.requested_port = requested_port;
    for (auto port : mixed_port_candidates(requested_port)) {
        auto probe = probe_mixed_port_candidate(port, allow_lan);
        if (probe) {
            sel.selected_port = port;
            return sel;
        }
        sel.attempts.emplace_back(port, probe.error());
    }
    const std::string listen = listen_address_for(allow_lan);
    std::string tried;
    json ports = json::array();
    for (const auto& [p, _] : sel.attempts) {
        if (!tried.empty()) tried += ", ";
        tried += std::to_string(p);
        ports.push_back(p);
    }
    if (tried.empty()) tried = "none";
    // No attempts means the requested port was 0; otherwise the last candidate's error is the
    // reason.
    const std::string reason = sel.attempts.empty() ? "port must be between 1 and 65535" : sel.attempts.back().second;
    return fail("MIXED_PORT_UNAVAILABLE",
                "Unable to bind the local proxy port. Tried " + tried + " on " + listen +
                    ". Close the application using one of these ports or choose another port in Settings.",
                json{{"requestedPort", requested_port}, {"attemptedPorts", ports}, {"listenAddress", listen},
                     {"reason", reason}});
}

// One failed attempt reads [(2080, "Address already in use (os error 98)")]; an empty list reads
// []. Quotes and backslashes in the text are escaped.
std::string attempts_debug(const std::vector<std::pair<std::uint16_t, std::string>>& attempts) {
    std::string out = "[";
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (i) out += ", ";
        out += "(" + std::to_string(attempts[i].first) + ", \"";
        for (char c : attempts[i].second) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\")";
    }
    return out + "]";
}

}  // namespace ravu2::vpn_process
