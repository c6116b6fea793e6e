// Session reads over the stored login cache, and sign-out under the VPN operation permit.

#include <future>

#include <gtest/gtest.h>

#include "auth/account_commands.hpp"
#include "support/vpn_control_access.hpp"
#include "store/login_store.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

TEST(SessionCache, UnusableCacheIsDroppedAndAnswersNull) {
    TestApp ta;
    // A cache written by a version without the fingerprint.
    ASSERT_TRUE(store::persist_login_state(ta.app, "a@b.c", "secret1", json{{"user", {{"email", "a@b.c"}}}}));
    ASSERT_TRUE(std::filesystem::exists(ta.data() / "login-cache.json"));
    auto r = ta.run(auth::get_session_packages(ta.app));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, nullptr);
    EXPECT_FALSE(std::filesystem::exists(ta.data() / "login-cache.json"));
    ASSERT_EQ(ta.tray.node_updates().size(), 1u);
    EXPECT_EQ(ta.tray.node_updates()[0], std::nullopt);
    auto pw = store::get_login_password(ta.app);
    ASSERT_TRUE(pw && pw->has_value());  // only the record is dropped
}

TEST(SessionCache, LogoutWaitsForTheRunningOperationThenStops) {
    TestApp ta;
    ASSERT_TRUE(store::persist_login_state(ta.app, "a@b.c", "secret1", json{{"user", {{"email", "a@b.c"}}}}));
    auto held = VpnControlTestAccess::permit(ta.state).try_acquire();
    ASSERT_TRUE(held.has_value());
    auto pending = std::async(std::launch::async, [&] { return ta.run(auth::logout(ta.app)); });
    // The sign-out is waiting for the permit.
    ASSERT_TRUE(wait_until([&] { return ta.state.vpn.permit_waiters() == 1; }));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Nothing is signed out while the operation holds the permit.
    EXPECT_TRUE(store::get_login_password(ta.app)->has_value());
    held->release();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (json{{"ok", true}}));
    EXPECT_FALSE(ta.state.vpn.busy());
    EXPECT_FALSE(ta.state.vpn.permit_held());
    EXPECT_FALSE(store::get_login_password(ta.app)->has_value());
    EXPECT_EQ(store::get_login_identity(ta.app)->value_or(""), "a@b.c");
}

}  // namespace
