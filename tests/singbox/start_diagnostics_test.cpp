// Start diagnostics: the version probe with the real engine and with small
// executables that misbehave, and the configuration summary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/crypto.hpp"
#include "singbox/resources.hpp"
#include "singbox/start_diagnostics.hpp"
#include "support/engine.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// Runs the start diagnostics on a copy of the real engine, on small shell scripts and on a path
// that does not exist, then compares the version text and the log lines. script() puts a shell
// body into an executable file in the test's home folder, so a case needs only the body. The last
// test starts no process: it hands configuration texts to the summary function and compares the
// JSON.
fs::path script(TestApp& t, const std::string& name, const std::string& body) {
    const fs::path p = t.home / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

}  // namespace

TEST(StartDiagnostics, ProbesTheRealEngineOncePerBuild) {
    TestApp t;
    LogCapture log;
    // A copy of its own, so an earlier probe in this process cannot have cached it.
    const fs::path engine = t.home / "engine";
    fs::copy_file(engine_path(), engine);
    auto version = t.run(singbox::probe_singbox_version(t.app, engine));
    ASSERT_TRUE(version.has_value());
    EXPECT_TRUE(version->starts_with("sing-box version ")) << *version;
    // The engine prints more than one line; the separator shows that they were joined into a
    // single one for the log.
    EXPECT_NE(version->find(" | "), std::string::npos);
    EXPECT_EQ(log.count("event=kernel.version binarySha256=sha256:" + *singbox::file_sha256_hex(engine) +
                        " exitCode=0 output=\"" + *version + "\""),
              1u);

    t.run(singbox::log_runtime_start_diagnostics(t.app, engine, t.data() / "sing-box" / "config.json",
                                                 "{\"log\":{\"level\":\"warn\"}}", "system-proxy"));
    EXPECT_EQ(log.count("event=kernel.version"), 1u);  // cached
    EXPECT_EQ(log.count("[sing-box][diagnostic] proxyMode=system-proxy resourceVersion=2026-08-17 version=\"" + *version +
                        "\" binarySha256=sha256:"),
              1u);
    // The hash covers the text passed in. No file is written at the given path in this test, so it
    // cannot have come from there.
    EXPECT_EQ(log.count("configSha256=" + crypto::sha256_hex("{\"log\":{\"level\":\"warn\"}}")), 1u);
    // The keys stand in alphabetical order because nlohmann's json keeps objects sorted, which
    // makes this literal comparison stable.
    EXPECT_EQ(log.count("summary={\"hysteria2\":[],\"inbounds\":[],\"logLevel\":\"warn\"}"), 1u);
}

TEST(StartDiagnostics, MisbehavingExecutables) {
    TestApp t;
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> version;
    };
    // In the first case the blank line is dropped and the spaces, tab and carriage return are
    // trimmed, which leaves "first | third". In the second, standard output holds only blanks, so
    // standard error is used. With no output at all the result is the word "unknown" and not an
    // empty optional, even though the script exits with 3.
    const std::vector<Case> cases = {
        {"three lines", "printf '  first  \\n\\n\\t third \\r\\n'\n", "first | third"},
        {"stderr only", "echo '   ' ; echo 'err line' >&2\n", "err line"},
        {"no output", "exit 3\n", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the script's file name, so the probe has to cope with spaces in a
        // path.
        auto v = t.run(singbox::probe_singbox_version(t.app, script(t, c.name, c.body)));
        EXPECT_EQ(v, c.version);
    }

    // A probe that hangs is killed after the probe time (2 s) and reports nothing.
    LogCapture log;
    const fs::path sleeper = script(t, "sleeper", "sleep 10\n");
    const auto start = std::chrono::steady_clock::now();
    t.run(singbox::log_runtime_start_diagnostics(t.app, sleeper, "/none/config.json", "not json", "tun"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The script sleeps for 10 seconds and the probe gives up after 2. A bound of 8 leaves a slow
    // machine some room, yet still fails if the script was allowed to finish.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_EQ(log.count("[sing-box] probe_singbox_version timed out after 2s; process killed for \"" + sleeper.string() + "\""), 1u);
    EXPECT_EQ(log.count("version=\"unknown\""), 1u);
    EXPECT_EQ(log.count("summary={\"parseError\":true}"), 1u);

    // A missing executable.
    t.run(singbox::log_runtime_start_diagnostics(t.app, t.home / "missing", "/none/config.json", "{}", "tun"));
    // The sleeper's line also says "unknown", but that file exists and could be hashed, so only
    // the missing executable matches here.
    EXPECT_EQ(log.count("version=\"unknown\" binarySha256=unavailable"), 1u);
}

TEST(StartDiagnostics, ConfigurationSummary) {
    struct Case {
        const char* name;
        std::string config;
        json summary;
    };
    // Expected values come from the same function the summary uses, so the cases settle which
    // fields are redacted and not what a fingerprint looks like.
    const auto fp = [](const std::string& s) { return *singbox::redacted_fingerprint(s); };
    // Valid JSON of the wrong shape is no parse error: "[1]" gives the same summary as "{}". In
    // the large case the inbound 7 is skipped as it is no object, and the numeric listen becomes
    // null. "Hysteria2" with a capital is not listed. An obfs key counts as enabled even when
    // null, while "tls":true counts as disabled because it is not an object.
    const std::vector<Case> cases = {
        {"not json", "{", json{{"parseError", true}}},
        {"empty object", "{}", json{{"logLevel", "unset"}, {"inbounds", json::array()}, {"hysteria2", json::array()}}},
        {"array", "[1]", json{{"logLevel", "unset"}, {"inbounds", json::array()}, {"hysteria2", json::array()}}},
        {"inbounds and hysteria2",
         R"({"log":{"level":"info"},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":20808},{"listen":5},7],
             "outbounds":[{"type":"Hysteria2","tag":"x"},
                          {"type":"hysteria2","tag":"n1","server":"h.example","server_port":443,"obfs":null,
                           "tls":{"server_name":"sni.example","alpn":["h3","h2"]}},
                          {"type":"hysteria2","server_ports":["1000:2000"],"tls":true}]})",
         json{{"logLevel", "info"},
              {"inbounds", json::array({{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listenPort", 20808}},
                                        {{"type", "unknown"}, {"listen", nullptr}, {"listenPort", nullptr}}})},
              {"hysteria2", json::array({{{"tag", fp("n1")}, {"server", fp("h.example")}, {"serverPort", 443},
                                          {"serverPorts", nullptr}, {"obfsEnabled", true}, {"tlsEnabled", true},
                                          {"sni", fp("sni.example")}, {"alpnCount", 2}},
                                         {{"tag", nullptr}, {"server", nullptr}, {"serverPort", nullptr},
                                          {"serverPorts", json::array({"1000:2000"})}, {"obfsEnabled", false},
                                          {"tlsEnabled", false}, {"sni", nullptr}, {"alpnCount", 0}}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(singbox::runtime_config_diagnostic_summary(c.config), c.summary);
    }
    // Lines are trimmed and empty ones dropped before joining, so blank lines at the start or in
    // the middle leave no stray separators.
    EXPECT_EQ(singbox::join_output_lines("\n  a \r\n\n b\n"), "a | b");
}
