#include "support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace ravu2::test {

namespace {

// Test servers take their ports from a range the kernel never hands out as an
// ephemeral port, so an outgoing connection of another test cannot take a port
// between our check and the server's bind. Each test process claims a block of
// that range with a lock file held for its whole life; parallel processes (and
// parallel checkouts on one machine) therefore never get the same port.
constexpr int kBlockSize = 40;
constexpr int kLowest = 21000;  // above the client's default proxy ports (20808..)

struct PortBlock {
    std::mutex mutex;
    int lock_fd = -1;
    int first = 0;
    int next = 0;
    int block_index = -1;
};

PortBlock& block() {
    static PortBlock b;
    return b;
}

std::pair<int, int> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 32768, hi = 60999;
    if (in) in >> lo >> hi;
    return {lo, hi};
}

// The usable range lies below the ephemeral range (or above it, when the
// ephemeral range starts low).
std::pair<int, int> usable_range() {
    auto [lo, hi] = ephemeral_range();
    if (lo - 1 - kLowest >= kBlockSize * 16) return {kLowest, lo - 1};
    return {hi + 1, 65535};
}

bool can_bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Claims the first block (after `after`) whose lock file no other process holds.
bool claim_block(PortBlock& b, int after) {
    const auto [lo, hi] = usable_range();
    const int blocks = (hi - lo + 1) / kBlockSize;
    const std::string dir = "/tmp/ravu2-test-ports";
    ::mkdir(dir.c_str(), 01777);
    ::chmod(dir.c_str(), 01777);
    // Start at a pid-derived block so processes rarely contend for the same lock.
    const int start = (after < 0) ? static_cast<int>(::getpid()) % blocks : after + 1;
    for (int i = 0; i < blocks; ++i) {
        const int index = (start + i) % blocks;
        const std::string path = dir + "/block-" + std::to_string(lo) + "-" + std::to_string(index) + ".lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (b.lock_fd >= 0) ::close(b.lock_fd);
        b.lock_fd = fd;
        b.block_index = index;
        b.first = lo + index * kBlockSize;
        b.next = b.first;
        return true;
    }
    return false;
}

}  // namespace

int free_tcp_ports(int count) {
    auto& b = block();
    std::lock_guard lock(b.mutex);
    for (int attempts = 0; attempts < 64 && count <= kBlockSize; ++attempts) {
        if (b.lock_fd < 0 || b.next + count > b.first + kBlockSize) {
            if (!claim_block(b, b.block_index)) break;
        }
        const int port = b.next;
        b.next += count;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = can_bind(port + i);
        if (all) return port;
    }
    // Every block is taken: fall back to a kernel-chosen port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int free_tcp_port() { return free_tcp_ports(1); }

bool wait_for_port(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
        close();
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

void SilentListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ravu2::test
