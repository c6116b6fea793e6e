// Run by hand (not a test): renders a few hundred combinations of templates,
// settings, selections and login records and writes each outcome (the result's
// facts, the configuration text or the error, and the log lines of that render)
// into one file of the given folder. Two runs, before and after a change to the
// renderer, are compared with `diff -r`:
//   build/tests/singbox/render_snapshots /tmp/before
// The folders of a run are written as <data> and <home>, and the process's
// control-API secret as <secret>, so that the files of two runs compare.
//   render_snapshots --seed HOME REGION PROXY_MODE ALLOW_LAN(0|1)
// stores a signed-in state with those settings under HOME for
// `ravu2-headless render` (render_headless_snapshots.sh runs it).
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "application/application.hpp"
#include "render_fixtures.hpp"
#include "settings/settings.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Replaces from left to right in place.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text is found at any position, so the loop below would never end.
    if (from.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not replaced again. Changing "a" to "<a>" in "xa" hits position 1 and goes on at position
    // 4, the end of "x<a>".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Numbers, masks and stores the outcomes. One instance serves the whole run, so the numbers show
// the order of the renders.
struct Writer {
    fs::path out;
    // Pairs of search text and replacement, applied in this order. A pair affects only files
    // written after it was added, so it must be in place before the first text that can contain
    // its value.
    std::vector<std::pair<std::string, std::string>> masks;
    int count = 0;

    // The text is taken by value because masking changes it. Masks are not applied to the name, so
    // a name must not contain a folder that differs between runs.
    void write(const std::string& name, std::string text) {
        for (const auto& [from, to] : masks) replace_all(text, from, to);
        char prefix[16];
        // Zero padding makes a sorted listing follow the run order: the first file starts with
        // 0000-, the eighth with 0007-. A case inserted in the middle shifts the numbers of all
        // later files, which then no longer pair up by name with those of an earlier run. The
        // buffer holds the longest non-negative int, ten digits, with the dash and the terminator.
        std::snprintf(prefix, sizeof prefix, "%04d-", count++);
        std::string file = prefix + name;
        // A slash would be taken as a folder separator, so it becomes an underscore, as does a
        // space. Names that become equal this way still differ in their number.
        for (char& c : file)
            if (c == '/' || c == ' ') c = '_';
        write_file(out / (file + ".txt"), text);
    }
};

// The quotes keep an empty string, shown as "", apart from an absent value, shown as a bare dash.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }

// Turns one render outcome into text: an error, a success without a configuration, or the facts
// followed by the configuration. The log lines added since the previous call follow in each case.
// seen_lines belongs to the caller and must be the same variable for all renders that share the
// capture.
std::string describe(const Result<std::optional<singbox::RuntimeConfigBuildResult>>& r, LogCapture& logs,
                     std::size_t& seen_lines) {
    std::string text;
    // The error case has to be ruled out before *r is read, and the empty optional before **r.
    if (!r) {
        text = "error " + r.error().code + ": " + r.error().message + "\n";
        // Details are optional, so the line appears only for errors that carry them.
        if (r.error().details) text += "details " + r.error().details->dump() + "\n";
    } else if (!*r) {
        text = "none\n";
    } else {
        const auto& o = **r;
        // The facts come before the configuration, so a difference shows first in the short lines
        // and then in the long JSON text.
        text += "product_sid " + (o.product_sid ? std::to_string(*o.product_sid) : std::string("-")) + "\n";
        text += "region " + o.region + "\n";
        text += "proxy_dns " + opt(o.proxy_dns) + "\n";
        text += "direct_dns " + opt(o.direct_dns) + "\n";
        text += "node_tag " + opt(o.node_tag) + "\n";
        text += "ad_block " + o.ad_block_state + " privacy " + o.privacy_state + "\n";
        text += "node_count " + std::to_string(o.node_count) + "\n";
        text += std::string("tun ") + (o.has_tun_inbound ? "yes" : "no") + " mixed " + (o.has_mixed_inbound ? "yes" : "no") + "\n";
        text += "routing " + std::string(singbox::routing_mode_key(o.routing_mode)) + "\n";
        text += o.config_text;
    }
    auto lines = logs.lines();
    text += "--- log\n";
    for (std::size_t i = seen_lines; i < lines.size(); ++i) text += lines[i] + "\n";
    // Without this step the next outcome would repeat the lines of this one.
    seen_lines = lines.size();
    return text;
}

// Records that clash or fall outside the usual form: two nodes share the id "dup", others are
// called "direct" and "auto" like outbounds in the templates, ports are 70000 and 0, and two
// entries are a plain string and an empty object. The last two nodes are listed against
// alphabetical order, so the output shows which order the renderer gives them.
json hostile_nodes() {
    return json::array({
        node("dup", "vless"), node("dup", "vmess"), node("direct", "vless"), node("auto", "trojan"),
        node("no-type", "vless"), node("bad-port", "vless", {{"client_port", 70000}}), node("zero-port", "vmess", {{"client_port", 0}}),
        node("odd-type", "wireguard"), node("UPPER", "VLESS"), json("not an object"), json::object(),
        node("no-address", "vless", {{"address", ""}}), node("ss-bad", "shadowsocks", {{"encryption", "rc4"}}),
        node("ss-2022-short", "shadowsocks", {{"encryption", "2022-blake3-aes-256-gcm"}, {"server_key", "c2hvcnQ="}}),
        node("hy2-domain", "hysteria2", {{"address", "hy.example.com"}, {"server_ports", "3000-3005"}}),
        node("vless-domain", "vless", {{"address", "node.example.com"}, {"tls", "1"}}),
        node("b-last", "vless"), node("a-first", "vless"),
    });
}

// Templates with parts missing or of the wrong JSON type, such as an array as the root, a string
// as route or an object as inbounds. Some tags equal ids from every_protocol_nodes(), "vless-tcp"
// on an endpoint and "socks" on an outbound, so with that login the template and the nodes compete
// for a tag.
std::vector<std::pair<std::string, json>> odd_templates() {
    return {
        {"minimal", minimal_template()},
        {"empty-object", json::object()},
        {"array", json::array()},
        {"no-direct", json::parse(R"({"outbounds":[{"type":"selector","tag":"selectorMain"},{"type":"urltest","tag":"auto"}],
                                     "inbounds":[{"type":"Mixed","tag":"m","listen_port":1}],
                                     "route":{"rules":[{"override_destination":true,"outbound":"selectorMain"},"text"],"final":"selectorMain"}})")},
        {"endpoints-and-tags", json::parse(R"({"endpoints":[{"type":"wireguard","tag":"vless-tcp"}],
                                              "outbounds":[{"type":"direct","tag":"direct"},{"type":"direct","tag":"socks"},
                                                           {"type":"selector","tag":"node-select","outbounds":[" ",""]}],
                                              "inbounds":[{"type":"tun","tag":"t","auto_route":"yes","strict_route":false,"stack":"gvisor",
                                                           "route_exclude_address":["10.0.0.0/8","::1/128"]},{"type":" TUN "}],
                                              "dns":{"servers":[{"type":"UDP","tag":"r","server":"1.1.1.1"},{"type":"https","tag":"s","server":"1.0.0.1"}]},
                                              "experimental":{"cache_file":{"path":"x","store_fakeip":true},"clash_api":{"default_mode":"rule"}},
                                              "log":{"timestamp":true}})")},
        {"route-not-object", json::parse(R"({"route":"x","outbounds":"y","inbounds":{"a":1},"dns":[1]})")},
    };
}

// Stores the login cache and the settings the way the core does, in this
// process with the folders the program uses under `home`.
int seed_home(const fs::path& home, const std::string& region, const std::string& proxy_mode, bool lan) {
    // The variables are set before the Application is created, so whatever it reads from them
    // already points below home. The last argument of setenv makes it replace values inherited
    // from the caller's environment.
    for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", home.string()},
                                                                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                                 {"XDG_CACHE_HOME", (home / ".cache").string()},
                                                                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                                 {"XDG_STATE_HOME", (home / ".local/state").string()}})
        setenv(k.c_str(), v.c_str(), 1);
    // Locals are destroyed in reverse order, so the shell and the tray, declared first, outlive
    // the application that was given them.
    RecordingShell shell{home};
    NoTray tray;
    Application application(shell, tray, {});
    auto& app = application.app();
    // The return value becomes the exit status of the process. When the login cannot be stored,
    // the settings are left unwritten.
    if (!store::persist_login_state(app, "user@example.com", "pw", login_with_nodes(every_protocol_nodes()))) return 1;
    auto s = settings::default_settings();
    s.usage_region = region;
    s.proxy_mode = proxy_mode;
    s.allow_lan = lan;
    // The one flag drives two settings: "1" on the command line turns on both LAN sharing and port
    // hopping, so the two never differ in a seeded state.
    s.hy2_port_hopping_enabled = lan;
    return store::save_settings(app, s) ? 0 : 1;
}

}  // namespace

