// The TUN privilege setup. No authorisation prompt can run here, so pkexec, the
// password dialog and sudo are played by a stand-in command runner: an
// "authorised" pkexec runs the root step for real with /bin/sh (the tests run as
// root), inside a private file-system root, so the machine's /etc is never written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/crypto.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/linux/tun_privileges.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace pl = ravu2::platform::linux;
namespace fs = std::filesystem;

namespace {

pl::CommandOutput exited(int code, std::string err = "") { return pl::CommandOutput{code, "", std::move(err)}; }

// Plays the machine's privilege tools and records every command.
struct StandInMachine {
    std::vector<pl::CommandSpec> calls;
    // pkexec: by default the user authorises and the root step runs.
    std::function<pl::CommandResult(const pl::CommandSpec&)> pkexec = [](const pl::CommandSpec& s) {
        return pl::run_command({"/bin/sh", {"-c", s.args.at(2)}, std::nullopt});
    };
    std::function<pl::CommandResult(const pl::CommandSpec&)> sudo_n = [](const pl::CommandSpec&) {
        return pl::CommandResult(exited(1, "sudo: a password is required"));
    };
    std::function<pl::CommandResult(const pl::CommandSpec&)> dialog = [](const pl::CommandSpec&) {
        return pl::CommandResult(exited(1));
    };
    std::function<pl::CommandResult(const pl::CommandSpec&)> sudo_s = [](const pl::CommandSpec&) {
        return pl::CommandResult(exited(1, "Sorry, try again."));
    };

    pl::CommandResult operator()(const pl::CommandSpec& s) {
        calls.push_back(s);
        if (s.program == "pkexec") return pkexec(s);
        if (s.program == "zenity" || s.program == "kdialog") return dialog(s);
        if (s.program == "/usr/bin/sudo" && s.args.at(0) == "-S") return sudo_s(s);
        if (s.program == "/usr/bin/sudo") return sudo_n(s);
        return pl::run_command(s);  // getcap: the real tool
    }
    int count(const std::string& program, const std::string& first_arg = "", const std::string& second_arg = "") const {
        int n = 0;
        for (const auto& c : calls)
            if (c.program == program && (first_arg.empty() || c.args.at(0) == first_arg) &&
                (second_arg.empty() || (c.args.size() > 1 && c.args[1] == second_arg)))
                ++n;
        return n;
    }
};

class TunSetup : public ::testing::Test {
protected:
    void SetUp() override {
        root = t.home / "root it's a,b:c=d";
        fs::create_directories(root / "etc" / "polkit-1" / "rules.d");
        fs::create_directories(root / "usr" / "local" / "lib");  // as on any system: open to all
        pl::set_system_root(root);
        env = pl::default_tun_setup_env();
        env.running_as_root = [] { return false; };
        env.run = [this](const pl::CommandSpec& s) { return machine(s); };
        source = t.home / "data it's,x:y=z" / "sing-box";
        fs::create_directories(source.parent_path());
        fs::copy_file(engine_path(), source);
    }
    void TearDown() override { pl::set_system_root("/"); }

    fs::path copy_path() const { return pl::privileged_engine_path(env.resource_version, env.uid); }
    fs::path store_path() const { return pl::privileged_engine_store_path(env.resource_version); }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }
    Result<fs::path> ensure() { return pl::ensure_tun_capabilities(source, env); }

