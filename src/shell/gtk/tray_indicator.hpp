#pragma once
// The desktop tray through libayatana-appindicator3 (a StatusNotifierItem with
// a D-Bus menu). The library is loaded at run time: without it the program
// runs without a tray and says so once in the log.

#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app/tray_facility.hpp"

namespace ravu2::gtk {

class TrayIndicator final : public TrayFacility {
public:
    // `on_click` receives the id of every clicked entry, on the main thread.
    using ClickHandler = void (*)(void* context, const char* id);
    // None when the library cannot be loaded (logged once). `main_thread` runs the GTK loop.
    static std::unique_ptr<TrayIndicator> load(ClickHandler on_click, void* context, std::thread::id main_thread);
    ~TrayIndicator() override;

    bool has_icon(std::string_view id) override;
    Status create_icon(std::string_view id, const TrayImage& image, const std::string& tooltip,
                       const TrayMenu& menu) override;
    Status set_image(std::string_view id, const TrayImage& image) override;
    Status set_tooltip(std::string_view id, const std::string& tooltip) override;
    Status set_menu(std::string_view id, const TrayMenu& menu) override;
    void remove_icon(std::string_view id) override;
    void remove_all() override;
    Result<TrayImage> decode_png(const std::filesystem::path& file) override;
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }


    struct Api;

private:
    TrayIndicator(std::unique_ptr<Api> api, ClickHandler on_click, void* context, std::thread::id main_thread);
    struct Icon {
        void* indicator = nullptr;  // AppIndicator*
        GtkWidget* menu = nullptr;
    };
    // Main thread only.
    Status apply_image(Icon& icon, const TrayImage& image);
    GtkWidget* build_menu(const TrayMenu& menu);
    void append_entries(GtkWidget* menu, const std::vector<TrayMenuEntry>& entries);
    void release(Icon& icon);
    void remove_icon_files();
    template <class F>
    auto on_main(F f) -> decltype(f());

    std::unique_ptr<Api> api_;
    ClickHandler on_click_;
    void* context_;
    std::thread::id main_thread_;
    std::string icon_dir_;
    std::map<std::string, Icon, std::less<>> icons_;  // main thread only
};

}  // namespace ravu2::gtk
