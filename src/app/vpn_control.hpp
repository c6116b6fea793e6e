#pragma once
// What the VPN controller (`vpn_process::VpnController`) owns: the connection
// (its phase, the active runtime's record, the engine process it runs), the
// status the pages see, the runtime-operation permit with its busy flag and
// waiter count, the operation epoch and the TUN watchdog's give-up counter. It
// lives in the shared state so every module can read it through the const
// accessors; only the controller and its operation scope write it.

#include <atomic>
#include <cstdint>
#include <filesystem>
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

struct ActiveRuntime {
    std::string client_runtime_id;  // UUID v4
    std::string profile;            // "system-proxy" or "tun"
    std::filesystem::path engine_path;
    std::filesystem::path config_path;
    std::uint64_t started_at_ms = 0;
    std::uint16_t mixed_port = 0;
    bool privileged = false;
};

// Where the connection stands. The pages see it as a status: Starting as
// "connecting", Stopping as "connected" with the stop's detail.
enum class ConnectionPhase : std::uint8_t {
    Disconnected,  // nothing of this client runs
    Starting,      // a start is under way
    Connected,     // the engine carries traffic
    Stopping,      // a stop is under way; the engine is still the one going down
    Error,         // the last operation, or the engine, failed; `cause` says why. An
                   // engine can still run (a failed stop, the TUN watchdog's give-up)
};

// The one answer to "is an engine up, and which".
struct VpnConnection {
    ConnectionPhase phase = ConnectionPhase::Disconnected;
    // The active runtime, once its start has recorded it; kept until that
    // engine is stopped or found gone.
    std::optional<ActiveRuntime> runtime;
    // The engine process this client started, while it lives: a serial that
    // its companions compare with theirs (0: none).
    std::uint64_t engine = 0;
    // An engine named by the pid file that this client did not start (an
    // earlier run's), as last seen.
    bool leftover_engine = false;
    // The engine's control API answers and may be asked (`runtime_connected`).
    bool engine_answers = false;
    std::optional<AppError> cause;  // in Error, when the failure had one

    // Something of an engine is there to stop: a runtime, an engine of this
    // client that lives or answers, or a leftover.
    bool holds_engine() const { return runtime.has_value() || engine != 0 || engine_answers || leftover_engine; }
};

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
    // None when the connection slot is broken.
    std::optional<VpnConnection> connection() const { return connection_.get(); }
    // The active runtime's record (none inside when there is no runtime); none
    // when the connection slot is broken.
    std::optional<std::optional<ActiveRuntime>> runtime() const {
        return connection_.with([](VpnConnection& c) { return c.runtime; });
    }
    // The engine process this client started, while it lives (0: none).
    std::uint64_t engine() const { return connection_.with([](VpnConnection& c) { return c.engine; }).value_or(0); }
    // The engine runtime is up: its control API may be asked. Set as the
    // connection changes and kept beside it for readers that never lock.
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

    mutable Guarded<VpnConnection> connection_;
    // The pages' view of the connection, written with it.
    mutable Guarded<VpnStatusSnapshot> status_;
    std::atomic<bool> runtime_connected_{false};
    std::atomic<std::uint64_t> engine_serials_{0};
    mutable AsyncPermit permit_;
    std::atomic<bool> busy_{false};
    std::atomic<std::uint32_t> permit_waiters_{0};
    std::atomic<std::uint64_t> operation_epoch_{0};
    std::atomic<std::uint32_t> recovery_attempts_{0};
};

}  // namespace ravu2
