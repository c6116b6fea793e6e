// Remote rule-set refresh against a local host: freshness, failures, unsafe
// names from URLs, one refresh at a time, and the custom-rules skip.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <atomic>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "singbox/region_templates.hpp"
#include "singbox/rule_sets.hpp"
#include "store/settings_store.hpp"
#include "support/http_server.hpp"
#include "singbox/resources.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// Runs the rule-set refresh against a local HTTP server and checks three things: the files in the
// rules folder, the requests that arrived and the log. The server answers with "fresh:" and the
// request path, so a file's content tells which URL it came from, and a path containing "missing"
// gets a 404. Hits are counted per path under a mutex, because the handler runs on the server's
// threads while the tests read from their own. set_age backdates files, so a test of staleness
// need not wait.
struct RuleHost {
    TestHttpServer http;
    std::mutex mutex;
    std::map<std::string, int> hits;

    RuleHost() {
        http.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                ++hits[req.path];
            }
            if (req.path.find("missing") != std::string::npos) {
                res.status = 404;
                return;
            }
            res.set_content("fresh:" + req.path, "application/octet-stream");
        });
        http.start();
    }
    // Asking for a path that was never requested adds a zero entry to the map, which leaves
    // total() unchanged.
    int count(const std::string& path) {
        std::lock_guard lock(mutex);
        return hits[path];
    }
    int total() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [k, v] : hits) n += v;
        return n;
    }
};

// Sets both the access and the modification time to now minus the given seconds; 86400 is one day.
// A failed assertion returns from this helper only, and the calling test goes on.
void set_age(const fs::path& p, long long seconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long t = std::chrono::duration_cast<std::chrono::seconds>(now).count() - seconds;
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

json remote(const std::string& url) { return json{{"type", "remote"}, {"tag", url}, {"url", url}}; }

}  // namespace

TEST(RuleSets, RefreshesStaleFilesOnlyAndNeverWritesOutsideTheRulesFolder) {
    TestApp t;
    RuleHost host;
    const std::string base = host.http.base_url();
    const fs::path rules = t.data() / "sing-box" / "rules";
    fs::create_directories(rules);
    write_file(rules / "old.srs", "old");
    // Exactly one day old already counts as stale: the file is at least 86400 seconds old by the
    // time the refresh looks at it.
    set_age(rules / "old.srs", 86400);
    write_file(rules / "young.srs", "young");
    // A minute inside the day, so a slow machine cannot age it past the line.
    set_age(rules / "young.srs", 86340);
    // Stale, but its download answers 404, so the old content has to survive the failed attempt.
    write_file(rules / "missing.srs", "kept");
    set_age(rules / "missing.srs", 90000);

    // The order of entries matters: /a/new.srs is fetched first, and /b/new.srs then maps to the
    // file just written and is skipped. The last three lead to no request: a local set, an entry
    // without a URL, and "Remote", as the type is matched with its exact case.
    json tmpl = {{"route",
                  {{"rule_set", json::array({remote(base + "/a/old.srs"), remote(base + "/a/young.srs"),
                                             remote(base + "/a/missing.srs"), remote(base + "/a/new.srs"),
                                             remote(base + "/b/new.srs"),  // same name: now fresh
                                             remote(base + "/a/../x"), remote(base + "/a/a?b"), remote(base + "/a/.hidden"),
                                             remote(base + "/dir/"),
                                             json{{"type", "local"}, {"url", base + "/a/local.srs"}},
                                             json{{"type", "remote"}}, json{{"type", "Remote"}, {"url", base + "/a/c.srs"}}})}}}};
    LogCapture log;
    t.run(singbox::refresh_remote_rule_sets(t.app, tmpl));

    EXPECT_EQ(read_file(rules / "old.srs"), "fresh:/a/old.srs");
    EXPECT_EQ(read_file(rules / "young.srs"), "young");
    EXPECT_EQ(read_file(rules / "missing.srs"), "kept");
    EXPECT_EQ(read_file(rules / "new.srs"), "fresh:/a/new.srs");
    EXPECT_EQ(host.count("/b/new.srs"), 0);
    EXPECT_EQ(host.total(), 4);  // old, missing (404), new, and "../x" as the plain name "x"
    EXPECT_EQ(log.count("[ruleset] Failed to download ruleset missing.srs: HTTP 404"), 1u);
    EXPECT_EQ(log.count("Rule set young.srs is up-to-date, skipping background download"), 1u);
    EXPECT_EQ(log.count("unsafe file name"), 2u);

    // The whole folder is compared, so a leftover partial download or a file under a refused name
    // would show up. The same check one level higher proves that "../x" did not climb out of the
    // rules folder.
    std::set<std::string> in_rules;
    for (const auto& e : fs::directory_iterator(rules)) in_rules.insert(e.path().filename());
    EXPECT_EQ(in_rules, (std::set<std::string>{"old.srs", "young.srs", "missing.srs", "new.srs", "x"}));
    std::set<std::string> in_root;
    for (const auto& e : fs::directory_iterator(t.data() / "sing-box")) in_root.insert(e.path().filename());
    EXPECT_EQ(in_root, std::set<std::string>{"rules"});
}

