/*
 * Turns a plan's parts and the observed values into the shell text that is run as root.
 * tun_root_step_arguments lists them as raw words, and tun_root_script_line quotes each word and
 * appends the fixed script.
 */
#include "platform/linux/tun_root_step.hpp"

#include "core/text.hpp"
#include "platform/linux/tun_folder_acl.hpp"
#include "platform/linux/tun_privileges.hpp"

namespace ravu2::platform::linux {

// Part names come first as bare words. A grant alone gives seven arguments: "grant" and the six
// values that are passed for any part.
std::vector<std::string> tun_root_step_arguments(const TunRootParts& parts, const TunRootStepValues& v) {
    std::vector<std::string> args;
    if (parts.copy) args.emplace_back("copy");
    if (parts.sudo_rule) args.emplace_back("sudo-rule");
    if (parts.dns_rule) args.emplace_back("dns-rule");
    if (parts.grant) args.emplace_back("grant");
    auto value = [&](std::string_view name, const std::string& text) { args.push_back(std::string(name) + "=" + text); };
    value("product", path_to_string(v.product_dir));
    value("version", v.version);
    value("uid", std::to_string(v.uid));
    value("digest", v.digest);
    value("caps", kTunCapabilities);
    value("setcap", path_to_string(v.setcap));
    if (parts.copy) {
        // The access list is passed in two halves, since the uid is an argument of its own.
        const auto acl = kept_folder_acl_around_uid();
        value("engine", path_to_string(v.engine));
        value("setfacl", path_to_string(v.setfacl));
        value("acl_before_uid", acl.before);
        value("acl_after_uid", acl.after);
    }
    if (parts.sudo_rule) {
        value("sudo_rule_file", path_to_string(v.sudo_rule_file));
        value("sudo_rule_text", v.sudo_rule_text);
        value("sudo_rule_check", path_to_string(v.sudo_rule_check));
    }
    if (parts.dns_rule) {
        value("dns_rule_file", path_to_string(v.dns_rule_file));
        value("dns_rule_text", v.dns_rule_text);
    }
    return args;
}

std::string tun_root_script_line(const std::vector<std::string>& arguments) {
    // "--" ends option parsing, so an argument starting with "-" stays a parameter. {"grant",
    // "uid=1000"} becomes: set -- 'grant' 'uid=1000'
    std::string line = "set --";
    for (const auto& a : arguments) line += " " + shell_quote(a);
    return line + "\n" + std::string(kTunRootScript);
}

std::string tun_root_step_line(const TunRootParts& parts, const TunRootStepValues& values) {
    // Without parts the script is left out altogether.
    if (!parts.any()) return {};
    return tun_root_script_line(tun_root_step_arguments(parts, values));
}

}  // namespace ravu2::platform::linux
