// The engine's output lines as the log shows them: terminal colour codes
// removed, blank lines dropped, the level taken from the engine's own words.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

// Drops terminal control sequences (CSI: ESC '[' or the C1 byte in its UTF-8
// form, parameter and intermediate bytes, one final byte) that the engine
// puts around its level words and connection ids. An unfinished sequence at
// the end is dropped as well.
std::string without_csi_sequences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t body = 0;
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') body = i + 2;
        else if (s[i] == '\xc2' && i + 1 < s.size() && s[i + 1] == '\x9b') body = i + 2;
        if (body == 0) {
            out.push_back(s[i++]);
            continue;
        }
        i = body;
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3f) ++i;
        if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 && static_cast<unsigned char>(s[i]) <= 0x7e) ++i;
    }
    return out;
}

bool is_timestamp_word(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == ':' || c == '.' || c == '/' || c == 'T' || c == 'Z'))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> engine_log_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string plain = without_csi_sequences(raw);
    auto t = trim_view(plain);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

spdlog::level::level_enum engine_line_level(std::string_view line, std::string_view label) {
    const auto fallback = label == "stderr" ? spdlog::level::warn : spdlog::level::info;
    // The engine writes "[timestamp ]LEVEL message" or "LEVEL[elapsed] message".
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto end = std::min(line.find(' ', pos), line.size());
        std::string_view word = line.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        if (is_timestamp_word(word)) continue;
        if (auto br = word.find('['); br != std::string_view::npos && word.back() == ']') word = word.substr(0, br);
        if (word == "TRACE" || word == "DEBUG" || word == "INFO") return spdlog::level::info;
        if (word == "WARN") return spdlog::level::warn;
        if (word == "ERROR" || word == "FATAL" || word == "PANIC") return spdlog::level::err;
        return fallback;
    }
    return fallback;
}

}  // namespace ravu2::vpn_process
