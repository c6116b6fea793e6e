/*
 * Prepares the rule part of a render: remote rule sets are pointed at files on disk, and the
 * user's own rule lists are placed ahead of the template's rules. Both work on the sing-box/rules
 * directory under the app data directory and rewrite the route and dns sections of the document in
 * place. A rule set without a file is removed together with the references to it, in routing and
 * DNS alike. Custom lines are parsed and checked one by one, so a refused line costs only itself,
 * and are then turned into route rules and DNS rules.
 */
#include <fstream>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "singbox/rule_sets.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {

namespace fs = std::filesystem;

namespace {

// Drops the named rule sets from the rules of one list; a rule left naming no
// rule set at all goes too (without its rule sets it would match everything).
void drop_rule_set_references(json& holder, const std::set<std::string>& missing) {
    // Surviving rules are moved into a new array in their old order. With b missing, a rule naming
    // a and b is left with a, and a rule naming only b disappears.
    auto rules = holder.find("rules");
    if (rules == holder.end() || !rules->is_array()) return;
    json kept = json::array();
    for (auto& rule : *rules) {
        if (!rule.is_object() || !rule.contains("rule_set")) {
            kept.push_back(std::move(rule));
            continue;
        }
        auto names = rule_set_names(rule);
        std::vector<std::string> left;
        for (const auto& n : names)
            if (!missing.contains(n)) left.push_back(n);
        // This test has to come before the empty one: a rule_set value that yields no names gives
        // zero on both sides, and such a rule is kept as it was. It also leaves an unaffected rule
        // in its original form, whether a single name or a list.
        if (left.size() == names.size()) {
            kept.push_back(std::move(rule));
            continue;
        }
        if (left.empty()) continue;
        rule["rule_set"] = left;
        kept.push_back(std::move(rule));
    }
    *rules = std::move(kept);
}

// Whether the engine would take the value of a custom rule line.
std::optional<std::string> custom_value_problem(const std::string& value, bool cidr) {
    if (value.empty()) return "empty value";
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return "control character";
    if (!cidr) {
        if (value.find_first_not_of('.') == std::string::npos) return "empty domain";
        return std::nullopt;
    }
    auto slash = value.find('/');
    // Without a slash this takes the whole value, so a plain address with no prefix length is
    // accepted.
    const std::string addr = value.substr(0, slash);
    const bool v4 = is_ipv4_literal(addr), v6 = !v4 && is_ipv6_literal(addr);
    if (!v4 && !v6) return "invalid CIDR";
    if (slash == std::string::npos) return std::nullopt;
    const std::string bits = value.substr(slash + 1);
    // Allowing at most three digits keeps std::stoi within range, as the largest input is 999. A
    // length of 64 then passes for IPv6 but not for IPv4.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return "invalid CIDR";
    if (std::stoi(bits) > (v4 ? 32 : 128)) return "invalid CIDR";
    return std::nullopt;
}

}  // namespace

