#include "shell/gtk/main_thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <glib.h>

namespace ravu2::gtk {

namespace {

struct Invocation {
    std::function<void()> f;
};

gboolean run_invocation(gpointer p) {
    static_cast<Invocation*>(p)->f();
    return G_SOURCE_REMOVE;
}

}  // namespace

void on_main_thread(std::function<void()> f) {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        f();
        return;
    }
    // Always queued from other threads. (g_main_context_invoke would run `f`
    // right here whenever this thread could acquire the idle default context,
    // which is the case between two iterations of the main loop.)
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_invocation, new Invocation{std::move(f)},
                          [](gpointer p) { delete static_cast<Invocation*>(p); });
    g_source_attach(source, main);
    g_source_unref(source);
}

void on_main_thread_sync(const std::function<void()>& f) {
    if (g_main_context_is_owner(g_main_context_default())) {
        f();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    on_main_thread([&f, done] {
        f();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

}  // namespace ravu2::gtk
