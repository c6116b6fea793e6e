#include "platform/linux/tun_privileges.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "app/bridge_state.hpp"
#include "core/build_config.hpp"
#include "crypto/crypto.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "core/base64.hpp"
#include "core/environment.hpp"
#include "core/text.hpp"

namespace ravu2::platform::linux {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSudoersEscapedCaps = "cap_net_admin\\,cap_net_raw+eip";
constexpr const char* kPolkitRulesDir = "etc/polkit-1/rules.d";

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

void write_marker() {
    auto marker = marker_file_path();
    (void)files::create_private_directories(marker.parent_path());
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "installed";
}

bool write_marker_checked(std::string& error) {
    auto marker = marker_file_path();
    (void)files::create_private_directories(marker.parent_path());
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "installed";
    out.flush();
    if (!out) {
        error = std::string("failed to write ") + path_to_string(marker) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Root-owned and not writable by group or others (a symbolic link never passes).
bool root_owned_safe(const fs::path& p, bool want_dir) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The access list the root step gives an account's folder of links: root keeps
// full access, that one uid may read and enter it, nobody else anything.
std::string user_folder_acl(const std::string& uid) { return "u::rwx,u:" + uid + ":r-x,g::---,m::r-x,o::---"; }

// An account's folder of links as the root step leaves it: root's, nothing for
// group or others, and an access list of exactly the entries user_folder_acl sets.
// Anything else (the user's own folder of an earlier layout, a widened mode, an
// extra entry, a missing list) sends the next start through the root step.
bool kept_for(const fs::path& p, uid_t uid) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IRWXO) != 0) return false;
    // The kernel's form of the list: a 4-byte version (2), then one 8-byte entry per
    // line (2-byte tag, 2-byte permission bits, 4-byte id), little-endian, in the
    // order owner, named users, owning group, named groups, mask, others.
    struct Entry {
        std::uint32_t tag, perm, id;
    };
    constexpr std::uint32_t kAnyPerm = 0xffffffffu, kNoId = 0xffffffffu;
    const Entry want[] = {{0x01, kAnyPerm, kNoId},                          // owner (root)
                          {0x02, 05, static_cast<std::uint32_t>(uid)},     // the account: read and search
                          {0x04, 0, kNoId},                                // owning group: nothing
                          {0x10, 05, kNoId},                               // mask
                          {0x20, 0, kNoId}};                               // others: nothing
    unsigned char buf[4 + 8 * std::size(want) + 1];
    const ssize_t n = ::lgetxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
    if (n != static_cast<ssize_t>(4 + 8 * std::size(want))) return false;
    auto le = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | buf[at + static_cast<std::size_t>(i)];
        return v;
    };
    if (le(0, 4) != 2) return false;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const std::size_t at = 4 + 8 * i;
        const Entry& w = want[i];
        if (le(at, 2) != w.tag || (w.perm != kAnyPerm && le(at + 2, 2) != w.perm) || (w.id != kNoId && le(at + 4, 4) != w.id)) return false;
    }
    return true;
}

// The link is the one the root step put there: root-owned, reachable only through
// the folder kept for this account, and its digest is the build's.
bool privileged_copy_ok(const fs::path& link, const std::string& expected, uid_t uid) {
    const fs::path version_dir = link.parent_path();
    const fs::path user_dir = version_dir.parent_path();
    if (!root_owned_safe(user_dir.parent_path(), true) || !kept_for(user_dir, uid) || !root_owned_safe(version_dir, true) ||
        !root_owned_safe(link, false))
        return false;
    auto digest = crypto::file_sha256_hex(link);
    return digest && *digest == expected;
}

bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Where the root step puts things for one engine version and one account.
struct PrivilegedPaths {
    fs::path store;  // the capability-bearing copy, in a folder only root enters
    fs::path link;   // the user's hard link to it
    uid_t uid;
    fs::path user_dir() const { return link.parent_path().parent_path(); }
};

