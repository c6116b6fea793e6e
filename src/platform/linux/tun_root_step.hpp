#pragma once
// The root step of the TUN set-up: one fixed script (resources/linux/
// tun-root-step.sh, embedded at build time) and the arguments it is given. The
// script's text never changes with the machine or the account; paths, the uid
// and the digest reach it only as quoted arguments, which it checks.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/linux/tun_setup_plan.hpp"

namespace ravu2::platform::linux {

// The embedded script, without its comment lines.
extern const std::string_view kTunRootScript;

// Everything the script may be given; a part's values are passed only when the
// part runs.
struct TunRootStepValues {
    std::filesystem::path product_dir;  // the stored copies and the accounts' folders
    std::string version;
    uid_t uid = 0;
    std::string digest;
    std::filesystem::path setcap;
    std::filesystem::path engine;   // copy: the user's engine
    std::filesystem::path setfacl;  // copy
    std::filesystem::path sudo_rule_file, sudo_rule_check;  // sudo rule: the file and visudo
    std::string sudo_rule_text;
    std::filesystem::path dns_rule_file;  // DNS rule
    std::string dns_rule_text;
};

// The script's arguments: the parts, then name=value pairs.
std::vector<std::string> tun_root_step_arguments(const TunRootParts& parts, const TunRootStepValues& values);

// The one line "/bin/sh -c" runs as root: the arguments set as positional
// parameters, each quoted, then the script.
std::string tun_root_script_line(const std::vector<std::string>& arguments);

// The line for a plan's parts; empty when there is no part (root is still
// asked for once, and its answer confirms the set-up).
std::string tun_root_step_line(const TunRootParts& parts, const TunRootStepValues& values);

}  // namespace ravu2::platform::linux
