/*
 * Checks how a page request becomes an answer: the path is resolved to a table entry, its Brotli
 * body is unpacked, and HTML leaves with a nonce written into both its text and its policy. The
 * first three tests build a small table with known bodies, so that exact output can be compared;
 * the last two read the table embedded in the program and so depend on the pages built into it.
 * The nonce source is passed in by the caller, which lets a counter take the place of the random
 * one.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/pages/page_table.hpp"

using namespace ravu2::pages;

namespace {

std::string packed(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    // Goes in as the room available and comes back as the number of bytes written, to which the
    // buffer is then cut.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                          &size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A small table: two pages, a script, a folder page, a name that needs decoding.
struct Fixture {
    // Matched by position with keys in the constructor, so both lists must keep the same length
    // and order. The first body holds the placeholder twice, to show that one page uses one nonce
    // throughout.
    std::vector<std::string> bodies{"<style nonce=\"__TOVAN_STYLE_NONCE__\">a{}</style><p nonce=\"__TOVAN_STYLE_NONCE__\">main</p>",
                                    "<p>inspector</p>", "console.log(1)", "<p>docs</p>", "<p>spaced</p>"};
    std::vector<std::string> packed_bodies;
    std::vector<PageFile> files;
    // Made-up hashes, not derived from the script body above: the tests only look for them, in
    // this order, in the policy.
    std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    PageTable table;
    Fixture() {
        const char* keys[] = {"/index.html", "/connections.html", "/assets/index-1a2b3c4d.js", "/docs/index.html",
                              "/a b.html"};
        // The packed bodies are complete before any entry is made from them, so a growing vector
        // cannot move a string that an entry was built from. Each entry also carries the unpacked
        // length.
        for (auto& b : bodies) packed_bodies.push_back(packed(b));
        for (std::size_t i = 0; i < bodies.size(); ++i) files.push_back({keys[i], packed_bodies[i], bodies[i].size()});
        table = {files, hashes};
    }
};

}  // namespace

TEST(PageTable, RequestPathsResolveWithTheFallbacks) {
    Fixture f;
    const struct {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/connections.html", "/connections.html"},
        {"/connections", "/connections.html"},
        {"/connections.html/", "/connections.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/a%20b.html", "/a b.html"},
        {"/missing.js", "/index.html"},
        {"/assets/missing-00000000.js", "/index.html"},
        {"/%zz", "/index.html"},
    };
    // An exact name wins. Otherwise "/connections" gains ".html", "/docs" finds its folder's
    // index, a trailing slash is ignored and "%20" is decoded. What still has no match, a missing
    // script or the broken escape "%zz" included, ends at the main page.
    for (const auto& c : cases) {
        const PageFile* file = resolve(f.table, c.request);
        ASSERT_NE(file, nullptr) << c.request;
        EXPECT_EQ(file->path, c.served) << c.request;
    }
}

TEST(PageTable, WithoutAnIndexAnUnknownPathFindsNothing) {
    Fixture f;
    // Entry 2 is the script, so this table has no "/index.html" for the fallback to end on.
    std::vector<PageFile> only_script{f.files[2]};
    PageTable table{only_script, {}};
    EXPECT_EQ(resolve(table, "/nothing"), nullptr);
    EXPECT_FALSE(serve(table, "/nothing", random_nonce).has_value());
}

TEST(PageTable, HtmlGetsAFreshNonceInBodyAndPolicyOtherFilesGoOutUnchanged) {
    Fixture f;
    int calls = 0;
    // Gives 1001, then 1002, and counts its uses: two pages take two nonces, and the script
    // request further down must leave the count at 2.
    auto nonce = [&] { return std::to_string(1000 + ++calls); };
    auto first = serve(f.table, "/", nonce);
    auto second = serve(f.table, "/index.html", nonce);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "<style nonce=\"1001\">a{}</style><p nonce=\"1001\">main</p>");
    EXPECT_EQ(second->body, "<style nonce=\"1002\">a{}</style><p nonce=\"1002\">main</p>");
    EXPECT_EQ(first->mime, "text/html");
    ASSERT_TRUE(first->content_security_policy);
    const std::string& csp = *first->content_security_policy;
    // The semicolon right after the second hash pins the end of the list, so no further script
    // source can slip in unnoticed.
    EXPECT_NE(csp.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self' 'nonce-1001';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' data: blob: https:;"), std::string::npos) << csp;
    // "https:" does not match here, because its colon follows the "s"; only a plain "http:" source
    // would.
    EXPECT_EQ(csp.find("http:"), std::string::npos);

    auto script = serve(f.table, "/assets/index-1a2b3c4d.js", nonce);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "console.log(1)");
    EXPECT_EQ(script->mime, "text/javascript");
    EXPECT_FALSE(script->content_security_policy);
    EXPECT_EQ(calls, 2);
}

TEST(PageTable, RandomNoncesAreDecimalAndDiffer) {
    const std::string a = random_nonce(), b = random_nonce();
    EXPECT_FALSE(a.empty());
    // An empty string would pass this check too, hence the separate one before it.
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(PageTable, TheEmbeddedTableServesTheMainPage) {
    const PageTable& table = embedded_pages();
    auto page = serve(table, "/", random_nonce);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_EQ(page->body.find(kStyleNoncePlaceholder), std::string::npos);
    std::size_t scripts = 0;
    // Each comparison adds 0 or 1, so this counts the script files; the table must carry one hash
    // for each.
    for (const auto& file : table.files) scripts += file.path.ends_with(".js") || file.path.ends_with(".mjs");
    EXPECT_EQ(table.script_hashes.size(), scripts);
}

// The main page starts with what its first views (boot, sign-in, home, nodes)
// need: the other views are modules of their own, fetched only later, and
// neither the page nor the scripts it starts with import them.
TEST(PageTable, TheMainPageStartsWithoutTheViewsItDoesNotShowFirst) {
    const PageTable& table = embedded_pages();
    auto page = serve(table, "/index.html", random_nonce);
    ASSERT_TRUE(page);
    std::set<std::string> startup;
    std::vector<std::string> scripts;
    const std::regex named(R"re((?:src|href)="\./(assets/[^"]+)")re");
    // The captured name drops the "./", as in "assets/index-1a2b3c4d.js". Stylesheets are recorded
    // as start-up files as well, but only scripts are queued to have their imports followed.
    for (std::sregex_iterator it(page->body.begin(), page->body.end(), named), end; it != end; ++it)
        if (startup.insert((*it)[1].str()).second && (*it)[1].str().ends_with(".js")) scripts.push_back((*it)[1].str());
    // Static imports only ("from" and bare imports); an import() call is on demand.
    const std::regex imported(R"re((?:from|import)\s*"\./([^"]+\.js)")re");
    while (!scripts.empty()) {
        const std::string path = scripts.back();
        scripts.pop_back();
        auto script = serve(table, "/" + path, random_nonce);
        ASSERT_TRUE(script) << path;
        for (std::sregex_iterator it(script->body.begin(), script->body.end(), imported), end; it != end; ++it) {
            // Scripts import their neighbours, so "./x.js" inside one means "assets/x.js". A name
            // is queued only when it is new to the set, which ends the walk even if scripts import
            // each other in a circle.
            const std::string name = "assets/" + (*it)[1].str();
            if (startup.insert(name).second) scripts.push_back(name);
        }
    }
    for (std::string view : {"SettingsView", "StoreView", "CheckerView", "TrafficRecordsView", "UserCenterView",
                             "NoticeCenterView", "ProductsView"}) {
        const std::string prefix = "assets/" + view + "-";
        bool own_module = false;
        // Without this check a renamed view would pass the next one merely by matching nothing.
        // Table paths begin with a slash and the collected names do not, hence the "/" added here.
        for (const auto& file : table.files) own_module = own_module || file.path.starts_with("/" + prefix);
        EXPECT_TRUE(own_module) << view << " is not a module of its own";
        for (const auto& name : startup) EXPECT_FALSE(name.starts_with(prefix)) << view << " loads at start: " << name;
    }
}