// Looks only at files already on disk and downloads nothing. An entry that is not remote, or whose
// URL gives no usable file name, passes through unchanged.
void localize_remote_rule_sets(json& document, const fs::path& app_data_dir, const std::optional<fs::path>& resource_dir) {
    auto route_it = document.find("route");
    if (route_it == document.end() || !route_it->is_object()) return;
    json& route = *route_it;
    auto sets_it = route.find("rule_set");
    if (sets_it == route.end() || !sets_it->is_array()) return;
    const fs::path rules_dir = app_data_dir / "sing-box" / "rules";
    // The file calls here report through error codes and do not throw. The codes are not examined:
    // whether the target exists afterwards decides what happens to the entry.
    std::error_code ec = files::create_private_directories(rules_dir);
    std::set<std::string> missing;
    // Entries are moved out of the old array as the loop goes, so each path either puts its entry
    // into kept or drops it on purpose; kept then replaces the array.
    json kept = json::array();
    for (auto& entry : *sets_it) {
        if (!entry.is_object()) {
            kept.push_back(std::move(entry));
            continue;
        }
        auto type = entry.find("type");
        auto url = entry.find("url");
        if (type == entry.end() || *type != "remote" || url == entry.end() || !url->is_string()) {
            kept.push_back(std::move(entry));
            continue;
        }
        const std::string& u = url->get_ref<const std::string&>();
        auto slash = u.rfind('/');
        if ((slash == std::string::npos ? u : u.substr(slash + 1)).empty()) {
            kept.push_back(std::move(entry));
            continue;
        }
        // The same file name the refresh downloads to; "." or ".." would leave the rules directory.
        auto safe = rule_set_file_name(u);
        if (!safe) {
            kept.push_back(std::move(entry));
            continue;
        }
        const std::string name = *safe;
        const fs::path target = rules_dir / name;
        // The shipped copy is used only when the rules directory has no file of that name, so a
        // downloaded one is not overwritten by it.
        if (!fs::exists(target, ec) && resource_dir) {
            const fs::path source = *resource_dir / "sing-box" / "rules" / name;
            if (fs::exists(source, ec)) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        }
        if (!fs::exists(target, ec)) {
            // Neither downloaded nor shipped: the engine would refuse to start on a
            // missing file, so the rule set and the rules that only name it are left out.
            auto tag = get_string_value(entry, "tag");
            spdlog::warn("[singbox] Rule set '{}' has no local file yet; its rules are left out", tag.value_or(name));
            // Rules refer to a rule set by its tag, so an entry without one has no references to
            // clean up and just drops out.
            if (tag) missing.insert(*tag);
            continue;
        }
        entry["type"] = "local";
        // encode_config refuses text that is not valid UTF-8, so one odd byte in the path would
        // otherwise fail the whole configuration.
        entry["path"] = to_valid_utf8(target.string());
        // These three keys describe a download and belong to the remote type, so they go when the
        // type becomes local. The file name was copied earlier because it derives from the URL
        // erased here.
        entry.erase("url");
        entry.erase("download_detour");
        entry.erase("update_interval");
        kept.push_back(std::move(entry));
    }
    route["rule_set"] = std::move(kept);
    if (missing.empty()) return;
    drop_rule_set_references(route, missing);
    // DNS rules can name the same rule sets, so they need the same cleaning as the route rules.
    if (auto dns = document.find("dns"); dns != document.end() && dns->is_object()) drop_rule_set_references(*dns, missing);
}

// Reads one item per line, skipping blank lines and those starting with # or ;. A file that cannot
// be opened gives empty lists, the same as a file with no items.
ParsedCustomRules read_custom_rule_items(const fs::path& file) {
    ParsedCustomRules out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    std::string line;
    std::size_t number = 0;
    const std::string name = file.filename().string();
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Invalid UTF-8 ends the reading; the items from earlier lines are kept.
        if (!is_valid_utf8(line)) break;
        const std::string t = trim(line);
        if (t.empty() || t.front() == '#' || t.front() == ';') continue;
        struct Prefix {
            std::string_view text;
            std::vector<std::string>* list;
        };
        // The prefix is case-sensitive and selects the list, and a line without one counts as a
        // domain suffix. So "keyword: ads" puts "ads" into keywords, and "example.org" goes into
        // suffixes.
        const Prefix prefixes[] = {{"domain:", &out.domains}, {"keyword:", &out.keywords}, {"suffix:", &out.suffixes}, {"cidr:", &out.cidrs}};
        std::vector<std::string>* list = &out.suffixes;
        std::string value = t;
        bool cidr = false;
        for (const auto& p : prefixes)
            if (t.starts_with(p.text)) {
                list = p.list;
                value = trim(std::string_view(t).substr(p.text.size()));
                cidr = p.list == &out.cidrs;
                break;
            }
        if (value.empty()) continue;
        if (auto problem = custom_value_problem(value, cidr)) {
            spdlog::warn("[singbox] Skipping custom rule in {} line {}: {}", name, number, *problem);
            continue;
        }
        list->push_back(value);
    }
    return out;
}

