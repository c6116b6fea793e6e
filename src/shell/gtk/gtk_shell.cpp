#include "shell/gtk/gtk_shell.hpp"

#include <spdlog/spdlog.h>

#include "shell/gtk/pages.hpp"

namespace ravu2::gtk {
namespace {

constexpr const char* kScheme = "ravu2";

// The page side of the bridge: events arrive as (name, JSON text) arguments
// of a fixed function, never as script text built from their contents.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const listeners = new Map();
  window.__RAVU2__ = {
    invoke(request) {
      return window.webkit.messageHandlers.ipc_invoke.postMessage(JSON.stringify({ request }))
        .then((text) => JSON.parse(text));
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },
    deliver(name, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const fn of listeners.get(name) ?? []) { try { fn({ event: name, payload }); } catch (e) { console.error(e); } }
    },
  };
})();
)JS";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = find_page_asset(path ? path : "/");
    if (!asset) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), gssize(asset->data.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(asset->data.size()));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                "default-src 'self' ravu2:; script-src 'self' ravu2:; style-src 'self' ravu2: 'unsafe-inline'; img-src 'self' ravu2: data: https:; connect-src 'self' ravu2:");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

struct HandlerContext {
    GtkShell* shell;
    std::string label;
};

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
    auto* hc = static_cast<HandlerContext*>(user);
    Application* application = hc->shell->application();
    char* text = jsc_value_to_string(value);
    std::string args = text ? text : "";
    g_free(text);
    if (application == nullptr) {
        webkit_script_message_reply_return_error_message(reply, "application is not ready");
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    application->dispatch_invoke("ipc_invoke", std::move(args), hc->label, [reply](bool accepted, std::string out) {
        on_main_thread([reply, accepted, out = std::move(out)] {
            if (accepted) {
                JSCContext* ctx = jsc_context_new();
                JSCValue* v = jsc_value_new_string(ctx, out.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                g_object_unref(ctx);
            } else {
                webkit_script_message_reply_return_error_message(reply, out.c_str());
            }
            webkit_script_message_reply_unref(reply);
        });
    });
    return TRUE;
}

}  // namespace

void on_main_thread(std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
                               [](gpointer p) -> gboolean {
                                   (*static_cast<std::function<void()>*>(p))();
                                   return G_SOURCE_REMOVE;
                               },
                               heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GtkShell::GtkShell(GtkApplication* gapp) : gapp_(gapp) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_page, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    main_thread_ = std::this_thread::get_id();
}

TrayFacility* GtkShell::tray_facility() {
    std::call_once(tray_loaded_, [this] {
        tray_ = TrayIndicator::load(
            [](void* self, const char* id) {
                if (Application* app = static_cast<GtkShell*>(self)->application()) app->handle_menu_event(id);
            },
            this, main_thread_);
    });
    return tray_.get();
}

void GtkShell::remove_tray() {
    if (auto* tray = tray_facility()) static_cast<TrayIndicator*>(tray)->remove_all();
}

GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

Status GtkShell::create_window(std::string_view label_view) {
    std::string label(label_view);
    on_main_thread([this, label] {
        if (find(label)) return;
        Window w;
        w.page = label == "main" ? "index.html" : label + ".html";
        w.window = gtk_application_window_new(gapp_);
        gtk_window_set_title(GTK_WINDOW(w.window), "RAVU2");
        gtk_window_set_default_size(GTK_WINDOW(w.window), 400, 760);
        if (label == "main") {
            // The main window's entry: at least 400 x 760, centred, resizable, without decorations.
            GdkGeometry min{};
            min.min_width = 400;
            min.min_height = 760;
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &min, GDK_HINT_MIN_SIZE);
            gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
            gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
        }
        gtk_window_set_decorated(GTK_WINDOW(w.window), FALSE);
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        webkit_user_content_manager_add_script(
            ucm, webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        g_signal_connect_data(ucm, "script-message-with-reply-received::ipc_invoke", G_CALLBACK(on_ipc_message),
                              new HandlerContext{this, label},
                              [](gpointer p, GClosure*) { delete static_cast<HandlerContext*>(p); }, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc_invoke", nullptr);
        w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        std::string uri = std::string(kScheme) + "://app/" + w.page;
        webkit_web_view_load_uri(w.view, uri.c_str());
        gtk_widget_show_all(w.window);
        windows_.emplace(label, w);
        using Forget = std::pair<GtkShell*, std::string>;
        GCallback on_destroy = G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* p = static_cast<Forget*>(data);
            p->first->windows_.erase(p->second);
        });
        g_signal_connect_data(w.window, "destroy", on_destroy, new Forget(this, label),
                              [](gpointer p, GClosure*) { delete static_cast<Forget*>(p); }, GConnectFlags(0));
    });
    return {};
}

void GtkShell::deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) {
    Window* w = find(label);
    if (!w || !w->view) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        w->view, "window.__RAVU2__ && window.__RAVU2__.deliver(name, payload);", -1, g_variant_builder_end(&b),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::emit_all(std::string_view event, const json& payload) {
    std::string e(event), p = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    on_main_thread([this, e, p] {
        for (auto& [label, w] : windows_) deliver_event(label, e, p);
    });
}

void GtkShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    std::string l(window_label), e(event), p = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    on_main_thread([this, l, e, p] { deliver_event(l, e, p); });
}

bool GtkShell::has_window(std::string_view label) {
    // Read on the calling thread; the map only changes on the main thread.
    return windows_.contains(label);
}

Status GtkShell::window_op(std::string_view label_view, WindowOp op) {
    std::string label(label_view);
    on_main_thread([this, label, op] {
        Window* w = find(label);
        if (!w) return;
        GtkWindow* win = GTK_WINDOW(w->window);
        switch (op) {
            case WindowOp::Show: gtk_widget_show_all(w->window); break;
            case WindowOp::Hide: gtk_widget_hide(w->window); break;
            case WindowOp::Focus: gtk_window_present(win); break;
            case WindowOp::Minimize: gtk_window_iconify(win); break;
            case WindowOp::ToggleMaximize:
                if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
                else gtk_window_maximize(win);
                break;
            case WindowOp::Close:
            case WindowOp::Destroy: gtk_widget_destroy(w->window); break;
            case WindowOp::StartDragging: break;
        }
    });
    return {};
}

std::optional<bool> GtkShell::window_maximized(std::string_view label) {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
}

Status GtkShell::set_clipboard(const std::string& text) {
    on_main_thread([text] {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
    });
    return {};
}

void GtkShell::reveal_main_window() {
    if (Window* w = find("main")) {
        gtk_widget_show_all(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
    } else {
        create_window("main");
    }
}

void GtkShell::exit_process(int code) {
    on_main_thread([this, code] {
        exit_code_ = code;
        spdlog::default_logger()->flush();
        std::fflush(stdout);
        std::_Exit(code);
    });
}

}  // namespace ravu2::gtk
