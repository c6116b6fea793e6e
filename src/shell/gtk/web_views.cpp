/*
 * Builds the shared web context, which serves embedded pages through a private URI scheme, and the
 * views that show only those pages. create_web_context has to run first, because create_web_view
 * asks the shell for that context. A page message enters on_page_message, which checks it and
 * passes it to the shell or, for "ipc_invoke", to the application, whose answer returns to the
 * main thread before reply_value or reply_error touches WebKit. Signal handlers on each view
 * settle navigation, new windows and permissions, and record the latest button press for
 * last_press.
 */
#include "shell/gtk/web_views.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/pages/page_table.hpp"

namespace ravu2::gtk {
namespace {

constexpr const char* kPressKey = "ravu2-last-press";

bool is_application_uri(const char* uri) {
    if (uri == nullptr) return false;
    const std::string origin = std::string(kPageOrigin) + "/";
    return std::string_view(uri).starts_with(origin) || std::string_view(uri) == kPageOrigin;
}

// --- the page scheme ------------------------------------------------------

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is looked up as an empty one. The nonce generator is passed as a function, so
    // the page table can draw a fresh value for a response.
    auto response = pages::serve(pages::embedded_pages(), path ? path : "", pages::random_nonce);
    if (!response) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The GBytes only borrows the buffer, and its free function deletes the string once
    // the last reference is gone.
    auto* body = new std::string(std::move(response->body));
    const gint64 size = gint64(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
    const std::string mime = response->mime;
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (response->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream below.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// --- automation (end-to-end tests) -----------------------------------------

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer shell) {
    return static_cast<GtkShell*>(shell)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
    const std::string version(kAppVersion);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are missing from the version text keep their zero: "2.5" is reported as 2, 5, 0.
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal and is given the shell's existing main
    // view, not a new one.
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), shell);
}

// --- the view's policies ---------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Must come before the cast below: a response decision is not a navigation decision. FALSE
    // leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window is refused even when it points to an application page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_application_uri(uri)) {
        // Links leave through "app:openExternal"; nothing else navigates away.
        spdlog::warn("[shell] refused navigation to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

// Null tells WebKit that no view was made, so the page's request to open a window ends here.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The clipboard is the only permission the pages ask for.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
}

// Double and triple clicks arrive as additional events of other types and are skipped, so the
// stored press is a plain one. FALSE lets the event travel on to the page.
gboolean remember_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->type == GDK_BUTTON_PRESS) {
        auto* p = static_cast<PointerPress*>(g_object_get_data(G_OBJECT(widget), kPressKey));
        if (p != nullptr) *p = {event->button, gint(event->x_root), gint(event->y_root), event->time};
    }
    return FALSE;
}

// --- the bridge ------------------------------------------------------------

struct BridgeContext {
    GtkShell* shell;
    // A copy, since the context lives longer than the argument of create_web_view it is made from.
    std::string label;
    // Borrowed: the view holds the content manager whose signal closure owns this context.
    WebKitWebView* view;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
    auto* bc = static_cast<BridgeContext*>(user);
    // Tested for each message against the address the view shows at that moment, not once at
    // creation.
    if (!is_application_uri(webkit_web_view_get_uri(bc->view))) {
        reply_error(reply, "not an application page");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // ends in the "malformed command" reply.
    json message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply_error(reply, "malformed command");
        return TRUE;
    }
    const std::string command = message["cmd"].get<std::string>();
    json args = message.value("args", json::object());
    Application* application = bc->shell->application();
    // The answer is made in the script context the message came in (WebKit's
    // own); a value of any other context must not go back to WebKit.
    PageReply answer{reply, jsc_value_get_context(value)};
    // Shell commands branch off before the null check below, so they are passed on even while
    // there is no application yet.
    if (command != "ipc_invoke") {
        bc->shell->page_command(bc->label, command, args, answer);
        return TRUE;
    }
    if (application == nullptr) {
        reply_error(reply, "application is not ready");
        return TRUE;
    }
    // Both are released by the main-thread step below, never on the worker
    // that runs the call.
    webkit_script_message_reply_ref(reply);
    g_object_ref(answer.context);
    // The window label comes from the bridge context and not from the message, so a page cannot
    // name another window as the caller.
    application->dispatch_invoke("ipc_invoke", args.dump(), bc->label, [answer](bool accepted, std::string out) {
        on_main_thread([answer, accepted, out = std::move(out)] {
            if (accepted) reply_value(answer, out);
            else reply_error(answer.reply, out);
            webkit_script_message_reply_unref(answer.reply);
            g_object_unref(answer.context);
        });
    });
    return TRUE;
}

}  // namespace

std::string page_uri(std::string_view page) { return std::string(kPageOrigin) + "/" + std::string(page); }

