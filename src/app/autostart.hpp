#pragma once
// The login-autostart facility: an XDG autostart entry "<name>.desktop" in the
// user's autostart folder that starts the program at login without arguments.
// Errors are plain texts (the callers put them in their error's "reason").

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ravu2 {

class LoginAutostart {
public:
    // `autostart_dir` none: the folder cannot be named (no HOME); every call fails.
    LoginAutostart(std::string app_name, std::filesystem::path executable,
                   std::optional<std::filesystem::path> autostart_dir);

    std::expected<bool, std::string> is_enabled() const;
    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;

    // The entry's path, when the folder can be named.
    std::optional<std::filesystem::path> entry_path() const;

private:
    std::string app_name_;
    std::filesystem::path executable_;
    std::optional<std::filesystem::path> dir_;
};

// "$XDG_CONFIG_HOME/autostart" (absolute only), else "$HOME/.config/autostart".
std::optional<std::filesystem::path> default_autostart_dir();

// The running executable ("/proc/self/exe").
std::filesystem::path current_executable();

}  // namespace ravu2
