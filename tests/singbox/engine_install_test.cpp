// Engine executable readiness: installed, shipped and downloaded copies, the
// digest check before anything runs, and the download status with its events.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "crypto/crypto.hpp"
#include "singbox/download.hpp"
#include "singbox/resources.hpp"
#include "support/engine.hpp"
#include "support/headless.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// Spelled out by hand instead of asking the code under test, so a change of folder layout or
// default resource version shows up as a failure. PathsUrlAndDigests ties it to
// runtime_binary_path.
fs::path installed_target(TestApp& t) {
    return t.data() / "sing-box" / "2026-08-17" / "binaries" / "linux-x64" / "sing-box";
}

// Places the real engine where the application looks for its shipped copy. The folders are created
// first because copy_file does not make them, and it throws if the file is already there.
void ship_engine(TestApp& t) {
    const fs::path shipped = t.resources() / "sing-box" / "bin" / "linux-x64" / "sing-box";
    fs::create_directories(shipped.parent_path());
    fs::copy_file(engine_path(), shipped);
}

// The resource host: serves the given bytes at the engine's path and counts requests.
struct ResourceHost {
    TestHttpServer http;
    // Atomic because the server's handler increments it while the test thread reads it.
    std::atomic<int> requests{0};
    // Status and body are plain fields, so set them before the request that should see them.
    int status = 200;
    std::string body;

    // TLS is the default because a plain http prefix is refused before any request;
    // RefusedBeforeAnyRequest turns it off to show that.
    explicit ResourceHost(bool tls = true) : http(tls) {
        // The handler keeps a pointer to this object, which must therefore stay in place while the
        // server runs.
        http.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the path is checked, so a request to a wrong path is noticed as well.
            ++requests;
            if (req.path != "/DeraZor-ErovAra/2026-08-17/binaries/linux-x64/sing-box") {
                res.status = 404;
                return;
            }
            res.status = status;
            if (status == 200) res.set_content(body, "application/octet-stream");
        });
        http.start();
    }
    std::string prefix() const { return http.base_url() + "/DeraZor-ErovAra"; }
};

// Reduces the recorded shell events to the sequence of isDownloading values, checking on the way
// that they were broadcast. An event aimed at a single window would fail the "*" check, so tests
// that replay to "main" read the raw events from then on.
std::vector<bool> status_events(TestApp& t) {
    std::vector<bool> out;
    for (const auto& e : t.shell.events())
        if (e.name == "singboxDownload:onStatus") {
            EXPECT_EQ(e.window, "*");
            EXPECT_TRUE(e.payload["ts"].is_number_unsigned());
            out.push_back(e.payload["isDownloading"].get<bool>());
        }
    return out;
}

}  // namespace

TEST(EngineInstall, DownloadWithMatchingDigestInstallsExecutable) {
    TestApp t;
    ResourceHost host;
    host.body = read_file(engine_path());
    // Blanks around the prefix and its trailing slashes must be stripped, or the path would not
    // match the one the host serves.
    singbox::resource_settings().download_prefix = "  " + host.prefix() + "///  ";

    auto got = t.run(singbox::ensure_runtime_binary_ready(t.app));
    ASSERT_TRUE(got.has_value()) << to_debug_string(got.error());
    EXPECT_EQ(*got, installed_target(t));
    EXPECT_EQ(mode_of(*got), "755");
    EXPECT_EQ(singbox::file_sha256_hex(*got), singbox::expected_engine_sha256().value());
    // Neither success nor failure may leave this side file next to the engine; the failure test
    // looks for it too.
    EXPECT_FALSE(fs::exists(got->parent_path() / "sing-box.download"));
    // The status goes on once and off once for a whole download.
    EXPECT_EQ(status_events(t), (std::vector<bool>{true, false}));
    EXPECT_EQ(host.requests.load(), 1);

    // Installed and verified: the next start makes no request and no event.
    auto again = t.run(singbox::ensure_runtime_binary_ready(t.app));
    ASSERT_TRUE(again.has_value());
    // The count is cumulative, so a value still at 1 proves that the second call stayed off the
    // network.
    EXPECT_EQ(host.requests.load(), 1);
    EXPECT_EQ(status_events(t).size(), 2u);
}