// The text is handed over as one JavaScript string and is not parsed here. The local reference to
// the value is dropped once WebKit has received it.
void reply_value(const PageReply& answer, const std::string& json_text) {
    JSCValue* v = jsc_value_new_string(answer.context, json_text.c_str());
    webkit_script_message_reply_return_value(answer.reply, v);
    g_object_unref(v);
}

// Needs no script context, which lets on_page_message reject a message before it has built a
// PageReply.
void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
}

// Returns a copy. Before the first press all fields are zero, so button 0 means that nothing has
// been pressed yet.
PointerPress last_press(WebKitWebView* view) {
    auto* p = static_cast<PointerPress*>(g_object_get_data(G_OBJECT(view), kPressKey));
    return p ? *p : PointerPress{};
}

// Builds that trust the certificate file named by RAVU2_CA_FILE (local runs
// against the stand-in service) let the pages load pictures from loopback
// servers too: every certificate in that file is accepted for the loopback
// host names, the way the core's HTTP client accepts them.
static void allow_local_server_certificates(WebKitWebContext* context) {
    const auto& cfg = build_config();
    auto it = cfg.find("trustCaFileFromEnv");
    // Does nothing unless the build setting is present, is a boolean and is true; the environment
    // variable alone has no effect.
    if (it == cfg.end() || !it->is_boolean() || !it->get<bool>()) return;
    const char* file = std::getenv("RAVU2_CA_FILE");
    if (file == nullptr || *file == '\0') return;
    GError* error = nullptr;
    GList* certs = g_tls_certificate_list_new_from_file(file, &error);
    if (error != nullptr) {
        g_error_free(error);
        return;
    }
    // Each certificate is registered once per host name, so a file with two certificates leads to
    // four calls.
    for (GList* c = certs; c != nullptr; c = c->next) {
        for (const char* host : {"127.0.0.1", "localhost"})
            webkit_web_context_allow_tls_certificate_for_host(context, G_TLS_CERTIFICATE(c->data), host);
    }
    g_list_free_full(certs, g_object_unref);
}

WebKitWebContext* create_web_context(GtkShell& shell, bool automation) {
    // Website data (local storage above all) lives under the application's own
    // folders, so the pages' stored values survive a restart.
    auto data = default_app_dir(AppDir::Data);
    auto cache = default_app_dir(AppDir::Cache);
    const std::string data_dir = data ? (*data / "webview").string() : std::string();
    const std::string cache_dir = cache ? (*cache / "webview").string() : std::string();
    // Without a data folder the manager is ephemeral: pages still work, but what they store is
    // gone when the program ends.
    WebKitWebsiteDataManager* manager =
        data ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
    // The data manager can be set only at construction, hence g_object_new with the property. The
    // context keeps its own reference, so the local one is dropped.
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    allow_local_server_certificates(context);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        // The shell is passed as a bare pointer and has to outlive the context's use of this
        // signal.
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
    return context;
}

WebKitWebView* create_web_view(GtkShell& shell, const std::string& label, bool automation) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The pattern spells out the scheme, so it must change together with kPageScheme or the bridge
    // script is no longer injected.
    const char* allow[] = {"ravu2://*/*", nullptr};
    // Injection at document start puts the bridge in place before the page's own scripts run;
    // embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-webrtc", TRUE, "enable-media-stream", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "javascript-can-access-clipboard", TRUE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);
    webkit_settings_set_user_agent_with_application_details(settings, std::string(kProductName).c_str(),
                                                            std::string(kAppVersion).c_str());
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(),
                                              "user-content-manager", ucm, "settings", settings,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // Made after the view because it stores the view's pointer. The closure's destroy function
    // deletes it when the signal handler goes away.
    auto* bc = new BridgeContext{&shell, label, view};
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_page_message), bc,
                          [](gpointer p, GClosure*) { delete static_cast<BridgeContext*>(p); }, GConnectFlags(0));
    // Registered after the signal is connected, so no message can arrive without a receiver. The
    // name must equal the detail in the signal string above.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
    g_object_unref(ucm);

    // Attached to the view and deleted with it; remember_press overwrites this one object in
    // place.
    g_object_set_data_full(G_OBJECT(view), kPressKey, new PointerPress{},
                           [](gpointer p) { delete static_cast<PointerPress*>(p); });
    g_signal_connect(view, "button-press-event", G_CALLBACK(remember_press), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
    if (automation) {
        // The automation session closes its browsing context through the view.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
            // gtk_widget_get_toplevel returns the topmost widget even when it is not a window,
            // hence the type check before destroying it.
            if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v)); GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
        }), nullptr);
    }
    // A new widget carries a floating reference, which the container it is added to takes over.
    return view;
}

}  // namespace ravu2::gtk
