// The installer update end to end inside the core: the version document from a
// local HTTPS server (test CA), the package download with its events, and the
// hand-over to the package tool.
//
// No authorization prompt can run here, so "pkexec", "dpkg" and "xdg-open" are
// recording stand-ins put first on PATH: each appends its command line to a
// record file, and pkexec and xdg-open behave as their ".mode" file says
// ("run": pkexec runs its arguments; a number: exit with it; "hang": never end).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell.hpp"
#include "app/tray.hpp"
#include "application/application.hpp"
#include "crypto/crypto.hpp"
#include "support/http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "updates/installer_download.hpp"
#include "updates/installer_handover.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// At 96 KiB a piece the slow mode sends this in 32 pieces, so with 50 ms before each one a
// download lasts at least 1.6 s. That is long enough to see several progress events and to cancel
// half-way.
constexpr std::size_t kPackageSize = 3 * 1024 * 1024;

mode_t current_umask() {
    // umask() can only be read by setting it, so the mask is set to 0 for a moment and then put
    // back. The mask belongs to the whole process, not to the calling thread.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Builds a body that opens with the ar magic of a Debian package, so it is not taken for a web
// page, and fills it with repeating letters. The opening counts towards the size, so the result is
// exactly kPackageSize bytes long.
std::string package_bytes() {
    std::string out = "!<arch>\ndebian-binary   ";
    out.reserve(kPackageSize);
    for (std::size_t i = 0; out.size() < kPackageSize; ++i) out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

// What one package path of the server answers.
struct Route {
    // A value that serve() does not recognise acts like "deb": the whole body is sent at once.
    std::string mode = "deb";  // deb, slow, html-type, html-body, empty, 404, cut
    std::string body;
};

// The handlers run on the server's threads while the test thread changes routes and document, so
// both are read and written under the mutex.
struct UpdateServer {
    TestHttpServer http;
    std::mutex mutex;
    std::map<std::string, Route> routes;
    json document;

    UpdateServer() {
        http.server().Get("/RAVU/2.0/version.php", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(document.dump(), "application/json");
        });
        // Matches whatever lies under /pkg/ or /backup/. The whole path, leading slash included,
        // is the key into routes.
        http.server().Get(R"(/(pkg|backup)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            Route route;
            {
                // The lock covers only the copy. The answer is made from that copy, so a later
                // route() call changes later requests and leaves a transfer that is already
                // running as it was.
                std::lock_guard lock(mutex);
                // operator[] adds a default Route for a path that was not set up, so such a path
                // answers 200 with an empty body, not 404.
                route = routes[req.path];
            }
            serve(route, res);
        });
        http.start();
    }

    static void serve(const Route& route, httplib::Response& res) {
        if (route.mode == "404") {
            res.status = 404;
            res.set_content("missing", "text/plain");
        } else if (route.mode == "html-type") {
            // Here only the content type marks a web page, in mixed case and with a parameter; the
            // body itself would pass.
            res.set_content("PK not really", "Text/HTML; charset=utf-8");
        } else if (route.mode == "html-body") {
            // The opposite case: the type looks like a file, and only the body gives the page
            // away, after two byte order marks and a line break.
            res.set_content("\xEF\xBB\xBF\xEF\xBB\xBF\n<!DOCTYPE HTML><html></html>", "application/octet-stream");
        } else if (route.mode == "empty") {
            res.set_content("", "application/octet-stream");
        } else if (route.mode == "slow" || route.mode == "cut") {
            // 3 MB in 96 KiB pieces about 50 ms apart; "cut" closes the connection half-way.
            const auto body = std::make_shared<std::string>(route.body);
            const bool cut = route.mode == "cut";
            // The provider is called after serve() has returned, when the route is gone, so the
            // lambda shares ownership of the body. The full length is announced first, which makes
            // a cut transfer come out shorter than promised.
            res.set_content_provider(body->size(), "application/vnd.debian.binary-package",
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // For the 3 MiB package half is 1572864 bytes, which is
                                         // 16 pieces of 98304. The 17th call returns false, and
                                         // that ends the connection.
                                         if (cut && offset >= body->size() / 2) return false;
                                         // The last piece is limited to what is left, so nothing
                                         // is read past the end of a body that is not a multiple
                                         // of 96 KiB.
                                         const std::size_t n = std::min<std::size_t>(96 * 1024, body->size() - offset);
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write(body->data() + offset, n);
                                     });
        } else {
            res.set_content(route.body, "application/vnd.debian.binary-package");
        }
    }

    std::string url(const std::string& path) const { return http.base_url() + path; }
    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(r);
    }
    void publish(json doc) {
        std::lock_guard lock(mutex);
        document = std::move(doc);
    }
};

