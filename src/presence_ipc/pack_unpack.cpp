/*
 * Converts the frame header to and from bytes by shifting, so the result does not depend on the
 * byte order of the machine.
 */
#include "presence_ipc/pack_unpack.hpp"

namespace ravu2::presence_ipc::pack_unpack {
namespace {

// Lowest byte first: 300 (0x12C) becomes 2C 01 00 00.
void put_le32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    // The cast comes before the shift because a byte promotes to signed int, where shifting by 24
    // could reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return v;
}

}  // namespace

std::array<std::uint8_t, 8> pack(std::uint32_t opcode, std::uint32_t length) {
    std::array<std::uint8_t, 8> out{};
    put_le32(out.data(), opcode);
    put_le32(out.data() + 4, length);
    return out;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> unpack(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 8) return std::unexpected("a frame header has 8 bytes, got " + std::to_string(bytes.size()));
    return std::pair{get_le32(bytes.data()), get_le32(bytes.data() + 4)};
}

}  // namespace ravu2::presence_ipc::pack_unpack
