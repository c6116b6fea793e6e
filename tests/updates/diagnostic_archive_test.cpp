// The diagnostics archive written by the headless host: entry order, budgets,
// manifest, owner-only mode and credentials cut out of archived log lines.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sets the modification time, by which the export orders files. A negative age lies in the future:
// -20 dates the file twenty minutes ahead.
void set_age(const fs::path& p, int minutes_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// The file has to exist before resize_file can extend it. The added bytes read as zeros, so a 100
// MB log needs no data written.
void sized_file(const fs::path& p, std::uint64_t size) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

// A final line end adds no empty last element, so back() is the last real line. The checks that
// count from the end rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The MS-DOS date and time of every entry, read from the archive's central directory.
std::map<std::string, std::tm> entry_times(const std::string& zip) {
    // ZIP numbers are little-endian: the bytes 34 12 read as 0x1234. The casts to unsigned char
    // keep bytes above 0x7F from turning negative and setting the upper bits.
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Searched from the back, as the end record closes the archive and the same four bytes may
    // also occur in file data.
    const auto end = zip.rfind(std::string("PK\x05\x06", 4));
    std::map<std::string, std::tm> out;
    // Without an end record the map stays empty, and the caller's check for known names fails
    // instead of reading at a wrong offset.
    if (end == std::string::npos) return out;
    // The end record holds the central directory's offset at +16 and the number of entries at +10.
    std::size_t at = u32(end + 16);
    for (unsigned i = 0; i < u16(end + 10); ++i) {
        std::tm tm{};
        const unsigned time = u16(at + 12), date = u16(at + 14);
        // Five bits of hours, six of minutes and five of halved seconds. 0x6C8F gives 13, 36 and
        // 15 * 2 = 30, so 13:36:30.
        tm.tm_hour = static_cast<int>(time >> 11);
        tm.tm_min = static_cast<int>((time >> 5) & 63);
        tm.tm_sec = static_cast<int>((time & 31) * 2);
        // DOS years count from 1980 and tm_year from 1900, hence the 80: a stored 46 becomes 126,
        // the year 2026. Months are stored from 1 but tm_mon starts at 0.
        tm.tm_year = static_cast<int>((date >> 9) + 80);
        tm.tm_mon = static_cast<int>(((date >> 5) & 15) - 1);
        tm.tm_mday = static_cast<int>(date & 31);
        out[zip.substr(at + 46, u16(at + 28))] = tm;
        // A directory record is 46 fixed bytes followed by name, extra field and comment, whose
        // lengths stand at +28, +30 and +32. Leaving one out would misplace the next record.
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return out;
}

class DiagnosticArchive : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(desktop());
        fs::create_directories(home.path() / ".config");
        // The export takes the desktop's location from this file, not from the folder's name;
        // NoDesktopFolderNamedFails overwrites it to show that.
        write_file(home.path() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
        fs::create_directories(client_logs());
        fs::create_directories(service.path());
    }
    fs::path desktop() const { return home.path() / "Desktop"; }
    fs::path client_logs() const { return home.path() / ".local/share/com.ravu2.desktop/logs"; }
    // Points the host at the temporary service log folder, so no log of the machine is read. The
    // map is returned by value, so a test can add variables of its own, such as TZ.
    std::map<std::string, std::string> env() {
        auto e = standin.client_env(json{{"diagnosticServiceLogDir", service.path().string()}});
        return e;
    }
    // Returns what unzip prints: "-p" gives bare file contents, "-Z1" one entry name per line in
    // archive order.
    std::string unzip(const std::vector<std::string>& args) {
        std::vector<std::string> cmd = {"unzip"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return run(cmd).out;
    }
    StandinService standin;
    TempDir home{"ravu2-diag"};
    TempDir service{"ravu2-varlog"};
};

// Client and service logs have separate budgets. A file that does not fit is skipped whole and the
// search goes on, so one of 100000000 bytes does not keep the next from using the full 78643200.
// The manifest records each decision in order.
TEST_F(DiagnosticArchive, EntryOrderBudgetsAndManifest) {
    const std::uint64_t budget = 78643200;
    // Client logs, newest first: one over the budget, one exactly the budget, then an empty one.
    // The first two are dated ahead so they come before the host's own log.
    sized_file(client_logs() / "huge.log", 100000000);
    set_age(client_logs() / "huge.log", -20);
    sized_file(client_logs() / "exact.log", budget);
    set_age(client_logs() / "exact.log", -10);
    // Five bytes are enough to be refused, because exact.log has left a remainder of 0.
    sized_file(client_logs() / "later.log", 5);
    set_age(client_logs() / "later.log", 25);
    // Zero bytes fit into a remainder of zero, so this one is included after a refused file.
    sized_file(client_logs() / "empty.log", 0);
    set_age(client_logs() / "empty.log", 30);
    // Two names that are not UTF-8: kept apart instead of failing the export.
    write_file(client_logs() / std::string("bad\xff" "a.log"), "first\n");
    set_age(client_logs() / std::string("bad\xff" "a.log"), 40);
    write_file(client_logs() / std::string("bad\xfe" "b.log"), "second\n");
    set_age(client_logs() / std::string("bad\xfe" "b.log"), 41);
    // Service log and its rotations; only .1 to .8 (also written 08 or +3) count.
    const std::string base = "ravu2-vpn-sing-box.log";
    // The age rises with each suffix, so newest first means the order of this list, and the
    // manifest lines can be checked against it.
    int age = 1;
    for (const std::string suffix : {"", ".1", ".08", ".+3", ".0", ".9", ".1.gz", "."}) {
        // "service line " and the line end make 14 bytes, plus the suffix: 14, 16, 17 and 17 for
        // the four accepted files. The manifest checks use these sizes.
        write_file(service.path() / (base + suffix), "service line " + suffix + "\n");
        set_age(service.path() / (base + suffix), age++);
    }
    write_file(service.path() / "other.log", "x\n");

    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}, env());
    // The reply is the first line of the output. Without a line end, find gives npos and the whole
    // output is parsed.
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(reply["ok"], true) << reply.dump() << r.err;
    const std::string path = reply["data"]["path"];
    EXPECT_EQ(fs::path(path).parent_path(), desktop());
    EXPECT_EQ(fs::path(path).filename().string().rfind("ravu2_diagnostic_logs_", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Logs are private, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto manifest = lines_of(unzip({"-p", path, "diagnostic-manifest.txt"}));
    ASSERT_GE(manifest.size(), 2u);
    EXPECT_EQ(manifest[0], "RAVU2 diagnostic log export");
    EXPECT_EQ(manifest[1], "Each log category is limited to 78643200 bytes and files are selected newest first.");
    // Gives a line's position, or -1 if it is missing, so the comparisons below check presence and
    // order at once.
    auto index = [&](const std::string& line) {
        auto it = std::find(manifest.begin(), manifest.end(), line);
        return it == manifest.end() ? -1 : static_cast<int>(it - manifest.begin());
    };
    const int huge = index("skipped client/huge.log: 100000000 bytes exceeds remaining category limit of 78643200 bytes");
    const int exact = index("included client/exact.log: 78643200 bytes");
    const int later = index("skipped client/later.log: 5 bytes exceeds remaining category limit of 0 bytes");
    const int empty = index("included client/empty.log: 0 bytes");
    // The order follows the dates: 20 and 10 minutes ahead, then 25 and 30 minutes old.
    EXPECT_TRUE(huge > 0 && exact > huge && later > exact && empty > later) << r.out;
    // "first\n" is 6 bytes. Its name cannot be written as UTF-8, so it appears as "unknown", and
    // it is older than exact.log, which used up the budget.
    EXPECT_GE(index("skipped client/unknown.log: 6 bytes exceeds remaining category limit of 0 bytes"), 0);
    EXPECT_GE(index("client byte limit: 78643200; unused: 0"), 0);
    const int s0 = index("included service/" + base + ": " + std::to_string(14) + " bytes");
    const int s1 = index("included service/" + base + ".1: 16 bytes");
    const int s8 = index("included service/" + base + ".08: 17 bytes");
    const int s3 = index("included service/" + base + ".+3: 17 bytes");
    EXPECT_TRUE(s0 > 0 && s1 > s0 && s8 > s1 && s3 > s8);
    // The service budget is untouched by the client logs: 78643200 less 64 bytes leaves 78643136.
    EXPECT_EQ(manifest[manifest.size() - 3], "service byte limit: 78643200; unused: " + std::to_string(budget - 14 - 16 - 17 - 17));
    EXPECT_EQ(manifest[manifest.size() - 2], "included diagnostic_context.json");
    EXPECT_EQ(manifest.back().rfind("included diagnostic_timeline.json (", 0), 0u);

    const std::string listing = unzip({"-Z1", path});
    const auto entries = lines_of(listing);
    // Needed before the subtractions below, which would wrap around on a shorter list, as sizes
    // are unsigned.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[entries.size() - 3], "diagnostic_context.json");
    EXPECT_EQ(entries[entries.size() - 2], "diagnostic_timeline.json");
    // The manifest is written last, after the entries it reports on.
    EXPECT_EQ(entries.back(), "diagnostic-manifest.txt");
    for (const char* rejected : {".0", ".9", ".1.gz", "."})
        EXPECT_EQ(std::find(entries.begin(), entries.end(), "service/" + base + rejected), entries.end()) << rejected;
    EXPECT_EQ(listing.find("other.log"), std::string::npos);

    const json context = json::parse(unzip({"-p", path, "diagnostic_context.json"}));
    // This run does nothing but export, so there is no active runtime or service status to
    // describe; the members are present as null.
    EXPECT_EQ(context["activeRuntime"], nullptr);
    EXPECT_EQ(context["serviceStatus"], nullptr);
    EXPECT_EQ(context["appVersion"], "2.1.8");
    EXPECT_EQ(context["healthObserver"]["lastHealthResult"], nullptr);
    EXPECT_EQ(json::parse(unzip({"-p", path, "diagnostic_timeline.json"}))["capacity"], 300);
}

// Entry times are the export's moment in UTC, whatever the local time zone.
TEST_F(DiagnosticArchive, EntryTimesAreUtc) {
    write_file(client_logs() / "a.log", "line\n");
    auto e = env();
    e["TZ"] = "UTC-8";  // eight hours ahead of UTC, no daylight saving
    // The two clock readings enclose the export, so each entry time has to fall between them.
    const std::time_t before = std::time(nullptr);
    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}, e);
    const std::time_t after = std::time(nullptr);
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(reply["ok"], true) << reply.dump() << r.err;
    // Reads the stored fields directly, so no time zone conversion by a tool can blur the result.
    const auto times = entry_times(read_file(reply["data"]["path"].get<std::string>()));
    ASSERT_TRUE(times.contains("client/a.log") && times.contains("diagnostic-manifest.txt")) << times.size();
    // Copies each pair, because timegm may normalise the tm it is given and so cannot take a const
    // one.
    for (auto [name, tm] : times) {
        // timegm reads the fields as UTC. Had local time been stored, t would lie 28800 seconds
        // past the export and miss the range.
        const std::time_t t = timegm(&tm);
        // DOS times count in steps of two seconds.
        EXPECT_TRUE(t >= before - 2 && t <= after) << name << " " << t << " not in " << before << ".." << after;
    }
}