TEST(RuleSets, NoRulesFolderWritesNothingAndRefreshesRunOneAtATime) {
    TestApp t;
    RuleHost host;
    json tmpl = {{"route", {{"rule_set", json::array({remote(host.http.base_url() + "/r/one.srs")})}}}};
    t.run(singbox::refresh_remote_rule_sets(t.app, tmpl));
    EXPECT_FALSE(fs::exists(t.data() / "sing-box" / "rules"));

    fs::create_directories(t.data() / "sing-box" / "rules");
    // Starts the count again, so that the check below speaks for the two simultaneous refreshes
    // alone.
    host.hits.clear();
    // Two refreshes at once: the second waits and then finds the file fresh.
    std::promise<void> a_done, b_done;
    // The lambda is a coroutine whose closure is a temporary and may be gone before the coroutine
    // finishes. Everything it needs therefore comes in as parameters, which live in the
    // coroutine's own frame; captures would dangle.
    t.runtime.spawn([](App& app, json doc, std::promise<void>* done) -> Task<void> {
        co_await singbox::refresh_remote_rule_sets(app, doc);
        done->set_value();
    }(t.app, tmpl, &a_done));
    t.runtime.spawn([](App& app, json doc, std::promise<void>* done) -> Task<void> {
        co_await singbox::refresh_remote_rule_sets(app, doc);
        done->set_value();
    }(t.app, tmpl, &b_done));
    // Both waits are needed before the test may end, since the coroutines hold pointers to these
    // local promises.
    a_done.get_future().wait();
    b_done.get_future().wait();
    EXPECT_EQ(host.count("/r/one.srs"), 1);
    EXPECT_EQ(read_file(t.data() / "sing-box" / "rules" / "one.srs"), "fresh:/r/one.srs");
}

TEST(RuleSets, BackgroundTaskFollowsTheSettings) {
    TestApp t;
    RuleHost host;
    // Without this the task would first sit through its start delay.
    singbox::resource_settings().ruleset_start_delay = std::chrono::milliseconds(0);
    const fs::path tmpl_dir = t.data() / "sing-box" / "2026-08-17" / "templatejsons";
    fs::create_directories(tmpl_dir);
    write_file(tmpl_dir / "other.json",
               json{{"route", {{"rule_set", json::array({remote(host.http.base_url() + "/r/geo.srs")})}}}}.dump());
    // The folder has to exist for the second run to store anything, as the previous test shows.
    fs::create_directories(t.data() / "sing-box" / "rules");

    auto s = settings::default_settings();
    s.usage_region = "other";
    s.custom_rules_enabled = true;
    ASSERT_TRUE(store::save_settings(t.app, s).has_value());
    LogCapture log;
    t.run(singbox::run_background_ruleset_update(t.app));
    EXPECT_EQ(log.count("[ruleset] Custom rules enabled, skipping background ruleset update"), 1u);
    // The skip happens before a single request is made, not just before files are written.
    EXPECT_EQ(host.total(), 0);

    s.custom_rules_enabled = false;
    ASSERT_TRUE(store::save_settings(t.app, s).has_value());
    t.run(singbox::run_background_ruleset_update(t.app));
    EXPECT_EQ(host.count("/r/geo.srs"), 1);
    EXPECT_EQ(log.count("[ruleset] Rule set geo.srs successfully updated"), 1u);

    EXPECT_EQ(singbox::rule_set_file_name("https://h/x/geo-ip_cn.v2.srs"), "geo-ip_cn.v2.srs");
    EXPECT_EQ(singbox::rule_set_file_name("https://h/../x"), "x");
    // A last segment of ".." gives no name, and neither does one with an escaped slash, which
    // would become a path once decoded.
    EXPECT_FALSE(singbox::rule_set_file_name("https://h/a/..").has_value());
    EXPECT_FALSE(singbox::rule_set_file_name("https://h/a%2F..").has_value());
}
