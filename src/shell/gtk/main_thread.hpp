#pragma once
// Handing work to the GTK main thread (the thread that runs the default GLib
// main context). GTK, WebKit and JavaScriptCore objects are used only there.

#include <functional>

namespace ravu2::gtk {

// Runs `f` on the main thread: at once when called there, otherwise queued on
// the default main context (returns at once).
void on_main_thread(std::function<void()> f);
// Runs `f` on the main thread and waits for it (inline when already there).
void on_main_thread_sync(const std::function<void()>& f);

}  // namespace ravu2::gtk