// pkexec, dpkg and xdg-open stand-ins in a folder put first on PATH.
struct StandIns {
    TempDir dir{"ravu2-standins"};
    fs::path record = dir / "record.txt";
    std::optional<ScopedEnv> path_env;

    StandIns() {
        // $d is set by the lines write_script puts in front. With no mode file the arguments are
        // run. exec replaces the shell, so the process the caller started is the sleep or the
        // package tool itself and not a parent of it.
        write_script("pkexec", R"(echo "pkexec $*" >> "$d/record.txt"
mode=$(cat "$d/pkexec.mode" 2>/dev/null || echo run)
case "$mode" in run) exec "$@" ;; hang) exec sleep 600 ;; *) exit "$mode" ;; esac)");
        // Records and succeeds: the script's exit status is that of echo.
        write_script("dpkg", R"(echo "dpkg $*" >> "$d/record.txt")");
        write_script("rpm", R"(echo "rpm $*" >> "$d/record.txt")");
        // Without a mode file it succeeds at once. "hang" ends by itself after 5 s, well beyond
        // the 700 ms the hand-over test waits for it.
        write_script("xdg-open", R"(echo "xdg-open $*" >> "$d/record.txt"
mode=$(cat "$d/xdg-open.mode" 2>/dev/null || echo 0)
case "$mode" in hang) exec sleep 5 ;; *) exit "$mode" ;; esac)");
        // The old PATH stays behind the new folder because the scripts still need sh, dirname, cat
        // and sleep from the system.
        const std::string path = dir.path().string() + ":" + std::getenv("PATH");
        path_env.emplace("PATH", path.c_str());
    }
    void write_script(const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        // The script finds its folder from $0, so record and mode files are reached whatever the
        // working directory of the caller is.
        write_file(p, "#!/bin/sh\nd=$(dirname \"$0\")\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }
    // The script reads the file at each run, so a mode can be changed between two hand-overs
    // without writing the script again.
    void mode(const std::string& program, const std::string& m) { write_file(dir / (program + ".mode"), m); }
    std::string lines() { return fs::exists(record) ? read_file(record) : ""; }
};

class UpdateDownload : public ::testing::Test {
protected:
    void SetUp() override {
        test_ca();
        // Points the version document's base address at the local server. The port is known only
        // once the server runs, so this is done here, before the application is built.
        overrides.emplace("RAVU2_TEST_OVERRIDES", json{{"versionControlBase", server.http.base_url()}}.dump().c_str());
        application = std::make_unique<Application>(shell, tray, ApplicationOptions{.log_to_stderr = true});
        // download_folder() iterates this folder, and directory_iterator throws when it does not
        // exist.
        fs::create_directories(home / "Downloads");
    }
    void TearDown() override { application.reset(); }

    App& app() { return application->app(); }
    // Sends a request through the router and blocks the test thread until the answer is there. For
    // a download the answer means only that the task was accepted; its end is reported by events.
    Result<json> invoke(const std::string& channel, json payload) {
        return app().executor().block_on(
            application->router().handle_invoke(app(), "main", commands::IpcInvokeRequest{channel, std::move(payload)}));
    }
    // Publishes a document naming the two package paths with the given digests and fetches it.
    void publish(json download_sha, json backup_sha = nullptr) {
        json doc{{"min_version", "2.0.0"},
                 {"latest_version", "2.2.0"},
                 {"download_url", server.url("/pkg/ravu2_2.2.0_amd64.deb")},
                 {"backup_url", server.url("/backup/ravu2_2.2.0_amd64.deb")}};
        // A null digest leaves the key out of the document, which stands for a release that
        // publishes no digest.
        if (!download_sha.is_null()) doc["download_sha256"] = download_sha;
        if (!backup_sha.is_null()) doc["backup_sha256"] = backup_sha;
        server.publish(doc);
        // The application has to fetch the document before a download: a start with an address the
        // document does not name is refused.
        auto answer = invoke("app:getVersionControl", nullptr);
        // ASSERT leaves only this helper, so the calling test goes on after a failed fetch, with
        // the failure recorded.
        ASSERT_TRUE(answer) << answer.error().message;
    }
    // Without the backup the payload carries a single address, so a failure of the first one is
    // not hidden by a second try.
    Result<json> start(std::uint64_t task_id, bool with_backup = true) {
        json payload{{"downloadUrl", server.url("/pkg/ravu2_2.2.0_amd64.deb")}, {"taskId", task_id}};
        if (with_backup) payload["backupUrl"] = server.url("/backup/ravu2_2.2.0_amd64.deb");
        return invoke("app:startUpdateDownload", payload);
    }
    // Returns a filtered copy in recorded order. The mark is an index into the list with the
    // default prefix, so code that starts at seen_ must call this without another prefix.
    std::vector<RecordingShell::Event> events(std::string_view prefix = "update-") {
        std::vector<RecordingShell::Event> out;
        for (auto& e : shell.events())
            if (e.name.starts_with(prefix)) out.push_back(e);
        return out;
    }
    // Later waits look only at events after this point.
    void mark() { seen_ = events().size(); }
    // Waits until an event that ends a task has arrived after the mark.
    RecordingShell::Event wait_for_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto all = events();
            for (std::size_t i = seen_; i < all.size(); ++i)
                if (all[i].name == "update-download-failed" || all[i].name == "update-install-handed-off") return all[i];
            // After a successful install the application exits and neither end event comes. The
            // made-up "exit" event ends the wait at once, and a test that expects a hand-over then
            // fails on the name.
            if (shell.exit_code()) return {"", "exit", nullptr};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Running out of time is recorded as a failure without stopping the test; the caller gets
        // an empty event, whose name matches nothing it expects.
        ADD_FAILURE() << "no end event";
        return {};
    }
    // Returns bare file names in whatever order the system lists them. Tests compare the whole
    // list with a single name, so a partial or numbered file left behind makes them fail.
    std::vector<fs::path> download_folder() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(home / "Downloads")) out.push_back(e.path().filename());
        return out;
    }

    UpdateServer server;
    StandIns standins;
    std::optional<ScopedEnv> overrides;
    TempDir home{"ravu2-update"};
    // Built from home, so home has to be declared before it.
    RecordingShell shell{home.path()};
    NoTray tray;
    std::unique_ptr<Application> application;
    const std::string package = package_bytes();
    // Hashes package, so it has to be declared after it; members are initialised in the order of
    // declaration.
    const std::string digest = crypto::sha256_hex(package);
    // Index of the first event that later waits look at, set by mark().
    std::size_t seen_ = 0;
};