std::string quoted(const fs::path& p) { return "\"" + path_to_string(p) + "\""; }

std::string manual_grant_command(const std::string& setcap, const fs::path& engine, const PrivilegedPaths& at) {
    return "sudo install -D -o root -g root -m 0755 " + quoted(engine) + " " + quoted(at.store) + " && sudo chmod 700 " +
           quoted(at.store.parent_path()) + " && sudo " + setcap + " " + kTunCapabilities + " " + quoted(at.store) +
           " && sudo install -d -o root -g root -m 0755 " + quoted(at.link.parent_path()) + " && sudo ln -f " + quoted(at.store) + " " +
           quoted(at.link) + " && sudo chown root:root " + quoted(at.user_dir()) + " && sudo setfacl --set " +
           user_folder_acl(std::to_string(at.uid)) + " " + quoted(at.user_dir());
}

AppError setcap_missing_error(const fs::path& engine, const PrivilegedPaths& at, const std::vector<fs::path>& searched) {
    const std::string command = manual_grant_command("setcap", engine, at);
    const std::string text = std::string("系统中未找到 setcap 工具，无法配置 sing-box 网卡权限。\n") +
                             "请先安装 libcap2-bin 包（Ubuntu/Debian: sudo apt install libcap2-bin），或手动执行：\n\n" + command;
    json folders = json::array();
    for (const auto& d : searched) folders.push_back(path_to_string(d));
    return app_error("LINUX_SETCAP_NOT_AVAILABLE", text, json{{"reason", text}, {"command", command}, {"searched", folders}});
}

AppError setfacl_missing_error(const std::vector<fs::path>& searched) {
    const std::string text = "系统中未找到 setfacl 工具，无法为 sing-box 副本设置访问权限。\n"
                             "请先安装 acl 包（Ubuntu/Debian: sudo apt install acl）后重试。";
    json folders = json::array();
    for (const auto& d : searched) folders.push_back(path_to_string(d));
    return app_error("LINUX_SETFACL_NOT_AVAILABLE", text, json{{"reason", text}, {"searched", folders}});
}

AppError prompt_failed_error(const fs::path& setcap, const fs::path& engine, const PrivilegedPaths& at,
                             const std::string& pkexec_detail, const std::string& sudo_detail) {
    const std::string command = manual_grant_command(path_to_string(setcap), engine, at);
    const std::string escaped_copy = sudoers_escape(path_to_string(at.store)).value_or(path_to_string(at.store));
    const std::string sudoers = path_to_string(sudoers_file_path());
    const std::string rule_command = "echo \"$USER ALL=(root) NOPASSWD: " + path_to_string(setcap) + " " + kSudoersEscapedCaps +
                                     " " + escaped_copy + "\" | sudo tee " + sudoers + " && sudo chmod 440 " + sudoers;
    const std::string text = std::string("自动配置 Linux TUN 特权失败。请手动在终端中执行以下命令（之后就不再需要密码了）：\n\n") +
                             "1. 授予本次网卡权限：\n" + command + "\n\n" + "2. 安装免密规则（以后自动无密码）：\n" + rule_command +
                             "\n\n" + "错误详情：pkexec: " + pkexec_detail + "; sudo: " + sudo_detail;
    return app_error("LINUX_SETCAP_SUDO_PROMPT_FAILED", text,
                     json{{"reason", text},
                          {"command", command},
                          {"rule_command", rule_command},
                          {"pkexec_details", pkexec_detail},
                          {"sudo_details", sudo_detail}});
}

}  // namespace

TunSetupEnv default_tun_setup_env() {
    TunSetupEnv env;
    env.run = run_command;
    env.running_as_root = [] { return ::geteuid() == 0; };
    env.resource_version = build_config_string("resourceVersion");
    const auto& cfg = build_config();
    const std::string key = env.resource_version + "/" + build_config_optional_string("platformKey").value_or("linux-x64");
    if (cfg.contains("engineSha256") && cfg["engineSha256"].is_object() && cfg["engineSha256"].contains(key) &&
        cfg["engineSha256"][key].is_string())
        env.expected_engine_sha256 = lower_ascii(cfg["engineSha256"][key].get<std::string>());
    return env;
}

