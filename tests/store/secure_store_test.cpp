/*
 * Tests the sealed key-value files that the other stores are built on. A file holds one JSON
 * object whose members are JSON texts, so a value is encoded once for itself and once more with
 * the file. A set or delete reads the file, changes the map and replaces the file through a
 * temporary sibling. The tests put files into a given state by hand, call the store, then open the
 * sealed result with the installation's key. They draw a line between content that is unusable,
 * which is given up or put aside, and a key that cannot be read, which is an error.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

#include "crypto/crypto.hpp"
#include "core/atomic_file.hpp"
#include "store/store.hpp"
#include "support/test_app.hpp"
#include "store/store_key.hpp"

using namespace ravu2;
using namespace ravu2::store;
using ravu2::test::read_file;
using ravu2::test::TestApp;
using ravu2::test::write_file;
namespace fs = std::filesystem;

namespace {

struct StoreFixture : ::testing::Test {
    TestApp t;
    fs::path secure() { return t.data() / "secure-store.json"; }
    fs::path credential() { return t.data() / "credential-store.json"; }
    // The plaintext of a sealed store file, opened with the installation's key.
    json opened(const fs::path& p) {
        auto text = store::open(t.app, read_file(p));
        // Adds a failure but lets the test go on with a null document, since a helper that returns
        // a value cannot use ASSERT.
        EXPECT_TRUE(text) << "not sealed: " << p;
        return text ? json::parse(*text) : json();
    }
    std::vector<std::string> names_starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(t.data()))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace

TEST_F(StoreFixture, FreshFolderReadsEmptyAndFirstSetCreatesASealedFile) {
    auto v = get_store_json(t.app, secure(), "user.selection");
    // A missing file is a successful read with no value, so callers need no special case for a
    // first start.
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
    ASSERT_TRUE(set_store_json(t.app, secure(), "deviceId", json("abc")));
    // The string abc is stored with its own quotes because each value is kept as JSON text.
    EXPECT_EQ(opened(secure()), (json{{"deviceId", "\"abc\""}}));
    EXPECT_EQ(get_store_json(t.app, secure(), "deviceId")->value(), json("abc"));
}

TEST_F(StoreFixture, PlainStoreOfAnEarlierVersionIsReadAndRewrittenSealed) {
    write_file(secure(), R"({"user.selection":"{\"modeKey\":\"mode.global\"}","n":5})");
    auto v = get_store_json(t.app, secure(), "user.selection");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((**v)["modeKey"], "mode.global");
    // Setting an unrelated key rewrites the whole file, which is what turns the plain file into a
    // sealed one.
    ASSERT_TRUE(set_store_json(t.app, secure(), "deviceId", json("d")));
    // Sealed now, both string members kept, the number member dropped.
    EXPECT_EQ(opened(secure()), (json{{"deviceId", "\"d\""}, {"user.selection", "{\"modeKey\":\"mode.global\"}"}}));
}

// These texts parse, so they are not treated as damage: the store reads as empty and no copy is
// put aside.
TEST_F(StoreFixture, SecureStoreOfAnotherJsonTypeReadsEmpty) {
    for (std::string text : {"[1,2]", "null", "\"x\""}) {
        write_file(secure(), text);
        auto m = read_store(t.app, secure(), kReadFailed);
        ASSERT_TRUE(m) << text;
        EXPECT_TRUE(m->empty());
        EXPECT_EQ(read_file(secure()), text) << "left in place";
    }
}

// An unusable secure store is kept aside and the store goes on empty, instead of
// failing every operation or being overwritten by the next write.
TEST_F(StoreFixture, UnusableSecureStoreIsKeptAsideAndTheStoreContinues) {
    // Any key other than the installation's own will do: the file is then properly sealed but
    // cannot be opened here.
    crypto::Key other{};
    other.fill(9);
    const std::string lost_key = *crypto::seal_with_key(other, R"({"deviceId":"\"x\""})");
    struct Case {
        std::string bytes;
        const char* why;
    };
    for (const auto& c : std::vector<Case>{{"", "empty"},
                                           {R"({"deviceId":"\"x)", "truncated"},
                                           {"not json", "not JSON"},
                                           {std::string("\xff\xfe{}", 4), "not UTF-8"},
                                           {lost_key, "sealed under a lost key"}}) {
        // Clears the copy put aside in the round before, so exactly one is expected each time. The
        // key file lies in this folder too, so each round also gets a new key.
        fs::remove_all(t.data());
        write_file(secure(), c.bytes);
        auto m = read_store(t.app, secure(), kReadFailed);
        ASSERT_TRUE(m) << c.why << ": " << to_debug_string(m.error());
        EXPECT_TRUE(m->empty()) << c.why;
        auto aside = names_starting("secure-store.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u) << c.why;
        // The copy holds the original bytes, so nothing is lost by going on with an empty store.
        EXPECT_EQ(read_file(t.data() / aside[0]), c.bytes) << c.why;
        // Proves that the store is usable again: the new file is sealed and holds the new key
        // alone.
        ASSERT_TRUE(set_store_json(t.app, secure(), "k", json(1))) << c.why;
        EXPECT_EQ(opened(secure()), (json{{"k", "1"}})) << c.why;
    }
}

TEST_F(StoreFixture, CredentialStoreReadsLegacyScrambleAndTreatsGarbageAsEmpty) {
    // The scrambled form is still accepted for credentials, and its value comes back as JSON text
    // with quotes.
    write_file(credential(), crypto::scramble(R"({"auth.login.password":"\"pw\""})"));
    auto m = read_store(t.app, credential(), kCredentialReadFailed);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("auth.login.password"), "\"pw\"");

    std::string random(64, '\0');
    crypto::fill_random(std::span(reinterpret_cast<unsigned char*>(random.data()), random.size()));
    // No UTF-8 text starts with this byte, so the random content cannot pass for text by chance.
    random[0] = '\xff';
    write_file(credential(), random);
    m = read_store(t.app, credential(), kCredentialReadFailed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
    // Readable text that is no JSON takes a different path from the binary case but has to end the
    // same way.
    write_file(credential(), "garbage text");
    m = read_store(t.app, credential(), kCredentialReadFailed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
}

TEST_F(StoreFixture, DeletingAnAbsentKeyLeavesTheFileUntouched) {
    ASSERT_TRUE(set_store_json(t.app, secure(), "a", json(1)));
    struct stat before {};
    ::stat(secure().c_str(), &before);
    // Two absent keys in one call: the file may be replaced only if at least one key was really
    // removed.
    std::string_view keys[] = {"b", "c"};
    ASSERT_TRUE(delete_store_keys(t.app, secure(), keys));
    struct stat after {};
    ::stat(secure().c_str(), &after);
    // Replacing a file by rename gives it another inode, so an equal number shows that no new file
    // took its place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    ASSERT_TRUE(delete_store_key(t.app, secure(), "a"));
    // Removing the last key leaves a sealed empty object; the file itself is not deleted.
    EXPECT_EQ(opened(secure()), json::object());
}

TEST_F(StoreFixture, InvalidValueTextFailsOnlyForItsKey) {
    StoreMap map{{"bad", "{nope"}, {"good", "true"}};
    // write_store takes value texts unchecked. A value is parsed when its key is asked for, so a
    // broken one cannot block its neighbours.
    ASSERT_TRUE(write_store(t.app, secure(), map, kWriteFailed));
    auto bad = get_store_json(t.app, secure(), "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "APP_STORE_INVALID_JSON");
    EXPECT_EQ(bad.error().message, "Store value JSON is invalid");
    EXPECT_EQ((*bad.error().details)["key"], "bad");
    EXPECT_EQ(get_store_json(t.app, secure(), "good")->value(), json(true));

    // A value nested beyond any real record is refused while it is read.
    ASSERT_TRUE(write_store(t.app, secure(), {{"deep", std::string(100000, '[') + std::string(100000, ']')}}, kWriteFailed));
    // The value has 100000 nested arrays against a limit of 128. Its brackets are balanced, so
    // depth is the sole reason to refuse it, as the details confirm.
    auto deep = get_store_json(t.app, secure(), "deep");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().code, "APP_STORE_INVALID_JSON");
    EXPECT_EQ((*deep.error().details)["reason"], "JSON nesting deeper than 128 levels");
}

TEST_F(StoreFixture, FailedWriteReportsAndLeavesNoTemporaryFile) {
    // The target is a folder with content: the temporary file is written, the rename fails.
    fs::path target = t.data() / "other-store.json";
    // A file cannot be renamed onto a folder, so the write fails at its last step, whatever user
    // runs the test.
    fs::create_directories(target / "inside");
    auto r = write_store(t.app, target, StoreMap{{"a", "1"}}, kWriteFailed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "APP_STORE_WRITE_FAILED");
    EXPECT_EQ(r.error().message, "Failed to write store");
    EXPECT_EQ((*r.error().details)["path"], target.string());
    // The search is recursive, so a temporary file left inside the target folder would be found as
    // well.
    for (auto& e : fs::recursive_directory_iterator(t.data())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicFile, TemporaryNamesAreUniqueEvenWithinOneMillisecond) {
    std::set<std::string> names;
    // The set drops duplicates, so a single repeated name lowers the count. Many of these calls
    // fall within the same millisecond, where a name made from the time alone would repeat.
    for (int i = 0; i < 2000; ++i) names.insert(files::unique_temp_sibling("/x/secure-store.json").string());
    EXPECT_EQ(names.size(), 2000u);
    // The temporary file lies beside its target, since a rename cannot cross file systems.
    EXPECT_EQ(fs::path(*names.begin()).parent_path(), "/x");
}

// Each write is a full read-modify-write of the file; without one lock per file
// parallel writers undo each other's keys.
TEST_F(StoreFixture, FiftyParallelWritesOfDistinctKeysAllSurvive) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([&, i] {
            // Threads count failures instead of asserting; the total is checked after the join.
            // The index is captured by value because the loop goes on changing it.
            if (!set_store_json(t.app, secure(), "k" + std::to_string(i), json(i))) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto doc = opened(secure());
    EXPECT_EQ(doc.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(doc.value("k" + std::to_string(i), ""), std::to_string(i));
    // A copy put aside would mean that some thread had read a half-written file and taken it for
    // damage.
    EXPECT_TRUE(names_starting("secure-store.json.corrupt-").empty());
    for (auto& e : fs::directory_iterator(t.data())) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(StoreFixture, DataFolderThatCannotBeResolved) {
    // The missing folder has to come back as a store error before any path is built from it.
    t.shell.set_dir(AppDir::Data, std::nullopt);
    auto p = app_data_file(t.app, "secure-store.json");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, "APP_STORE_READ_FAILED");
    EXPECT_EQ(p.error().message, "Failed to resolve app data directory");
    t.shell.set_dir(AppDir::Cache, std::nullopt);
    EXPECT_EQ(app_cache_dir(t.app).error().message, "Failed to resolve app cache directory");
}

// A key file that cannot be read for a moment must not make the sealed store
// look damaged: the read fails and the store file stays where it is.
TEST_F(StoreFixture, KeyReadFailureLeavesSealedFilesAlone) {
    ASSERT_TRUE(set_store_json(t.app, secure(), "a", json(1)));
    ASSERT_TRUE(set_store_json(t.app, credential(), "auth.login.password", json("pw")));
    // Kept to compare byte for byte after the failed reads.
    const std::string sealed = read_file(secure());
    fs::path key = t.data() / ".store.key";
    const std::string key_bytes = read_file(key);
    fs::remove(key);
    // A folder in place of the key file makes reading fail even for root, which removing
    // permissions would not. The key exists but is unreadable, so it must not be taken for a lost
    // one and replaced.
    fs::create_directory(key);
    // Both stores have to report the error, although each gives up on unusable content in its own
    // way.
    for (auto p : {secure(), credential()}) {
        auto m = read_store(t.app, p, kReadFailed);
        ASSERT_FALSE(m) << p;
        EXPECT_EQ(m.error().code, "APP_STORE_CRYPTO_FAILED");
    }
    EXPECT_EQ(read_file(secure()), sealed);
    EXPECT_TRUE(names_starting("secure-store.json.corrupt-").empty());
    fs::remove(key);
    // With the same key bytes back the old value opens again, so the failed reads changed neither
    // the key nor the file.
    write_file(key, key_bytes);
    EXPECT_EQ(get_store_json(t.app, secure(), "a")->value(), json(1));
}
