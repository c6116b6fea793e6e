/*
 * Maps a status to its fixed lowercase text and, for an error that has a cause, adds that cause's
 * code and details to the caller's JSON payload.
 */
#include "app/vpn_control.hpp"

namespace ravu2 {

std::string_view vpn_status_text(VpnStatus status) {
    switch (status) {
        case VpnStatus::Disconnected:
            return "disconnected";
        case VpnStatus::Connecting:
            return "connecting";
        case VpnStatus::Connected:
            return "connected";
        case VpnStatus::Error:
            return "error";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "disconnected";
}

void add_status_cause(nlohmann::json& payload, const VpnStatusSnapshot& status) {
    if (status.status != VpnStatus::Error || !status.cause) return;
    payload["errorCode"] = status.cause->code;
    // A cause without details gives JSON null, so both keys appear together.
    payload["errorDetails"] = status.cause->details.value_or(nlohmann::json(nullptr));
}

}  // namespace ravu2
