#pragma once
// One-time privilege setup that lets the engine create TUN devices.
//
// Capabilities are only ever granted to a root-owned copy of the engine in a
// folder only root may enter ("/usr/local/lib/ravu2/<resource version>/sing-box").
// The root step copies the user's engine there, checks the copy's SHA-256 against
// the build's expected digest before anything else, and only then installs the
// rules and sets the capabilities on the copy. The user runs it through a hard link
// in a folder kept for them ("/usr/local/lib/ravu2/u<uid>/<resource version>/
// sing-box"). The "u<uid>" folder is root's with no access for group or others; a
// POSIX access list entry gives that one uid read and search (a per-user group
// would only take effect at the user's next login). The user cannot change its
// mode or list, no other account can reach the link, and since the copy and every
// folder on the path the sudoers rule names stay root's, the user cannot swap in a
// file of their own for that rule to grant capabilities to. The root step leaves
// only the current version's link in the folder, and strips and removes stored
// copies that no account's folder links any more.
//
// Every program the root step runs comes from the fixed system folders, never
// from PATH.
//
// The set-up looks at the machine (here), decides from what it found alone
// (tun_setup_plan), runs one fixed script as the root step with its values as
// quoted arguments (tun_root_step, resources/linux/tun-root-step.sh), and asks
// for root through tun_escalation. The folder's access list has one layout
// (tun_folder_acl) for both the script and the start's check.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "core/app_error.hpp"
#include "platform/linux/process_util.hpp"

namespace ravu2::platform::linux {

inline constexpr const char* kTunCapabilities = "cap_net_admin,cap_net_raw+eip";

// What the setup needs from the machine; tests replace the command runner and the
// root check (the file-system root comes from system_root()).
struct TunSetupEnv {
    CommandRunner run = run_command;
    std::function<bool()> running_as_root;
    std::vector<std::filesystem::path> system_dirs = system_program_dirs();  // where setcap, getcap, setfacl and visudo come from
    uid_t uid = ::geteuid();  // the account the engine link is made for
    std::string resource_version;
    std::string expected_engine_sha256;  // lower-case hex
};
// The real machine: run_command, geteuid() == 0, the build's resource version and digest.
TunSetupEnv default_tun_setup_env();

// Makes sure TUN mode can run and answers the engine executable a TUN start must
// use: the root-owned copy, or `engine_path` itself when running as root.
Result<std::filesystem::path> ensure_tun_capabilities(const std::filesystem::path& engine_path);
Result<std::filesystem::path> ensure_tun_capabilities(const std::filesystem::path& engine_path, const TunSetupEnv& env);

// "$HOME/.config/ravu2/.rules_installed_v4" ("/tmp" when HOME is unset).
std::filesystem::path marker_file_path();
std::filesystem::path sudoers_file_path();
std::filesystem::path polkit_rule_path();

// USER, else LOGNAME, trimmed; none unless it is a plain account name.
std::optional<std::string> current_user_name();

// Building blocks of the root step, public for their tests.
std::string shell_quote(std::string_view text);  // one POSIX shell word in single quotes
// Escapes a value for a sudoers command line; none when it cannot be written there.
std::optional<std::string> sudoers_escape(std::string_view text);
std::optional<std::string> sudoers_text(const std::string& user, const std::filesystem::path& setcap,
                                        const std::filesystem::path& privileged_engine);
std::string polkit_rule_text(const std::string& user);

}  // namespace ravu2::platform::linux
