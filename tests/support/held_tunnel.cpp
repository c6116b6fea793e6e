/*
 * Opens a socket to a proxy on loopback, asks it by CONNECT for another loopback port and keeps
 * the socket until destruction. The constructor returns only after a 200 status line, so a
 * finished HeldTunnel owns an open descriptor. engine_tracks() then looks for the tunnel's local
 * port in the control API's list.
 */
#include "support/held_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/http_client.hpp"

namespace ravu2::test {

HeldTunnel::HeldTunnel(int proxy_port, int target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("proxy refused");
    }
    const std::string target = "127.0.0.1:" + std::to_string(target_port);
    const std::string hello = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    std::string head;
    // Reading single bytes up to the blank line leaves the tunnel's own data in the socket. A
    // failed or short send leaves head empty, which the next check rejects.
    if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    }
    // The destructor does not run for a constructor that throws, so the descriptor is closed here
    // by hand.
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        ::close(fd_);
        throw std::runtime_error("CONNECT refused: " + head);
    }
}

HeldTunnel::~HeldTunnel() { ::close(fd_); }

int HeldTunnel::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool engine_tracks(int control_port, const std::string& secret, const HeldTunnel& tunnel) {
    HttpClient http;
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(control_port) + "/connections";
    req.headers = {{"Authorization", "Bearer " + secret}};
    auto r = http.send(req);
    // An unreachable API or a refused secret also gives false, the same answer as an untracked
    // tunnel.
    if (!r || r->status != 200) return false;
    const auto doc = nlohmann::json::parse(r->body, nullptr, false);
    if (!doc.is_object()) return false;
    for (const auto& c : doc.value("connections", nlohmann::json::array()))
        if (c["metadata"].value("sourcePort", "") == std::to_string(tunnel.local_port())) return true;
    return false;
}

}  // namespace ravu2::test
