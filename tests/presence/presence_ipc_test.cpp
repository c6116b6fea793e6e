// The presence activity record, the frame header and the Unix socket client.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "fake_discord.hpp"
#include "presence_ipc/activity.hpp"
#include "presence_ipc/ipc_unix.hpp"
#include "presence_ipc/pack_unpack.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::presence_ipc;
using namespace ravu2::test;
using nlohmann::json;

// Each text is read and written back, and the result must match to the byte. nlohmann's objects
// sort their keys, so the expected text is in alphabetical order whatever the order of the input.
TEST(PresenceActivity, ReadsWhatThePagesSend) {
    struct Case {
        const char* text;
        const char* written;  // the object written back, compact
    };
    // The cases fix these rules: an empty string or list is kept, null counts as absent, and
    // unknown fields are dropped. A type comes in as a name, bare or as the key of an object
    // holding null, and goes out as a number. An array of eight is taken as the fields in order.
    const std::vector<Case> cases = {
        {"{}", "{}"},
        {R"({"state":"","buttons":[]})", R"({"buttons":[],"state":""})"},
        {R"({"details":"d","state":"s","timestamps":{"start":1700000000000}})",
         R"({"details":"d","state":"s","timestamps":{"start":1700000000000}})"},
        {R"({"type":"Watching"})", R"({"type":3})"},
        {R"({"type":{"Competing":null}})", R"({"type":5})"},
        {R"({"type":null,"state":"x"})", R"({"state":"x"})"},
        {R"({"state":"\u00e9 \"q\" \\ é"})", R"({"state":"é \"q\" \\ é"})"},
        {R"({"extra":[1,{"a":2}],"other":{"b":[]},"state":"kept"})", R"({"state":"kept"})"},
        {R"({"party":{"size":[2,4]}})", R"({"party":{"size":[2,4]}})"},
        {R"(["s","d",null,null,null,null,null,null])", R"({"details":"d","state":"s"})"},
        {R"({"buttons":[{"label":"Get","url":"https://x.test"}],"assets":{"large_image":"logo"}} )" "\n\t",
         R"({"assets":{"large_image":"logo"},"buttons":[{"label":"Get","url":"https://x.test"}]})"},
    };
    for (const auto& c : cases) {
        auto read = read_activity(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(write_activity(*read).dump(), c.written) << c.text;
    }
}

TEST(PresenceActivity, RefusesWhatIsNotAnActivity) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // A numeric type is refused although write_activity produces one, so written output is not
    // valid input here. Seven elements are a wrong length, while nine report the surplus, even
    // though the numbers in them are not strings either. 18446744073709551615 is 2^64 - 1, beyond
    // a signed 64-bit integer.
    const std::vector<Case> cases = {
        {R"({"state":"a","state":"b"})", "duplicate field `state`"},
        {R"({"buttons":[{"label":"x"}]})", "missing field `url`"},
        {R"({"buttons":[{"label":"x","url":null}]})", "expected a string"},
        {R"(["s","d",null,null,null,null,null])", "invalid length 7, expected struct Activity with 8 elements"},
        {R"([1,2,3,4,5,6,7,8,9])", "trailing characters"},
        {R"("text")", "invalid type: string \"text\", expected struct Activity"},
        {R"({"type":3})", "expected value"},
        {R"({"type":"watching"})", "unknown variant `watching`, expected one of `Playing`, `Listening`, `Watching`, `Competing`"},
        {R"({"party":{"size":[1]}})", "invalid length 1"},
        {R"({"party":{"size":[1,2,3]}})", "invalid length 3"},
        {R"({"timestamps":{"start":1.5}})", "invalid type: floating point `1.5`"},
        {R"({"timestamps":{"start":18446744073709551615}})", "expected i64"},
        {R"({"state":5})", "invalid type: integer `5`, expected a string"},
        {R"({} x)", "parse error"},
    };
    for (const auto& c : cases) {
        auto read = read_activity(c.text);
        ASSERT_FALSE(read) << c.text;
        // Compares a part of the message, so other text around it does not matter.
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    }
}

TEST(PresenceFrame, HeaderIsLittleEndian) {
    // Four different bytes in the length show any swap: 0x01020304 must leave as 4, 3, 2, 1.
    auto h = pack_unpack::pack(1, 0x01020304);
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), (std::vector<std::uint8_t>{1, 0, 0, 0, 4, 3, 2, 1}));
    EXPECT_EQ(pack_unpack::unpack(h), (std::pair<std::uint32_t, std::uint32_t>{1, 0x01020304}));
    // One byte short of a header, which unpack must refuse.
    std::uint8_t seven[7]{};
    EXPECT_FALSE(pack_unpack::unpack(seven));
}

