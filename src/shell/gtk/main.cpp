// ravu2: the desktop executable.

#include <cstdio>
#include <memory>

#include <gtk/gtk.h>

#include "application.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

struct Host {
    std::unique_ptr<ravu2::gtk::GtkShell> shell;
    std::unique_ptr<ravu2::Application> application;
    bool smoke = false;
};

void on_activate(GtkApplication* gapp, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->application) {
        // A second launch only reveals the running instance's main window.
        host->shell->reveal_main_window();
        return;
    }
    host->shell = std::make_unique<ravu2::gtk::GtkShell>(gapp);
    host->application = std::make_unique<ravu2::Application>(*host->shell, ravu2::ApplicationOptions{.smoke_mode = host->smoke});
    host->shell->attach(host->application.get());
    g_application_hold(G_APPLICATION(gapp));
    host->application->setup();
    host->shell->create_window("main");
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    host.smoke = ravu2::smoke_mode_from_env();
    ravu2::write_startup_smoke_marker("run-start", false);
    // In smoke-test mode several instances may run side by side.
    GApplicationFlags flags = host.smoke ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    GtkApplication* gapp = gtk_application_new("com.ravu2.desktop", flags);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &host);
    int status = g_application_run(G_APPLICATION(gapp), argc, argv);
    g_object_unref(gapp);
    return status;
}
