// The version-control document fetched by the headless host from a local HTTPS
// server: the request it sends and its answer for a table of documents.

#include <mutex>

#include <gtest/gtest.h>

#include "support/headless.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

using namespace ravu2::test;
using nlohmann::json;

namespace {

// Plays the version service on a local HTTPS server and checks what the headless host asks for and
// how it reports the answer. A test hands its document and status to the fixture, which stores
// them in the server, runs the host once with an override that points at the server, and parses
// the host's reply. The handler runs on a server thread, so it and serve() take the same mutex
// around the shared answer and the recorded request. The tables then compare the reply's data or
// error with each case.
struct VersionServer {
    TestHttpServer http;
    std::mutex mutex;
    int status = 200;
    std::string body;
    std::string last_query;
    std::string last_version_header;

    VersionServer() {
        http.server().Get("/RAVU/2.0/version.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // The query is cut from the request target as it was sent, so the order of its
            // parameters can be checked too: "/RAVU/2.0/version.php?os=linux" leaves "os=linux",
            // and a target without '?' leaves an empty string.
            const auto q = req.target.find('?');
            last_query = q == std::string::npos ? "" : req.target.substr(q + 1);
            last_version_header = req.get_header_value("X-Client-Version");
            res.status = status;
            res.set_content(body, "application/json");
        });
        // The route is registered before the server starts, so no request can arrive ahead of it.
        http.start();
    }
    void serve(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }
};

// Builds a document that is valid by default, so that a case spells out only what differs from it.
json doc(const std::string& min, const std::string& latest, json extra = json::object()) {
    json d{{"min_version", min}, {"latest_version", latest}, {"download_url", "https://dl.example.test/ravu2_2.2.0_amd64.deb"}};
    // Merged last, so a key in extra replaces the default: {"min_version", 2} turns the version
    // string into a number.
    d.update(extra);
    return d;
}

class VersionControl : public ::testing::Test {
protected:
    void SetUp() override { test_ca(); }
    json invoke(const std::string& body, int status = 200) {
        // The answer has to be in place before the host runs, because the request is made during
        // headless_invoke.
        server.serve(status, body);
        auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:getVersionControl"}, {"payload", nullptr}}}},
                                 {{"RAVU2_TEST_OVERRIDES", json{{"versionControlBase", server.http.base_url()}}.dump()}});
        // Only the first output line is the reply. Without a newline find() gives npos and the
        // whole output is parsed; empty output makes parse() throw, which fails the test.
        return json::parse(r.out.substr(0, r.out.find('\n')));
    }
    VersionServer server;
    TempDir home{"ravu2-version"};
};

TEST_F(VersionControl, SendsTheFixedQueryAndVersionHeader) {
    const json r = invoke(doc("2.0.0", "2.1.8").dump());
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The 2.1.8 is the client's own version: the request goes out before the document, which
    // happens to name the same number, can be read.
    EXPECT_EQ(server.last_query, "os=linux&arch=x86_64&version=2.1.8");
    EXPECT_EQ(server.last_version_header, "2.1.8");
}

TEST_F(VersionControl, AnswersForOlderEqualNewerAndRequiredDocuments) {
    // The pages compare the versions; the core passes them on trimmed, with its own version beside them.
    struct Case {
        const char* name;
        json document;
        // Only the keys named here are compared, so a case lists just the fields it is about.
        json expected_subset;
    };
    // Trimming and URL normalisation show in "newer": the padded mixed-case backup address comes
    // back in lower case with a "/" path. The delivery mode is matched exactly, so "Rescue" and "
    // rescue" both give "package", and an unusable backup address becomes null without failing the
    // document.
    const std::vector<Case> cases = {
        {"older", doc("1.0.0", "2.0.5"), {{"minVersion", "1.0.0"}, {"latestVersion", "2.0.5"}}},
        {"equal", doc(" 2.1.8 ", "2.1.8"), {{"minVersion", "2.1.8"}, {"latestVersion", "2.1.8"}}},
        {"newer",
         doc("2.0.0", "2.2.0",
             {{"backup_url", " https://Backup.Example.TEST "}, {"changelogs", {{"en-US", {"Faster start"}}}}}),
         {{"latestVersion", "2.2.0"},
          {"backupUrl", "https://backup.example.test/"},
          {"changelogs", {{"en-US", {"Faster start"}}}},
          {"deliveryMode", "package"}}},
        {"required", doc("2.2.0", "2.2.0", {{"delivery_mode", "rescue"}, {"changelogs", "plain text"}}),
         {{"minVersion", "2.2.0"}, {"deliveryMode", "rescue"}, {"changelogs", "plain text"}}},
        {"mode written differently",
         doc("2.0.0", "2.2.0", {{"delivery_mode", "Rescue"}, {"backup_url", "ftp://x.test/a"}}),
         {{"deliveryMode", "package"}, {"backupUrl", nullptr}, {"changelogs", nullptr}}},
        {"mode with a blank", doc("2.0.0", "2.2.0", {{"delivery_mode", " rescue"}, {"backup_url", "/relative"}}),
         {{"deliveryMode", "package"}, {"backupUrl", nullptr}}},
        {"download without path", doc("2.0.0", "2.2.0", {{"download_url", "  HTTPS://DL.Example.test  "}}),
         {{"downloadUrl", "https://dl.example.test/"}}},
    };
    for (const auto& c : cases) {
        const json r = invoke(c.document.dump());
        ASSERT_EQ(r["ok"], true) << c.name << ": " << r.dump();
        const json& data = r["data"];
        // Completes the subset check: fields without a value are sent as null and still count, so
        // a dropped or added key shows up here.
        EXPECT_EQ(data.size(), 7u) << c.name;
        EXPECT_EQ(data["currentVersion"], "2.1.8") << c.name;
        for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(data[key], value) << c.name << " " << key;
    }
}

