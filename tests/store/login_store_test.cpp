/*
 * Follows a sign-in through its three files: the identity in the secure store, the password in the
 * credential store and the login answer in a cache file. The tests write state either through
 * persist_login_state or directly, then read it back through the getters. Some getters also tidy
 * up as they read: they remove a cache that has no password, unparsable password text and legacy
 * session keys. The email lookup draws on all three files.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "store/login_store.hpp"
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

struct LoginStore : ::testing::Test {
    TestApp t;
    fs::path file(const char* name) { return t.data() / name; }
    const json cache{{"user", {{"email", "  cache@example.com "}}}, {"packages", json::array()}};
    // Stores the given text as it is, with no encoding. Store values are themselves JSON texts, so
    // a valid password pw has to be passed with its quotes; leaving them out gives a damaged
    // record.
    void store_password_text(const std::string& value_text) {
        ASSERT_TRUE(write_store(t.app, file("credential-store.json"), StoreMap{{"auth.login.password", value_text}},
                                kCredentialWriteFailed));
    }
};

}  // namespace

TEST_F(LoginStore, PersistOnAFreshInstallationSealsAllThreeFiles) {
    // Plants the legacy cache entry, which sign-in has to remove from the secure store once the
    // cache has its own file.
    ASSERT_TRUE(set_store_json(t.app, file("secure-store.json"), "auth.login.cache", json("old")));
    ASSERT_TRUE(persist_login_state(t.app, "me@example.com", "pw", cache));
    for (auto name : {"secure-store.json", "credential-store.json", "login-cache.json"})
        EXPECT_TRUE(store::open(t.app, read_file(file(name)))) << name;
    EXPECT_EQ(*get_login_identity(t.app), "me@example.com");
    EXPECT_EQ(*get_login_password(t.app), "pw");
    EXPECT_EQ(load_login_cache_raw(t.app)->value(), cache);
    EXPECT_FALSE(get_store_json(t.app, file("secure-store.json"), "auth.login.cache")->has_value());
}

// The password is the user's exact text: blanks around it are part of it.
TEST_F(LoginStore, PasswordIsReturnedExactlyAsStored) {
    struct Case {
        json stored;
        std::optional<std::string> read;
    };
    // Blank-only text and non-string values count as no password, but the read itself succeeds.
    // Other text keeps its tabs and spaces.
    for (const auto& c : std::vector<Case>{{json("  pass word  "), "  pass word  "},
                                           {json("\tpw"), "\tpw"},
                                           {json("   "), std::nullopt},
                                           {json(""), std::nullopt},
                                           {json(5), std::nullopt}}) {
        store_password_text(c.stored.dump());
        auto pw = get_login_password(t.app);
        ASSERT_TRUE(pw);
        EXPECT_EQ(*pw, c.read) << c.stored.dump();
    }
    ASSERT_TRUE(persist_login_state(t.app, "me@example.com", " secret ", cache));
    EXPECT_EQ(*get_login_password(t.app), " secret ");
}

TEST_F(LoginStore, BlankPasswordDropsTheLoginCache) {
    ASSERT_TRUE(persist_login_state(t.app, "me@example.com", "   ", cache));
    // Sign-in still writes the file; it is the first load that finds no usable password and
    // deletes it.
    EXPECT_TRUE(fs::exists(file("login-cache.json")));
    auto c = load_login_cache_raw(t.app);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    EXPECT_FALSE(fs::exists(file("login-cache.json")));
}

TEST_F(LoginStore, PasswordTextThatIsNotJsonIsRemoved) {
    store_password_text("not json");
    // Unparsable text reads as no password and not as an error, and the entry is removed on the
    // way.
    auto pw = get_login_password(t.app);
    ASSERT_TRUE(pw);
    EXPECT_FALSE(*pw);
    auto m = read_store(t.app, file("credential-store.json"), kCredentialReadFailed);
    EXPECT_FALSE(m->contains("auth.login.password"));
}

TEST_F(LoginStore, PlainCredentialStoreOfAnEarlierVersionIsRead) {
    // The value is decoded twice: the file's JSON gives "old" with quotes, and parsing that text
    // gives old.
    write_file(file("credential-store.json"), R"({"auth.login.password":"\"old\""})");
    EXPECT_EQ(*get_login_password(t.app), "old");
}

// Each step takes away or adds one source, which shows their order: first the password is
// required, then the stored identity is used, then the email inside the cached login.
TEST_F(LoginStore, LoginEmailNeedsAPassword) {
    ASSERT_TRUE(set_login_identity(t.app, " id@example.com "));
    EXPECT_FALSE(*get_login_email(t.app)) << "no password";
    ASSERT_TRUE(persist_login_state(t.app, "id@example.com", "pw", cache));
    EXPECT_EQ(*get_login_email(t.app), "id@example.com");
    ASSERT_TRUE(clear_login_identity(t.app));
    EXPECT_EQ(*get_login_email(t.app), "cache@example.com") << "from the cache, trimmed";
    // The cache still holds an email, but without the password it no longer counts.
    ASSERT_TRUE(delete_credential_key(t.app));
    EXPECT_FALSE(*get_login_email(t.app));
}

TEST_F(LoginStore, PlainLoginCacheOfAnEarlierVersionStaysPlainUntilTheNextSignIn) {
    // The password has to be there first, or loading would delete the cache and not read it.
    store_password_text("\"pw\"");
    write_file(file("login-cache.json"), cache.dump());
    EXPECT_EQ(load_login_cache_raw(t.app)->value(), cache);
    EXPECT_EQ(read_file(file("login-cache.json")), cache.dump());
    // An unreadable cache gives an empty result and not an error.
    write_file(file("login-cache.json"), "garbage");
    EXPECT_FALSE(load_login_cache_raw(t.app)->has_value());
}

TEST_F(LoginStore, ClearingAMissingCacheStillDropsTheLegacyKey) {
    ASSERT_TRUE(set_store_json(t.app, file("secure-store.json"), "auth.login.cache", json("old")));
    // There is no login-cache.json in this folder, and that must not end the call before the
    // legacy entry is removed.
    ASSERT_TRUE(clear_login_cache(t.app));
    EXPECT_FALSE(get_store_json(t.app, file("secure-store.json"), "auth.login.cache")->has_value());
}

TEST_F(LoginStore, IdentityReadsPruneLegacySessionKeys) {
    ASSERT_TRUE(set_store_json(t.app, file("secure-store.json"), "auth.session", json("s")));
    ASSERT_TRUE(set_store_json(t.app, file("secure-store.json"), "auth.login.identity", json("   ")));
    // Asking for the identity does two things here: a blank one is reported as none, and the old
    // session entry is deleted.
    EXPECT_FALSE(*get_login_identity(t.app));
    EXPECT_FALSE(get_store_json(t.app, file("secure-store.json"), "auth.session")->has_value());
}
