// The root step's fixed script and its arguments, and the access list it gives
// an account's folder. The script is run here with /bin/sh as the tests' own
// user (root), on folders of a temporary directory only.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "platform/linux/process_util.hpp"
#include "platform/linux/tun_folder_acl.hpp"
#include "platform/linux/tun_root_step.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
namespace pl = ravu2::platform::linux;
namespace fs = std::filesystem;

namespace {

const std::string kSomeDigest(64, 'a');

// Values that pass the script's checks, for a product folder inside `dir`.
std::vector<std::string> acceptable_arguments(const fs::path& dir) {
    return {"product=" + (dir / "lib").string(), "version=2026-01-01", "uid=1000", "digest=" + kSomeDigest,
            "caps=cap_net_admin,cap_net_raw+eip", "setcap=/usr/sbin/setcap"};
}

pl::CommandOutput run_root_script(const std::vector<std::string>& arguments) {
    auto r = pl::run_command(pl::CommandSpec{"/bin/sh", {"-c", pl::tun_root_script_line(arguments)}, std::nullopt});
    return r ? *r : pl::CommandOutput{std::nullopt, "", r.error()};
}

}  // namespace

// A value is data whatever it holds: quotes, blanks, line breaks and command
// substitutions stay inside their argument and run nothing.
TEST(TunRootScript, AValueNeverBecomesPartOfTheProgram) {
    TempDir dir("ravu2-root-script");
    const fs::path ran = dir / "ran";
    auto args = acceptable_arguments(dir.path());
    args[0] = "product=" + (dir / "it's a \"lib\"\n$(touch ran)`touch ran`; touch ran").string();
    const auto r = run_root_script(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;  // no part to run
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(fs::current_path() / "ran"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TunRootScript, RefusesValuesItCannotUseBeforeTouchingAnything) {
    TempDir dir("ravu2-root-script");
    struct Case {
        std::vector<std::string> extra;  // appended, so a later value wins
        const char* message;
    };
    const Case cases[] = {
        {{"uid=12a"}, "uid is not a number"},
        {{"uid="}, "uid is not a number"},
        {{"product=lib"}, "product is not an absolute path"},
        {{"setcap=setcap"}, "setcap is not an absolute path"},
        {{"version=a/b"}, "version is not a folder name"},
        {{"version=.."}, "version is not a folder name"},
        {{"version="}, "version is not a folder name"},
        {{"digest=" + std::string(64, 'A')}, "digest is not lower-case hex"},
        {{"digest=abc"}, "digest is not 64 digits"},
        {{"caps="}, "no capabilities"},
        {{"mode=fast"}, "unknown argument mode"},
        {{"copy", "engine=sing-box", "setfacl=/usr/bin/setfacl"}, "engine is not an absolute path"},
        {{"copy", "engine=/opt/sing-box", "setfacl=/usr/bin/setfacl"}, "no access list"},
        {{"sudo-rule", "sudo_rule_file=/etc/sudoers.d/x", "sudo_rule_check=visudo"}, "sudo_rule_check is not an absolute path"},
        {{"dns-rule", "dns_rule_file=rules/x"}, "dns_rule_file is not an absolute path"},
    };
    for (const auto& c : cases) {
        auto args = acceptable_arguments(dir.path());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.emplace_back("grant");  // would run last, and fail on the missing copy
        const auto r = run_root_script(args);
        EXPECT_EQ(r.exit_code, 2) << c.message << ": " << r.err;
        EXPECT_EQ(r.err, std::string("tun set-up: ") + c.message + "\n");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TunRootScript, NoPartNoLine) {
    pl::TunRootStepValues values;
    EXPECT_EQ(pl::tun_root_step_line({}, values), "");
    EXPECT_EQ(pl::tun_root_step_line({.grant = true}, values).rfind("set -- 'grant' 'product=", 0), 0u);
}

// The text setfacl is given and the stored form a start compares come from one
// layout: what the kernel stores for the text is what the start accepts.
TEST(KeptFolderAcl, TheTextAndTheStoredFormAgree) {
    EXPECT_EQ(pl::kept_folder_acl_text("1234"), "u::rwx,u:1234:r-x,g::---,m::r-x,o::---");
    const auto around = pl::kept_folder_acl_around_uid();
    EXPECT_EQ(around.before + "1234" + around.after, pl::kept_folder_acl_text("1234"));

    TempDir dir("ravu2-acl");
    auto stored = [&] {
        char buf[256];
        const ssize_t n = ::lgetxattr(dir.path().c_str(), "system.posix_acl_access", buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    };
    ASSERT_EQ(run({"setfacl", "--set", pl::kept_folder_acl_text("1234"), dir.path().string()}).exit_code, 0);
    EXPECT_EQ(stored(), pl::kept_folder_acl_xattr(1234));
    EXPECT_TRUE(pl::kept_folder_acl_matches(stored(), 1234));
    EXPECT_FALSE(pl::kept_folder_acl_matches(stored(), 1235));
    // Root narrowing its own access changes nothing for the account.
    ASSERT_EQ(run({"chmod", "u-w", dir.path().string()}).exit_code, 0);
    EXPECT_TRUE(pl::kept_folder_acl_matches(stored(), 1234));
    ASSERT_EQ(run({"chmod", "u+w", dir.path().string()}).exit_code, 0);
    // The mask widened, or one more entry: not the kept list.
    ASSERT_EQ(run({"setfacl", "-m", "m::rwx", dir.path().string()}).exit_code, 0);
    EXPECT_FALSE(pl::kept_folder_acl_matches(stored(), 1234));
    ASSERT_EQ(run({"setfacl", "--set", pl::kept_folder_acl_text("1234") + ",u:1:--x", dir.path().string()}).exit_code, 0);
    EXPECT_FALSE(pl::kept_folder_acl_matches(stored(), 1234));
    EXPECT_FALSE(pl::kept_folder_acl_matches("", 1234));
}
