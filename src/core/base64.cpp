/*
 * Converts between raw bytes and base64 text, with one alphabet table serving both directions.
 * Encoding packs three bytes into a 24-bit word and takes it out as four 6-bit indexes; decoding
 * rebuilds the same word and splits it into bytes. Decoding stops at the first bad group and then
 * returns none, not the bytes gathered so far.
 */
#include "core/base64.hpp"

namespace ravu2 {
namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for an input shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One or two bytes are left here: "M" gives "TQ==", "Ma" gives "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0) return std::nullopt;
            auto pos = kB64.find(c);
            if (pos == std::string_view::npos) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(pos);
        }
        // Bits that no output byte carries must be zero, so each value has one spelling: "TQ=="
        // decodes to "M", while "TR==" leaves 0x1000 here and is refused.
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace ravu2
