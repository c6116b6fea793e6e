/*
 * Shows tray icons through an indicator library that is loaded at run time, so the program still
 * starts where it is absent. `load` opens the library and resolves its functions, or returns null;
 * after that each icon is an indicator, a GTK menu and a PNG file in a per-process folder. Calls
 * that touch the icons hop to the main thread through `on_main` and wait there for the result,
 * which is why the icon map has no lock. Menu clicks travel back through the handler and context
 * given to `load`.
 */
#include "shell/gtk/tray_indicator.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <functional>
#include <future>

#include <glib/gstdio.h>
#include <spdlog/spdlog.h>

#include "shell/gtk/gtk_shell.hpp"

namespace ravu2::gtk {

// The few entry points of libayatana-appindicator3 the tray uses.
struct TrayIndicator::Api {
    // The function pointers below are valid only while this handle is open.
    void* handle = nullptr;
    void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* self, int status) = nullptr;
    void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* self, const char* icon_name, const char* icon_desc) = nullptr;
    void (*set_icon_theme_path)(void* self, const char* path) = nullptr;
    void (*set_title)(void* self, const char* title) = nullptr;
    ~Api() {
        if (handle) dlclose(handle);
    }
};

namespace {

// The library's header is not included, so the enum values it expects are repeated here as plain
// ints.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// One per clickable menu item, owned by its signal connection. `checked` is the state the menu was
// built with, not what GTK shows after a click.
struct ClickData {
    TrayIndicator::ClickHandler handler;
    void* context;
    std::string id;
    bool check;
    bool checked;
};

void on_item_activate(GtkMenuItem* item, gpointer user) {
    auto* data = static_cast<ClickData*>(user);
    if (data->check) {
        // GTK has already flipped the mark; the core redraws the menu from its
        // state, so the mark keeps showing that state until then.
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), user);
        // Setting the mark emits "activate" again, so without the block around it this handler
        // would call itself. An entry built as checked is unchecked by GTK on the click and
        // checked again here.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), data->checked);
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), user);
    }
    // The id text lives in this item's data; a handler that needs it after returning has to copy
    // it.
    data->handler(data->context, data->id.c_str());
}

template <class T>
bool resolve(void* handle, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

std::unique_ptr<TrayIndicator> TrayIndicator::load(ClickHandler on_click, void* context, std::thread::id main_thread) {
    auto api = std::make_unique<Api>();
    // RTLD_NOW binds the library's symbols here, so a broken dependency shows up as a failed load
    // and not as a crash at a later call.
    api->handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (api->handle == nullptr) {
        const char* why = dlerror();
        spdlog::warn("[tray] libayatana-appindicator3 could not be loaded ({}); running without a tray",
                     why ? why : "unknown error");
        return nullptr;
    }
    // The chain stops at the first name that is not found, and a partly filled Api is not handed
    // on.
    const bool ok = resolve(api->handle, "app_indicator_new", api->indicator_new) &&
                    resolve(api->handle, "app_indicator_set_status", api->set_status) &&
                    resolve(api->handle, "app_indicator_set_menu", api->set_menu) &&
                    resolve(api->handle, "app_indicator_set_icon_full", api->set_icon_full) &&
                    resolve(api->handle, "app_indicator_set_icon_theme_path", api->set_icon_theme_path) &&
                    resolve(api->handle, "app_indicator_set_title", api->set_title);
    if (!ok) {
        spdlog::warn("[tray] libayatana-appindicator3 lacks an entry point the tray needs; running without a tray");
        // Dropping `api` closes the library again.
        return nullptr;
    }
    return std::unique_ptr<TrayIndicator>(new TrayIndicator(std::move(api), on_click, context, main_thread));
}

TrayIndicator::TrayIndicator(std::unique_ptr<Api> api, ClickHandler on_click, void* context,
                             std::thread::id main_thread)
    : api_(std::move(api)), on_click_(on_click), context_(context), main_thread_(main_thread) {
    // The icon images are handed to the desktop as files in a private folder.
    const char* runtime = g_get_user_runtime_dir();
    // The process id keeps instances that run side by side apart: process 4242 might use
    // "/run/user/1000/ravu2-tray-4242".
    icon_dir_ = std::string(runtime ? runtime : g_get_tmp_dir()) + "/ravu2-tray-" + std::to_string(::getpid());
    g_mkdir_with_parents(icon_dir_.c_str(), 0700);
}

TrayIndicator::~TrayIndicator() {
    // The members are still alive in the destructor's body, so `release` can call into the library
    // before `api_` closes it.
    for (auto& [id, icon] : icons_) release(icon);
    remove_icon_files();
}

void TrayIndicator::remove_icon_files() {
    // A folder that is already gone is skipped, so this may run twice: from `remove_all` and again
    // from the destructor.
    if (GDir* dir = g_dir_open(icon_dir_.c_str(), 0, nullptr)) {
        while (const char* name = g_dir_read_name(dir)) g_unlink((icon_dir_ + "/" + name).c_str());
        g_dir_close(dir);
    }
    g_rmdir(icon_dir_.c_str());
}

// Runs `f` on the main thread and returns its result. The caller blocks until then, which is what
// lets the lambdas below capture arguments by reference; it must not hold a lock the main thread
// is waiting for.
template <class F>
auto TrayIndicator::on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    if (on_main_thread()) return f();
    // std::function needs a copyable target and a packaged_task can only be moved, hence the
    // shared pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    ravu2::gtk::on_main_thread([task] { (*task)(); });
    return result.get();
}