TEST(InstallerFileName, FromTheLastPieceOfTheAddress) {
    // The name is what follows the last slash of the whole address, even one inside the query, cut
    // at "?". Other characters become underscores, so "%20" gives "_20" and "#top" gives "_top".
    // Dots at both ends go, and an empty rest takes the default name. Windows device names get an
    // underscore in front, but com10 and lpt0 are not such names.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.test/dl/", "app_update_installer.deb"},
        {"https://h.test/dl/setup%20v2.deb?sig=1", "setup_20v2.deb"},
        {"https://h.test/dl/...", "app_update_installer.deb"},
        {"https://h.test/dl/.hidden.deb.", "hidden.deb"},
        {"https://h.test/get?path=a/b.deb", "b.deb"},
        {"https://h.test/con.deb", "_con.deb"},
        {"https://h.test/nul", "_nul"},
        {"https://h.test/com10.deb", "com10.deb"},
        {"https://h.test/lpt0.rpm", "lpt0.rpm"},
        {"https://h.test/file.tar.gz", "file.tar.gz"},
        {"https://h.test/x.deb#top", "x.deb_top"},
        {"https://h.test/\xD0\xBF.deb", "_.deb"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(updates::installer_file_name_from_url(url), name) << url;
}

TEST(InstallerSniff, WebPagesAreToldFromPackages) {
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> type;
        std::string body;
        bool html;
    };
    // A web content type decides alone, even for an empty body. Otherwise the beginning of the
    // body does: byte order marks are skipped first and blanks after them, so a blank before the
    // mark hides the tag. A tag behind 600 blanks lies too far in to be found, and "<htm" is not a
    // whole tag.
    const Case cases[] = {
        {" Text/HTML; charset=utf-8", "", true},
        {"application/xhtml+xml", "", true},
        {"application/octet-stream", "\xEF\xBB\xBF\xEF\xBB\xBF\n<!DOCTYPE HTML>", true},
        {none, "<?xml version=\"1.0\"?>", true},
        {none, "  \n<HEAD>", true},
        {none, "<htm", false},
        {none, " \xEF\xBB\xBF<html>", false},
        {none, "", false},
        {none, std::string(600, ' ') + "<html>", false},
        {"application/vnd.debian.binary-package", "!<arch>\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updates::looks_like_html_response(c.type, c.body), c.html) << c.type.value_or("-") << " | " << c.body;
}

TEST_F(UpdateDownload, SlowPackageIsInstalledWithProgressAndTheApplicationExits) {
    server.route("/pkg/ravu2_2.2.0_amd64.deb", {"slow", package});
    publish(digest);
    auto started = start(7);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(*started, (json{{"ok", true}, {"taskId", 7}}));

    ASSERT_EQ(shell.wait_for_exit(std::chrono::seconds(60)), 0);
    const auto final_path = home / "Downloads" / "ravu2_2.2.0_amd64.deb";
    // One entry means the temporary download was renamed or removed, not left beside the package.
    EXPECT_EQ(download_folder(), std::vector<fs::path>{"ravu2_2.2.0_amd64.deb"});
    EXPECT_EQ(read_file(final_path), package);
    // The first line comes from pkexec, the second from the dpkg it ran, so the command passed
    // through unchanged.
    EXPECT_EQ(standins.lines(), "pkexec dpkg -i " + final_path.string() + "\ndpkg -i " + final_path.string() + "\n");

    auto progress = events("update-download-progress");
    ASSERT_GE(progress.size(), 3u);
    // The last event is left out of the spacing check; it is the one that reports 100 percent.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i)
        EXPECT_GE(progress[i].at - progress[i - 1].at, std::chrono::milliseconds(290)) << i;
    // The speed depends on the machine, so it is copied from the event itself and the other fields
    // are compared exactly.
    EXPECT_EQ(progress.back().payload,
              (json{{"downloadedBytes", kPackageSize}, {"progress", 100}, {"speedBytesPerSec", progress.back().payload["speedBytesPerSec"]},
                    {"taskId", 7}, {"totalBytes", kPackageSize}}));
    EXPECT_GT(progress.front().payload["speedBytesPerSec"].get<std::uint64_t>(), 0u);
    const auto all = events();
    ASSERT_FALSE(all.empty());
    // An installed package ends with the exit, so no hand-off event follows the complete event.
    EXPECT_EQ(all.back().name, "update-download-complete");
    EXPECT_EQ(all.back().payload, (json{{"path", final_path.string()}, {"taskId", 7}}));
    // Until the application has ended, no second download may start.
    auto again = start(8);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "UPDATE_DOWNLOAD_IN_PROGRESS");
}

// The download folder as every host resolves it: the desktop's XDG_DOWNLOAD_DIR,
// else Downloads in the home folder; the desktop folder from the same file.
TEST(UserDirs, DownloadAndDesktopFoldersComeFromUserDirs) {
    TempDir home{"ravu2-userdirs"};
    const std::string h = home.path().string();
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no user-dirs.dirs
        std::optional<std::string> download, desktop;
    };
    // A missing or unusable download entry falls back to Downloads, while the desktop folder has
    // no fallback and stays empty. In the last case a relative path, a longer variable name, a
    // missing quote pair and an unclosed quote are each passed over, but a bare "$HOME" is a valid
    // value.
    const Case cases[] = {
        {"none", std::nullopt, h + "/Downloads", std::nullopt},
        {"home-relative",
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
         h + "/Загрузки", h + "/Рабочий стол"},
        {"absolute, escaped, last entry counts",
         "XDG_DOWNLOAD_DIR=\"/srv/old\"\n  XDG_DOWNLOAD_DIR = \"/srv/下载 \\\"x\\\"\"\n", "/srv/下载 \"x\"", std::nullopt},
        {"malformed entries are passed over",
         "XDG_DOWNLOAD_DIR=\"relative/dir\"\nXDG_DOWNLOAD_DIR=\"$HOMEX/a\"\nXDG_DOWNLOAD_DIR=$HOME/unquoted\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/unclosed\nXDG_DESKTOP_DIR=\"$HOME\"\n",
         h + "/Downloads", h},
    };
    ScopedEnv home_env("HOME", h);
    // Without this a setting of the machine that runs the test would lead away from the .config
    // folder under the temporary home.
    ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, so that a case without one really has none;
        // removing a missing file is no error.
        fs::remove(home.path() / ".config/user-dirs.dirs");
        if (c.file) write_file(home.path() / ".config/user-dirs.dirs", *c.file);
        auto as_text = [](std::optional<fs::path> p) { return p ? std::optional<std::string>(p->string()) : std::nullopt; };
        EXPECT_EQ(as_text(default_app_dir(AppDir::Download)), c.download);
        EXPECT_EQ(as_text(default_app_dir(AppDir::Desktop)), c.desktop);
    }
}

