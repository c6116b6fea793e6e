#pragma once
// The real core in-process for a test: `App` on its own executor, over a
// recording shell whose folders lie in a fresh temporary home, a recording
// tray and an exit requester that only records.

#include <filesystem>
#include <utility>

#include "app/app.hpp"
#include "support/fake_host.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

struct TestApp {
    TestApp();
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    // Trusted before the shared HTTP client is built.
    bool ca_trusted;
    TempDir home{"ravu2-app"};
    RecordingShell shell{home.path(), RecordingShell::Folders::Plain};
    RecordingTray tray;
    RecordingExitRequester exits;
    AsyncExecutor runtime;
    BridgeState state;
    App app{shell, tray, exits, runtime, state};

    // The folders the shell answers (unless a test changed them).
    std::filesystem::path data() const { return home.path() / "data"; }
    std::filesystem::path resources() const { return home.path() / "resources"; }

    template <class T>
    T run(Task<T> task) {
        return runtime.block_on(std::move(task));
    }
};

}  // namespace ravu2::test
