#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

#include "store/store_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::store;
using ravu2::test::TempDir;
namespace fs = std::filesystem;

namespace {
std::vector<fs::path> corrupt_copies(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}
}  // namespace

TEST(StoreKey, MissingKeyIsCreated32BytesOwnerOnlyAndThenReused) {
    TempDir dir;
    fs::path key_path = dir / "nested/data/.store.key";
    auto k1 = load_or_create_key_at(key_path);
    ASSERT_TRUE(k1) << to_debug_string(k1.error());
    EXPECT_EQ(fs::file_size(key_path), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto k2 = load_or_create_key_at(key_path);
    ASSERT_TRUE(k2);
    EXPECT_EQ(*k1, *k2);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_path.parent_path()), fs::directory_iterator{}), 1);
}

TEST(StoreKey, WrongLengthKeyIsKeptAsideBeforeReplacement) {
    // Too short and too long alike: neither can open anything sealed earlier.
    for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        fs::path key_path = dir / ".store.key";
        ravu2::test::write_file(key_path, std::string(length, 'k'));
        auto key = load_or_create_key_at(key_path);
        ASSERT_TRUE(key);
        EXPECT_EQ(fs::file_size(key_path), 32u);
        EXPECT_NE(ravu2::test::read_file(key_path), std::string(32, 'k'));
        auto aside = corrupt_copies(dir.path(), ".store.key.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ravu2::test::read_file(aside[0]), std::string(length, 'k'));
    }
}

TEST(StoreKey, UnreadableKeyIsAnErrorAndNeverReplaced) {
    TempDir dir;
    // A key path that exists but cannot be read as a file (a folder); a passing read
    // failure of the real file must not make every sealed record unreadable.
    fs::path key_path = dir / ".store.key";
    fs::create_directory(key_path);
    auto key = load_or_create_key_at(key_path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "APP_STORE_CRYPTO_FAILED");
    EXPECT_EQ(key.error().message, "Failed to read store key");
    EXPECT_TRUE(fs::is_directory(key_path));
    EXPECT_TRUE(corrupt_copies(dir.path(), ".store.key.corrupt-").empty());
}

TEST(StoreKey, ConcurrentFirstUseCreatesOneKey) {
    TempDir dir;
    fs::path key_path = dir / ".store.key";
    std::vector<crypto::Key> keys(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = *load_or_create_key_at(key_path); });
    for (auto& t : threads) t.join();
    for (auto& k : keys) EXPECT_EQ(k, keys[0]);
}

TEST(StoreKey, SealAndOpenThroughTheApplicationKey) {
    ravu2::test::TestApp t;
    auto sealed = store::seal(t.app, "hello");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(store::open(t.app, *sealed), "hello");
    // A replaced key makes earlier envelopes unreadable, without an error.
    ravu2::test::write_file(t.data() / ".store.key", std::string(31, 'x'));
    EXPECT_FALSE(store::open(t.app, *sealed));
    // No data folder: open answers none, seal fails with the path error.
    t.shell.set_dir(AppDir::Data, std::nullopt);
    EXPECT_FALSE(store::open(t.app, *sealed));
    auto r = store::seal(t.app, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "APP_STORE_READ_FAILED");
}
