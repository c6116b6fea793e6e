/*
 * Switches start at login on and off by writing or deleting one desktop entry file, and reads the
 * state back from whether that file exists. No state is cached, so a change made outside the
 * program is seen at the next call. The three operations share entry_path and fail with a text
 * when the folder is unknown. The free functions at the end find the folder and the executable
 * that a caller can hand to the constructor.
 */
#include "app/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/atomic_file.hpp"

namespace ravu2 {
namespace {

// A value of the Exec key: one quoted argument. Inside quotes '"', '`', '$' and
// the backslash take a backslash, and the value's own escaping doubles every
// backslash again; "%" is written "%%".
std::string exec_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // Each branch adds just the prefix; the character itself follows after the chain. So "$"
        // comes out behind two backslashes, a backslash becomes four and "%" becomes two. A reader
        // first halves the backslashes as value escaping, then resolves the quoting, and is back
        // at the original path.
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        else if (c == '\\') out += "\\\\\\";
        else if (c == '%') out += '%';
        out += c;
    }
    out += "\"";
    return out;
}

// Takes the error number as a value, because the string work here could change errno before it is
// turned into text.
std::string errno_text(const std::string& what, const std::filesystem::path& p, int err) {
    return what + " " + p.string() + ": " + std::strerror(err);
}

}  // namespace

LoginAutostart::LoginAutostart(std::string app_name, std::filesystem::path executable,
                               std::optional<std::filesystem::path> autostart_dir)
    : app_name_(std::move(app_name)), executable_(std::move(executable)), dir_(std::move(autostart_dir)) {}

std::optional<std::filesystem::path> LoginAutostart::entry_path() const {
    if (!dir_) return std::nullopt;
    return *dir_ / (app_name_ + ".desktop");
}

std::expected<bool, std::string> LoginAutostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(std::string("the autostart folder cannot be determined (HOME is not set)"));
    std::error_code ec;
    // A missing file gives false without an error, so `ec` stands for a real failure such as a
    // folder that may not be searched. Presence alone decides; the entry's content is not read.
    const bool exists = std::filesystem::exists(*path, ec);
    if (ec) return std::unexpected(ec.message());
    return exists;
}

std::expected<void, std::string> LoginAutostart::enable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(std::string("the autostart folder cannot be determined (HOME is not set)"));
    std::error_code ec;
    // Succeeds as well when the folder is already there, so enabling twice simply writes the entry
    // again.
    std::filesystem::create_directories(*dir_, ec);
    if (ec) return std::unexpected("failed to create " + dir_->string() + ": " + ec.message());

    const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name_ +
                             "\nExec=" + exec_quoted(executable_.string()) +
                             "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside the entry under a unique name, then renamed over it.
    if (auto err = files::atomic_replace(*path, text, 0644))
        return std::unexpected("failed to replace " + path->string() + ": " + *err);
    return {};
}

std::expected<void, std::string> LoginAutostart::disable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(std::string("the autostart folder cannot be determined (HOME is not set)"));
    // An entry that is already gone counts as removed, which makes a repeated disable succeed.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text("failed to remove", *path, errno));
    return {};
}

std::optional<std::filesystem::path> default_autostart_dir() {
    // An empty or relative value is passed over and the home folder is tried instead.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute())
        return std::filesystem::path(x) / "autostart";
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config/autostart";
    return std::nullopt;
}

std::filesystem::path current_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failed read gives an empty path, which callers have to test for.
    return ec ? std::filesystem::path() : exe;
}

}  // namespace ravu2
