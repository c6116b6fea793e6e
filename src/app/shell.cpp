#include "app/shell.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core/build_config.hpp"

namespace ravu2 {
namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> xdg_base(const char* var, const char* home_relative) {
    if (auto v = env_value(var); v && std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
    auto home = env_value("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / home_relative;
}

std::optional<std::filesystem::path> desktop_dir() {
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    auto home = env_value("HOME");
    if (!config || !home) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = *home + value.substr(5);
        if (value.empty()) return std::nullopt;
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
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
            auto home = env_value("HOME");
            if (!home) return std::nullopt;
            return std::filesystem::path(*home) / "Downloads";
        }
        case AppDir::Desktop:
            return desktop_dir();
    }
    return std::nullopt;
}

}  // namespace ravu2
