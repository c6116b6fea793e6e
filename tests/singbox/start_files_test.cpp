// Start-file preparation with the real renderer over the shipped templates:
// readiness, WARP step, the sealed configuration copy and its removal at
// sign-out; plus the checks made on a rendered configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

#include "crypto/crypto.hpp"
#include "singbox/region_templates.hpp"
#include "singbox/runtime_config_checks.hpp"
#include "singbox/start_files.hpp"
#include "support/engine.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "singbox/resources.hpp"
#include "support/test_app.hpp"
#include "store/store_key.hpp"
#include "warp/warp_account.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// Lays out the resource folder that preparation installs from: the engine executable and four
// region templates. Folders are created first because copy_file makes no parents, and it fails if
// the target already exists, so call this once per TestApp.
void ship_resources(TestApp& t) {
    const fs::path bin = t.resources() / "sing-box" / "bin" / "linux-x64" / "sing-box";
    fs::create_directories(bin.parent_path());
    fs::copy_file(engine_path(), bin);
    const fs::path dir = t.resources() / "sing-box" / "templates";
    fs::create_directories(dir);
    for (const char* n : {"mainland-china.json", "russia.json", "iran.json", "other.json"})
        write_file(dir / n, read_file(fs::path(source_dir()) / "resources/sing-box/templates" / n));
}

// One Shadowsocks node; the package's uuid is the node's password.
const std::string kNodePassword = "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03";
// The login answer in the smallest form that renders. The sid 1234 turns up in the cache file
// name, and the uuid is a marker that can be searched for in plain text and in stored bytes.
const json kLogin = {{"packages", json::array({{{"sid", 1234},
                                                {"uuid", kNodePassword},
                                                {"node", json::array({{{"id", "n1"},
                                                                       {"type", "shadowsocks"},
                                                                       {"encryption", "aes-128-gcm"},
                                                                       {"address", "127.0.0.1"},
                                                                       {"client_port", 443},
                                                                       {"name", "n1"}}})}}})}};

}  // namespace