bool TrayIndicator::has_icon(std::string_view id) {
    return on_main([this, key = std::string(id)] { return icons_.contains(key); });
}

Status TrayIndicator::apply_image(Icon& icon, const TrayImage& image) {
    // GdkPixbuf reads height rows of width * 4 bytes without knowing the buffer's length, so the
    // size must match exactly: 22 x 22 pixels need 1936 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return fail("TRAY_IMAGE_INVALID", "image size does not match its pixels");
    // Named by content, so the desktop never shows a stale cached copy.
    const std::string name =
        "ravu2-tray-" + std::to_string(std::hash<std::string_view>{}(std::string_view(
                            reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size())));
    const std::string path = icon_dir_ + "/" + name + ".png";
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        // The pixbuf borrows the pixels without copying them; it is released before this function
        // returns, while `image` is still alive.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                     image.height, image.width * 4, nullptr, nullptr);
        GError* error = nullptr;
        // Written under another name and then renamed, because the test above takes an existing
        // file as complete.
        const std::string partial = path + ".part";
        const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) &&
                           g_rename(partial.c_str(), path.c_str()) == 0;
        g_object_unref(pixbuf);
        if (!saved) {
            // `error` stays null when the PNG was saved but the rename failed.
            std::string reason = error ? error->message : "could not write the icon file";
            if (error) g_error_free(error);
            return fail("TRAY_IMAGE_WRITE_FAILED", reason);
        }
    }
    // Takes the bare name, without folder or ".png"; the theme path set in `create_icon` is where
    // it is looked up.
    api_->set_icon_full(icon.indicator, name.c_str(), "RAVU2");
    return {};
}

