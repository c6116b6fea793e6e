// Work handed to the GTK main thread runs there and nowhere else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>

#include "shell/gtk/main_thread.hpp"

using ravu2::gtk::on_main_thread;
using ravu2::gtk::on_main_thread_sync;

namespace {

// Iterates the default context on this thread until `done` or 10 s pass.
bool iterate_until(const std::atomic<bool>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done.load();
}

}  // namespace

// Between two iterations of the main loop nobody holds the default context: a
// worker that hands work over at that moment must still not run it itself.
TEST(MainThread, WorkFromAnotherThreadRunsOnlyOnTheMainThread) {
    const auto main_id = std::this_thread::get_id();
    struct Case {
        const char* name;
        bool sync;
    };
    for (const Case c : {Case{"queued", false}, Case{"waited for", true}}) {
        std::atomic<bool> ran{false};
        std::thread::id ran_on;
        std::thread worker([&] {
            auto work = [&] {
                ran_on = std::this_thread::get_id();
                ran.store(true);
            };
            if (c.sync) on_main_thread_sync(work);
            else on_main_thread(work);
        });
        if (!c.sync) {
            worker.join();  // handed over while the main thread was not iterating
            EXPECT_FALSE(ran.load()) << c.name << ": ran on the worker";
        }
        EXPECT_TRUE(iterate_until(ran)) << c.name;
        if (c.sync) worker.join();
        EXPECT_EQ(ran_on, main_id) << c.name;
    }
}

TEST(MainThread, WorkFromTheMainThreadRunsAtOnce) {
    g_main_context_acquire(nullptr);  // this thread runs the default context
    bool ran = false;
    on_main_thread([&] { ran = true; });
    EXPECT_TRUE(ran);
    g_main_context_release(nullptr);
}
