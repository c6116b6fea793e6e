// Desktop proxy detection: the answer for each shape of GNOME's settings, and
// one read of the real settings through gsettings in a private dconf.
#include <map>

#include <gtest/gtest.h>

#include "os_proxy/os_proxy.hpp"
#include "support/process.hpp"

using namespace ravu2;

namespace {

using Settings = std::map<std::string, std::string>;

// Runs the detection on a map instead of the desktop, with keys made of schema, a space and the
// key name. A missing entry reads as an empty string, which means "unset"; nullopt is reserved for
// a read that failed.
std::optional<std::string> detect(Settings s) {
    return os_proxy::effective_proxy_url([&](const std::string& schema, const std::string& key) -> std::optional<std::string> {
        auto it = s.find(schema + " " + key);
        if (it == s.end()) return std::string();
        return it->second;
    });
}

// Switches the mode to manual and lays the given entries over it. Values are written as gsettings
// prints them, so strings keep their single quotes and ports are bare numbers.
Settings manual(Settings more) {
    Settings s = {{"org.gnome.system.proxy mode", "'manual'"}};
    for (auto& [k, v] : more) s[k] = v;
    return s;
}

}  // namespace

TEST(OsProxy, EffectiveProxyForEachSettingShape) {
    const std::string http = "org.gnome.system.proxy.http ", https = "org.gnome.system.proxy.https ",
                      socks = "org.gnome.system.proxy.socks ";
    struct Case {
        const char* name;
        Settings settings;
        std::optional<std::string> expected;
    } cases[] = {
        {"http entry", manual({{http + "host", "'127.0.0.1'"}, {http + "port", "20808"}}), "http://127.0.0.1:20808"},
        {"https wins over http", manual({{http + "host", "'a.test'"}, {http + "port", "1"}, {https + "host", "'b.test'"}, {https + "port", "2"}}),
         "http://b.test:2"},
        // A SOCKS proxy is used as SOCKS: an HTTP client speaking HTTP to it would fail.
        {"socks with its own scheme", manual({{http + "host", "'a.test'"}, {http + "port", "1"}, {socks + "host", "'127.0.0.1'"}, {socks + "port", "1080"}}),
         "socks5h://127.0.0.1:1080"},
        {"mode auto", {{"org.gnome.system.proxy mode", "'auto'"}, {http + "host", "'a.test'"}, {http + "port", "8080"}}, std::nullopt},
        {"mode none", {{"org.gnome.system.proxy mode", "'none'"}, {http + "host", "'a.test'"}, {http + "port", "8080"}}, std::nullopt},
        {"all hosts empty", manual({{http + "host", "''"}, {http + "port", "8080"}}), std::nullopt},
        {"unreadable port is 80", manual({{http + "host", "'a.test'"}, {http + "port", "nonsense"}}), "http://a.test:80"},
        {"port 0", manual({{http + "host", "'a.test'"}, {http + "port", "0"}}), std::nullopt},
        {"host trimmed", manual({{http + "host", "'  a.test '"}, {http + "port", "+3128"}}), "http://a.test:3128"},
        {"IPv6 host", manual({{http + "host", "'::1'"}, {http + "port", "3128"}}), "http://[::1]:3128"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.settings), c.expected) << c.name;

    // A tool that cannot run gives none.
    EXPECT_EQ(os_proxy::effective_proxy_url([](const std::string&, const std::string&) { return std::optional<std::string>(); }),
              std::nullopt);
}

// The steps build on each other: the HTTP entry stays in place when the SOCKS one is added, so the
// second answer shows the precedence on real settings. The last step changes only the mode, which
// is enough to give no proxy although both hosts are still set.
TEST(OsProxy, ReadsTheDesktopSettings) {
    // Checks the exit code so that a failed write is reported here, with the tool's own message,
    // and not only as a wrong detection result later.
    auto set = [](const std::string& schema, const std::string& key, const std::string& value) {
        auto r = ravu2::test::run({"gsettings", "set", schema, key, value});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    set("org.gnome.system.proxy", "mode", "'manual'");
    set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.http", "port", "20808");
    EXPECT_EQ(os_proxy::detect_effective_proxy_url(), "http://127.0.0.1:20808");
    set("org.gnome.system.proxy.socks", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.socks", "port", "20809");
    EXPECT_EQ(os_proxy::detect_effective_proxy_url(), "socks5h://127.0.0.1:20809");
    set("org.gnome.system.proxy", "mode", "'none'");
    EXPECT_EQ(os_proxy::detect_effective_proxy_url(), std::nullopt);
}