fs::path marker_file_path() {
    fs::path home = "/tmp";
    if (auto h = env_utf8("HOME")) home = *h;
    return home / ".config" / "ravu2" / ".rules_installed_v4";
}

fs::path sudoers_file_path() { return system_root() / "etc" / "sudoers.d" / "ravu2-singbox"; }
fs::path polkit_rule_path() { return system_root() / kPolkitRulesDir / "99-ravu2-singbox.rules"; }

std::optional<std::string> current_user_name() {
    std::optional<std::string> raw = env_utf8("USER");
    if (!raw) raw = env_utf8("LOGNAME");
    if (!raw) return std::nullopt;
    std::string name = trim_ws(*raw);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    return name;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::optional<std::string> sudoers_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        // Separators of the sudoers grammar and the wildcard characters, which would
        // otherwise match other files.
        if (std::string_view("\\,:= \t#*?[]!").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> sudoers_text(const std::string& user, const fs::path& setcap, const fs::path& privileged_engine) {
    auto u = sudoers_escape(user);
    auto s = sudoers_escape(path_to_string(setcap));
    auto e = sudoers_escape(path_to_string(privileged_engine));
    if (!u || !s || !e) return std::nullopt;
    return "# Managed by RAVU2 - allows passwordless setcap for sing-box TUN mode\n" + *u + " ALL=(root) NOPASSWD: " + *s + " " +
           kSudoersEscapedCaps + " " + *e + "\n";
}

std::string polkit_rule_text(const std::string& user) {
    return "polkit.addRule(function(action, subject) {\n"
           "    if ((action.id == \"org.freedesktop.resolve1.set-dns-servers\" ||\n"
           "         action.id == \"org.freedesktop.resolve1.set-domains\" ||\n"
           "         action.id == \"org.freedesktop.resolve1.set-default-route\" ||\n"
           "         action.id == \"org.freedesktop.resolve1.revert\") &&\n"
           "        subject.user == " +
           json(user).dump() +
           " && subject.active) {\n"
           "        return polkit.Result.YES;\n"
           "    }\n"
           "});\n";
}

Result<fs::path> ensure_tun_capabilities(const fs::path& engine_path) {
    return ensure_tun_capabilities(engine_path, default_tun_setup_env());
}

Result<fs::path> ensure_tun_capabilities(const fs::path& engine_path, const TunSetupEnv& env) {
    if (env.running_as_root && env.running_as_root()) {
        spdlog::info("Running as root; bypassing Linux capability check.");
        return engine_path;
    }
    const PrivilegedPaths at{privileged_engine_store_path(env.resource_version), privileged_engine_path(env.resource_version, env.uid),
                             env.uid};
    const fs::path& copy = at.link;
    auto getcap = find_system_program("getcap", env.system_dirs);
    auto setcap = find_system_program("setcap", env.system_dirs);
    if (!setcap) return std::unexpected(setcap_missing_error(engine_path, at, env.system_dirs));
    if (!is_hex_digest(env.expected_engine_sha256))
        return fail("LINUX_ENGINE_DIGEST_UNAVAILABLE",
                    "The expected sing-box digest is not configured for this build; TUN permissions cannot be set up.",
                    json{{"path", path_to_string(engine_path)}});

    // Whether the root-owned copy is in place, and whether it holds both capabilities.
    const bool copy_ok = privileged_copy_ok(copy, env.expected_engine_sha256, env.uid);
    bool grant_needed = true;
    if (copy_ok) {
        if (!getcap) {
            spdlog::warn("getcap not found; assuming setcap is needed.");
        } else if (auto r = env.run({path_to_string(*getcap), {path_to_string(copy)}, std::nullopt}); r && r->success()) {
            auto text = lower_ascii(command_output_text(*r));
            if (text.find("cap_net_admin") != std::string::npos && text.find("cap_net_raw") != std::string::npos) {
                spdlog::info("sing-box binary already has required TUN capabilities.");
                grant_needed = false;
            }
        }
    }

    // Quick grant through the installed sudoers rule (only ever for the verified copy).
    bool quick_ok = false;
    if (copy_ok) {
        auto r = env.run({"/usr/bin/sudo", {"-n", path_to_string(*setcap), kTunCapabilities, path_to_string(at.store)}, std::nullopt});
        quick_ok = r && r->success();
    }

    const auto user = current_user_name();
    auto expected_sudoers = user ? sudoers_text(*user, *setcap, at.store) : std::nullopt;
    const auto visudo = find_system_program("visudo", env.system_dirs);
    const auto setfacl = find_system_program("setfacl", env.system_dirs);
    if (!visudo) expected_sudoers.reset();
    const fs::path sudoers_path = sudoers_file_path();
    const fs::path polkit_path = polkit_rule_path();

    bool include_sudoers = false, include_polkit = false;
    const bool include_copy = !copy_ok;
    bool include_grant = grant_needed || !copy_ok;
    if (exists_entry(marker_file_path())) {
        if (copy_ok && (quick_ok || !grant_needed)) {
            spdlog::info("Linux TUN requirements satisfied (sudo -n success: {}, capabilities exist: {}).", quick_ok ? "true" : "false",
                         grant_needed ? "false" : "true");
            write_marker();
            return copy;
        }
        include_sudoers = expected_sudoers.has_value();
        include_polkit = user.has_value();
        include_grant = true;
    } else {
        if (expected_sudoers) {
            auto current = read_text(sudoers_path);
            include_sudoers = !current || current->find(*expected_sudoers) == std::string::npos;
        }
        std::error_code ec;
        if (user && fs::is_directory(system_root() / kPolkitRulesDir, ec)) {
            auto current = read_text(polkit_path);
            include_polkit = !current || current->find("org.freedesktop.resolve1.revert") == std::string::npos ||
                             current->find("subject.user == " + json(*user).dump() + " ") == std::string::npos;
        }
    }

    // The root step. Everything it writes is created private (umask 077) and opened
    // up only once it is complete and checked.
    std::vector<std::string> pieces;
    if (include_copy) {
        if (!setfacl) return std::unexpected(setfacl_missing_error(env.system_dirs));
        const std::string product_dir = shell_quote(path_to_string(privileged_engine_dir()));
        const std::string store_dir = shell_quote(path_to_string(at.store.parent_path()));
        const std::string store = shell_quote(path_to_string(at.store));
        const std::string tmp = shell_quote(path_to_string(at.store.parent_path() / ".sing-box.tmp"));
        const std::string user_dir = shell_quote(path_to_string(at.user_dir()));
        const std::string link_dir = shell_quote(path_to_string(copy.parent_path()));
        const std::string set_acl = shell_quote(path_to_string(*setfacl)) + " --set ";
        auto digest_is = [&](const std::string& file) {
            return "[ \"$(sha256sum < " + file + " | cut -d ' ' -f 1)\" = " + shell_quote(env.expected_engine_sha256) + " ]";
        };
        const std::vector<std::string> steps = {
            "mkdir -p " + store_dir,
            "chown root:root " + product_dir + " " + store_dir,
            "chmod 755 " + product_dir,
            "chmod 700 " + store_dir,
            // The stored copy is kept when it already has the build's digest (other
            // accounts' links share it); otherwise the user's engine is copied in and
            // checked.
            "if [ -f " + store + " ] && [ ! -L " + store + " ] && " + digest_is(store) + "; then :; else rm -f " + tmp + " && cat -- " +
                shell_quote(path_to_string(engine_path)) + " > " + tmp + " && " + digest_is(tmp) + " && chown root:root " + tmp +
                " && chmod 755 " + tmp + " && mv -f " + tmp + " " + store + " || { rm -f " + tmp +
                "; echo 'sing-box digest check failed' >&2; false; }; fi",
            // The user's folder is taken back from the user (it was theirs in an
            // earlier layout) and rebuilt with only this version's link in it.
            "if [ -d " + user_dir + " ] && [ ! -L " + user_dir + " ]; then chown root:root " + user_dir + " && chmod 700 " + user_dir +
                "; fi",
            "rm -rf -- " + user_dir,
            "mkdir " + user_dir + " " + link_dir,
            "chmod 755 " + link_dir,
            "ln -- " + store + " " + shell_quote(path_to_string(copy)),
            set_acl + user_folder_acl(std::to_string(env.uid)) + " " + user_dir,
            // Every other account's folder gets root's ownership and that account's
            // access list too. A stored copy of another version stays, closed, while
            // some account's folder links it; otherwise its capabilities are taken off
            // (which reaches any other hard link to it) and it is removed.
            "for d in " + product_dir + "/*; do n=\"${d##*/}\"; if [ -L \"$d\" ] || [ ! -d \"$d\" ]; then continue; fi; case \"$n\" in " +
                shell_quote(env.resource_version) + "|u" + std::to_string(env.uid) +
                ") ;; "
                "u*) case \"${n#u}\" in ''|*[!0-9]*) chmod 700 \"$d\" ;; *) chown root:root \"$d\" && chmod 700 \"$d\" && " + set_acl +
                "\"" + user_folder_acl("${n#u}") +
                "\" \"$d\" || exit 1 ;; esac ;; "
                "*) used=; for l in " + product_dir +
                "/u*/\"$n\"/sing-box; do if [ \"$l\" -ef \"$d/sing-box\" ]; then used=1; fi; done; "
                "if [ -n \"$used\" ]; then chmod 700 \"$d\"; else if [ -f \"$d/sing-box\" ] && [ ! -L \"$d/sing-box\" ]; then " +
                shell_quote(path_to_string(*setcap)) + " -r \"$d/sing-box\" 2> /dev/null; fi; rm -rf -- \"$d\"; fi ;; esac; done",
        };
        std::string piece;
        for (const auto& step : steps) piece += (piece.empty() ? "{ " : " && ") + step;
        pieces.push_back(piece + "; }");
    }
    if (include_sudoers) {
        const std::string tmp = shell_quote(path_to_string(sudoers_path.parent_path() / ".ravu2-singbox.tmp"));
        pieces.push_back("{ mkdir -p " + shell_quote(path_to_string(sudoers_path.parent_path())) + " && printf '%s' " +
                         shell_quote(base64_encode(*expected_sudoers)) + " | base64 -d > " + tmp + " && " +
                         shell_quote(path_to_string(*visudo)) + " -cf " + tmp + " > /dev/null && chmod 440 " + tmp + " && mv -f " +
                         tmp + " " + shell_quote(path_to_string(sudoers_path)) + " || { rm -f " + tmp + "; false; }; }");
    }
    if (include_polkit) {
        const std::string file = shell_quote(path_to_string(polkit_path));
        pieces.push_back("{ mkdir -p " + shell_quote(path_to_string(system_root() / kPolkitRulesDir)) + " && printf '%s' " +
                         shell_quote(base64_encode(polkit_rule_text(*user))) + " | base64 -d > " + file + " && chmod 644 " + file + "; }");
    }
    if (include_grant)
        pieces.push_back(shell_quote(path_to_string(*setcap)) + " " + kTunCapabilities + " " + shell_quote(path_to_string(at.store)));
    std::string line;
    if (!pieces.empty()) {
        line = "umask 077 && PATH=/usr/sbin:/usr/bin:/sbin:/bin && export PATH";
        for (const auto& p : pieces) line += " && " + p;
    }

    auto finish = [&]() -> Result<fs::path> {
        spdlog::info("Linux TUN one-time setup completed: sudoers + polkit rules installed, capabilities set.");
        std::string err;
        if (!write_marker_checked(err)) spdlog::warn("Failed to write rules installed marker file: {}", err);
        return copy;
    };

    std::string pkexec_detail, sudo_detail;
    auto pk = env.run({"pkexec", {"/bin/sh", "-c", line}, std::nullopt});
    if (!pk) {
        pkexec_detail = pk.error();
        spdlog::warn("Failed to launch pkexec: {}", pkexec_detail);
    } else if (pk->success()) {
        return finish();
    } else {
        pkexec_detail = command_status_text(*pk);
        auto text = lower_ascii(command_output_text(*pk));
        if ((pk->exit_code && *pk->exit_code == 126) || text.find("cancel") != std::string::npos ||
            text.find("dismiss") != std::string::npos || text.find("not authorized") != std::string::npos) {
            return fail("LINUX_AUTHORIZATION_CANCELLED",
                        "Linux administrator authorization was cancelled. The TUN permission setup was not completed.",
                        json{{"status", pk->exit_code ? json(*pk->exit_code) : json(nullptr)}, {"reason", command_output_text(*pk)}});
        }
        spdlog::warn("pkexec failed during one-time setup: {}", pkexec_detail);
    }

    auto sn = env.run({"/usr/bin/sudo", {"-n", "/bin/sh", "-c", line}, std::nullopt});
    if (!sn) {
        sudo_detail = sn.error();
        spdlog::warn("Failed to launch sudo -n: {}", sudo_detail);
    } else if (sn->success()) {
        return finish();
    } else {
        sudo_detail = command_status_text(*sn);
        spdlog::warn("sudo -n failed during one-time setup: {}", sudo_detail);
    }

    auto final_failure = [&]() -> Result<fs::path> {
        spdlog::error("Failed to configure Linux TUN: pkexec={}, sudo={}", pkexec_detail, sudo_detail);
        return std::unexpected(prompt_failed_error(*setcap, engine_path, at, pkexec_detail, sudo_detail));
    };

    if (!env_utf8("DISPLAY") && !env_utf8("WAYLAND_DISPLAY")) return final_failure();
    std::optional<CommandResult> dialog;
    if (find_executable_path("zenity")) {
        dialog = env.run({"zenity",
                          {"--password", "--title=授权 / Authenticate (首次配置，之后不再提示)",
                           "--prompt=首次启动 TUN 代理需要一次授权以安装系统权限规则（之后永久免密）：\nOne-time sudo password to install TUN "
                           "permission rules (never asked again):"},
                          std::nullopt});
    } else if (find_executable_path("kdialog")) {
        dialog = env.run({"kdialog", {"--password", "首次配置 TUN 代理系统权限（之后永久免密）/ One-time password to configure TUN permissions:"},
                          std::nullopt});
    } else {
        return final_failure();
    }
    if (!*dialog || !(*dialog)->success()) return final_failure();
    std::string password = trim_ws(lossy_utf8((*dialog)->out));
    OPENSSL_cleanse((*dialog)->out.data(), (*dialog)->out.size());
    if (password.empty()) return final_failure();

    CommandSpec sudo_s{"/usr/bin/sudo", {"-S", "/bin/sh", "-c", line}, password + "\n"};
    OPENSSL_cleanse(password.data(), password.size());
    auto ss = env.run(sudo_s);
    OPENSSL_cleanse(sudo_s.input->data(), sudo_s.input->size());
    if (!ss) {
        sudo_detail = sudo_detail + "; sudo -S err: " + ss.error();
        spdlog::warn("Failed to run sudo -S: {}", ss.error());
        return final_failure();
    }
    const std::string status = command_status_text(*ss);
    sudo_detail = sudo_detail + "; sudo -S: " + status;
    if (ss->success()) return finish();
    spdlog::warn("sudo -S failed during one-time setup: {}", status);
    return final_failure();
}

}  // namespace ravu2::platform::linux