TEST(EngineInstall, FailedDownloadsLeaveNothingBehind) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string code;
        std::string message;
    };
    // The first row is a successful response with the wrong bytes, which only the digest can
    // catch; the second fails at the HTTP level. They must yield different codes.
    const std::vector<Case> cases = {
        {"wrong digest", 200, "#!/bin/sh\necho not the engine\n", "SINGBOX_BINARY_DOWNLOAD_FAILED",
         "Downloaded sing-box binary failed its integrity check"},
        {"not found", 404, "", "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box binary (HTTP 404)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application and host per row keep files, events and request counts from leaking
        // between rows.
        TestApp t;
        ResourceHost host;
        host.status = c.status;
        host.body = c.body;
        singbox::resource_settings().download_prefix = host.prefix();
        auto got = t.run(singbox::ensure_runtime_binary_ready(t.app));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().message, c.message);
        const std::string url = host.prefix() + "/2026-08-17/binaries/linux-x64/sing-box";
        EXPECT_EQ((*got.error().details)["url"], url);
        // The details carry a status code for the HTTP error; the row with the wrong digest is not
        // checked for one.
        if (c.status == 404) {
            EXPECT_EQ((*got.error().details)["statusCode"], 404);
        }
        EXPECT_FALSE(fs::exists(installed_target(t)));
        EXPECT_FALSE(fs::exists(installed_target(t).parent_path() / "sing-box.download"));
        // The closing false matters as much as the opening true: without it a failed download
        // would look as if it were still running.
        EXPECT_EQ(status_events(t), (std::vector<bool>{true, false}));
        EXPECT_EQ(singbox::download_status_value(t.state.singbox_download_status).value(), json({{"isDownloading", false}}));
    }
}

TEST(EngineInstall, RefusedBeforeAnyRequest) {
    // Shared by the rows, so its request count must stay at 0 through the whole loop.
    ResourceHost plain(/*tls=*/false);
    struct Case {
        const char* name;
        std::string prefix;
        std::function<void()> setup;
        std::string code;
        // Tells how far the attempt got. The URL's scheme is judged after the status has been
        // switched on, so that row has events, while a missing prefix or digest stops the attempt
        // earlier and stays silent.
        bool status_events;
    };
    const std::vector<Case> cases = {
        {"plain http prefix", plain.prefix(), [] {}, "SINGBOX_BINARY_DOWNLOAD_URL_INVALID", true},
        {"blank prefix", "   ", [] {}, "SINGBOX_DOWNLOAD_PREFIX_MISSING", false},
        {"no expected digest", "https://127.0.0.1:9/DeraZor-ErovAra",
         [] { singbox::resource_settings().engine_sha256.clear(); }, "SINGBOX_BINARY_DOWNLOAD_FAILED", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        singbox::resource_settings().download_prefix = c.prefix;
        // Runs last before the call, so that its change to the shared resource settings is the one
        // in force.
        c.setup();
        auto got = t.run(singbox::ensure_runtime_binary_ready(t.app));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.code) << to_debug_string(got.error());
        // Meaningful for the plain http row, whose prefix points at this host. For the others, the
        // absence of status events shows the early stop.
        EXPECT_EQ(plain.requests.load(), 0);
        EXPECT_EQ(status_events(t).empty(), !c.status_events);
        if (std::string(c.name) == "plain http prefix") {
            // The protocol is reported without its colon or slashes.
            EXPECT_EQ((*got.error().details)["protocol"], "http");
        }
    }
}

