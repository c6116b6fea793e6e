#include <gtest/gtest.h>

#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;

// The real desktop program under a virtual X server, in start-up smoke-test
// mode: it must reach the end of its setup and end by itself.
TEST(DesktopSmoke, ExitsByItselfAfterSetup) {
    TempDir home;
    RunOptions opts;
    opts.env = isolated_env(home.path());
    opts.env["MIRQ_STARTUP_SMOKE_TEST"] = "1";
    opts.env["MIRQ_STARTUP_SMOKE_MARKER"] = (home / "a/b/m.json").string();
    opts.timeout = std::chrono::seconds(90);
    auto r = run(gui_command(), opts);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(home / "a/b/m.json"),
              R"({"arch":"x86_64","phase":"setup-complete","platform":"linux","ready":true,"version":"2.1.8"})");
}
