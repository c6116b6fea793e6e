/*
 * Runs a small CONNECT proxy on loopback, so tests can see which targets a client asks for. One
 * thread accepts connections and starts a further thread per client, which reads the request head,
 * records the target, dials it and then copies bytes both ways. The mutex guards the target list
 * and the list of tunnel threads, which these threads share with the test's own. Destruction stops
 * the accepting thread first and then waits for the tunnels.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ravu2::test {
namespace {

// Tries each resolved address, IPv4 or IPv6, until one connects. Returns -1 when the name does not
// resolve or no address answers; otherwise the caller owns the descriptor.
int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype, 0);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Copies in both directions until either side closes or fails, a send comes up short, or 30
// seconds pass with no traffic. The end of one direction ends both; the caller closes the sockets.
void relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, 30000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("connect proxy could not bind");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind left the port at 0, so the system picked a free one and getsockname reports which.
    // This is set before the accept thread starts.
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0 || stopping_) {
                if (c >= 0) ::close(c);
                return;
            }
            std::lock_guard lock(mutex_);
            tunnels_.emplace_back([this, c] { serve(c); });
        }
    });
}

ConnectProxy::~ConnectProxy() {
    // Set before the shutdown wakes accept, so the loop ends even if that accept returned a
    // client.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    // Joins outside the lock: a tunnel thread still in serve takes the same mutex to record its
    // target, and joining while holding it would deadlock. No thread can be added by now, as the
    // accept thread has ended.
    std::vector<std::thread> tunnels;
    {
        std::lock_guard lock(mutex_);
        tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::serve(int client) {
    std::string head;
    char ch;
    // Reads one byte at a time so that nothing after the blank line is consumed; those bytes
    // belong to the tunnel and are left for relay. The head is capped at 8192 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (::recv(client, &ch, 1, 0) != 1) {
            ::close(client);
            return;
        }
        head += ch;
    }
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    if (head.rfind("CONNECT ", 0) != 0 || sp2 == std::string::npos) {
        ::send(client, "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 35, MSG_NOSIGNAL);
        ::close(client);
        return;
    }
    // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, which gives the 15
    // characters "example.com:443".
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
        // Recorded before dialling, so a target that cannot be reached is listed too.
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
    }
    std::string host = target, port = "443";
    // The last colon separates the port, so "[::1]:8443" gives "[::1]" and "8443"; the brackets
    // are then removed because getaddrinfo expects the bare address.
    if (auto colon = target.rfind(':'); colon != std::string::npos) {
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const int upstream = connect_to(host, port);
    if (upstream < 0) {
        ::send(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
        ::close(client);
        return;
    }
    static constexpr char kOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    ::send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    relay(client, upstream);
    ::close(upstream);
    ::close(client);
}

}  // namespace ravu2::test
