// The core's log files in the log folder, after the log has rotated.

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;

namespace {

// Every file the log writes is owner-only, the first one and each one a
// rotation opens, whatever the process's umask would give.
TEST(LogFiles, EveryFileIsOwnerOnlyAfterARotation) {
    TempDir home;
    const auto dir = home.path() / "logs";
    const mode_t umask_before = ::umask(022);
    init_logging(dir);
    auto logger = spdlog::default_logger();
    ASSERT_EQ(logger->sinks().size(), 2u) << "the log was set up before this test";
    // The console output comes first; the lines written here are for the files only.
    logger->sinks().erase(logger->sinks().begin());

    // A little more than one file's 5 MiB: one rotation.
    const std::string line(64 * 1024, 'x');
    for (int i = 0; i < 81; ++i) spdlog::info("{}", line);
    logger->flush();
    ::umask(umask_before);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(mode_of(e.path()), "600") << e.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ravu2.1.log", "ravu2.log"}));
}

}  // namespace