    // Runs a command as another account, without root's capabilities.
    static RunResult as(uid_t uid, const std::vector<std::string>& command) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run(argv);
    }
    // setpriv itself keeps root's capabilities until it executes; the shell runs without them.
    static RunResult run_engine_as(uid_t uid, const fs::path& exe) {
        return as(uid, {"/bin/sh", "-c", "exec \"$0\" version", exe.string()});
    }
    static std::string acl_of(const fs::path& p) { return run({"getfacl", "--omit-header", "--numeric", p.string()}).out; }
    static std::string kept_for(uid_t uid) {
        return "user::rwx\nuser:" + std::to_string(uid) + ":r-x\ngroup::---\nmask::r-x\nother::---\n\n";
    }
    // The state a set-up leaves for `uid`: the link in a root-owned folder that only
    // `uid` may enter, the same file as the stored copy, with the build's digest and
    // both capabilities, and no other entry in the folder.
    void expect_set_up_for(uid_t uid) {
        const fs::path link = pl::privileged_engine_path(env.resource_version, uid);
        const fs::path folder = link.parent_path().parent_path();
        EXPECT_EQ(stat_of(folder).st_uid, 0u);
        EXPECT_EQ(acl_of(folder), kept_for(uid));
        EXPECT_EQ(stat_of(link).st_uid, 0u);
        EXPECT_EQ(stat_of(link).st_ino, stat_of(store_path()).st_ino);
        EXPECT_EQ(crypto::file_sha256_hex(link), env.expected_engine_sha256);
        EXPECT_NE(run({"getcap", link.string()}).out.find("cap_net_admin,cap_net_raw=eip"), std::string::npos);
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{env.resource_version});
    }

    TestApp t;
    fs::path root;
    fs::path source;
    pl::TunSetupEnv env;
    StandInMachine machine;
    ScopedEnv home{"HOME", (t.home / "home").string()};
    ScopedEnv user{"USER", "tester"};
    ScopedEnv display{"DISPLAY", nullptr};
    ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
};

std::string parsed_sudoers_command(const fs::path& file) {
    auto r = run({"cvtsudoers", "-f", "json", file.string()});
    auto doc = nlohmann::json::parse(r.out);
    return doc["User_Specs"][0]["Cmnd_Specs"][0]["Commands"][0]["command"].get<std::string>();
}

}  // namespace

