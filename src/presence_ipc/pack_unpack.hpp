#pragma once
// The 8-byte frame header of the Discord IPC: opcode, then body length, each
// an unsigned 32-bit little-endian number.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace ravu2::presence_ipc::pack_unpack {

std::array<std::uint8_t, 8> pack(std::uint32_t opcode, std::uint32_t length);
// (opcode, length); anything but exactly 8 bytes is an error.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> unpack(std::span<const std::uint8_t> bytes);

}  // namespace ravu2::presence_ipc::pack_unpack