TEST_F(DiagnosticArchive, NonUtf8NamesAreKeptApart) {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the "a" of "a.log" would join \xff.
    write_file(client_logs() / std::string("bad\xff" "a.log"), "first\n");
    write_file(client_logs() / std::string("bad\xfe" "b.log"), "second\n");
    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}, env());
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // Both files would map to the same name, so the second gets "-2". Which file comes first is
    // left open, as their dates may be equal.
    const std::string listing = unzip({"-Z1", reply["data"]["path"]});
    EXPECT_NE(listing.find("client/unknown.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("client/unknown-2.log\n"), std::string::npos) << listing;
}

// Seeds the credentials into client and service logs after signing in, then exports through the
// same session, which knows what to cut out. Both the short lines and one very long line have to
// come out redacted.
TEST_F(DiagnosticArchive, SignedInCredentialsNeverReachTheArchive) {
    const std::string email = "demo@ravu2.local", password = "demo-pass-2026";
    LiveSession s(home.path(), env());
    ASSERT_EQ(s.invoke("auth:login", {{"email", email}, {"password", password}})["ok"], true);
    write_file(client_logs() / "seeded.log", "login as " + email + " with " + password + "\nplain line\n");
    write_file(service.path() / "ravu2-vpn-sing-box.log", "auth " + password + " end\n");
    // A line far longer than the copy buffer, without a line end, holding the
    // password across the buffer's edges and the long-line cut.
    std::string big(700 * 1024, 'x'), expected;
    // The password is 14 bytes long, so each start places it across an edge: 65530 spans 65536,
    // 131070 spans 131072, 262140 spans 262144, and the fourth spans 327680. The last copy ends
    // one byte before the end of the file.
    for (std::size_t at : {std::size_t{65530}, std::size_t{131070}, std::size_t{262140}, std::size_t{262144 + 65536 - 7}, big.size() - password.size() - 1}) {
        // A space on either side sets the password off as a word. Each replacement keeps the
        // length, so the later offsets stay valid.
        big.replace(at - 1, 1, " ");
        big.replace(at, password.size(), password);
        big.replace(at + password.size(), 1, " ");
    }
    expected = big;
    // Ends because the replacement does not contain the password. Each of the five copies shrinks
    // from 14 to 10 bytes.
    for (auto at = expected.find(password); at != std::string::npos; at = expected.find(password)) expected.replace(at, password.size(), "<redacted>");
    write_file(client_logs() / "big.log", big);
    const json reply = s.invoke("app:exportDiagnosticLogs");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string path = reply["data"]["path"];
    const std::string all = unzip({"-p", path});
    // Shows that ordinary text survives, so the absence checks below cannot pass on empty output.
    EXPECT_NE(all.find("plain line"), std::string::npos);
    EXPECT_NE(all.find("login as <redacted> with <redacted>"), std::string::npos);
    // An exact match also proves that nothing beside the password was lost, doubled or added at
    // the edges, not even a line end.
    EXPECT_EQ(unzip({"-p", path, "client/big.log"}), expected);
    // Searches the contents of all entries together, including the context, timeline and manifest.
    EXPECT_EQ(all.find(password), std::string::npos);
    EXPECT_EQ(all.find(email), std::string::npos);
}

TEST_F(DiagnosticArchive, MissingDesktopFolderFails) {
    // The user-dirs file still names the folder, so resolving it succeeds and creating the archive
    // fails. The export does not create the folder itself.
    fs::remove_all(desktop());
    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}, env());
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(reply["error"]["code"], "DIAGNOSTIC_EXPORT_FAILED");
    EXPECT_EQ(reply["error"]["message"], "Failed to create zip file: No such file or directory");
    // The pages word the cause from the details, never from the sentence.
    EXPECT_EQ(reply["error"]["details"], (json{{"reason", "fileNotCreated"}, {"detail", "No such file or directory"}}));
}

TEST_F(DiagnosticArchive, NoDesktopFolderNamedFails) {
    // The Desktop folder still exists, but no entry names it. The export has to fail at resolving
    // it rather than guess.
    write_file(home.path() / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    auto r = headless_invoke(home.path(), {{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}, env());
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(reply["error"]["code"], "DIAGNOSTIC_EXPORT_FAILED");
    const std::string message = reply["error"]["message"];
    // Compares just the start of the sentence; the cause is checked through the details.
    EXPECT_EQ(message.rfind("Failed to resolve desktop directory: ", 0), 0u) << message;
    EXPECT_EQ(reply["error"]["details"]["reason"], "noDesktopFolder") << reply.dump();
    // A failed export leaves nothing behind in the folder it could have guessed.
    EXPECT_TRUE(fs::is_empty(desktop()));
}

}  // namespace