namespace {

// One rule for each kind of item the list holds, sending its matches to `target`
// under `target_key`. Addresses match connections only, not DNS queries.
std::vector<json> rules_from_items(const ParsedCustomRules& items, const char* target_key, const std::string& target,
                                   bool with_cidrs) {
    std::vector<json> out;
    // Values of one kind share a rule, and an empty list adds none: two domains and one suffix
    // make two rules.
    auto add = [&](const char* match, const std::vector<std::string>& values) {
        if (!values.empty()) out.push_back(json{{match, values}, {target_key, target}});
    };
    add("domain", items.domains);
    add("domain_suffix", items.suffixes);
    add("domain_keyword", items.keywords);
    if (with_cidrs) add("ip_cidr", items.cidrs);
    return out;
}

}  // namespace

std::vector<json> build_route_rules_from_items(const ParsedCustomRules& items, const std::string& outbound) {
    return rules_from_items(items, "outbound", outbound, true);
}

// Address items are left out, so a file holding only cidr lines gives no DNS rules at all.
std::vector<json> build_dns_rules_from_items(const ParsedCustomRules& items, const std::string& server) {
    return rules_from_items(items, "server", server, false);
}

// The engine takes the first rule that matches, so order is priority: custom rules precede the
// template's, and among them block comes before proxy and proxy before direct. A domain listed in
// both block.txt and direct.txt is blocked.
void apply_custom_rule_files(json& document, const fs::path& app_data_dir) {
    const fs::path dir = app_data_dir / "sing-box" / "rules";
    const auto block = read_custom_rule_items(dir / "block.txt");
    const auto proxy = read_custom_rule_items(dir / "proxy.txt");
    const auto direct = read_custom_rule_items(dir / "direct.txt");
    auto prepend = [&](const char* section, std::vector<json> rules) {
        // Returning early leaves the section untouched, so without custom rules no empty route or
        // dns section appears.
        if (rules.empty()) return;
        json holder = document.contains(section) && document[section].is_object() ? document[section] : json::object();
        json list = json::array();
        for (auto& r : rules) list.push_back(std::move(r));
        if (auto old = holder.find("rules"); old != holder.end() && old->is_array())
            for (auto& r : *old) list.push_back(std::move(r));
        holder["rules"] = std::move(list);
        document[section] = std::move(holder);
    };
    std::vector<json> route;
    for (auto* part : {&block, &proxy, &direct}) {
        const char* target = part == &block ? "block" : part == &proxy ? "selectorMain" : "direct";
        for (auto& r : build_route_rules_from_items(*part, target)) route.push_back(std::move(r));
    }
    prepend("route", std::move(route));
    // DNS rules name only servers the document has.
    std::optional<std::string> proxy_tag;
    // The tags are tried in this order and the first one present is used; with none of them, the
    // block and proxy items get route rules only.
    for (const char* tag : {"remote", "dns_proxy", "dns_secure"})
        if (document_has_dns_server(document, tag)) {
            proxy_tag = tag;
            break;
        }
    std::vector<json> dns;
    if (proxy_tag) {
        // Blocked names are still resolved through the proxy-side server; it is the route rule
        // that stops the connection.
        for (auto& r : build_dns_rules_from_items(block, *proxy_tag)) dns.push_back(std::move(r));
        for (auto& r : build_dns_rules_from_items(proxy, *proxy_tag)) dns.push_back(std::move(r));
    }
    if (document_has_dns_server(document, "dns_resolver"))
        for (auto& r : build_dns_rules_from_items(direct, "dns_resolver")) dns.push_back(std::move(r));
    prepend("dns", std::move(dns));
}

}  // namespace ravu2::singbox