TEST_F(TunSetup, RootStepInstallsAVerifiedRootOwnedCopyAndRulesForThisUserOnly) {
    ASSERT_EQ(env.expected_engine_sha256, crypto::file_sha256_hex(engine_path()));
    auto r = ensure();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, copy_path());
    EXPECT_EQ(machine.count("pkexec"), 1);
    ASSERT_EQ(machine.calls.back().args.size(), 3u);  // /bin/sh -c <one line>

    // The copy: root-owned, not writable by others, the build's digest, both capabilities,
    // stored where only root enters and linked into the user's own closed folder.
    EXPECT_EQ(crypto::file_sha256_hex(copy_path()), env.expected_engine_sha256);
    EXPECT_EQ(mode_of(copy_path()), 0755u);
    EXPECT_EQ(mode_of(copy_path().parent_path()), 0755u);
    EXPECT_EQ(mode_of(copy_path().parent_path().parent_path()), 0750u);  // the group bits show the list's mask
    expect_set_up_for(env.uid);
    EXPECT_EQ(mode_of(store_path().parent_path()), 0700u);
    EXPECT_EQ(stat_of(copy_path()).st_ino, stat_of(store_path()).st_ino);
    auto caps = run({"getcap", copy_path().string()});
    EXPECT_NE(caps.out.find("cap_net_admin,cap_net_raw=eip"), std::string::npos) << caps.out << caps.err;
    EXPECT_FALSE(fs::exists(store_path().parent_path() / ".sing-box.tmp"));
    // The user's own engine never receives capabilities.
    EXPECT_EQ(run({"getcap", source.string()}).out, "");

    // The sudoers piece: checked, mode 440, naming the user and only the root-owned copy
    // (the path with a quote, blank, comma, colon and "=" is one argument there).
    const fs::path sudoers = root / "etc" / "sudoers.d" / "ravu2-singbox";
    EXPECT_EQ(mode_of(sudoers), 0440u);
    auto check = run({"visudo", "-cf", sudoers.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const std::string sudoers_text = read_file(sudoers);
    EXPECT_EQ(sudoers_text.rfind("# Managed by RAVU2 - allows passwordless setcap for sing-box TUN mode\ntester ALL=(root) NOPASSWD: ", 0), 0u);
    EXPECT_EQ(parsed_sudoers_command(sudoers),
              pl::find_system_program("setcap")->string() + " cap_net_admin,cap_net_raw+eip " + store_path().string());

    const fs::path polkit = root / "etc" / "polkit-1" / "rules.d" / "99-ravu2-singbox.rules";
    EXPECT_EQ(mode_of(polkit), 0644u);
    EXPECT_NE(read_file(polkit).find("subject.user == \"tester\" && subject.active) {"), std::string::npos);
    EXPECT_EQ(read_file(pl::marker_file_path()), "installed");

    // Nothing prompts again for the same engine version ...
    machine.calls.clear();
    EXPECT_EQ(ensure(), copy_path());
    EXPECT_EQ(machine.count("pkexec"), 0);
    // ... and a new engine version needs exactly one new authorisation.
    env.resource_version = "2099-01-01";
    EXPECT_EQ(ensure(), copy_path());
    EXPECT_EQ(machine.count("pkexec"), 1);
    machine.calls.clear();
    EXPECT_EQ(ensure(), copy_path());
    EXPECT_EQ(machine.count("pkexec"), 0);
}

TEST_F(TunSetup, ACopyWithTheWrongDigestIsRefusedInsideTheRootStepBeforeAnyCapability) {
    fs::copy_file("/bin/true", source, fs::copy_options::overwrite_existing);  // not the build's engine
    auto r = ensure();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "LINUX_SETCAP_SUDO_PROMPT_FAILED");
    EXPECT_NE(r.error().details->at("pkexec_details").get<std::string>().find("sing-box digest check failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(copy_path()));
    EXPECT_FALSE(fs::exists(store_path()));
    EXPECT_FALSE(fs::exists(store_path().parent_path() / ".sing-box.tmp"));
    EXPECT_FALSE(fs::exists(root / "etc" / "sudoers.d" / "ravu2-singbox"));
    EXPECT_EQ(run({"getcap", source.string()}).out, "");
    EXPECT_FALSE(fs::exists(pl::marker_file_path()));
}

// Another account could otherwise run the capability-bearing engine with a
// configuration of its own and take over the machine's routing. Set up for nobody;
// daemon may run neither the link nor the stored copy, and its own set-up later
// links the same stored copy without touching nobody's.
TEST_F(TunSetup, OnlyTheAccountThatSetItUpCanRunTheEngineCopy) {
    fs::permissions(t.home.path(), fs::perms::owner_all | fs::perms::others_exec);
    // A copy left by an earlier layout, open to everybody, is closed by the root step.
    const fs::path old_copy = pl::privileged_engine_dir() / "2001-01-01" / "sing-box";
    fs::create_directories(old_copy.parent_path());
    fs::copy_file("/bin/true", old_copy);
    fs::permissions(old_copy.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);

    const uid_t nobody = 65534, daemon = 1;
    env.uid = nobody;
    auto r = ensure();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(*r, pl::privileged_engine_path(env.resource_version, nobody));
    expect_set_up_for(nobody);
    // No account links the earlier copy: it is gone.
    EXPECT_FALSE(fs::exists(old_copy.parent_path()));

    const auto own = run_engine_as(nobody, *r);
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_NE(own.out.find("sing-box version"), std::string::npos) << own.out;
    // The user cannot open the folder to others: it is not theirs to change.
    const fs::path folder = r->parent_path().parent_path();
    for (const std::vector<std::string>& widen : {std::vector<std::string>{"chmod", "755", folder.string()},
                                                  {"setfacl", "-m", "o::rx", folder.string()},
                                                  {"setfacl", "-m", "u:" + std::to_string(daemon) + ":rx", folder.string()}}) {
        const auto tried = as(nobody, widen);
        EXPECT_NE(tried.exit_code, 0) << widen.front() << " " << widen[2];
        EXPECT_NE(tried.err.find("Operation not permitted"), std::string::npos) << tried.err;
    }
    expect_set_up_for(nobody);
    for (const fs::path& exe : {*r, store_path()}) {
        const auto other = run_engine_as(daemon, exe);
        EXPECT_NE(other.exit_code, 0) << exe;
        EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << exe << ": " << other.err;
    }

    // The second account gets its own link to the same stored copy. Its set-up also
    // takes back the first account's folder where an earlier version left it that
    // account's own, here opened to everybody.
    ASSERT_EQ(run({"setfacl", "-b", folder.string()}).exit_code, 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody, 0), 0);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    env.uid = daemon;
    auto second = ensure();
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(stat_of(folder).st_uid, 0u);
    EXPECT_EQ(acl_of(folder), kept_for(nobody));
    EXPECT_EQ(stat_of(*second).st_ino, stat_of(*r).st_ino);
    EXPECT_EQ(run_engine_as(nobody, *r).exit_code, 0);
    EXPECT_EQ(run_engine_as(daemon, *second).exit_code, 0);
    EXPECT_NE(run_engine_as(nobody, *second).exit_code, 0);
}

// Whatever was changed in the folder or the copy after a set-up, the next start
// does not take it: the root step runs again and leaves the set-up state, and the
// engine stays closed to other accounts.
TEST_F(TunSetup, AChangedFolderOrCopyIsRepairedByTheNextSetUp) {
    fs::permissions(t.home.path(), fs::perms::owner_all | fs::perms::others_exec);
    const uid_t nobody = 65534, daemon = 1;
    env.uid = nobody;
    const fs::path folder = copy_path().parent_path().parent_path();
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the user's own folder, as an earlier version left it",
         [&] {
             ASSERT_EQ(run({"setfacl", "-b", folder.string()}).exit_code, 0);
             ASSERT_EQ(::chown(folder.c_str(), nobody, 0), 0);
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         }},
        {"the user's own folder, opened to everybody",
         [&] {
             ASSERT_EQ(run({"setfacl", "-b", folder.string()}).exit_code, 0);
             ASSERT_EQ(::chown(folder.c_str(), nobody, 0), 0);
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         }},
        {"the folder handed to the user, its list in place", [&] { ASSERT_EQ(::chown(folder.c_str(), nobody, 0), 0); }},
        {"others given search", [&] { ASSERT_EQ(run({"chmod", "o+x", folder.string()}).exit_code, 0); }},
        {"the owning group given read and search", [&] { ASSERT_EQ(run({"setfacl", "-m", "g::rx", folder.string()}).exit_code, 0); }},
        {"the list kept for another account",
         [&] { ASSERT_EQ(run({"setfacl", "--set", "u::rwx,u:1:r-x,g::---,m::r-x,o::---", folder.string()}).exit_code, 0); }},
        {"an entry for another account", [&] { ASSERT_EQ(run({"setfacl", "-m", "u:1:rx", folder.string()}).exit_code, 0); }},
        {"an entry for a group", [&] { ASSERT_EQ(run({"setfacl", "-m", "g:1:x", folder.string()}).exit_code, 0); }},
        {"the user given write", [&] { ASSERT_EQ(run({"setfacl", "-m", "u:65534:rwx", folder.string()}).exit_code, 0); }},
        {"no access list", [&] { ASSERT_EQ(run({"setfacl", "-b", folder.string()}).exit_code, 0); }},
        {"the stored copy overwritten",
         [&] {
             // The same file, so the link's content too. A run of it that has just
             // ended may hold it busy for a moment longer.
             int fd = -1;
             for (int tries = 0; tries < 500 && (fd = ::open(store_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) < 0 && errno == ETXTBSY;
                  ++tries)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             ASSERT_GE(fd, 0) << std::strerror(errno);
             const std::string other = read_file("/bin/true");
             EXPECT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
             ::close(fd);
         }},
    };
    ASSERT_TRUE(ensure().has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        machine.calls.clear();
        auto r = ensure();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(machine.count("pkexec"), 1);
        expect_set_up_for(nobody);
        const auto own = run_engine_as(nobody, *r);
        EXPECT_EQ(own.exit_code, 0) << own.err;
        EXPECT_NE(run_engine_as(daemon, *r).exit_code, 0);
    }
}

