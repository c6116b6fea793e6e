#pragma once
// Wall-clock time as the core stores and sends it.

#include <cstdint>

namespace ravu2 {

// Milliseconds since the Unix epoch (0 for a clock set before it).
std::uint64_t now_ms_u64();

}  // namespace ravu2
