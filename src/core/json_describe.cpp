/*
 * Turns a JSON value into the short phrase used in type-mismatch messages. Scalars are shown with
 * their value, while arrays and objects are only named by kind. Strings are decoded one code point
 * at a time, and each is then escaped or written back as UTF-8. Floating point numbers are laid
 * out by hand from their shortest scientific form.
 */
#include "core/json_describe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/text.hpp"

namespace ravu2 {
namespace {

using json = nlohmann::json;

// Reads a code point from UTF-8; advances `i`. Invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller must pass an index inside the text, since this byte is read without a check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Gives the six payload bits of the byte k places on, or -1 when the text ends there or the
    // byte is not of the form 10xxxxxx.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The lead byte's high bits give the sequence length and its low bits start the value: E2 82
    // AC begins with 2, then becomes 0x82 and finally 0x20AC.
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            // Only the lead byte is skipped, so the bytes after it are read afresh: a cut-off E2
            // 82 yields two replacement characters. The index always advances, which keeps the
            // caller's loop finite.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Characters a debug string literal writes as \u{...}: controls, format and
// separator characters, combining marks, private use and non-characters.
bool escaped_as_unicode(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
    if (cp >= 0x300 && cp <= 0x36F) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp >= 0xD800 && cp <= 0xF8FF) return true;  // surrogates and private use
    if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
    if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB)) return true;
    // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
    if ((cp & 0xFFFE) == 0xFFFE) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
    if (cp >= 0xF0000) return true;
    return false;
}

// Shortest digits that read back to the same value, written without an
// exponent; whole values keep a ".0".
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision argument to_chars picks the fewest digits that round-trip; the
    // scientific form keeps digits and exponent easy to separate.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(v);
    std::string sci(buf, end);
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    // digits d0 d1 ... with the decimal point after d0, shifted by exponent.
    const int point = 1 + exponent;
    std::string out;
    // Three layouts follow from where the point falls. 0.0015 has digits 15 and point -2, giving
    // "0." + "00" + "15"; 1500 has point 4, giving "15" + "00" + ".0"; 12.5 has digits 125 and
    // point 2, so the digits are split. Zero has the digit 0 and point 1, giving "0.0".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (escaped_as_unicode(cp)) {
            char hex[16];
            auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
            (void)ec;
            out += "\\u{";
            out.append(hex, end);
            out += "}";
        } else {
            append_utf8(out, cp);
        }
    }
    out += "\"";
    return out;
}

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Unsigned and signed integers are read through their own types, so values above the
        // signed 64-bit maximum print correctly.
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "unit value";
    }
    // Reached only if the type holds none of the listed enumerators; the switch has no default, so
    // compilers can warn when one is left out.
    return "unit value";
}

// For example, the number 5 where "a string" is expected gives "invalid type: integer `5`,
// expected a string".
std::string invalid_type_text(const json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace ravu2