// A desktop in another language names its own download folder, which may not
// exist yet; a home without user-dirs.dirs may have no Downloads either. The
// package lands in that folder, created for it.
TEST_F(UpdateDownload, PackagesGoToTheDesktopsDownloadFolderCreatedWhenMissing) {
    server.route("/pkg/ravu2_2.2.0_amd64.deb", {"deb", package});
    // A successful install would end the application after the first round, so pkexec fails and
    // the same application serves the three rounds.
    standins.mode("pkexec", "1");  // not installed: handed to the desktop instead
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "下载"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", "Загрузки"},
        {std::nullopt, "Downloads"},
    };
    for (const auto& [user_dirs, folder] : cases) {
        SCOPED_TRACE(folder);
        TempDir user_home{"ravu2-update-home"};
        ScopedEnv home_env("HOME", user_home.path().string());
        ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
        if (user_dirs) write_file(user_home.path() / ".config/user-dirs.dirs", *user_dirs);
        // The recording shell keeps its own folders, so the real lookup is done here, after the
        // environment is set, and its result is given to the shell.
        shell.set_dir(AppDir::Download, default_app_dir(AppDir::Download));
        publish(digest);
        // Set before the start, so the wait cannot return the end event of the round before, which
        // has the same task id.
        mark();
        ASSERT_TRUE(start(21));
        const auto end = wait_for_end();
        EXPECT_EQ(end.name, "update-install-handed-off") << end.payload.dump();
        const fs::path file = user_home.path() / folder / "ravu2_2.2.0_amd64.deb";
        EXPECT_TRUE(fs::exists(file) && read_file(file) == package) << file;
        struct stat st {};
        ASSERT_EQ(::stat((user_home.path() / folder).c_str(), &st), 0);
        // The new folder asks for 0755 and the process mask takes bits away: with a mask of 077
        // the result is 0700.
        EXPECT_EQ(st.st_mode & 0777, 0755u & ~current_umask());
    }
}

