#pragma once
// The VPN operation permit and its busy flag, taken together by
// `with_operation` (vpn_process.hpp), the one entry every caller that starts,
// stops or restarts the engine goes through: the busy flag is set while the
// permit is held and both are given back on every way out of the scope,
// exceptions included.

#include <chrono>
#include <optional>
#include <utility>

#include "app/bridge_state.hpp"

namespace ravu2 {

class VpnOperationScope {
public:
    VpnOperationScope(VpnOperationScope&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), guard_(std::move(other.guard_)) {}
    VpnOperationScope& operator=(VpnOperationScope&&) = delete;
    VpnOperationScope(const VpnOperationScope&) = delete;
    ~VpnOperationScope() {
        if (state_) state_->vpn_operation_busy.store(false);
        guard_.release();
    }

    // Takes the permit only when it is free.
    static std::optional<VpnOperationScope> try_begin(BridgeState& state) {
        auto guard = state.vpn_operation_lock.try_acquire();
        if (!guard) return std::nullopt;
        return VpnOperationScope(state, std::move(*guard));
    }
    // Waits for the permit.
    static Task<VpnOperationScope> begin(BridgeState& state) {
        auto guard = co_await state.vpn_operation_lock.acquire();
        co_return VpnOperationScope(state, std::move(guard));
    }
    // Waits at most `limit`; none when the permit stayed taken.
    static Task<std::optional<VpnOperationScope>> begin_for(BridgeState& state, std::chrono::milliseconds limit) {
        auto guard = co_await state.vpn_operation_lock.acquire_for(limit);
        if (!guard) co_return std::nullopt;
        co_return std::optional<VpnOperationScope>(VpnOperationScope(state, std::move(*guard)));
    }

private:
    VpnOperationScope(BridgeState& state, AsyncPermit::Guard guard) : state_(&state), guard_(std::move(guard)) {
        state_->vpn_operation_busy.store(true);
    }

    BridgeState* state_;
    AsyncPermit::Guard guard_;
};

}  // namespace ravu2
