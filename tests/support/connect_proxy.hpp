#pragma once
// A small HTTP CONNECT proxy on 127.0.0.1 that logs the host of every tunnel.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravu2::test {

class ConnectProxy {
public:
    ConnectProxy();  // binds a free port and starts accepting
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    // "host:port" of every CONNECT request, in arrival order.
    std::vector<std::string> targets() const;

private:
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::thread> tunnels_;
};

}  // namespace ravu2::test