// After an engine version change no earlier copy keeps its capabilities: the
// account's folder holds only the current version's link, and a stored copy of an
// earlier version stays only while another account's folder still links it.
TEST_F(TunSetup, AVersionChangeLeavesNoEarlierCopyWithCapabilities) {
    fs::permissions(t.home.path(), fs::perms::owner_all | fs::perms::others_exec);
    const uid_t nobody = 65534, daemon = 1;
    const std::string first = env.resource_version, second = "2099-01-01";
    for (uid_t uid : {nobody, daemon}) {
        env.uid = uid;
        ASSERT_TRUE(ensure().has_value());
    }
    const fs::path first_store = store_path();
    // A hard link made to the stored copy anywhere else carries its capabilities too.
    const fs::path elsewhere = t.home / "elsewhere";
    fs::create_hard_link(first_store, elsewhere);

    env.uid = nobody;
    env.resource_version = second;
    ASSERT_TRUE(ensure().has_value());
    expect_set_up_for(nobody);
    EXPECT_FALSE(fs::exists(pl::privileged_engine_path(first, nobody).parent_path()));
    // daemon still runs the first version from its own folder.
    EXPECT_NE(run({"getcap", first_store.string()}).out.find("cap_net_admin,cap_net_raw=eip"), std::string::npos);
    EXPECT_EQ(run_engine_as(daemon, pl::privileged_engine_path(first, daemon)).exit_code, 0);
    EXPECT_EQ(mode_of(first_store.parent_path()), 0700u);

    env.uid = daemon;
    ASSERT_TRUE(ensure().has_value());
    expect_set_up_for(daemon);
    EXPECT_FALSE(fs::exists(first_store.parent_path()));
    EXPECT_EQ(run({"getcap", elsewhere.string()}).out, "");
    EXPECT_EQ(run_engine_as(nobody, pl::privileged_engine_path(second, nobody)).exit_code, 0);
}

