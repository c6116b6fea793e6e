/*
 * Reads environment variables as checked UTF-8 text and finds the system's display name in an
 * os-release file. The trimmed lookup builds on the plain one, so both refuse the same malformed
 * values.
 */
#include "core/environment.hpp"

#include <cstdlib>
#include <fstream>

#include "core/text.hpp"

namespace ravu2 {

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_non_empty(const char* name) {
    auto v = env_utf8(name);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string get_precise_os_version(const std::filesystem::path& os_release) {
    std::ifstream in(os_release);
    if (!in) return "Linux (Unknown Version)";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Searching backwards from position 0 can match only at the line's start, which makes this
        // a prefix test.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        auto first = line.find('=');
        auto second = line.find('=', first + 1);
        std::string piece = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
        while (!piece.empty() && piece.back() == '"') piece.pop_back();
        // The first matching line decides, and its value is returned even when nothing remains
        // between the quotes.
        return piece;
    }
    return "Linux (Unknown Version)";
}

}  // namespace ravu2