TEST_F(UpdateDownload, APrimaryThatIsNoPackageFallsOverToTheBackup) {
    // The modes fail at different points: by type, by content, by size, by status, and in "cut"
    // after half of the bytes have arrived.
    for (const std::string mode : {"html-type", "html-body", "empty", "404", "cut"}) {
        SCOPED_TRACE(mode);
        server.route("/pkg/ravu2_2.2.0_amd64.deb", {mode, package});
        server.route("/backup/ravu2_2.2.0_amd64.deb", {"deb", package});
        standins.mode("pkexec", "1");  // not installed: handed to the desktop instead
        publish(digest, digest);
        mark();
        const std::size_t before = events().size();
        ASSERT_TRUE(start(11));
        const auto end = wait_for_end();
        EXPECT_EQ(end.name, "update-install-handed-off");
        const auto seen = events();
        ASSERT_GE(seen.size(), before + 2);
        // Complete comes directly before the hand-off, so the backup's package counts as an
        // ordinary finished download.
        EXPECT_EQ(seen[seen.size() - 2].name, "update-download-complete");
        // The folder is shared by the rounds, so this also shows that a package from an earlier
        // round is replaced and not stored under a second name.
        EXPECT_EQ(download_folder(), std::vector<fs::path>{"ravu2_2.2.0_amd64.deb"});
        EXPECT_EQ(read_file(home / "Downloads" / "ravu2_2.2.0_amd64.deb"), package);
    }
}