TEST(EngineInstall, ShippedCopyIsUsedWithoutNetworkAndTamperedCopiesNeverRun) {
    TestApp t;
    ship_engine(t);
    ResourceHost host;
    singbox::resource_settings().download_prefix = host.prefix();
    const fs::path target = installed_target(t);

    // An installed file without an execute bit, then one whose bytes changed
    // after installation: both are replaced by the verified shipped copy.
    for (const char* variant : {"no execute bit", "changed bytes"}) {
        SCOPED_TRACE(variant);
        fs::create_directories(target.parent_path());
        // The second round finds the copy installed by the first, and copy_file would throw on an
        // existing target.
        fs::remove(target);
        fs::copy_file(engine_path(), target);
        if (std::string(variant) == "no execute bit") {
            ::chmod(target.c_str(), 0644);
        } else {
            ::chmod(target.c_str(), 0755);
            std::string bytes = read_file(target);
            // Flipping one bit keeps the size and the execute permission as they were, so nothing
            // but the digest can tell the file from the real engine.
            bytes[bytes.size() / 2] ^= 0x01;
            write_file(target, bytes);
            // Confirms that the damage is detected before the repair is tried; otherwise the
            // success below could come from accepting the changed file.
            auto refused = singbox::verify_engine_executable(target);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().code, "SINGBOX_BINARY_DOWNLOAD_FAILED");
            EXPECT_EQ((*refused.error().details)["path"], target.string());
        }
        auto got = t.run(singbox::ensure_runtime_binary_ready(t.app));
        ASSERT_TRUE(got.has_value()) << to_debug_string(got.error());
        EXPECT_EQ(mode_of(target), "755");
        EXPECT_TRUE(singbox::verify_engine_executable(target).has_value());
    }
    // Covers both variants: the shipped copy alone was enough, although a working host was
    // configured.
    EXPECT_EQ(host.requests.load(), 0);
    EXPECT_TRUE(status_events(t).empty());

    // A shipped copy that does not match is not installed; the download takes over.
    write_file(t.resources() / "sing-box" / "bin" / "linux-x64" / "sing-box", "#!/bin/sh\n");
    // The loop left a good installed engine, which would be used straight away and hide the choice
    // between shipped copy and download.
    fs::remove(target);
    // A failing download gives this path its own error code, and the single request counted below
    // proves the download was reached.
    host.status = 404;
    auto got = t.run(singbox::ensure_runtime_binary_ready(t.app));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(host.requests.load(), 1);
}

