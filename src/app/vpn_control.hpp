#pragma once
// What the VPN controller (`vpn_process::VpnController`) owns: the status,
// whether the engine runtime is up, the runtime-operation permit with its busy
// flag and waiter count, the operation epoch and the TUN watchdog's give-up
// counter. It lives in the shared state so every module can read it through
// the const accessors; only the controller and its operation scope write it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/executor.hpp"
#include "core/app_error.hpp"
#include "core/guarded.hpp"

namespace ravu2 {

enum class VpnStatus : std::uint8_t { Disconnected, Connecting, Connected, Error };

// "disconnected", "connecting", "connected", "error": the text the pages, the
// tray, the device report and the log see.
std::string_view vpn_status_text(VpnStatus status);

struct VpnStatusSnapshot {
    VpnStatus status = VpnStatus::Disconnected;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> connected_at_ms;
    // The refused operation behind an "error" status, when there is one: the pages word the
    // error by its code in the user's language instead of showing the detail text.
    std::optional<AppError> cause;
};

// Adds "errorCode" and "errorDetails" to a status payload whose error has a cause; other
// payloads keep their four keys.
void add_status_cause(nlohmann::json& payload, const VpnStatusSnapshot& status);

class VpnOperationScope;
namespace vpn_process {
class VpnController;
}
// Lets a test put the state where it needs it (defined in tests/support).
struct VpnControlTestAccess;

class VpnControlState {
public:
    // None when the status slot is broken.
    std::optional<VpnStatusSnapshot> status() const { return status_.get(); }
    VpnStatus status_or_disconnected() const {
        auto s = status();
        return s ? s->status : VpnStatus::Disconnected;
    }
    // The engine runtime is up: its control API may be asked.
    bool runtime_connected() const { return runtime_connected_.load(); }
    // An operation holds the permit.
    bool busy() const { return busy_.load(); }
    bool permit_held() const { return permit_.held(); }
    // Operations waiting for the permit while another holds it.
    std::uint32_t permit_waiters() const { return permit_waiters_.load(); }
    // Advances with every user request: a waiting automatic reconnect that sees
    // it move gives up.
    std::uint64_t operation_epoch() const { return operation_epoch_.load(); }
    // Consecutive TUN recovery restarts without a successful probe.
    std::uint32_t recovery_attempts() const { return recovery_attempts_.load(); }

private:
    friend class vpn_process::VpnController;
    friend class VpnOperationScope;
    friend struct VpnControlTestAccess;

    mutable Guarded<VpnStatusSnapshot> status_;
    std::atomic<bool> runtime_connected_{false};
    mutable AsyncPermit permit_;
    std::atomic<bool> busy_{false};
    std::atomic<std::uint32_t> permit_waiters_{0};
    std::atomic<std::uint64_t> operation_epoch_{0};
    std::atomic<std::uint32_t> recovery_attempts_{0};
};

}  // namespace ravu2