// A setcap anywhere on PATH (a user-writable folder, or "." for an empty entry)
// would be run as root and written into a password-free sudoers rule. Only the
// fixed system folders count; without setcap there the set-up is refused.
TEST_F(TunSetup, ASetcapOnPathIsNeverRunAsRoot) {
    TempDir user_bin("ravu2-user-bin");
    TempDir system_dir("ravu2-system-bin");  // stands in for the system folders: no setcap there
    const fs::path ran = user_bin / "ran";
    for (const char* tool : {"setcap", "getcap", "setfacl", "visudo"}) {
        write_file(user_bin / tool, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
        fs::permissions(user_bin / tool, fs::perms::owner_all);
    }
    ScopedEnv path("PATH", ":" + user_bin.path().string() + ":" + std::getenv("PATH"));
    env.system_dirs = {system_dir.path()};

    EXPECT_EQ(pl::find_system_program("setcap", env.system_dirs), std::nullopt);
    auto r = ensure();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "LINUX_SETCAP_NOT_AVAILABLE");
    EXPECT_EQ(r.error().details->at("searched"), nlohmann::json::array({system_dir.path().string()}));
    EXPECT_TRUE(machine.calls.empty());
    EXPECT_FALSE(fs::exists(ran));

    // The resolver: only root-owned executables no one else may change, in folders of
    // the same kind, reached through the listed folders.
    TempDir open_dir("ravu2-open-bin");
    fs::permissions(open_dir.path(), fs::perms::all);
    fs::copy_file("/bin/true", open_dir / "setcap");
    fs::create_symlink(open_dir / "setcap", system_dir / "setcap");  // leads out to a world-writable folder
    EXPECT_EQ(pl::find_system_program("setcap", env.system_dirs), std::nullopt);
    fs::remove(system_dir / "setcap");
    fs::copy_file("/bin/true", system_dir / "setcap");
    fs::permissions(system_dir / "setcap", fs::perms::owner_all | fs::perms::group_write);
    EXPECT_EQ(pl::find_system_program("setcap", env.system_dirs), std::nullopt);
    fs::permissions(system_dir / "setcap", fs::perms::owner_all);
    EXPECT_EQ(pl::find_system_program("setcap", {"relative", system_dir.path()}), system_dir / "setcap");
    EXPECT_EQ(pl::find_system_program("setcap"), pl::find_system_program("setcap", {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}));

    // A program or folder another account owns could be changed by that account, even
    // when nobody else may write it.
    const auto rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(system_dir / "setcap", rx);
    for (const fs::path& owned : {system_dir / "setcap", system_dir.path()}) {
        ASSERT_EQ(::chown(owned.c_str(), 1, 0), 0);
        EXPECT_EQ(pl::find_system_program("setcap", env.system_dirs), std::nullopt) << owned;
        ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(pl::find_system_program("setcap", env.system_dirs), system_dir / "setcap");

    // With setcap there but no setfacl, the folder kept for the account cannot be made:
    // refused before any authorisation.
    r = ensure();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "LINUX_SETFACL_NOT_AVAILABLE");
    EXPECT_EQ(r.error().details->at("searched"), nlohmann::json::array({system_dir.path().string()}));
    EXPECT_TRUE(machine.calls.empty());
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(TunSetup, ACancelledAuthorisationEndsWithoutAnySudoRun) {
    struct Case {
        int status;
        std::string err;
    };
    const Case cases[] = {{126, ""}, {1, "Error: Not Authorized"}, {127, "Request dismissed"}};
    for (const auto& c : cases) {
        machine.calls.clear();
        machine.pkexec = [&](const pl::CommandSpec&) { return pl::CommandResult(exited(c.status, c.err)); };
        auto r = ensure();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "LINUX_AUTHORIZATION_CANCELLED") << c.err;
        EXPECT_EQ(r.error().message, "Linux administrator authorization was cancelled. The TUN permission setup was not completed.");
        EXPECT_EQ(r.error().details->at("status"), c.status);
        EXPECT_EQ(r.error().details->at("reason"), c.err);
        EXPECT_EQ(machine.count("/usr/bin/sudo", "-n", "/bin/sh"), 0);
        EXPECT_EQ(machine.count("/usr/bin/sudo", "-S"), 0);
    }
}