TEST_F(VersionControl, MalformedDocumentsAndServerErrors) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string code;
        std::string message;
        // A string names one details key that must hold some text; an object must match exactly.
        json details;  // null: no details
    };
    // doc() always writes the three main keys, so a missing one has to be erased afterwards; the
    // "x" never reaches the host.
    json no_min = doc("x", "2.2.0");
    no_min.erase("min_version");
    json no_latest = doc("2.0.0", "x");
    no_latest.erase("latest_version");
    json no_url = doc("2.0.0", "2.2.0");
    no_url.erase("download_url");
    // A value of the wrong type or a blank one counts as missing. "[1,2]" is valid JSON without
    // members, so the first required key is reported, while the HTML page already fails in
    // parsing. The 404 is reported by its status although its body "{}" parses.
    const std::vector<Case> cases = {
        {"number min", 200, doc("x", "2.2.0", {{"min_version", 2}}).dump(), "API_INVALID_RESPONSE",
         "Version control JSON is missing min_version", nullptr},
        {"blank min", 200, doc("   ", "2.2.0").dump(), "API_INVALID_RESPONSE", "Version control JSON is missing min_version", nullptr},
        {"missing min", 200, no_min.dump(), "API_INVALID_RESPONSE", "Version control JSON is missing min_version", nullptr},
        {"missing latest", 200, no_latest.dump(), "API_INVALID_RESPONSE", "Version control JSON is missing latest_version", nullptr},
        {"missing url", 200, no_url.dump(), "API_INVALID_RESPONSE", "Version control JSON is missing download_url", nullptr},
        {"relative url", 200, doc("2.0.0", "2.2.0", {{"download_url", "/pkg.deb"}}).dump(), "API_INVALID_RESPONSE",
         "Version control download_url is invalid", nullptr},
        {"ftp url", 200, doc("2.0.0", "2.2.0", {{"download_url", "ftp://dl.example.test/pkg.deb"}}).dump(),
         "API_INVALID_RESPONSE", "Version control download_url is invalid", nullptr},
        {"array", 200, "[1,2]", "API_INVALID_RESPONSE", "Version control JSON is missing min_version", nullptr},
        {"html", 200, "<html>maintenance</html>", "API_INVALID_RESPONSE", "Invalid JSON in version control data", "reason"},
        {"not found", 404, "{}", "API_HTTP_ERROR", "Server responded with error for version control", {{"status", 404}}},
    };
    for (const auto& c : cases) {
        const json r = invoke(c.body, c.status);
        ASSERT_EQ(r["ok"], false) << c.name << ": " << r.dump();
        EXPECT_EQ(r["error"]["code"], c.code) << c.name;
        EXPECT_EQ(r["error"]["message"], c.message) << c.name;
        // Without details the key must be absent altogether, not present as null.
        if (c.details.is_null()) EXPECT_FALSE(r["error"].contains("details")) << c.name;
        else if (c.details.is_string()) EXPECT_TRUE(r["error"]["details"][c.details.get<std::string>()].is_string()) << c.name;
        else EXPECT_EQ(r["error"]["details"], c.details) << c.name;
    }
}

TEST_F(VersionControl, UnreachableServerIsANetworkError) {
    // The address is taken while the server still runs; after stop() nothing answers there.
    const std::string base = server.http.base_url();
    server.http.stop();
    // Spelled out with the saved address, since invoke() would ask the stopped server for it.
    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:getVersionControl"}, {"payload", nullptr}}}},
                             {{"RAVU2_TEST_OVERRIDES", json{{"versionControlBase", base}}.dump()}});
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(reply["error"]["code"], "API_NETWORK_ERROR");
    EXPECT_EQ(reply["error"]["message"], "Failed to fetch version control data");
    // Only the type is checked, because the wording of a connection failure is not fixed by this
    // test.
    EXPECT_TRUE(reply["error"]["details"]["reason"].is_string());
}

}  // namespace
