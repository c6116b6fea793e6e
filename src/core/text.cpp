/*
 * Trims, case-maps, validates and repairs UTF-8 text that may contain broken bytes. The
 * Unicode-aware functions step through the text with decode, which yields a code point and its
 * byte length, or nothing. They differ in their answer to nothing: trimming stops there, case
 * mapping copies the byte, is_valid_utf8 returns false and to_valid_utf8 inserts a replacement.
 * The ASCII helpers work on single bytes instead, which leaves multi-byte sequences untouched.
 */
#include "core/text.hpp"

#include <cstdint>
#include <optional>

namespace ravu2 {
namespace {

// Decodes one code point at s[i]; none for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t i) {
    // The caller must ensure i < s.size(), as this byte is read without a check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return std::pair{char32_t(b0), std::size_t(1)};
    std::size_t len = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the length, its low bits the start of the value. E3 80
    // 80 has length 3 and starts with 3; the two further bytes add six bits each, giving 0x3000,
    // the ideographic space.
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 A0 would decode to 0x20,
    // but two bytes must encode at least 0x80.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trim_view(std::string_view s) {
    // Most texts start and end with a printable ASCII character: nothing to trim.
    auto ascii_solid = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !is_white_space(b);
    };
    if (!s.empty() && ascii_solid(s.front()) && ascii_solid(s.back())) return s;
    std::size_t start = 0;
    while (start < s.size()) {
        auto d = decode(s, start);
        if (!d || !is_white_space(d->first)) break;
        start += d->second;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the previous code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        auto d = decode(s, k);
        // The decoded sequence must end exactly at `end`. With a space followed by a stray 0x80
        // byte, the step back lands on the space, whose length of 1 falls short of `end`, so
        // trimming stops and both bytes stay.
        if (!d || k + d->second != end || !is_white_space(d->first)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) { return trim_view(s).empty(); }

namespace {

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii_char(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
    return true;
}

namespace {

// Applies `map` to every decoded code point; bytes that do not decode pass unchanged.
template <class F>
std::string map_code_points(std::string_view s, F map) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        if (!d) {
            // Moves on by one byte only, so a valid character right after a broken one is still
            // found.
            out += s[i++];
            continue;
        }
        append_utf8(out, map(d->first));
        i += d->second;
    }
    return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
    return map_code_points(s, [](char32_t c) -> char32_t {
        if (c >= 'A' && c <= 'Z') return c + 32;
        // 0xD7 is the multiplication sign, which lies among the letters but has no case.
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
        if (c >= 0x410 && c <= 0x42F) return c + 32;
        // This Cyrillic row has its lower case 80 places on, not 32: U+0401 becomes U+0451.
        if (c >= 0x400 && c <= 0x40F) return c + 80;
        return c;
    });
}

std::string to_upper_unicode(std::string_view s) {
    return map_code_points(s, [](char32_t c) -> char32_t {
        if (c >= 'a' && c <= 'z') return c - 32;
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
        // 0x3C2, the final sigma, is left as it is, since 32 below it lies an unassigned code
        // point.
        if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
        if (c >= 0x430 && c <= 0x44F) return c - 32;
        if (c >= 0x450 && c <= 0x45F) return c - 80;
        return c;
    });
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        if (!d) return false;
        i += d->second;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        if (!d) {
            // These are the three bytes of U+FFFD. Each undecodable byte gets its own mark, so a
            // text ending in the cut sequence E3 80 ends in two marks.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, d->second));
        i += d->second;
    }
    return out;
}

// Expects a valid code point, as surrogates and too large values are not filtered here. U+0451
// takes the two-byte branch and gives D1 91.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// On Linux a path is plain bytes, so a name with invalid UTF-8 comes out altered and its text may
// no longer open the file.
std::string path_to_string(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

}  // namespace ravu2