TEST_F(TunSetup, WithoutADisplayThePromptFailureCarriesTheManualSteps) {
    machine.pkexec = [](const pl::CommandSpec&) { return pl::CommandResult(std::unexpected(std::string("No such file or directory"))); };
    auto r = ensure();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "LINUX_SETCAP_SUDO_PROMPT_FAILED");
    const std::string sudo_detail = "status=Some(1), stderr=sudo: a password is required";
    const auto& d = *r.error().details;
    EXPECT_EQ(d.at("pkexec_details"), "No such file or directory");
    EXPECT_EQ(d.at("sudo_details"), sudo_detail);
    EXPECT_EQ(d.at("reason"), r.error().message);
    const std::string& text = r.error().message;
    EXPECT_EQ(text.rfind("自动配置 Linux TUN 特权失败。请手动在终端中执行以下命令（之后就不再需要密码了）：\n\n1. 授予本次网卡权限：\n", 0), 0u);
    EXPECT_NE(text.find("\n\n2. 安装免密规则（以后自动无密码）：\necho \"$USER ALL=(root) NOPASSWD: "), std::string::npos);
    EXPECT_NE(text.find(d.at("command").get<std::string>()), std::string::npos);
    // The pages build the steps in the user's language from the two commands.
    EXPECT_NE(text.find("\n2. 安装免密规则（以后自动无密码）：\n" + d.at("rule_command").get<std::string>() + "\n\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\n错误详情：pkexec: No such file or directory; sudo: " + sudo_detail));
    EXPECT_EQ(machine.count("/usr/bin/sudo", "-S"), 0);
    EXPECT_EQ(machine.count("zenity") + machine.count("kdialog"), 0);

    // Typed into a terminal, the grant command leaves what the root step would.
    const auto typed = run({"/bin/sh", "-c", "sudo() { \"$@\"; }; " + d.at("command").get<std::string>()});
    ASSERT_EQ(typed.exit_code, 0) << typed.err;
    expect_set_up_for(env.uid);
}