TEST(PresenceSocket, CandidatePaths) {
    struct Case {
        const char* xdg;
        const char* tmpdir;
        const char* snap;
        const char* base;
    };
    // XDG_RUNTIME_DIR wins over TMPDIR as soon as it is set, even to an empty string. With SNAP
    // set, the base is the parent of the runtime folder: /run/user/1000/snap.someapp gives
    // /run/user/1000, while /x has no parent but the root and gives an empty base. In that case
    // TMPDIR does not step in for a missing runtime folder.
    const std::vector<Case> cases = {
        {"/run/user/1000", "/tmp", nullptr, "/run/user/1000"},
        {nullptr, "/tmp/", nullptr, "/tmp/"},
        {"", "/tmp", nullptr, ""},
        {"/run/user/1000/snap.someapp", nullptr, "1", "/run/user/1000"},
        {"/x", nullptr, "1", ""},
        {nullptr, "/tmp", "1", ""},
    };
    for (const auto& c : cases) {
        // TMP and TEMP are cleared so that the machine's own values cannot affect the result.
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg), tmp("TMPDIR", c.tmpdir), snap("SNAP", c.snap), t1("TMP", nullptr),
            t2("TEMP", nullptr);
        EXPECT_EQ(socket_base_dir(), c.base) << (c.xdg ? c.xdg : "-");
    }
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1000"), snap("SNAP", nullptr);
    auto all = socket_candidates();
    // Ten socket numbers times four folders. All the folders of one number come before the next
    // number.
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{"/run/user/1000/discord-ipc-0", "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0",
                                        "/run/user/1000/snap.discord-canary/discord-ipc-0",
                                        "/run/user/1000/snap.discord/discord-ipc-0", "/run/user/1000/discord-ipc-1"}));
    // The length of app/com.discordapp.Discord plus one slash.
    EXPECT_EQ(kFlatpakFolder.size(), 27u);
    // Index 12 is 3 * 4, the first folder for number 3.
    EXPECT_EQ(all[12], "/run/user/1000/discord-ipc-3");
    ScopedEnv tmp("TMPDIR", "/tmp/");
    ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
    // The base keeps its trailing slash, and the joined path must not get a second one.
    EXPECT_EQ(socket_candidates()[0], "/tmp/discord-ipc-0");
}

// Points the client's socket search at a temporary folder. The order of members matters: `xdg` is
// built from the path of `dir`, and on destruction the environment is restored before the folder
// goes.
struct SocketDir {
    TempDir dir{"ravu2-ipc"};
    ScopedEnv xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    ScopedEnv snap{"SNAP", nullptr};
    // Creates the folders above `rel`, because binding a socket there needs them.
    std::filesystem::path at(const std::string& rel) {
        std::filesystem::create_directories((dir.path() / rel).parent_path());
        return dir.path() / rel;
    }
};