TEST_F(UpdateDownload, UnverifiableOrUnpublishedPackagesReachNoInstaller) {
    server.route("/pkg/ravu2_2.2.0_amd64.deb", {"deb", package});
    // Digest missing or wrong: the download completes, the hand-over refuses it.
    const std::pair<json, std::string> digests[] = {
        {nullptr, "publishes no SHA-256 digest"},
        {std::string(64, '0'), "does not match its published SHA-256 digest"},
    };
    for (const auto& [published, reason] : digests) {
        publish(published);
        // Each round reuses task id 21, so the mark is what keeps the two failures apart.
        mark();
        ASSERT_TRUE(start(21, false));
        const auto end = wait_for_end();
        EXPECT_EQ(end.name, "update-download-failed");
        EXPECT_NE(end.payload["reason"].get<std::string>().find(reason), std::string::npos) << end.payload;
        EXPECT_EQ(end.payload["wasCanceled"], false);
        EXPECT_EQ(standins.lines(), "");
    }
    // Addresses the document did not name, or plain http: refused at the start.
    publish(digest);
    // Same port and path as the published address, so only the scheme differs.
    const std::string http_url = "http://127.0.0.1:" + std::to_string(server.http.port()) + "/pkg/ravu2_2.2.0_amd64.deb";
    for (const std::string& url : {server.url("/pkg/other.deb"), http_url, std::string("ftp://h.test/x.deb")}) {
        auto r = invoke("app:startUpdateDownload", json{{"downloadUrl", url}, {"taskId", 3}});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().code, "VALIDATION_ERROR") << url;
    }
    EXPECT_EQ(standins.lines(), "");
}

TEST_F(UpdateDownload, StartPayloadsAreChecked) {
    // With a valid document in place, a refusal can come only from the payload.
    publish(digest);
    const std::string url = server.url("/pkg/ravu2_2.2.0_amd64.deb");
    // A negative, fractional or text taskId gets the same message as a missing one. The ftp
    // address is refused for its form, before the published addresses matter.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "payload must be an object"},
        {json{{"taskId", 1}}, "downloadUrl is required"},
        {json{{"downloadUrl", 5}, {"taskId", 1}}, "downloadUrl is required"},
        {json{{"downloadUrl", url}}, "taskId is required"},
        {json{{"downloadUrl", url}, {"taskId", -1}}, "taskId is required"},
        {json{{"downloadUrl", url}, {"taskId", 1.5}}, "taskId is required"},
        {json{{"downloadUrl", url}, {"taskId", "7"}}, "taskId is required"},
        {json{{"downloadUrl", "ftp://h.test/x.deb"}, {"taskId", 1}}, "invalid downloadUrl"},
    };
    for (const auto& [payload, message] : cases) {
        auto r = invoke("app:startUpdateDownload", payload);
        ASSERT_FALSE(r) << payload;
        EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
        EXPECT_EQ(r.error().message, message) << payload;
    }
    // A refused start is reported in the answer alone; no failure event is sent for a task that
    // did not begin.
    EXPECT_TRUE(events().empty());
}