TEST_F(TunSetup, AWrongPasswordIsReportedWithoutThePassword) {
    // The dialog program only has to exist; the stand-in answers for it.
    TempDir bin("ravu2-bin");
    write_file(bin / "zenity", "");
    ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    ScopedEnv x("DISPLAY", ":0");
    if (!pl::find_executable_path("zenity") || pl::find_executable_path("zenity")->parent_path() != bin.path())
        GTEST_SKIP() << "a real zenity is installed";
    machine.pkexec = [](const pl::CommandSpec&) { return pl::CommandResult(exited(1, "pkexec: no agent")); };
    machine.dialog = [](const pl::CommandSpec&) { return pl::CommandResult(pl::CommandOutput{0, "  hunter2\n", ""}); };
    auto r = ensure();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "LINUX_SETCAP_SUDO_PROMPT_FAILED");
    EXPECT_EQ(r.error().details->at("sudo_details"),
              "status=Some(1), stderr=sudo: a password is required; sudo -S: status=Some(1), stderr=Sorry, try again.");
    ASSERT_EQ(machine.count("/usr/bin/sudo", "-S"), 1);
    const auto& dialog = machine.calls.at(machine.calls.size() - 2);
    EXPECT_EQ(dialog.args.at(1), "--title=授权 / Authenticate (首次配置，之后不再提示)");
    EXPECT_EQ(nlohmann::json(*r.error().details).dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
}

TEST_F(TunSetup, RunningAsRootBypassesEverything) {
    env.running_as_root = [] { return true; };
    EXPECT_EQ(ensure(), source);
    EXPECT_TRUE(machine.calls.empty());
}

TEST_F(TunSetup, WithoutAValidUserNameNoRuleIsInstalled) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {" ", "logname"}, {"a b", std::nullopt}, {"x\ny", std::nullopt}, {"root;", std::nullopt}};
    for (const auto& [u, logname] : cases) {
        ScopedEnv user_var("USER", u);
        ScopedEnv logname_var("LOGNAME", logname);
        EXPECT_EQ(pl::current_user_name(), std::nullopt);
    }
    ScopedEnv no_user("USER", nullptr);
    ScopedEnv no_logname("LOGNAME", nullptr);
    auto r = ensure();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string line = machine.calls.back().args.at(2);
    EXPECT_EQ(line.find("sudoers"), std::string::npos);
    EXPECT_EQ(line.find("polkit"), std::string::npos);
    EXPECT_EQ(line.find("%sudo"), std::string::npos);
    EXPECT_TRUE(fs::exists(copy_path()));
}

TEST(SudoersText, EveryAwkwardPathStaysOneCheckedArgument) {
    for (const std::string path : {"/opt/it's/sing-box", "/opt/a b/sing-box", "/opt/a,b/sing-box", "/opt/a:b/sing-box",
                                   "/opt/a=b/sing-box", "/opt/a*b/sing-box", "/opt/a#b/sing-box", "/opt/a\\b/sing-box"}) {
        auto text = pl::sudoers_text("tester", "/usr/sbin/setcap", path);
        ASSERT_TRUE(text.has_value()) << path;
        TempDir dir("ravu2-sudoers");
        write_file(dir / "rule", *text);
        auto check = run({"visudo", "-cf", (dir / "rule").string()});
        EXPECT_EQ(check.exit_code, 0) << path << "\n" << *text << check.err;
        auto parsed = nlohmann::json::parse(run({"cvtsudoers", "-f", "json", (dir / "rule").string()}).out);
        EXPECT_EQ(parsed["User_Specs"][0]["User_List"][0]["username"], "tester");
        const std::string command = parsed["User_Specs"][0]["Cmnd_Specs"][0]["Commands"][0]["command"];
        // Wildcards stay escaped so they match only themselves.
        std::string want = path;
        for (std::string::size_type at = 0; (at = want.find('*', at)) != std::string::npos; at += 2) want.insert(at, "\\");
        EXPECT_EQ(command, "/usr/sbin/setcap cap_net_admin,cap_net_raw+eip " + want) << path;
    }
    EXPECT_EQ(pl::sudoers_text("tester", "/usr/sbin/setcap", "/opt/a\nb/sing-box"), std::nullopt);
    EXPECT_EQ(pl::shell_quote("it's"), "'it'\\''s'");
}
