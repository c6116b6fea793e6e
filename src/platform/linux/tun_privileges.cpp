/*
 * Decides which sing-box executable a TUN start may use, and sets up the privileges it needs when
 * they are not there yet. ensure_tun_capabilities works out where the copy and its link belong,
 * observe_tun_setup gathers facts about the machine, and plan_tun_setup turns those facts alone
 * into an action. The action leads to an early answer, an error, or a root step built by
 * root_step_values from the same observation. Observation has to come first, because the later
 * steps use the tool paths and rule texts it found. What lasts between starts is on disk: the
 * copy, the two rule files and the marker.
 */
#include "platform/linux/tun_privileges.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/build_config.hpp"
#include "crypto/crypto.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/linux/tun_escalation.hpp"
#include "platform/linux/tun_folder_acl.hpp"
#include "platform/linux/tun_root_step.hpp"
#include "platform/linux/tun_setup_plan.hpp"
#include "core/environment.hpp"
#include "core/text.hpp"

namespace ravu2::platform::linux {
namespace fs = std::filesystem;

namespace {

// The sudoers spelling of kTunCapabilities: a bare comma would end the command in that grammar, so
// it carries a backslash. Both constants must name the same capabilities in the same order, or the
// rule no longer matches the quick grant.
constexpr const char* kSudoersEscapedCaps = "cap_net_admin\\,cap_net_raw+eip";
// Relative on purpose: joining an absolute path with operator/ would discard system_root().
constexpr const char* kPolkitRulesDir = "etc/polkit-1/rules.d";

// The first test looks at the entry itself, so a symbolic link whose target is gone still counts
// as present.
bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// An empty file gives an empty string, a file that cannot be opened gives none. Callers take none
// as "rule not current".
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// Only the marker's presence is ever tested, not its content, so writing it again over an old one
// changes nothing.
bool write_marker_checked(std::string& error) {
    auto marker = marker_file_path();
    (void)files::create_private_directories(marker.parent_path());
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "installed";
    // Flushing before the test brings a failed buffered write, such as on a full disk, into the
    // stream state. Otherwise it would only happen in the destructor, unnoticed. The one test
    // below then covers opening, writing and flushing.
    out.flush();
    if (!out) {
        error = std::string("failed to write ") + path_to_string(marker) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// For the path where everything already works: a marker that cannot be rewritten must not stop the
// start.
void write_marker() {
    std::string ignored;
    (void)write_marker_checked(ignored);
}

// Root-owned and not writable by group or others (a symbolic link never passes).
bool root_owned_safe(const fs::path& p, bool want_dir) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    // Mode 0755 passes; 0775 fails on the group's write bit, even when root owns the entry.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An account's folder of links as the root step leaves it: root's, nothing for
// others, and exactly the access list of tun_folder_acl. Anything else (the
// user's own folder of an earlier layout, a widened mode, an extra entry, a
// missing list) sends the next start through the root step.
bool kept_for(const fs::path& p, uid_t uid) {
    struct stat st {};
    // The group bits are left out of this test because on a folder with an extended access list
    // they show the list's mask, not the rights of the group.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IRWXO) != 0) return false;
    char buf[128];  // a list that does not fit is not the kept one either
    // A missing list and one larger than the buffer both give -1, so both end as "not kept". The
    // "l" variant does not follow a symbolic link, in line with lstat above.
    const ssize_t n = ::lgetxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
    return n >= 0 && kept_folder_acl_matches(std::string_view(buf, static_cast<std::size_t>(n)), uid);
}

// The link is the one the root step put there: root-owned, reachable only through
// the folder kept for this account, and its digest is the build's.
bool privileged_copy_ok(const fs::path& link, const std::string& expected, uid_t uid) {
    // For ".../u1000/<version>/sing-box" this gives ".../u1000/<version>", then ".../u1000"; the
    // parent of that is the product folder, which is checked as well.
    const fs::path version_dir = link.parent_path();
    const fs::path user_dir = version_dir.parent_path();
    // Ownership is checked from the outermost folder inwards and before the digest, since a hash
    // says little about a file that another account could still change or replace afterwards.
    if (!root_owned_safe(user_dir.parent_path(), true) || !kept_for(user_dir, uid) || !root_owned_safe(version_dir, true) ||
        !root_owned_safe(link, false))
        return false;
    auto digest = crypto::file_sha256_hex(link);
    return digest && *digest == expected;
}

// SHA-256 is 32 bytes, hence 64 hex digits. Upper case is refused because the digest is later
// compared as plain text. An empty string, which is what a build without a digest has, fails on
// its length and leads to refuse_no_digest.
bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Where the root step puts things for one engine version and one account.
struct PrivilegedPaths {
    fs::path store;  // the capability-bearing copy, in a folder only root enters
    // A hard link shares the inode with `store`, so capabilities set through one name hold when
    // the file is run through the other. Both must lie on the same file system.
    fs::path link;   // the user's hard link to it
    uid_t uid;
    fs::path user_dir() const { return link.parent_path().parent_path(); }
};

// Serves the command text shown to the user; the root script's arguments go through shell_quote
// instead.
std::string quoted(const fs::path& p) { return "\"" + path_to_string(p) + "\""; }

// Builds the by-hand equivalent of the copy and grant parts. The "&&" chain stops at the first
// failure, and the order counts: the file must have its final content and owner before setcap,
// because a later write or chown would drop the capabilities. The access list has to be the one
// kept_for accepts, or the next start goes through the root step again.
std::string manual_grant_command(const std::string& setcap, const fs::path& engine, const PrivilegedPaths& at) {
    return "sudo install -D -o root -g root -m 0755 " + quoted(engine) + " " + quoted(at.store) + " && sudo chmod 700 " +
           quoted(at.store.parent_path()) + " && sudo " + setcap + " " + kTunCapabilities + " " + quoted(at.store) +
           " && sudo install -d -o root -g root -m 0755 " + quoted(at.link.parent_path()) + " && sudo ln -f " + quoted(at.store) + " " +
           quoted(at.link) + " && sudo chown root:root " + quoted(at.user_dir()) + " && sudo setfacl --set " +
           kept_folder_acl_text(std::to_string(at.uid)) + " " + quoted(at.user_dir());
}

AppError setcap_missing_error(const fs::path& engine, const PrivilegedPaths& at, const std::vector<fs::path>& searched) {
    // No path was found, so the bare name is used and resolves once the package is installed.
    const std::string command = manual_grant_command("setcap", engine, at);
    const std::string text = std::string("系统中未找到 setcap 工具，无法配置 sing-box 网卡权限。\n") +
                             "请先安装 libcap2-bin 包（Ubuntu/Debian: sudo apt install libcap2-bin），或手动执行：\n\n" + command;
    json folders = json::array();
    for (const auto& d : searched) folders.push_back(path_to_string(d));
    return app_error("LINUX_SETCAP_NOT_AVAILABLE", text, json{{"reason", text}, {"command", command}, {"searched", folders}});
}

// Reached only when the copy has to be made: a copy already in place needs no new access list, so
// the plan does not ask for setfacl then.
AppError setfacl_missing_error(const std::vector<fs::path>& searched) {
    const std::string text = "系统中未找到 setfacl 工具，无法为 sing-box 副本设置访问权限。\n"
                             "请先安装 acl 包（Ubuntu/Debian: sudo apt install acl）后重试。";
    json folders = json::array();
    for (const auto& d : searched) folders.push_back(path_to_string(d));
    return app_error("LINUX_SETFACL_NOT_AVAILABLE", text, json{{"reason", text}, {"searched", folders}});
}

// Offers two commands to run by hand, the grant for now and the rule for later starts, with the
// details of both failed ways to get root.
AppError prompt_failed_error(const fs::path& setcap, const fs::path& engine, const PrivilegedPaths& at,
                             const std::string& pkexec_detail, const std::string& sudo_detail) {
    const std::string command = manual_grant_command(path_to_string(setcap), engine, at);
    const std::string escaped_copy = sudoers_escape(path_to_string(at.store)).value_or(path_to_string(at.store));
    const std::string sudoers = path_to_string(sudoers_file_path());
    // Inside double quotes the user's shell expands $USER but keeps a backslash before a comma, so
    // the escape reaches the file. The pipe into "sudo tee" is needed because a plain redirection
    // would be opened without root's rights.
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

// What the set-up finds, and the tools and texts it found on the way.
struct TunSetupObserved {
    // Only this member reaches the planner. The optionals below stay empty when the observation
    // ends early; as root, for example, not even setcap is looked up.
    TunSetupFacts facts;
    std::optional<fs::path> setcap, setfacl, visudo;
    std::optional<std::string> user;
    std::optional<std::string> sudoers;  // the rule to install, when one can be
};

// Both capabilities on the copy, as getcap reports them; no getcap counts as none.
bool copy_has_capabilities(const fs::path& copy, const TunSetupEnv& env) {
    const auto getcap = find_system_program("getcap", env.system_dirs);
    if (!getcap) {
        spdlog::warn("getcap not found; assuming setcap is needed.");
        return false;
    }
    auto r = env.run({path_to_string(*getcap), {path_to_string(copy)}, std::nullopt});
    if (!r || !r->success()) return false;
    const auto text = lower_ascii(command_output_text(*r));
    // A substring test on each name accepts either order and both "=eip" and "+eip" in the output.
    // The flags themselves are not examined.
    if (text.find("cap_net_admin") == std::string::npos || text.find("cap_net_raw") == std::string::npos) return false;
    spdlog::info("sing-box binary already has required TUN capabilities.");
    return true;
}

// Looks at the machine. The only commands it runs are for a copy in place:
// getcap on it, and the grant through the installed sudo rule (only ever for
// the verified copy), whose success is what tells that the rule works.
TunSetupObserved observe_tun_setup(const PrivilegedPaths& at, const TunSetupEnv& env) {
    TunSetupObserved o;
    TunSetupFacts& f = o.facts;
    // TunSetupEnv leaves this function empty by default, and calling an empty std::function
    // throws, so an unset one counts as not root.
    f.running_as_root = env.running_as_root && env.running_as_root();
    if (f.running_as_root) return o;
    o.setcap = find_system_program("setcap", env.system_dirs);
    f.setcap_found = o.setcap.has_value();
    f.digest_configured = is_hex_digest(env.expected_engine_sha256);
    if (!f.setcap_found || !f.digest_configured) return o;  // refused before anything runs

    f.copy_in_place = privileged_copy_ok(at.link, env.expected_engine_sha256, env.uid);
    if (f.copy_in_place) {
        f.copy_has_capabilities = copy_has_capabilities(at.link, env);
        // With -n sudo fails instead of asking for a password, so this cannot wait on the user.
        // The arguments must equal those in sudoers_text, which is why it names `store` and not
        // the link. It runs after getcap, so copy_has_capabilities tells the state before this
        // grant; success here puts missing capabilities back, and the plan accepts either answer.
        auto r = env.run({"/usr/bin/sudo", {"-n", path_to_string(*o.setcap), kTunCapabilities, path_to_string(at.store)}, std::nullopt});
        f.quick_grant_ok = r && r->success();
    }

    o.user = current_user_name();
    o.visudo = find_system_program("visudo", env.system_dirs);
    o.setfacl = find_system_program("setfacl", env.system_dirs);
    // Without visudo there is no rule at all, since the root step is given it as the check for the
    // new rule file.
    if (o.user && o.visudo) o.sudoers = sudoers_text(*o.user, *o.setcap, at.store);
    f.setfacl_found = o.setfacl.has_value();
    f.marker_present = exists_entry(marker_file_path());
    f.user_known = o.user.has_value();
    f.sudo_rule_possible = o.sudoers.has_value();
    if (o.sudoers) {
        auto current = read_text(sudoers_file_path());
        // The whole generated text must occur in the file, though other text may surround it. The
        // plan reads this only when there is no marker; with a marker and a copy that fails, the
        // rule is written again regardless.
        f.sudo_rule_current = current && current->find(*o.sudoers) != std::string::npos;
    }
    std::error_code ec;
    f.dns_rule_folder_present = fs::is_directory(system_root() / kPolkitRulesDir, ec);
    if (o.user) {
        auto current = read_text(polkit_rule_path());
        // Looks for two fragments of polkit_rule_text, so their wording must stay in step with it.
        // The closing quote from dump() keeps a rule for "anna" from passing as one for "ann", and
        // the final space matches the one before "&&".
        f.dns_rule_current = current && current->find("org.freedesktop.resolve1.revert") != std::string::npos &&
                             current->find("subject.user == " + json(*o.user).dump() + " ") != std::string::npos;
    }
    return o;
}

// A tool or text that was not found becomes an empty value. That does no harm, as the plan leaves
// out the part that would use it: no copy without setfacl, no sudo rule without its text, no DNS
// rule without a user name.
TunRootStepValues root_step_values(const fs::path& engine_path, const TunSetupEnv& env, const TunSetupObserved& seen) {
    TunRootStepValues v;
    v.product_dir = privileged_engine_dir();
    v.version = env.resource_version;
    v.uid = env.uid;
    v.digest = env.expected_engine_sha256;
    v.setcap = seen.setcap.value_or(fs::path{});
    v.engine = engine_path;
    v.setfacl = seen.setfacl.value_or(fs::path{});
    v.sudo_rule_file = sudoers_file_path();
    v.sudo_rule_text = seen.sudoers.value_or("");
    v.sudo_rule_check = seen.visudo.value_or(fs::path{});
    v.dns_rule_file = polkit_rule_path();
    if (seen.user) v.dns_rule_text = polkit_rule_text(*seen.user);
    return v;
}

}  // namespace

TunSetupEnv default_tun_setup_env() {
    TunSetupEnv env;
    env.run = run_command;
    env.running_as_root = [] { return ::geteuid() == 0; };
    env.resource_version = build_config_string("resourceVersion");
    const auto& cfg = build_config();
    // Digests are looked up by version and platform: version "1.2.3" with no platformKey gives
    // "1.2.3/linux-x64".
    const std::string key = env.resource_version + "/" + build_config_optional_string("platformKey").value_or("linux-x64");
    // Each level is tested before it is indexed, because operator[] on a const json object is
    // undefined for a missing key. If any test fails the digest stays empty, and the set-up is
    // refused rather than run unchecked.
    if (cfg.contains("engineSha256") && cfg["engineSha256"].is_object() && cfg["engineSha256"].contains(key) &&
        cfg["engineSha256"][key].is_string())
        env.expected_engine_sha256 = lower_ascii(cfg["engineSha256"][key].get<std::string>());
    return env;
}

// The marker belongs to a home folder, not to the machine. Changing its name makes earlier set-ups
// count as unfinished, so the next start takes the root step.
fs::path marker_file_path() {
    fs::path home = "/tmp";
    if (auto h = env_utf8("HOME")) home = *h;
    return home / ".config" / "ravu2" / ".rules_installed_v4";
}

// sudo skips files in sudoers.d whose name contains a dot, so this name must stay without one.
fs::path sudoers_file_path() { return system_root() / "etc" / "sudoers.d" / "ravu2-singbox"; }
// polkit only loads files ending in ".rules" and goes through them in name order, so "99-" puts
// this one late.
fs::path polkit_rule_path() { return system_root() / kPolkitRulesDir / "99-ravu2-singbox.rules"; }

// The name ends up in both rule files, so only plain characters are let through: "ann.b-1" passes,
// "ann@corp" gives none. With none both rules are left out, while the copy and the grant can still
// go ahead.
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

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word opened again: it's becomes 'it'\''s'. Everything else, including "$" and line
// breaks, stays literal, and empty text gives the empty word ''.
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
        // A line break would end the rule and start another, so such a value is refused rather
        // than escaped.
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        // Separators of the sudoers grammar and the wildcard characters, which would
        // otherwise match other files.
        if (std::string_view("\\,:= \t#*?[]!").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Because the arguments are spelled out, the rule allows this one setcap command and no other file
// or capability set. If one value cannot be escaped there is no rule. observe_tun_setup searches
// the installed file for exactly this text, so any change to it, even in the comment line, makes
// installed rules count as outdated.
std::optional<std::string> sudoers_text(const std::string& user, const fs::path& setcap, const fs::path& privileged_engine) {
    auto u = sudoers_escape(user);
    auto s = sudoers_escape(path_to_string(setcap));
    auto e = sudoers_escape(path_to_string(privileged_engine));
    if (!u || !s || !e) return std::nullopt;
    return "# Managed by RAVU2 - allows passwordless setcap for sing-box TUN mode\n" + *u + " ALL=(root) NOPASSWD: " + *s + " " +
           kSudoersEscapedCaps + " " + *e + "\n";
}

// json(...).dump() writes the name as a quoted and escaped JavaScript string. For other actions or
// users the function returns nothing, which leaves the decision to the remaining rules.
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
    // Both paths contain the version, so after an engine update nothing is in place there yet and
    // the root step runs once more.
    const PrivilegedPaths at{privileged_engine_store_path(env.resource_version), privileged_engine_path(env.resource_version, env.uid),
                             env.uid};
    const TunSetupObserved seen = observe_tun_setup(at, env);
    const TunSetupPlan plan = plan_tun_setup(seen.facts);
    switch (plan.action) {
        case TunSetupAction::use_engine_as_given:
            spdlog::info("Running as root; bypassing Linux capability check.");
            return engine_path;
        case TunSetupAction::refuse_no_setcap:
            return std::unexpected(setcap_missing_error(engine_path, at, env.system_dirs));
        case TunSetupAction::refuse_no_digest:
            return fail("LINUX_ENGINE_DIGEST_UNAVAILABLE",
                        "The expected sing-box digest is not configured for this build; TUN permissions cannot be set up.",
                        json{{"path", path_to_string(engine_path)}});
        case TunSetupAction::refuse_no_setfacl:
            return std::unexpected(setfacl_missing_error(env.system_dirs));
        case TunSetupAction::already_set_up:
            spdlog::info("Linux TUN requirements satisfied (sudo -n success: {}, capabilities exist: {}).",
                         seen.facts.quick_grant_ok ? "true" : "false", seen.facts.copy_has_capabilities ? "true" : "false");
            write_marker();
            // The link and not `store`, whose folder only root can enter.
            return at.link;
        case TunSetupAction::run_root_step:
            break;
    }

    // The line can be empty: with no marker but a working copy and current rules, no part is left
    // to do, and root is still asked for once.
    const std::string line = tun_root_step_line(plan.parts, root_step_values(engine_path, env, seen));
    const auto ran = run_as_root(line, env.run);
    if (ran) {
        spdlog::info("Linux TUN one-time setup completed: sudoers + polkit rules installed, capabilities set.");
        std::string err;
        // Only a warning, because the set-up itself succeeded. Without the marker the plan never
        // answers already_set_up, so the cost is another root prompt at the next start.
        if (!write_marker_checked(err)) spdlog::warn("Failed to write rules installed marker file: {}", err);
        return at.link;
    }
    // A cancelled prompt is passed on as it is, so a user who declined does not get the long text
    // with commands to run by hand.
    if (ran.error().cancelled) return std::unexpected(*ran.error().cancelled);
    const RootRunFailure& failed = ran.error();
    spdlog::error("Failed to configure Linux TUN: pkexec={}, sudo={}", failed.pkexec_detail, failed.sudo_detail);
    // Dereferencing setcap is valid here: the plan refuses without it before it can reach the root
    // step.
    return std::unexpected(prompt_failed_error(*seen.setcap, engine_path, at, failed.pkexec_detail, failed.sudo_detail));
}

}  // namespace ravu2::platform::linux
