// Region templates (copy and read) and the start-up clean-up of the runtime root.
#include <gtest/gtest.h>

#include <set>

#include "singbox/region_templates.hpp"
#include "singbox/resources.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// The full set of template names. A copy needs all four of them, so the tests ship either this
// whole list or a list with one name missing.
const std::vector<std::string> kNames = {"mainland-china.json", "russia.json", "iran.json", "other.json"};

// Fills the resource directory with one small JSON object per name. Each object holds its own file
// name, so a later comparison shows that every installed copy came from the source file of the
// same name and that none were swapped.
void ship_templates(TestApp& t, const std::vector<std::string>& names = kNames) {
    const fs::path dir = t.resources() / "sing-box" / "templates";
    fs::create_directories(dir);
    for (const auto& n : names) write_file(dir / n, json{{"name", n}}.dump());
}

// The version directory is spelled out here, so it has to equal the resource version the code
// under test uses. When that version changes, this path and the directory names in the clean-up
// test must change with it.
fs::path installed(TestApp& t) { return t.data() / "sing-box" / "2026-08-17" / "templatejsons"; }

}  // namespace

TEST(RegionTemplates, CopyReplacesInstalledCopiesOnlyWhenAllFourAreShipped) {
    {
        TestApp t;
        // russia.json is left out, so three of the four are present. The copy has to report false
        // and must not even create the target directory, because a partial set would look like an
        // installed one.
        ship_templates(t, {"mainland-china.json", "iran.json", "other.json"});
        EXPECT_FALSE(singbox::copy_local_templates_if_available(t.app));
        EXPECT_FALSE(fs::exists(installed(t)));
        // The plain false from the copy step becomes an error here, since a caller who needs
        // templates cannot go on without them.
        auto st = t.run(singbox::ensure_templates_ready(t.app));
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().code, "SINGBOX_TEMPLATE_INSTALL_FAILED");
        EXPECT_EQ(st.error().message, "Failed to install pre-bundled sing-box templates from local resources");
        EXPECT_FALSE(st.error().details.has_value());
    }
    TestApp t;
    ship_templates(t);
    fs::create_directories(installed(t));
    // An installed copy with other content is put in place first. The loop below then proves that
    // it is overwritten: other.json must hold its shipped text again, not the edited one.
    write_file(installed(t) / "other.json", "{\"edited\":true}");
    ASSERT_TRUE(t.run(singbox::ensure_templates_ready(t.app)).has_value());
    for (const auto& n : kNames) {
        EXPECT_EQ(read_file(installed(t) / n), (json{{"name", n}}.dump()));
    }
    // Without a resource directory the copy reports false, although a complete installed set is
    // still there from the step above. The result tells whether a copy was made, not whether
    // templates exist.
    t.shell.set_dir(AppDir::Resource, std::nullopt);
    EXPECT_FALSE(singbox::copy_local_templates_if_available(t.app));
}