TEST(PresenceClient, HandshakeAndActivityFrames) {
    SocketDir d;
    // Found at the fourth attempt: only the Snap folder holds a socket.
    FakeDiscord discord(d.at("snap.discord/discord-ipc-0"));
    DiscordIpcClient client("123456");
    ASSERT_TRUE(client.connect());
    Activity a;
    a.state = "café";
    ASSERT_TRUE(client.set_activity(a));
    ASSERT_TRUE(client.set_activity(Activity{}));
    // The fake reads on its own threads, so a successful send does not mean the frame is recorded
    // yet. Three are due: the handshake and two activities.
    ASSERT_TRUE(discord.wait_frames(3));
    auto frames = discord.frames();
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(frames[0].body, R"({"client_id":"123456","v":1})");
    EXPECT_EQ(frames[1].opcode, 1u);
    auto body = frames[1].json();
    EXPECT_EQ(body["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(body["args"]["pid"], ::getpid());
    EXPECT_EQ(body["args"]["activity"], (json{{"state", "café"}}));
    // The header counts bytes (é is two): the fake read exactly that many and got the whole object.
    EXPECT_TRUE(json::accept(frames[1].body)) << frames[1].body;
    // An activity with no fields set is sent as an empty object, not as null or left out.
    EXPECT_EQ(frames[2].json()["args"]["activity"], json::object());
    std::set<std::string> nonces;
    for (int i : {1, 2}) {
        const std::string nonce = frames[i].json()["nonce"];
        // The form of a random UUID: 36 characters, the version digit 4 at index 14 and the
        // variant, one of 8, 9, a or b, at index 19.
        ASSERT_EQ(nonce.size(), 36u);
        EXPECT_EQ(nonce[14], '4');
        EXPECT_NE(std::string("89ab").find(nonce[19]), std::string::npos);
        nonces.insert(nonce);
    }
    // A set drops duplicates, so two entries mean each activity frame had its own nonce.
    EXPECT_EQ(nonces.size(), 2u);
    EXPECT_TRUE(client.close());
    ASSERT_TRUE(discord.wait_frames(4));
    EXPECT_EQ(discord.frames()[3].opcode, 2u);
    EXPECT_EQ(discord.frames()[3].body, "{}");
}

TEST(PresenceClient, NoSocketAndRelativePaths) {
    DiscordIpcClient client("1");
    // A zero-length array is not valid C++, so an empty span over one byte stands for no buffer.
    std::uint8_t none[1];
    EXPECT_EQ(client.read(std::span(none, 0)).error(), "Couldn't retrieve the Discord IPC socket");
    EXPECT_EQ(client.close().error(), "Couldn't retrieve the Discord IPC socket");

    // An empty runtime folder would make the paths relative to the working
    // directory: a socket there is never used.
    TempDir cwd;
    FakeDiscord here(cwd.path() / "discord-ipc-0");
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, which would leave the test early on failure and strand the later tests in a
    // deleted folder.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    ScopedEnv xdg("XDG_RUNTIME_DIR", ""), snap("SNAP", nullptr);
    auto r = client.connect();
    std::filesystem::current_path(old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't connect to the Discord IPC socket");
    EXPECT_EQ(here.connections(), 0);
}

TEST(PresenceClient, SilentOrHugeAnswersEndWithinTheTimeLimit) {
    SocketDir d;
    {
        // The inner scope ends this fake, and removes its socket file, before the silent one binds
        // the same path.
        FakeDiscord huge(d.at("discord-ipc-0"), FakeDiscord::Answer::HugeFrame);
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        DiscordIpcClient client("1");
        auto r = client.connect();
        ::getrusage(RUSAGE_SELF, &after);
        ASSERT_FALSE(r);
        // The body never arrives, so this error can come from the announced length alone.
        EXPECT_NE(r.error().find("exceeds the 65536-byte limit"), std::string::npos) << r.error();
        // ru_maxrss is in kilobytes on Linux, so the limit is 64 MiB: room for ordinary growth,
        // far too little for the announced body.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB grown while refusing a 4 GiB frame";
    }
    FakeDiscord silent(d.at("discord-ipc-0"), FakeDiscord::Answer::Silent);
    DiscordIpcClient client("1");
    const auto start = std::chrono::steady_clock::now();
    auto r = client.connect();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // The lower bound shows that the client really waited for its limit, less 100 ms of tolerance.
    // The upper one leaves room for a slow machine.
    EXPECT_GE(took, kSocketTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(took, kSocketTimeout * 3);
}

// A socket of another user: the file (lstat) or the listening process
// (SO_PEERCRED). Changing owners needs root, which the suite has in CI.
TEST(PresenceClient, SocketsOfOtherUsersAreNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    SocketDir d;
    const auto path = d.at("discord-ipc-0");
    {
        FakeDiscord theirs(path);
        // The file changes owner while the listener is still this process, so the owner of the
        // file is what must stop the client.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        DiscordIpcClient client("1");
        EXPECT_FALSE(client.connect());
        EXPECT_EQ(theirs.connections(), 0);
    }
    // A listener running as another user behind a file that looks like ours.
    std::filesystem::permissions(d.dir.path(), std::filesystem::perms::all);
    // The child writes to this pipe once it listens. Without it the parent could reach the chown
    // below before the socket file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid has given up root, setgid would be refused. The child
        // leaves through _exit so that it runs none of the parent's destructors or exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // Blocks here to keep the listener alive while the parent tries to connect.
        const int c = ::accept(fd, nullptr, nullptr);
        ::_exit(c >= 0 ? 4 : 5);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Gives the file back to root, the user this test runs as. The file's owner now matches, and
    // the identity of the listening process is the one thing left to refuse.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    DiscordIpcClient client("1");
    EXPECT_EQ(client.connect().error(), "Couldn't connect to the Discord IPC socket");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}
