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
    return "disconnected";
}

}  // namespace ravu2