// Runs in four stages that share one writer and one log index: the full matrix, single variations,
// odd inputs, and renders from stored state. Returns 0 on success, 1 when something could not be
// stored and 2 for wrong arguments.
int main(int argc, char** argv) {
    // Six arguments are the program name, --seed and its four values. Any last value other than
    // "1" means no LAN sharing.
    if (argc == 6 && std::string(argv[1]) == "--seed") return seed_home(argv[2], argv[3], argv[4], std::string(argv[5]) == "1");
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_snapshots OUTPUT_FOLDER\n");
        return 2;
    }
    const fs::path out = argv[1];
    // Deletes the given folder with everything in it, so the path must not hold anything worth
    // keeping. It prevents files of an earlier run from mixing with the new ones; a folder that
    // does not exist yet is no error.
    fs::remove_all(out);
    fs::create_directories(out);
    // Capturing starts before the first render. The index beside it is passed on from stage to
    // stage, so a line is printed under one render only.
    LogCapture logs;
    std::size_t seen = 0;

    // Two data folders: the first receives a WARP account and rule files below, the second gets
    // neither and is used by the variations that need them absent.
    TempDir data("ravu2-snap");
    TempDir bare("ravu2-snap-bare");
    // The temporary paths would make the files of two runs differ, so they are masked from the
    // first write on. The counter keeps its default of 0.
    Writer w{out, {{data.path().string(), "<data>"}, {bare.path().string(), "<bare>"}}};
    // Must be stored before the "warp" chain is rendered, since those renders are pointed at this
    // folder. Ending the run here avoids a set of files that show the missing account instead.
    if (!warp::save_warp_account(data.path(), registered_warp_account({1, 2, 3}))) {
        std::fprintf(stderr, "could not store the WARP account\n");
        return 1;
    }
    const fs::path rules = data.path() / "sing-box" / "rules";
    // Mixes accepted-looking lines with a comment, a blank line, a Windows line ending, an entry
    // without a prefix and an address whose first part, 300, does not fit an IPv4 octet.
    write_file(rules / "block.txt", "# comment\n\ndomain:ads.example\r\nplain.example\nkeyword:track\ncidr:10.9.0.0/16\nsuffix:evil.example\ncidr:300.1.1.1/8\n");
    write_file(rules / "proxy.txt", "suffix:proxied.example # note\n");
    // The bytes ff and fe cannot occur in valid UTF-8. They stand between ordinary lines, so the
    // output also shows what becomes of the entry after them.
    write_file(rules / "direct.txt", "cidr:192.168.50.0/24\nok.example\n\xff\xfe\nafter.invalid-utf8\n");

    const json login = login_with_nodes(every_protocol_nodes());
    // Never changed after this; the first two stages copy it for each case, so no setting leaks
    // from one case into the next.
    const auto base_settings = singbox::render_settings_from(settings::default_settings());
    // Port hopping is on by default here so that the "hy2-hop" node is rendered with it; the
    // "no-hopping" variation turns it off again.
    auto base_options = [&](const fs::path& dir) {
        auto o = test_options(dir);
        o.hy2_port_hopping_enabled = true;
        return o;
    };
    // Renders and writes in one step, so the log lines are collected before the next render adds
    // its own. The template is taken by value and moved on, which leaves the caller's copy intact
    // for further cases.
    auto render = [&](const std::string& name, const json& login_data, const singbox::RenderSettings& s,
                      const singbox::RenderSelection& sel, json tmpl, const singbox::RenderOptions& o) {
        auto r = singbox::render_runtime_config_from_template(login_data, s, sel, std::move(tmpl), o);
        w.write(name, describe(r, logs, seen));
    };

    using Chain = std::pair<std::string, std::function<void(singbox::RenderSettings&)>>;
    // Each entry edits a copy of the base settings, and fields it does not touch keep their base
    // value. The "none" entry is the plain case to compare the others with.
    const std::vector<Chain> chains = {
        {"none", [](singbox::RenderSettings&) {}},
        {"socks-domain", [](singbox::RenderSettings& s) {
             // The spaces around the server and the user name are deliberate input: the file shows
             // whether they survive.
             s.proxy_chain_mode = "custom";
             s.proxy_chain_custom_server = " proxy.example.net ";
             s.proxy_chain_custom_port = 1081;
             s.proxy_chain_custom_username = " user ";
             s.proxy_chain_custom_password = "pass";
         }},
        {"https-ip", [](singbox::RenderSettings& s) {
             // Sets no port, so the base value applies, and writes the protocol in capitals.
             s.proxy_chain_mode = "custom";
             s.proxy_chain_custom_protocol = "HTTPS";
             s.proxy_chain_custom_server = "203.0.113.9";
         }},
        {"ss", [](singbox::RenderSettings& s) {
             // Combines a padded mode name with an IPv6 address in brackets.
             s.proxy_chain_mode = " custom ";
             s.proxy_chain_custom_protocol = "ss";
             s.proxy_chain_custom_server = "[2001:db8::1]";
             s.proxy_chain_custom_port = 8388;
             s.proxy_chain_custom_password = "secret";
         }},
        {"warp", [](singbox::RenderSettings& s) { s.proxy_chain_mode = "warp"; }},
    };

    // Every template, connection mode, routing mode, LAN sharing and chain.
    for (const auto& region : template_regions())
        for (const std::string proxy_mode : {"system-proxy", "tun"})
            for (const std::string mode_key : {"mode.direct", "mode.split", "mode.smart", "mode.global"})
                for (const bool lan : {false, true})
                    for (const auto& [chain_name, chain] : chains) {
                        // With 4 regions, 2 connection modes, 4 routing modes, LAN off and on, and
                        // 5 chains, this stage writes 4 * 2 * 4 * 2 * 5 = 320 files, 0000 to 0319.
                        auto s = base_settings;
                        s.usage_region = region;
                        s.proxy_mode = proxy_mode;
                        s.allow_lan = lan;
                        chain(s);
                        singbox::RenderSelection sel;
                        sel.mode_key = mode_key;
                        sel.node_id = "vless-ws";
                        auto o = base_options(data.path());
                        // Tying the fragment switch to one routing mode covers both of its values
                        // without doubling the number of files.
                        o.tls_fragment_enabled = mode_key == "mode.split";
                        // For iran, tun, mode.smart, LAN on and the "ss" chain the number is 160 +
                        // 40 + 20 + 5 + 3, giving 0228-iran-tun-mode.smart-lan-chain-ss.txt.
                        render(region + "-" + proxy_mode + "-" + mode_key + (lan ? "-lan" : "") + "-chain-" + chain_name, login, s,
                               sel, shipped_template(region), o);
                    }

    // One setting at a time, for every template and connection mode.
    using Variation = std::function<void(singbox::RenderSettings&, singbox::RenderSelection&, singbox::RenderOptions&)>;
    // Each entry may change settings, selection and options, and runs on fresh copies. Values
    // refer to the fixtures: sid 42 is the one login_with_nodes() uses by default while 7 matches
    // no package, and "gone" is not the id of any node. The entries that use the bare folder
    // capture it by reference, so the list must not outlive it.
    const std::vector<std::pair<std::string, Variation>> variations = {
        {"defaults", [](auto&, auto&, auto&) {}},
        {"plain-settings", [](auto& s, auto&, auto&) { s = singbox::RenderSettings{}; }},
        {"ad-block", [](auto& s, auto&, auto&) { s.ad_block_primary_enabled = true; }},
        {"privacy", [](auto& s, auto&, auto&) { s.privacy_protection_enabled = true; }},
        {"ad-and-privacy", [](auto& s, auto&, auto&) { s.ad_block_primary_enabled = s.privacy_protection_enabled = true; }},
        {"dns-udp", [](auto& s, auto&, auto&) { s.custom_proxy_dns = "8.8.8.8"; s.custom_direct_dns = " 1.1.1.1:5353 "; }},
        {"dns-https", [](auto& s, auto&, auto&) { s.custom_proxy_dns = "https://Dns.Example.com/q"; s.custom_direct_dns = "https://1.0.0.1"; }},
        {"dns-unusable", [](auto& s, auto&, auto&) { s.custom_proxy_dns = "999.1.1.1"; s.custom_direct_dns = "https://x y"; }},
        {"dns-empty", [](auto& s, auto&, auto&) { s.custom_proxy_dns = " "; s.custom_direct_dns = ""; }},
        {"custom-rules", [](auto& s, auto&, auto&) { s.custom_rules_enabled = true; }},
        {"custom-rules-lan-chain", [](auto& s, auto&, auto&) {
             // Turns on rules, LAN sharing and a chain together, to show the order in which their
             // entries end up in one configuration.
             s.custom_rules_enabled = true;
             s.allow_lan = true;
             s.proxy_chain_mode = "custom";
             s.proxy_chain_custom_server = "chain.example.org";
         }},
        {"debug-log", [](auto& s, auto&, auto&) { s.diagnostic_debug_enabled = true; }},
        {"strict-route", [](auto&, auto&, auto& o) { o.strict_route_enabled = true; }},
        {"tls-fragment", [](auto&, auto&, auto& o) { o.tls_fragment_enabled = true; }},
        {"no-hopping", [](auto&, auto&, auto& o) { o.hy2_port_hopping_enabled = false; }},
        {"hopping-pinned", [](auto&, auto&, auto& o) {
             // The key must be the id of a fixture node. The address is from a documentation
             // range, and make_address() would throw if it were not a valid IP address.
             o.hy2_pinned_endpoints["hy2-hop"] = singbox::Hy2PinnedEndpoint{"hop.example.com", asio::ip::make_address("192.0.2.44")};
         }},
        {"year-2019", [](auto&, auto&, auto& o) { o.current_utc_year = 2019; }},
        {"controller", [](auto&, auto&, auto& o) { o.clash_api_external_controller = " 127.0.0.1:9090 "; o.clash_api_secret = " s "; }},
        {"controller-blank", [](auto&, auto&, auto& o) { o.clash_api_external_controller = "  "; }},
        {"no-resources", [](auto&, auto&, auto& o) { o.resource_dir.reset(); }},
        {"port-3000", [](auto& s, auto&, auto&) { s.mixed_port = 3000; }},
        {"node-missing", [](auto&, auto& sel, auto&) { sel.node_id = "gone"; }},
        {"node-none", [](auto&, auto& sel, auto&) { sel.node_id.reset(); }},
        {"node-blank", [](auto&, auto& sel, auto&) { sel.node_id = "  hy2 "; }},
        {"sid-other", [](auto&, auto& sel, auto&) { sel.product_sid = 7; }},
        {"sid-match", [](auto&, auto& sel, auto&) { sel.product_sid = 42; }},
        {"mode-unknown", [](auto&, auto& sel, auto&) { sel.mode_key = "mode.other"; }},
        {"region-unknown", [](auto& s, auto&, auto&) { s.usage_region = "mars"; }},
        {"chain-bad-protocol", [](auto& s, auto&, auto&) {
             s.proxy_chain_mode = "custom";
             s.proxy_chain_custom_protocol = "vless";
             s.proxy_chain_custom_server = "1.2.3.4";
         }},
        {"chain-empty-server", [](auto& s, auto&, auto&) { s.proxy_chain_mode = "custom"; s.proxy_chain_custom_server = " "; }},
        {"chain-refused", [](auto& s, auto&, auto&) {
             s.proxy_chain_mode = "custom";
             s.proxy_chain_custom_protocol = "shadowsocks";
             s.proxy_chain_custom_server = "1.2.3.4";
             s.proxy_chain_custom_method = "rc4-md5-bad";
         }},
        {"chain-unknown-mode", [](auto& s, auto&, auto&) { s.proxy_chain_mode = "tor"; }},
        {"warp-no-account", [&](auto& s, auto&, auto& o) { s.proxy_chain_mode = "warp"; o.app_data_dir = bare.path(); }},
        {"bare-data-lan", [&](auto& s, auto&, auto& o) { s.allow_lan = true; s.custom_rules_enabled = true; o.app_data_dir = bare.path(); }},
    };
    // Writes 4 * 2 * 34 = 272 files, 0320 to 0591.
    for (const auto& region : template_regions())
        for (const std::string proxy_mode : {"system-proxy", "tun"})
            for (const auto& [name, vary] : variations) {
                auto s = base_settings;
                s.usage_region = region;
                s.proxy_mode = proxy_mode;
                singbox::RenderSelection sel;
                // A fixed routing mode and node form the common baseline, so a file can be
                // compared with the "defaults" file of the same region and connection mode.
                sel.mode_key = "mode.smart";
                sel.node_id = "vless-ws";
                auto o = base_options(data.path());
                // Runs last, so its changes win over the values set above. "plain-settings"
                // therefore discards the region and connection mode too, and "region-unknown"
                // changes the setting while the template remains that of the loop.
                vary(s, sel, o);
                render("vary-" + region + "-" + proxy_mode + "-" + name, login, s, sel, shipped_template(region), o);
            }

    // Odd login records and templates.
    const std::vector<std::pair<std::string, json>> logins = {
        {"hostile", login_with_nodes(hostile_nodes())},
        {"no-nodes", login_with_nodes(json::array())},
        {"no-packages", json::object()},
        {"two-packages", json{{"packages", json::array({{{"sid", 1}, {"node", json::array()}},
                                                       {{"sid", "2"}, {"uuid", "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03"},
                                                        {"node", json::array({node("p2", "vless"), node("p2b", "trojan")})}}})}}},
        {"every", login},
    };
    // Pairs 5 logins with 6 templates over 2 connection modes, 4 routing modes and LAN off and on:
    // 5 * 6 * 16 = 480 files.
    for (const auto& [login_name, login_data] : logins)
        for (const auto& [tmpl_name, tmpl] : odd_templates())
            for (const std::string proxy_mode : {"system-proxy", "tun"})
                for (const std::string mode_key : {"mode.direct", "mode.split", "mode.smart", "mode.global"})
                    for (const bool lan : {false, true}) {
                        // Starts from default-constructed settings, not from the build's defaults
                        // used in the stages above.
                        singbox::RenderSettings s;
                        s.proxy_mode = proxy_mode;
                        s.allow_lan = lan;
                        // The chain is tied to one routing mode, so odd inputs also meet a chain
                        // without another loop.
                        if (mode_key == "mode.global") {
                            s.proxy_chain_mode = "custom";
                            s.proxy_chain_custom_server = "chain.example.org";
                        }
                        singbox::RenderSelection sel;
                        sel.mode_key = mode_key;
                        // "dup" names two nodes in the hostile login and none in the others, so
                        // the split mode covers an ambiguous and an unknown selection. The other
                        // modes select no node.
                        sel.node_id = mode_key == "mode.split" ? std::optional<std::string>("dup") : std::nullopt;
                        render("odd-" + login_name + "-" + tmpl_name + "-" + proxy_mode + "-" + mode_key + (lan ? "-lan" : ""),
                               login_data, s, sel, tmpl, base_options(data.path()));
                    }

    // What a start renders from the stored state, through the application's inputs.
    {
        TestApp rec;
        auto& app = rec.app;
        fs::create_directories(rec.resources());
        // Fills the resource folder of the test application from the build tree before its first
        // render. Without overwrite_existing, a file already present there would make the copy
        // fail.
        fs::copy(built_resource_dir(), rec.resources(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Added before the first write of this stage, because both the home folder and the secret
        // can differ between runs.
        w.masks.emplace_back(rec.home.path().string(), "<home>");
        w.masks.emplace_back(singbox::render_control_api_secret(), "<secret>");
        // Has to run before the login is stored below, as it records the outcome for a state in
        // which nobody is signed in.
        auto none = rec.run(singbox::render_current_start_config(app, std::nullopt));
        // The log index is not advanced here, so lines logged up to this point and while the login
        // is stored appear in the first file of the loop below.
        w.write("app-signed-out", none ? *none : "error " + none.error().code + ": " + none.error().message + "\n");
        if (!store::persist_login_state(app, "user@example.com", "pw", login_with_nodes(every_protocol_nodes()))) {
            std::fprintf(stderr, "could not store the login\n");
            return 1;
        }
        for (const auto& region : template_regions())
            for (const std::string proxy_mode : {"system-proxy", "tun"})
                for (const bool lan : {false, true}) {
                    // Each round stores a complete set built from the defaults, so nothing remains
                    // from the previous one.
                    auto st = settings::default_settings();
                    st.usage_region = region;
                    st.proxy_mode = proxy_mode;
                    st.allow_lan = lan;
                    st.hy2_port_hopping_enabled = lan;
                    // Going on after a failed save would render the settings of the previous round
                    // under the wrong name.
                    if (!store::save_settings(app, st)) {
                        std::fprintf(stderr, "could not store the settings\n");
                        return 1;
                    }
                    // Renders the same stored state twice, first without a port and then with
                    // 31337, so the two files show what the argument changes.
                    for (const std::optional<std::uint16_t> port : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(31337)}) {
                        auto text = rec.run(singbox::render_current_start_config(app, port));
                        std::string body = text ? *text : "error " + text.error().code + ": " + text.error().message + "\n";
                        // This call yields only the text, so describe() does not fit. The log part
                        // is built the same way and moves the same index.
                        auto lines = logs.lines();
                        body += "--- log\n";
                        for (std::size_t i = seen; i < lines.size(); ++i) body += lines[i] + "\n";
                        seen = lines.size();
                        w.write("app-" + region + "-" + proxy_mode + (lan ? "-lan" : "") + (port ? "-port" : ""), body);
                    }
                }
    }
    // The counter rises by one with each file, so the number printed equals the number of files
    // written.
    std::printf("%d renders written to %s\n", w.count, out.string().c_str());
    return 0;
}
