#pragma once
// A CONNECT tunnel through an engine's mixed port, held open until the value
// goes away or the engine closes it; the engine's "/connections" names it by
// the tunnel's own port.

#include <string>

namespace ravu2::test {

class HeldTunnel {
public:
    // Throws when the proxy refuses the connection or the CONNECT.
    HeldTunnel(int proxy_port, int target_port);
    ~HeldTunnel();
    HeldTunnel(const HeldTunnel&) = delete;
    HeldTunnel& operator=(const HeldTunnel&) = delete;
    // The tunnel's own port, which names it among the engine's connections.
    int local_port() const;

private:
    int fd_ = -1;
};

// Whether the engine behind the control API on 127.0.0.1:`control_port` still
// tracks the tunnel.
bool engine_tracks(int control_port, const std::string& secret, const HeldTunnel& tunnel);

}  // namespace ravu2::test
