#pragma once
#include <chrono>

namespace ravu2::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ravu2::test