// The blocks share one cache folder and each starts from what the one before left behind, so their
// order matters.
TEST(StartFiles, SealedCopyIsOwnerOnlyOpensToTheTextAndIsNotRewrittenWhenUnchanged) {
    TestApp t;
    ship_resources(t);
    auto s = settings::default_settings();

    // run() waits for the coroutine, so the files can be inspected as soon as it returns.
    auto first = t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{}));
    ASSERT_TRUE(first.has_value()) << to_debug_string(first.error());
    // The name is built from the sid, the region and two switch words. The port is not part of it,
    // which is why a switch change below makes another file while a port change rewrites this one.
    const fs::path cache = t.data() / "sing-box" / "cache" / "runtime-sid-1234-mainland-china-off-off-v2.json";
    EXPECT_EQ(first->cache_path, cache);
    EXPECT_EQ(first->binary_path, t.data() / "sing-box" / "2026-08-17" / "binaries" / "linux-x64" / "sing-box");
    EXPECT_EQ(first->config_path, t.data() / "sing-box" / "config.json");
    // config_path is reported but not written: preparation leaves no plain configuration on disk.
    EXPECT_FALSE(fs::exists(first->config_path));
    EXPECT_EQ(mode_of(cache), "600");
    const std::string stored = read_file(cache);
    // The first check gives the second its meaning: the password is in the rendered text, so its
    // absence from the stored bytes comes from sealing and not from a missing node.
    EXPECT_NE(first->config_text.find(kNodePassword), std::string::npos);
    EXPECT_EQ(stored.find(kNodePassword), std::string::npos);
    EXPECT_EQ(store::open(t.app, stored), first->config_text);
    // The start code's own reader has to agree with opening the bytes directly through the store
    // key.
    EXPECT_EQ(singbox::read_sealed_config_copy(t.app, cache).value(), first->config_text);

    // Same inputs: the file is left alone (an old modification time survives).
    timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    // A time of 1000000 seconds after the epoch cannot come from a write made now. Entry 0 is the
    // access time, entry 1 the modification time; the chmod that follows changes neither.
    ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), old_times, 0), 0);
    ::chmod(cache.c_str(), 0644);
    // A config.json that is already there and readable by others; preparation has to narrow its
    // mode although it does not write the file itself.
    write_file(first->config_path, "{}");
    ::chmod(first->config_path.c_str(), 0644);
    auto second = t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{}));
    ASSERT_TRUE(second.has_value());
    struct stat st{};
    ::stat(cache.c_str(), &st);
    // Together with the mode check this shows that permissions are repaired on an unchanged file
    // without its content being written again.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(mode_of(cache), "600");
    EXPECT_EQ(mode_of(first->config_path), "600");

    // A changed switch gives a second file and leaves the first; another port rewrites.
    s.ad_block_primary_enabled = true;
    // The first switch word turns from off to on, so the result is a different file name and not a
    // new text under the old one.
    auto third = t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{}));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->cache_path.filename(), "runtime-sid-1234-mainland-china-on-off-v2.json");
    EXPECT_TRUE(fs::exists(cache));
    // With the switch back off the name is again that of the first file, but port 20809 changes
    // the text, so that file has to be rewritten.
    s.ad_block_primary_enabled = false;
    s.mixed_port = 20809;
    auto fourth = t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{}));
    ASSERT_TRUE(fourth.has_value());
    ::stat(cache.c_str(), &st);
    EXPECT_NE(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(store::open(t.app, read_file(cache)), fourth->config_text);

    // A copy in the earlier scrambled form is replaced by a sealed one.
    write_file(cache, crypto::scramble(fourth->config_text));
    // The scrambled copy holds the very same configuration, so equal text is not enough to leave a
    // file alone: the form it is stored in counts too.
    ASSERT_TRUE(t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{})).has_value());
    EXPECT_EQ(store::open(t.app, read_file(cache)), fourth->config_text);

    // Sign-out removes every copy and nothing else.
    write_file(t.data() / "sing-box" / "cache" / "cache.db", "engine");
    // Two copies exist here, one for off-off and one for on-off. cache.db shares their folder but
    // not their naming, so it has to stay.
    ASSERT_TRUE(singbox::remove_cached_runtime_configs(t.app).has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.data() / "sing-box" / "cache")) left.push_back(e.path().filename());
    // The whole listing is compared, so a leftover copy fails the test as surely as a lost
    // cache.db. With one expected entry the unspecified directory order does not matter.
    EXPECT_EQ(left, std::vector<std::string>{"cache.db"});
}