TEST_F(UpdateDownload, CancelAndANewerStartEndTheRunningTask) {
    // The slow mode keeps the task running while the cancel requests arrive.
    server.route("/pkg/ravu2_2.2.0_amd64.deb", {"slow", package});
    publish(digest);
    mark();
    ASSERT_TRUE(start(31, false));
    while (events("update-download-progress").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Another task's id changes nothing; the current one cancels.
    EXPECT_EQ(*invoke("app:cancelUpdateDownload", json{{"taskId", 99}}), (json{{"ok", true}}));
    // The answer is the same as for the foreign id, so only the event below shows that this
    // request ended the task.
    EXPECT_EQ(*invoke("app:cancelUpdateDownload", json{{"taskId", 31}}), (json{{"ok", true}}));
    auto end = wait_for_end();
    EXPECT_EQ(end.payload, (json{{"reason", "Download canceled"}, {"taskId", 31}, {"wasCanceled", true}}));

    // A second start replaces a running first one.
    mark();
    ASSERT_TRUE(start(41, false));
    // Looks for the task id because the progress events of task 31 are still in the list.
    auto progress_of = [&](int task) {
        for (auto& e : events("update-download-progress"))
            if (e.payload["taskId"] == task) return true;
        return false;
    };
    while (!progress_of(41)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Task 41 goes on receiving its slow copy of the route, while task 42 gets the package at
    // once.
    server.route("/pkg/ravu2_2.2.0_amd64.deb", {"deb", package});
    standins.mode("pkexec", "1");
    ASSERT_TRUE(start(42, false));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<RecordingShell::Event> ends;
    while (ends.size() < 2 && Clock::now() < deadline) {
        // Each pass reads the whole list again from the mark, so the result is emptied first;
        // otherwise an event would be counted twice.
        ends.clear();
        const auto all = events();
        for (std::size_t i = seen_; i < all.size(); ++i)
            if (all[i].name == "update-download-failed" || all[i].name == "update-install-handed-off") ends.push_back(all[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ends.size(), 2u);
    // The cancelled task and the new one may end in either order, so each event is checked by its
    // name and not by its position.
    for (auto& e : ends) {
        if (e.name == "update-download-failed") EXPECT_EQ(e.payload, (json{{"reason", "Download canceled"}, {"taskId", 41}, {"wasCanceled", true}}));
        else EXPECT_EQ(e.payload, (json{{"taskId", 42}}));
    }
    // The name is free for task 42: the cancelled tasks leave no partial file behind.
    EXPECT_EQ(download_folder(), std::vector<fs::path>{"ravu2_2.2.0_amd64.deb"});
}

// The pkexec answers with a short wait bound, called directly on a verified package.
TEST_F(UpdateDownload, PkexecAnswersDecideTheHandOver) {
    struct Case {
        std::string file;
        std::string pkexec_mode;
        std::string xdg_mode;
        std::optional<updates::HandOver> outcome;
        std::string error;
        std::vector<std::string> ran;  // program names in order
    };
    // The extension picks the package tool without regard to case; an unknown or missing one goes
    // straight to xdg-open. Status 126 means the user dismissed the prompt, so nothing else is
    // tried. Status 127 or no answer in time falls back to the desktop. An xdg-open that is still
    // running at the limit counts as success, and one that fails ends in an error.
    const Case cases[] = {
        {"a.deb", "0", "0", updates::HandOver::Installed, "", {"pkexec dpkg -i"}},
        {"a.DEB", "run", "0", updates::HandOver::Installed, "", {"pkexec dpkg -i", "dpkg -i"}},
        {"a.Rpm", "run", "0", updates::HandOver::Installed, "", {"pkexec rpm -U", "rpm -U"}},
        {"a.deb", "126", "0", std::nullopt, "Installer elevation was declined by the user", {"pkexec dpkg -i"}},
        {"a.deb", "127", "0", updates::HandOver::HandedToDesktop, "", {"pkexec dpkg -i", "xdg-open"}},
        {"a.deb", "hang", "0", updates::HandOver::HandedToDesktop, "", {"pkexec dpkg -i", "xdg-open"}},
        {"a.deb", "127", "4", std::nullopt, "xdg-open could not open the installer (exit status: 4)", {"pkexec dpkg -i", "xdg-open"}},
        {"a.deb", "127", "hang", updates::HandOver::HandedToDesktop, "", {"pkexec dpkg -i", "xdg-open"}},
        {"a.deb_top", "0", "0", updates::HandOver::HandedToDesktop, "", {"xdg-open"}},
        {"noext", "0", "0", updates::HandOver::HandedToDesktop, "", {"xdg-open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " pkexec=" + c.pkexec_mode + " xdg-open=" + c.xdg_mode);
        // The record is appended to, so it is removed to compare the lines of this case alone.
        fs::remove(standins.record);
        standins.mode("pkexec", c.pkexec_mode);
        standins.mode("xdg-open", c.xdg_mode);
        const fs::path file = home / "Downloads" / c.file;
        write_file(file, package);
        auto r = app().executor().block_on(updates::launch_linux_installer(
            app(), file, {digest, digest}, {std::chrono::milliseconds(700), std::chrono::milliseconds(700)}));
        if (c.outcome) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.outcome);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        std::string expected;
        for (const auto& p : c.ran) expected += p + " " + file.string() + "\n";
        // A hanging xdg-open may not have written its line yet when the answer comes.
        if (c.xdg_mode == "hang") {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (standins.lines() != expected && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(standins.lines(), expected);
    }
    // xdg-open missing from the system.
    fs::remove(standins.dir / "xdg-open");
    ScopedEnv bare_path("PATH", standins.dir.path().c_str());
    // The extension belongs to no package tool, so xdg-open is the first program tried.
    const fs::path file = home / "Downloads" / "plain.bin";
    write_file(file, package);
    auto r = app().executor().block_on(updates::launch_linux_installer(app(), file, {digest, digest}, {}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to open installer: ")) << r.error();
}

// A file changed on disk between download and hand-over is refused.
TEST_F(UpdateDownload, PackageIsHashedAgainBeforeTheHandOver) {
    const fs::path file = home / "Downloads" / "a.deb";
    // One added byte is enough. The two digests passed below agree with each other, so the change
    // shows only when the file itself is hashed.
    write_file(file, package + "x");
    auto r = app().executor().block_on(updates::launch_linux_installer(app(), file, {digest, digest}, {}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("changed after the download"), std::string::npos) << r.error();
    EXPECT_EQ(standins.lines(), "");
}

// Head and stall limits, called directly with short bounds on a server that stays silent.
TEST_F(UpdateDownload, SilentServersTimeOut) {
    TestHttpServer silent;
    // Holds the handlers until the end of the test. It has to become true before the server goes
    // away, or their threads would wait for ever.
    std::atomic<bool> release{false};
    silent.server().Get("/head.deb", [&](const httplib::Request&, httplib::Response& res) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.set_content("x", "application/octet-stream");
    });
    // The head and the first 8 of 1000 announced bytes arrive, then nothing more, so the
    // connection succeeds and only the stall limit can end it.
    silent.server().Get("/stall.deb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("!<arch>\n", 8);
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        });
    });
    silent.start();
    const std::pair<std::string, std::string> cases[] = {
        {"/head.deb", "Connection timed out after 1 seconds"},
        {"/stall.deb", "Download stalled for more than 2 seconds"},
    };
    for (const auto& [path, message] : cases) {
        // Stays false, so the failures below come from the time limits and not from a cancel.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // The first limit, 1 s, is for the head of the answer and the second, 2 s, for a pause
        // between bytes; the expected messages carry these numbers.
        auto r = app().executor().block_on(updates::perform_single_update_download(
            app(), {std::chrono::seconds(1), std::chrono::seconds(2)}, silent.base_url() + path, cancel, 0, 1));
        // EXPECT and the check below are used in place of ASSERT, which would leave the test
        // before release is set.
        EXPECT_FALSE(r) << path;
        if (!r) {
            EXPECT_EQ(r.error().message, message);
        }
        // A download that times out leaves nothing in the folder, not even the bytes that did
        // arrive.
        EXPECT_TRUE(download_folder().empty());
    }
    release = true;
}

}  // namespace
