/*
 * Works out where the application's folders lie from the environment, the desktop's user-dirs.dirs
 * file and the location of the executable. default_app_dir chooses the rule for each kind of
 * folder, and the helpers above it supply the base paths. Nothing is cached or created here: each
 * call reads its sources again, and a returned path may not exist yet.
 */
#include "app/shell.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core/build_config.hpp"

namespace ravu2 {
namespace {

// Treats an empty variable like an unset one, so an empty HOME cannot turn into a path relative to
// the working directory.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> xdg_base(const char* var, const char* home_relative) {
    // A relative value is ignored: with XDG_CACHE_HOME=cache and HOME=/home/u the result is
    // /home/u/.cache.
    if (auto v = env_value(var); v && std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
    auto home = env_value("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / home_relative;
}

// The folder that the entry XDG_<name>_DIR of the desktop's user-dirs.dirs
// names, read the way xdg-user-dirs writes it: a double-quoted value that is
// "$HOME" followed by a relative part, or an absolute path, with backslash
// escapes; the last valid entry counts. None without a home folder or entry.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name) {
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    auto home = env_value("HOME");
    if (!config || !home) return std::nullopt;
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    // If the file cannot be opened, the first getline fails and the function returns none.
    std::ifstream in(*config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view v = line;
        auto skip_blanks = [&v] {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        };
        skip_blanks();
        // Lines starting with "#" drop out here. A longer name that merely begins with the key
        // drops out at the test for "=".
        if (!v.starts_with(key)) continue;
        v.remove_prefix(key.size());
        skip_blanks();
        if (!v.starts_with('=')) continue;
        v.remove_prefix(1);
        skip_blanks();
        if (!v.starts_with('"')) continue;
        v.remove_prefix(1);
        std::string value;
        bool relative = false;
        // The character after "$HOME" is checked so that "$HOMEWORK/x" is not read as the home
        // folder; such a line is skipped.
        if (v.starts_with("$HOME") && (v.size() == 5 || v[5] == '/' || v[5] == '"')) {
            v.remove_prefix(5);
            relative = true;
        } else if (!v.starts_with('/')) {
            continue;
        }
        bool closed = false;
        while (!v.empty()) {
            char c = v.front();
            v.remove_prefix(1);
            if (c == '"') {
                closed = true;
                break;
            }
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the value.
            if (c == '\\' && !v.empty()) {
                c = v.front();
                v.remove_prefix(1);
            }
            value += c;
        }
        // A line without its closing quote is dropped, and an earlier valid entry stays in force.
        if (!closed) continue;
        // Joined as text on purpose: "$HOME/Files" leaves "/Files", and the path operator would
        // treat that as absolute and discard the home folder.
        found = relative ? std::filesystem::path(*home + value) : std::filesystem::path(value);
    }
    return found;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the working directory stands in for the executable's folder.
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> default_app_dir(AppDir which) {
    const std::string id(kAppIdentifier);
    switch (which) {
        case AppDir::Data:
            if (auto b = xdg_base("XDG_DATA_HOME", ".local/share")) return *b / id;
            return std::nullopt;
        case AppDir::Log:
            // The logs lie inside the data folder, so removing that folder removes them too.
            if (auto b = xdg_base("XDG_DATA_HOME", ".local/share")) return *b / id / "logs";
            return std::nullopt;
        case AppDir::Cache:
            if (auto b = xdg_base("XDG_CACHE_HOME", ".cache")) return *b / id;
            return std::nullopt;
        case AppDir::Config:
            if (auto b = xdg_base("XDG_CONFIG_HOME", ".config")) return *b / id;
            return std::nullopt;
        case AppDir::Resource:
            // Resources are laid out beside the executable (build tree and installed tree alike).
            return executable_dir() / "resources";
        case AppDir::Download: {
            if (auto named = xdg_user_dir("DOWNLOAD")) return named;
            auto home = env_value("HOME");
            if (!home) return std::nullopt;
            return std::filesystem::path(*home) / "Downloads";
        }
        case AppDir::Desktop:
            return xdg_user_dir("DESKTOP");
    }
    // Each case above returns, so this serves a value outside the enumeration.
    return std::nullopt;
}

}  // namespace ravu2
