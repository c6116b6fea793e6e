/*
 * Reads the system clock as whole milliseconds, clamping a negative count that would otherwise
 * wrap to a huge number.
 */
#include "core/clock.hpp"

#include <chrono>

namespace ravu2 {

std::uint64_t now_ms_u64() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace ravu2