TEST(EngineInstall, PathsUrlAndDigests) {
    TestApp t;
    // The expected paths are built from the test's data folder, which is taken away further down;
    // these checks must come first.
    EXPECT_EQ(singbox::runtime_binary_path(t.app, "linux-x64").value(), installed_target(t));
    EXPECT_EQ(singbox::runtime_cache_dir(t.app).value(), t.data() / "sing-box" / "cache");
    EXPECT_EQ(singbox::runtime_config_path(t.app).value(), t.data() / "sing-box" / "config.json");

    // Blank resource version and unknown data folder.
    singbox::resource_settings().resource_version = "  ";
    // A version of blanks counts as missing, both for the local path and for the URL.
    EXPECT_EQ(singbox::runtime_binary_path(t.app, "linux-x64").error().code, "SINGBOX_RESOURCE_VERSION_MISSING");
    EXPECT_EQ(singbox::build_binary_download_url("https://h", "linux-x64", "sing-box").error().code,
              "SINGBOX_RESOURCE_VERSION_MISSING");
    // Restores the resource version, which the URL checks below need again.
    singbox::reset_resource_settings();
    t.shell.set_dir(AppDir::Data, std::nullopt);
    auto no_root = singbox::runtime_root_path(t.app);
    EXPECT_EQ(no_root.error().code, "APP_STORE_READ_FAILED");
    EXPECT_EQ(no_root.error().message, "Failed to resolve app data directory");

    // URL building and checking.
    EXPECT_EQ(singbox::build_binary_download_url(" https://h/p///  ", "linux-x64", "sing-box").value(),
              "https://h/p/2026-08-17/binaries/linux-x64/sing-box");
    // A prefix of slashes trims to nothing and the builder still succeeds with a bare path.
    // Rejecting it is left to parse_http_url, which gets this value as its first row.
    auto relative = singbox::build_binary_download_url("///", "linux-x64", "sing-box").value();
    EXPECT_EQ(relative, "/2026-08-17/binaries/linux-x64/sing-box");
    struct UrlCase {
        std::string url;
        bool ok;
        std::string message;
        std::string protocol;
    };
    const std::vector<UrlCase> urls = {
        {relative, false, "Invalid sing-box download URL", ""},
        {"ftp://h/x", false, "sing-box download URL must use HTTP(S)", "ftp"},
        {"HTTPS://h/x", true, "", ""},
        {"  https://h/x ", true, "", ""},
    };
    for (const auto& u : urls) {
        // The caller supplies the code and the message for a URL that cannot be parsed. A wrong
        // scheme keeps that code but has its own message and adds the protocol, as the ftp row
        // shows.
        auto r = singbox::parse_http_url(u.url, "SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL");
        ASSERT_EQ(r.has_value(), u.ok) << u.url;
        // Accepted rows have no error to inspect. They show that the scheme's case and surrounding
        // blanks do not matter.
        if (u.ok) continue;
        EXPECT_EQ(r.error().code, "SINGBOX_BINARY_DOWNLOAD_URL_INVALID");
        EXPECT_EQ(r.error().message, u.message);
        EXPECT_EQ((*r.error().details)["url"], u.url);
        if (!u.protocol.empty()) {
            EXPECT_EQ((*r.error().details)["protocol"], u.protocol);
        }
    }

    // Executable check.
    write_file(t.home / "plain", "x");
    ::chmod((t.home / "plain").c_str(), 0644);
    write_file(t.home / "exe", "x");
    ::chmod((t.home / "exe").c_str(), 0700);
    // The check must follow links, so this one counts as executable through its target.
    fs::create_symlink(t.home / "exe", t.home / "link");
    EXPECT_TRUE(singbox::binary_accessible(t.home / "exe"));
    EXPECT_TRUE(singbox::binary_accessible(t.home / "link"));
    EXPECT_FALSE(singbox::binary_accessible(t.home / "plain"));
    // Directories usually carry execute bits too, so the permission alone is not enough: it must
    // be a file.
    EXPECT_FALSE(singbox::binary_accessible(t.home.path()));
    EXPECT_FALSE(singbox::binary_accessible(t.home / "missing"));

    // Digests (FIPS 180-4 vectors) and fingerprints.
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(t.home / "empty", "");
    // A file of zero bytes has a digest like any other, whereas a missing file yields no value.
    EXPECT_EQ(singbox::file_sha256_hex(t.home / "empty"), crypto::sha256_hex(""));
    EXPECT_FALSE(singbox::file_sha256_hex(t.home / "missing").has_value());
    // The fingerprint is the scheme name plus the first 12 hex digits of the digest, enough to
    // compare log lines without showing the value.
    EXPECT_EQ(singbox::redacted_fingerprint(std::string("abc")), "sha256:ba7816bf8f01");
    EXPECT_FALSE(singbox::redacted_fingerprint(std::nullopt).has_value());

    // The real engine matches this build's digest.
    EXPECT_TRUE(singbox::verify_engine_executable(engine_path()).has_value());
    // With no digest to compare against, verification must refuse even the real engine and not let
    // it pass unchecked.
    singbox::resource_settings().engine_sha256.clear();
    auto none = singbox::verify_engine_executable(engine_path());
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().message.find("no expected sing-box digest"), std::string::npos);
}