TEST(StartFiles, NamesAndFailures) {
    // A missing sid becomes the word unknown. A negative one keeps its sign after the separating
    // hyphen, so -5 gives "sid--5".
    EXPECT_EQ(singbox::runtime_cache_file_name(std::nullopt, "iran", "off", "on"), "runtime-sid-unknown-iran-off-on-v2.json");
    EXPECT_EQ(singbox::runtime_cache_file_name(-5, "other", "on", "off"), "runtime-sid--5-other-on-off-v2.json");

    // No package: the executable and templates are installed first, then the error.
    TestApp t;
    ship_resources(t);
    // An empty object is a login without packages, so there is no node to render from.
    auto none = t.run(singbox::prepare_runtime_start_files(t.app, json::object(), settings::default_settings(), UserSelection{}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "SINGBOX_CONFIG_NOT_FOUND");
    EXPECT_EQ(none.error().message, "Missing sing-box runtime config and no login cache available");
    EXPECT_TRUE(fs::exists(t.data() / "sing-box" / "2026-08-17" / "templatejsons" / "other.json"));
    EXPECT_TRUE(fs::exists(t.data() / "sing-box" / "2026-08-17" / "binaries" / "linux-x64" / "sing-box"));

    // Templates missing: the template error wins and nothing is rendered.
    fs::remove(t.resources() / "sing-box" / "templates" / "iran.json");
    // The login is valid this time, so the template is the sole cause. One missing file of the
    // four is enough, although the default region is mainland-china and not iran, and templates
    // installed by the call above do not make up for it.
    auto no_tmpl = t.run(singbox::prepare_runtime_start_files(t.app, kLogin, settings::default_settings(), UserSelection{}));
    ASSERT_FALSE(no_tmpl.has_value());
    EXPECT_EQ(no_tmpl.error().code, "SINGBOX_TEMPLATE_INSTALL_FAILED");
}

TEST(StartFiles, WarpChainRegistersBeforeRendering) {
    TestApp t;
    ship_resources(t);
    TestHttpServer server;
    // Atomic because the handler runs on the server's thread while the test reads the count from
    // its own.
    std::atomic<int> requests{0};
    // Answers a registration with one peer and the interface addresses. It is in place before the
    // server starts, so no request can miss it.
    server.server().Post("/v0a2158/reg", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(json{{"id", "d1"},
                             {"token", "t1"},
                             {"config",
                              {{"peers", json::array({{{"public_key", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="},
                                                       {"endpoint", {{"v4", "162.159.192.1:0"}}}}})},
                               {"interface", {{"addresses", {{"v4", "172.16.0.2"}, {"v6", "fd01::2"}}}}}}}}
                            .dump(),
                        "application/json");
    });
    server.start();
    // Sends registration to the local server, where it can be counted.
    warp::warp_settings().api_base = server.base_url();

    auto s = settings::default_settings();
    // Upper case does not select the chain: preparation succeeds and no registration is made.
    s.proxy_chain_mode = "WARP";
    ASSERT_TRUE(t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{})).has_value());
    EXPECT_EQ(requests.load(), 0);
    // Blanks around the word are ignored, so this one matches. The mode is therefore trimmed but
    // compared with regard to case.
    s.proxy_chain_mode = "  warp ";
    ASSERT_TRUE(t.run(singbox::prepare_runtime_start_files(t.app, kLogin, s, UserSelection{})).has_value());
    EXPECT_EQ(requests.load(), 1);
    // The registered account is kept in the data folder.
    EXPECT_TRUE(fs::exists(t.data() / "sing-box" / "warp_account.json"));
}

TEST(RuntimeConfigChecks, InboundKindsForEachMode) {
    // Mixes usable entries with a numeric type and a bare string. Those two have to be passed over
    // without an exception, and "TUN" has to match "tun" whatever its case.
    const json config = json::parse(R"({"inbounds":[{"type":"TUN"},{"type":5},"x",{"type":"mixed"}]})");
    EXPECT_TRUE(singbox::config_has_inbound_type(config, "tun"));
    EXPECT_TRUE(singbox::config_has_inbound_type(config, "mixed"));
    EXPECT_FALSE(singbox::config_has_inbound_type(config, "socks"));
    // An inbounds member that is an object and not an array counts as having no inbounds, even if
    // its type would match.
    EXPECT_FALSE(singbox::config_has_inbound_type(json::parse(R"({"inbounds":{"type":"tun"}})"), "tun"));

    struct Case {
        bool tun;
        bool mixed;
        std::string message;  // empty: accepted
    };
    // The first row has both inbounds: a TUN inbound is refused even when the required mixed one
    // is present.
    for (const auto& c : std::vector<Case>{{true, true, "System proxy runtime config must not contain a TUN inbound."},
                                           {false, false, "System proxy runtime config requires a mixed inbound."},
                                           {false, true, ""}}) {
        auto r = singbox::ensure_system_proxy_inbound("/c.json", c.tun, c.mixed);
        EXPECT_EQ(r.has_value(), c.message.empty());
        if (!r) {
            EXPECT_EQ(r.error().code, "SYSTEM_PROXY_CONFIG_INVALID");
            EXPECT_EQ(r.error().message, c.message);
            // The path given by the caller comes back in the details, so the error names the
            // configuration it is about.
            EXPECT_EQ(*r.error().details, json({{"configPath", "/c.json"}}));
        }
    }
    EXPECT_TRUE(singbox::ensure_tun_inbound("/c.json", true).has_value());
    EXPECT_EQ(singbox::ensure_tun_inbound("/c.json", false).error().code, "TUN_CONFIG_REQUIRED");
}
