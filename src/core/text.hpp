#pragma once
// Text helpers shared across the core. Trimming follows Unicode White_Space,
// not ASCII isspace, so a no-break or ideographic space is trimmed as well.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravu2 {

std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
bool is_blank(std::string_view s);
// Lower-cases ASCII letters and the Latin-1, Greek and Cyrillic blocks.
std::string to_lower_unicode(std::string_view s);
// The upper-case counterpart of to_lower_unicode.
std::string to_upper_unicode(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Appends the UTF-8 form of the code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);
// ASCII letters lower-cased; every other byte as it is.
std::string lower_ascii(std::string_view s);
// Equal when ASCII letter case is disregarded (other bytes must match exactly).
bool iequals_ascii(std::string_view a, std::string_view b);
// A path as UTF-8 text (invalid sequences replaced).
std::string path_to_string(const std::filesystem::path& p);

}  // namespace ravu2
