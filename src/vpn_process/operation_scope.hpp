#pragma once
// The VPN operation permit and its busy flag, taken together by
// `VpnController::take_permit` for `with_operation` (vpn_process.hpp), the one
// entry every caller that starts, stops or restarts the engine goes through:
// the busy flag is set while the permit is held and both are given back on
// every way out of the scope, exceptions included.

#include <chrono>
#include <optional>
#include <utility>

#include "app/vpn_control.hpp"

namespace ravu2 {

class VpnOperationScope {
public:
    VpnOperationScope(VpnOperationScope&& other) noexcept
        : vpn_(std::exchange(other.vpn_, nullptr)), guard_(std::move(other.guard_)) {}
    VpnOperationScope& operator=(VpnOperationScope&&) = delete;
    VpnOperationScope(const VpnOperationScope&) = delete;
    ~VpnOperationScope() {
        if (vpn_) vpn_->busy_.store(false);
        guard_.release();
    }

    // Takes the permit only when it is free.
    static std::optional<VpnOperationScope> try_begin(VpnControlState& vpn) {
        auto guard = vpn.permit_.try_acquire();
        if (!guard) return std::nullopt;
        return VpnOperationScope(vpn, std::move(*guard));
    }
    // Waits for the permit.
    static Task<VpnOperationScope> begin(VpnControlState& vpn) {
        auto guard = co_await vpn.permit_.acquire();
        co_return VpnOperationScope(vpn, std::move(guard));
    }
    // Waits at most `limit`; none when the permit stayed taken.
    static Task<std::optional<VpnOperationScope>> begin_for(VpnControlState& vpn, std::chrono::milliseconds limit) {
        auto guard = co_await vpn.permit_.acquire_for(limit);
        if (!guard) co_return std::nullopt;
        co_return std::optional<VpnOperationScope>(VpnOperationScope(vpn, std::move(*guard)));
    }

private:
    VpnOperationScope(VpnControlState& vpn, AsyncPermit::Guard guard) : vpn_(&vpn), guard_(std::move(guard)) {
        vpn_->busy_.store(true);
    }

    VpnControlState* vpn_;
    AsyncPermit::Guard guard_;
};

}  // namespace ravu2