TEST(RegionTemplates, ReadPicksTheRegionFileWithOtherAsFallback) {
    struct Case {
        const char* name;
        std::string region;
        std::vector<std::string> present;  // files in templatejsons; "dir:" prefix makes a directory
        std::string expect_file;           // empty: error
        std::string expect_code;
        std::string expect_message;
        // Zero means that the case does not look at the list of searched paths.
        std::size_t searched = 0;
    };
    // "Iran" gets other.json although iran.json is there, so the region is matched by exact case.
    // A directory named iran.json still counts as found: reading it fails and other.json is not
    // tried. With no files at all, "iran" lists two searched paths, but the empty region lists
    // one.
    const std::vector<Case> cases = {
        {"exact region", "iran", {"iran.json", "other.json"}, "iran.json", "", ""},
        {"capital letter", "Iran", {"iran.json", "other.json"}, "other.json", "", ""},
        {"fallback", "iran", {"other.json"}, "other.json", "", ""},
        {"none for iran", "iran", {}, "", "SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region", 2},
        {"none for empty", "", {}, "", "SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region", 1},
        {"directory counts", "iran", {"dir:iran.json", "other.json"}, "", "SINGBOX_TEMPLATE_NOT_FOUND",
         "Cannot read sing-box template for region"},
        {"invalid json", "russia", {"bad:russia.json"}, "", "SINGBOX_TEMPLATE_INVALID_JSON",
         "Failed to parse sing-box template JSON"},
        {"not utf-8", "russia", {"latin1:russia.json"}, "", "SINGBOX_TEMPLATE_NOT_FOUND",
         "Cannot read sing-box template for region"},
        {"array is returned", "mainland-china", {"array:mainland-china.json"}, "mainland-china.json", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        fs::create_directories(installed(t));
        for (const auto& p : c.present) {
            // An entry such as "dir:iran.json" splits at the colon into the kind "dir" and the
            // file "iran.json". An entry without a colon has an empty kind and is a normal file.
            auto colon = p.find(':');
            std::string kind = colon == std::string::npos ? "" : p.substr(0, colon);
            std::string file = colon == std::string::npos ? p : p.substr(colon + 1);
            if (kind == "dir") fs::create_directories(installed(t) / file);
            else if (kind == "bad") write_file(installed(t) / file, "{");
            else if (kind == "latin1") write_file(installed(t) / file, "{\"a\":\"\xe9\"}");
            else if (kind == "array") write_file(installed(t) / file, "[1,2]");
            else write_file(installed(t) / file, json{{"file", file}}.dump());
        }
        auto got = singbox::read_template_for_region(t.app, c.region);
        if (!c.expect_file.empty()) {
            ASSERT_TRUE(got.has_value()) << to_debug_string(got.error());
            EXPECT_EQ(got->first, installed(t) / c.expect_file);
            // Normal files hold an object that names the file, which shows which one was read. The
            // array case has no such key and is compared whole; it shows that valid JSON is
            // returned whatever its top-level type.
            if (got->second.is_object()) {
                EXPECT_EQ(got->second["file"], c.expect_file);
            } else {
                EXPECT_EQ(got->second, json::parse("[1,2]"));
            }
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.expect_code);
        EXPECT_EQ(got.error().message, c.expect_message);
        if (c.searched > 0) {
            const auto& searched = (*got.error().details)["searchedPaths"];
            // The size is asserted before the first element is used, so a short list ends the test
            // here. The region's own file must come first in the list.
            ASSERT_EQ(searched.size(), c.searched);
            EXPECT_EQ(searched[0], (installed(t) / singbox::template_file_for_region(c.region)).string());
            EXPECT_EQ((*got.error().details)["region"], c.region);
        }
    }
}

TEST(RegionTemplates, CleanupKeepsCurrentVersionCacheRulesFilesAndLinks) {
    TestApp t;
    // A first start has nothing to clean, so a missing root is a success and not an error.
    EXPECT_TRUE(singbox::cleanup_stale_resource_versions(t.app).has_value());  // no runtime root yet

    const fs::path root = t.data() / "sing-box";
    // Of these five directories, 2025-01-01 and tmp are the two that must be gone afterwards. The
    // clean-up therefore removes unknown directories as well as old versions.
    for (const char* d : {"2026-08-17/binaries", "2025-01-01/binaries", "cache", "rules", "tmp"})
        fs::create_directories(root / d);
    write_file(root / "config.json", "{}");
    write_file(root / "warp_account.json", "{}");
    // The link's target lies outside the runtime root. A clean-up that followed links would delete
    // keep.txt, so both the link and the file behind it are checked later.
    fs::create_directories(t.home / "elsewhere");
    write_file(t.home / "elsewhere" / "keep.txt", "x");
    fs::create_directory_symlink(t.home / "elsewhere", root / "linked");

    ASSERT_TRUE(singbox::cleanup_stale_resource_versions(t.app).has_value());
    // Directory iteration has no fixed order, so the names go into a set before the comparison.
    // Comparing the whole set catches entries that were wrongly kept as well as ones wrongly
    // removed.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"2026-08-17", "cache", "rules", "config.json", "warp_account.json", "linked"}));
    EXPECT_TRUE(fs::exists(t.home / "elsewhere" / "keep.txt"));

    // A version of blanks counts as missing. This step comes last because the checks above need
    // the real version to tell the current directory from old ones.
    singbox::resource_settings().resource_version = " ";
    EXPECT_EQ(singbox::cleanup_stale_resource_versions(t.app).error().code, "SINGBOX_RESOURCE_VERSION_MISSING");
}