void TrayIndicator::append_entries(GtkWidget* menu, const std::vector<TrayMenuEntry>& entries) {
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
            case TrayMenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
            case TrayMenuEntry::Kind::Check:
                item = gtk_check_menu_item_new_with_label(entry.label.c_str());
                // Done before the click handler is connected, so setting the initial mark is not
                // reported as a click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                break;
            case TrayMenuEntry::Kind::Item:
            case TrayMenuEntry::Kind::Submenu: item = gtk_menu_item_new_with_label(entry.label.c_str()); break;
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        if (entry.kind == TrayMenuEntry::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            append_entries(sub, entry.children);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else if (!entry.id.empty()) {
            // A submenu's own entry and entries with an empty id get no handler. The data is freed
            // with the connection, when the item is destroyed.
            auto* data = new ClickData{on_click_, context_, entry.id, entry.kind == TrayMenuEntry::Kind::Check,
                                       entry.checked};
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), data,
                                  [](gpointer p, GClosure*) { delete static_cast<ClickData*>(p); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

GtkWidget* TrayIndicator::build_menu(const TrayMenu& model) {
    GtkWidget* menu = gtk_menu_new();
    // This reference belongs to the icon and is dropped in `release`.
    g_object_ref_sink(menu);
    append_entries(menu, model.entries);
    gtk_widget_show_all(menu);
    return menu;
}

// Accepts a half-built icon, such as one whose image failed before it had a menu. The cleared
// pointers make a second call do nothing.
void TrayIndicator::release(Icon& icon) {
    if (icon.indicator) {
        api_->set_status(icon.indicator, kStatusPassive);
        g_object_unref(icon.indicator);
        icon.indicator = nullptr;
    }
    if (icon.menu) {
        g_object_unref(icon.menu);
        icon.menu = nullptr;
    }
}

Status TrayIndicator::create_icon(std::string_view id, const TrayImage& image, const std::string& tooltip,
                                  const TrayMenu& menu) {
    return on_main([&, key = std::string(id)]() -> Status {
        if (icons_.contains(key)) return fail("TRAY_EXISTS", "a tray icon with this id exists");
        Icon icon;
        icon.indicator = api_->indicator_new(key.c_str(), "", kCategoryApplicationStatus);
        if (icon.indicator == nullptr) return fail("TRAY_CREATE_FAILED", "the indicator could not be created");
        // Has to come before `apply_image`, which names the icon relative to this folder.
        api_->set_icon_theme_path(icon.indicator, icon_dir_.c_str());
        if (auto r = apply_image(icon, image); !r) {
            release(icon);
            return r;
        }
        api_->set_title(icon.indicator, tooltip.c_str());
        icon.menu = build_menu(menu);
        api_->set_menu(icon.indicator, GTK_MENU(icon.menu));
        // Activated last, so the icon appears with its image, title and menu in place.
        api_->set_status(icon.indicator, kStatusActive);
        icons_.emplace(key, icon);
        return {};
    });
}

Status TrayIndicator::set_image(std::string_view id, const TrayImage& image) {
    return on_main([&, key = std::string(id)]() -> Status {
        auto it = icons_.find(key);
        if (it == icons_.end()) return fail("TRAY_NOT_FOUND", "no tray icon with this id");
        // On failure the previous image stays, as the indicator is changed only in the last step.
        // Earlier files remain in the folder, so switching back to an image reuses its file.
        return apply_image(it->second, image);
    });
}

Status TrayIndicator::set_tooltip(std::string_view id, const std::string& tooltip) {
    // The indicator has no tooltip of its own; its title is what hosts show on hover.
    return on_main([&, key = std::string(id)]() -> Status {
        auto it = icons_.find(key);
        if (it == icons_.end()) return fail("TRAY_NOT_FOUND", "no tray icon with this id");
        api_->set_title(it->second.indicator, tooltip.c_str());
        return {};
    });
}

Status TrayIndicator::set_menu(std::string_view id, const TrayMenu& menu) {
    return on_main([&, key = std::string(id)]() -> Status {
        auto it = icons_.find(key);
        if (it == icons_.end()) return fail("TRAY_NOT_FOUND", "no tray icon with this id");
        // The menu handed to the indicator at its creation is refilled in place: the
        // library publishes the change as a new menu layout, while handing it another
        // menu would register the item with the desktop's watcher once more.
        GtkWidget* shown = it->second.menu;
        GList* old_items = gtk_container_get_children(GTK_CONTAINER(shown));
        // The list is a copy made for the caller, so destroying items does not disturb the walk.
        // Their click data goes with them.
        for (GList* l = old_items; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(old_items);
        append_entries(shown, menu.entries);
        // New GTK widgets start hidden, so the refilled entries need showing again.
        gtk_widget_show_all(shown);
        return {};
    });
}

void TrayIndicator::remove_icon(std::string_view id) {
    on_main([&, key = std::string(id)] {
        auto it = icons_.find(key);
        if (it == icons_.end()) return;
        release(it->second);
        icons_.erase(it);
    });
}

void TrayIndicator::remove_all() {
    // Has to be the last use of the icons: the folder is made only in the constructor, so a later
    // `create_icon` could not write its image.
    on_main([this] {
        for (auto& [id, icon] : icons_) release(icon);
        icons_.clear();
        // The program ends right after this: the image files go with the icons.
        remove_icon_files();
    });
}

Result<TrayImage> TrayIndicator::decode_png(const std::filesystem::path& file) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (loaded == nullptr) {
        std::string reason = error ? error->message : "unreadable image";
        if (error) g_error_free(error);
        return fail("TRAY_IMAGE_DECODE_FAILED", reason);
    }
    // Yields four bytes per pixel whatever the file held; an image without alpha becomes fully
    // opaque.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    TrayImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    // Rows may be padded, so they are copied one by one without the padding. A 16 x 16 image gives
    // 16 rows of 64 bytes, 1024 in all, the size `apply_image` checks for.
    for (int y = 0; y < image.height; ++y)
        image.rgba.insert(image.rgba.end(), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                          pixels + static_cast<std::ptrdiff_t>(y) * stride + image.width * 4);
    // `pixels` points into this pixbuf, so it is released only after the copy.
    g_object_unref(rgba);
    return image;
}

}  // namespace ravu2::gtk
