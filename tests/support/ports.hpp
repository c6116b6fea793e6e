#pragma once
#include <chrono>
#include <functional>

namespace ravu2::test {

// A TCP port on 127.0.0.1 that no other test process is handed and that was
// free a moment ago. Drawn from outside the kernel's ephemeral range.
int free_tcp_port();
// The first of `count` consecutive such ports (count <= 40).
int free_tcp_ports(int count);
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Polls `check` until it holds; false when the limit passed first.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A socket listening on 127.0.0.1 that never accepts: a client's handshake
// never completes. Closed by close() or when the value goes away.
class SilentListener {
public:
    SilentListener();
    ~SilentListener() { close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace ravu2::test
