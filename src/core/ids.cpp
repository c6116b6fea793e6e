#include "core/ids.hpp"

#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>

namespace ravu2 {

std::string uuid_v4() {
    std::uint8_t b[16];
    // Without the system's random source no identifier can be made; stop as key material does.
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace ravu2