TEST(EngineInstall, DownloadStatusEventsQueryAndReplay) {
    TestApp t;
    auto& slot = t.state.singbox_download_status;
    ASSERT_TRUE(singbox::set_download_status(t.app, slot, true).has_value());
    ASSERT_TRUE(singbox::set_download_status(t.app, slot, true).has_value());
    // Setting the value it already has succeeds but sends nothing, so two calls give one event.
    EXPECT_EQ(status_events(t), std::vector<bool>{true});
    EXPECT_EQ(singbox::download_status_value(slot).value(), json({{"isDownloading", true}}));

    // A booting window gets the current value again, without any change.
    singbox::emit_download_status(t.app, "main");
    auto events = t.shell.events();
    // One event from the change and one from the replay.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].window, "main");
    EXPECT_EQ(events[1].payload["isDownloading"], true);

    ASSERT_TRUE(singbox::set_download_status(t.app, slot, false).has_value());
    ASSERT_TRUE(singbox::set_download_status(t.app, slot, false).has_value());
    // The third event is the change to false; its repetition adds none.
    EXPECT_EQ(t.shell.events().size(), 3u);

    // Simulates a state whose lock can no longer be used. Reading it must return an error, not a
    // stale or default value.
    slot.poison();
    auto err = singbox::download_status_value(slot);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().code, "TOVAN_BRIDGE_STATE_LOCK_FAILED");
    EXPECT_EQ(err.error().message, "Failed to access sing-box download state");
    EXPECT_EQ(*err.error().details, json({{"state", "singboxDownload"}}));
    singbox::emit_download_status(t.app, "main");
    // The replay has no value to send here, so it stays quiet and the count remains 3.
    EXPECT_EQ(t.shell.events().size(), 3u);
}

TEST(EngineInstall, HeadlessChannelAnswersTheStatus) {
    TempDir home;
    auto r = headless_session(home.path(), {json{{"request", {{"channel", "singboxDownload:getStatus"}, {"payload", nullptr}}}}});
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 1u) << r.run.out << r.run.err;
    // Compares the complete reply: an untouched state answers false, and error is present as null
    // instead of being left out.
    EXPECT_EQ(replies[0], json({{"ok", true}, {"data", {{"isDownloading", false}}}, {"error", nullptr}}));
}

TEST(EngineInstall, TimeOutBeforeTheResponseDiffersFromAStalledBody) {
    TestApp t;
    // Short enough to keep the test quick, yet well under the 3 seconds for which the stalled
    // handler below can hold its response.
    singbox::resource_settings().download_timeout = std::chrono::milliseconds(700);

    // Nothing ever answers: the request itself times out.
    SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    // The parent folder does not exist beforehand. Both downloads share this target, and the final
    // check covers them together.
    const fs::path dest = t.home / "out" / "file";
    auto silent = singbox::download_to_file(*t.state.http_client,
                                            "https://127.0.0.1:" + std::to_string(listener.port()) + "/x", dest,
                                            "SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL",
                                            "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box binary");
    listener.close();
    ASSERT_FALSE(silent.has_value());
    // This code is not among those passed in; a timeout before the response is reported separately
    // from the HTTP error.
    EXPECT_EQ(silent.error().code, "SINGBOX_BINARY_DOWNLOAD_TIMEOUT");

    // Headers arrive, then the body stalls: a failed download.
    TestHttpServer http;
    // Lets the test end the stall early instead of waiting for the handler's full delay.
    std::atomic<bool> release{false};
    http.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            // Sending some bytes first gets the response under way, so the timeout strikes while
            // the body is being read.
            sink.write("abc", 3);
            // At most 300 waits of 10 ms, about 3 seconds, so the handler finishes even if it is
            // not released.
            for (int i = 0; i < 300 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sink.done();
            return true;
        });
    });
    http.start();
    auto stalled = singbox::download_to_file(*t.state.http_client, http.base_url() + "/stall", dest,
                                             "SINGBOX_TEMPLATE_DOWNLOAD_URL_INVALID", "Invalid template URL",
                                             "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR", "Failed to download template");
    // Set before the assertions, since a failing ASSERT leaves the test at once and the handler
    // would keep waiting.
    release = true;
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().code, "SINGBOX_TEMPLATE_DOWNLOAD_FAILED");  // the template family of codes
    // The three bytes that did arrive must not remain as a partial file.
    EXPECT_FALSE(fs::exists(dest));
}
