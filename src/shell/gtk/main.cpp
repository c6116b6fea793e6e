// ravu2: the desktop executable.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>

#include "application/application.hpp"
#include "application/setup.hpp"
#include "core/build_config.hpp"
#include "shell/gtk/color_scheme.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/window_icon.hpp"
#include "shell/pages/page_table.hpp"
#include "tray/desktop_tray.hpp"
#include "window/window.hpp"

namespace {

struct Host {
    std::unique_ptr<ravu2::gtk::GtkShell> shell;
    ravu2::tray::DesktopTray tray;
    std::unique_ptr<ravu2::Application> application;
    bool smoke = false;
    ravu2::gtk::ShellOptions shell_options;
    bool activated = false;
};

// The embedded application context: the pages the windows show. Built once,
// on a thread with a large stack, before the application starts.
struct ContextBuild {
    bool ok = false;
};

void* build_context(void* arg) {
    auto* out = static_cast<ContextBuild*>(arg);
    const auto& table = ravu2::pages::embedded_pages();
    out->ok = ravu2::pages::resolve(table, "/index.html") != nullptr;
    return nullptr;
}

void build_context_on_large_stack() {
    constexpr std::size_t kStack = 8u * 1024 * 1024;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    ContextBuild result;
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, &result) != 0) {
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "generated tovan");  // thread names hold at most 15 bytes
    pthread_join(thread, nullptr);
    if (!result.ok) {
        std::fprintf(stderr, "the generated Tovan `Context` panicked during creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
}

void open_main_window(Host& host) {
    if (auto created = ravu2::window::create_main_window(host.application->app()); !created)
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
}

// Runs once in the primary instance, before the first event: GTK, state, log,
// channel arms and the setup step. The application is a plain GApplication
// (single instance over the session bus) with GTK started here: GTK's own
// application class also looks for a session manager and the desktop portal
// at start-up and waits for the bus to launch the portal in a fresh session,
// while nothing here uses what it would add.
void on_startup(GApplication* gapp, gpointer data) {
    auto* host = static_cast<Host*>(data);
    gtk_init(nullptr, nullptr);
    host->shell = std::make_unique<ravu2::gtk::GtkShell>(host->shell_options, [host] {
        // The program ends only through the exit handler: the last window gone is one of its requests.
        if (host->application) host->application->request_exit(ravu2::ExitOrigin::LastWindowClosed);
    });
    host->application =
        std::make_unique<ravu2::Application>(*host->shell, host->tray, ravu2::ApplicationOptions{.smoke_mode = host->smoke});
    host->shell->attach(host->application.get());
    // The main window (hidden until its page has booted) is made as soon as this
    // process is known to be the only one on its data folder: its web process
    // starts and the page loads while the rest of the start-up runs.
    ravu2::claim_instance_or_exit(host->application->app());
    open_main_window(*host);
    ravu2::gtk::install_default_window_icon();
    // The program ends only through the exit handler, never when its windows are gone.
    g_application_hold(gapp);
    host->application->setup();
}

// First launch: the main window, created hidden at start-up (its page shows it
// once booted). A second launch of the program ends in its own process and only
// reveals the running instance's main window.
void on_activate(GApplication*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (!host->application) return;
    if (!std::exchange(host->activated, true)) {
        open_main_window(*host);
        return;
    }
    ravu2::window::reveal_main_window(host->application->app());
}

// "--automation": the end-to-end tests' WebDriver session drives the main
// window's view. Only builds that allow test overrides know the flag; it is
// removed from the arguments before GTK reads them.
bool take_automation_flag(int& argc, char** argv) {
    bool found = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation" && ravu2::test_overrides_allowed()) {
            found = true;
            continue;
        }
        argv[out++] = argv[i];
    }
    argv[out] = nullptr;
    argc = out;
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    host.smoke = ravu2::smoke_mode_from_env();
    host.shell_options.automation = take_automation_flag(argc, argv);
    ravu2::write_startup_smoke_marker("run-start", false);
    // In smoke-test mode there is no single-instance enforcement: several
    // instances may run side by side.
    GApplicationFlags flags = host.smoke ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    // Before the application registers: GTK's start-up overlaps the portal's.
    ravu2::gtk::follow_desktop_color_scheme();
    build_context_on_large_stack();
    const std::string id(ravu2::kAppIdentifier);
    GApplication* gapp = g_application_new(id.c_str(), flags);
    if (gapp == nullptr) {
        std::fprintf(stderr, "error while building tovan application: invalid application identifier\n");
        std::abort();
    }
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &host);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &host);
    int status = g_application_run(gapp, argc, argv);
    g_object_unref(gapp);
    return status;
}
