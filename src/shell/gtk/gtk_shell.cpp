/*
 * Implements the desktop side of the core with GTK windows that each hold one WebKit view. Window
 * records are kept by label and used on the main thread; calls that return a result wait for that
 * thread, the others hand over copies of their data. GTK signals look up the record by label,
 * update it and pass window events to the core. Closing the main window or quitting first puts a
 * question to its page, and the answer or a time limit decides. Events reach pages as arguments of
 * a JavaScript call, and page_command() handles what pages send back.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <vector>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/web_views.hpp"
#include "window/window.hpp"

namespace ravu2::gtk {

// The record for one open window, owned by the shell's map from build() until the "destroy"
// signal. The GTK pointers are borrowed: the record frees neither widget, and both are valid only
// while it is in the map.
struct GtkShell::Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The last size a configure-event reported. It starts at 0 by 0, so the first real size counts
    // as a change.
    int width = 0, height = 0;
    // Follows the window-state-event, so it holds what the desktop last reported and not what was
    // last requested.
    bool maximized = false;
    // Every close of the main window waits for its page: `close_asked` while the page answers
    // a close, `close_confirmed` once the close may go ahead. `question` is the one question
    // to the page under way (a close, a quit or both wait on it).
    bool close_asked = false;
    bool close_confirmed = false;
    // Not owned: the question frees itself, and settle() clears this pointer before it runs the
    // callbacks.
    CloseQuestion* question = nullptr;
};

namespace {

// Invalid UTF-8 is replaced instead of making dump() throw, so one stray byte does not lose the
// event. The GVariant string built from this text must be valid UTF-8 as well.
std::string payload_text(const json& payload) { return payload.dump(-1, ' ', false, json::error_handler_t::replace); }

Status missing(std::string_view label) {
    return fail("WINDOW_CONTROL_FAILED", "window not found: " + std::string(label));
}

}  // namespace

// The tray is loaded on the first request, and call_once makes simultaneous first callers wait for
// that one load. When the load gives null, later calls return null without trying again.
TrayFacility* GtkShell::tray_facility() {
    std::call_once(tray_loaded_, [this] {
        tray_ = TrayIndicator::load(
            [](void* self, const char* id) {
                // The callback is a plain function that cannot capture, so the shell arrives
                // through `self`. A menu event is dropped while no application is attached.
                if (Application* app = static_cast<GtkShell*>(self)->application()) app->handle_menu_event(id);
            },
            this, main_thread_);
    });
    return tray_.get();
}

GtkShell::GtkShell(ShellOptions options, std::function<void()> last_window_gone)
    : options_(options), last_window_gone_(std::move(last_window_gone)) {
    // The constructing thread is recorded as the main thread, so the shell has to be created on
    // the thread that runs GTK.
    main_thread_ = std::this_thread::get_id();
    context_ = create_web_context(*this, options_.automation);
}

// Defined here and not in the header because destroying the map's unique_ptrs needs the complete
// Window type.
GtkShell::~GtkShell() = default;

// Takes no lock, so it belongs on the main thread. The pointer is good until forget() runs for
// that label; code that continues later keeps the label and looks it up again.
GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Reads the separate label set under its mutex and leaves the window map alone, so other threads
// can ask without waiting for the main thread.
bool GtkShell::has_window(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

// `label` must not refer to the string inside the record: the first erase frees the record and the
// text is needed again for the second.
void GtkShell::forget(const std::string& label) {
    windows_.erase(label);
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
}

// Main thread only. A label that is already open returns its existing window, and the rest of
// `spec` is then ignored: no new title, size or page load.
GtkShell::Window* GtkShell::build(const WindowSpec& spec) {
    if (Window* existing = find(spec.label)) return existing;
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->label = spec.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, spec.width, spec.height);
    // With both minimums at 0 no hint is set and the window keeps GTK's own minimum.
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry min{};
        min.min_width = spec.min_width;
        min.min_height = spec.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &min, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, spec.decorated ? TRUE : FALSE);
    gtk_window_set_resizable(win, TRUE);
    if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

    w->view = create_web_view(*this, spec.label, options_.automation);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // Showing a window does not show its children, so the view is shown now; the window itself
    // stays hidden until the end of build().
    gtk_widget_show(GTK_WIDGET(w->view));

    using Ctx = std::pair<GtkShell*, std::string>;
    // Each handler owns its own copy of the shell pointer and label, deleted by `drop` when the
    // signal is disconnected; the last handler takes this original. The label is kept instead of a
    // Window pointer because the record may be gone when a signal arrives.
    auto* ctx = new Ctx(this, spec.label);
    auto drop = [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); };
    g_signal_connect_data(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        // TRUE stops GTK from destroying the window. A held close is not reported to the core;
        // CloseRequested goes out on the later pass, once the page has let the window go.
        if (Window* win = c->first->find(c->second); win && c->first->hold_close(*win)) return TRUE;
        c->first->window_event(c->second, WindowEvent::CloseRequested);
        return FALSE;  // not held: the window is destroyed
    }), new Ctx(*ctx), drop, GConnectFlags(0));
    g_signal_connect_data(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        // This signal also comes when the window merely moves, so only a changed size is passed on
        // as Resized.
        if (Window* win = c->first->find(c->second); win && (win->width != e->width || win->height != e->height)) {
            win->width = e->width;
            win->height = e->height;
            c->first->window_event(c->second, WindowEvent::Resized);
        }
        return FALSE;
    }), new Ctx(*ctx), drop, GConnectFlags(0));
    g_signal_connect_data(w->window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        // Other state changes, such as focus or minimizing, are ignored here. The record is
        // updated before the event goes out, so the core reads the new state while handling it.
        if ((e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0) return FALSE;
        if (Window* win = c->first->find(c->second)) win->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        c->first->window_event(c->second, WindowEvent::Resized);
        return FALSE;
    }), new Ctx(*ctx), drop, GConnectFlags(0));
    g_signal_connect_data(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        GtkShell* shell = c->first;
        // The record goes first, so the core no longer finds the window while it handles
        // Destroyed. The label used afterwards lives in the handler's own copy.
        shell->forget(c->second);
        shell->window_event(c->second, WindowEvent::Destroyed);
        // Tested after the event: if the core opened another window in response to Destroyed, the
        // map is not empty and the callback is not run.
        if (shell->windows_.empty() && shell->last_window_gone_) shell->last_window_gone_();
    }), ctx, drop, GConnectFlags(0));

    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(spec.label);
    }
    // The window is registered before its page starts loading, so a command the page sends early
    // already finds it.
    windows_.emplace(spec.label, std::move(owned));
    const std::string uri = page_uri(spec.page);
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (spec.visible) gtk_widget_show(w->window);
    return w;
}

// One question to a page before its window closes: answered by the page or by the bound,
// whichever comes first; the other finds `done` set. Whoever needs the answer meanwhile
// waits on the same question. Freed when both the page's reply and the bound have run.
struct GtkShell::CloseQuestion {
    // Must outlive the question, which exists until the time limit has passed even if the page
    // answers at once, because the timer is not cancelled.
    GtkShell* shell = nullptr;
    // A label and not a Window pointer, since the window can be destroyed while the question is
    // open.
    std::string label;
    std::vector<std::function<void(bool stay)>> waiting;
    bool done = false;
    int refs = 2;

    // Delivers the first answer to everyone waiting and ignores later ones. `done` is set before
    // the callbacks run, so the answer cannot be given twice.
    void settle(bool stay) {
        if (done) return;
        done = true;
        // Detached before the callbacks run: one that asks again then starts a new question
        // instead of growing the list being walked. The comparison spares the question of a newer
        // window with the same label.
        if (Window* w = shell->find(label); w != nullptr && w->question == this) w->question = nullptr;
        for (auto& then : waiting) then(stay);
        waiting.clear();
    }
    // May delete the object, so the caller must not touch it afterwards. This also requires that a
    // question is created with new.
    void release() {
        if (--refs == 0) delete this;
    }
};

// Calls `then` later with the page's answer. If a question is already open the caller joins it, so
// a quit requested during a close gets the same answer, in the order of asking, and the page is
// asked once.
void GtkShell::ask_page_before_close(Window& w, std::function<void(bool stay)> then) {
    if (w.question != nullptr) {
        w.question->waiting.push_back(std::move(then));
        return;
    }
    auto* q = new CloseQuestion{this, w.label, {}};
    q->waiting.push_back(std::move(then));
    w.question = q;
    g_timeout_add(kBeforeCloseBoundMs, +[](gpointer p) -> gboolean {
        auto* q = static_cast<CloseQuestion*>(p);
        if (!q->done) spdlog::warn("[window] The page did not answer before closing within {} ms; closing", kBeforeCloseBoundMs);
        // Silence counts as "do not stay", so a page that hangs cannot keep its window open. After
        // an earlier answer this does nothing and the timer only gives up its reference.
        q->settle(false);
        q->release();
        return G_SOURCE_REMOVE;
    }, q);
    webkit_web_view_call_async_javascript_function(
        w.view, kBeforeCloseCall, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
            auto* q = static_cast<CloseQuestion*>(p);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Only the exact string "stay" keeps the window. A script error, no value or any other
            // result lets the close go ahead.
            bool stay = false;
            if (value != nullptr) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    stay = g_strcmp0(text, "stay") == 0;
                    g_free(text);
                }
                g_object_unref(value);
            }
            if (error != nullptr) {
                spdlog::warn("[window] Asking the page before closing failed: {}", error->message);
                g_error_free(error);
            }
            // Comes too late once the time limit has settled the question: a "stay" arriving then
            // changes nothing.
            q->settle(stay);
            q->release();
        },
        q);
}

// Tells the delete-event handler whether to keep the window. For the main window the first close
// asks the page and returns true, repeated closes meanwhile return true without asking again, and
// the close after confirmation returns false. Other windows are never held.
bool GtkShell::hold_close(Window& w) {
    if (w.label != window::kMainLabel || w.close_confirmed) return false;
    if (w.close_asked) return true;  // the page is answering already
    w.close_asked = true;
    ask_page_before_close(w, [this, label = w.label](bool stay) { close_after_page(label, stay); });
    return true;
}

// Reports on the main thread whether quitting may proceed. Without a main window there is no page
// to ask, so the answer is an immediate yes.
void GtkShell::before_quit(std::function<void(bool go_ahead)> answer) {
    on_main_thread([this, answer = std::move(answer)]() mutable {
        Window* w = find(window::kMainLabel);
        if (w == nullptr || w->view == nullptr) return answer(true);
        ask_page_before_close(*w, [this, answer = std::move(answer)](bool stay) {
            // The page kept its window to say why its work failed: bring it forward.
            if (Window* main = stay ? find(window::kMainLabel) : nullptr) gtk_window_present(GTK_WINDOW(main->window));
            // The sense is turned round: the page's "stay" means that the quit does not go ahead.
            answer(!stay);
        });
    });
}

// Continues a held close once the answer is in. The window is looked up again because it may have
// been destroyed in the meantime.
void GtkShell::close_after_page(const std::string& label, bool stay) {
    Window* w = find(label);
    if (w == nullptr) return;
    // Cleared for either answer; after a "stay", the next attempt to close must be able to ask the
    // page again.
    w->close_asked = false;
    if (stay) return;
    // Must be set before the close below. That raises delete-event a second time, and without the
    // flag hold_close() would ask the page again instead of letting go.
    w->close_confirmed = true;
    gtk_window_close(GTK_WINDOW(w->window));
}

// Events that occur while no application is attached are dropped.
void GtkShell::window_event(const std::string& label, WindowEvent event) {
    if (application_ != nullptr) window::handle_window_event(application_->app(), label, event);
}

// Builds the main window if it is not there yet, so it needs the main thread. The returned view
// still belongs to its window.
WebKitWebView* GtkShell::main_view() {
    Window* w = find("main");
    if (w == nullptr) w = build(window::main_window_spec());
    return w->view;
}

// Waits for the main thread, which is why `spec` can be captured by reference and why the window
// exists on return. Opening a label that is already open also succeeds, but neither shows nor
// focuses that window.
Status GtkShell::open_window(const WindowSpec& spec) {
    on_main_thread_sync([&] { build(spec); });
    return {};
}

// The main window is the only one that can be made from its label alone; for others the caller
// supplies a spec to open_window().
Status GtkShell::create_window(std::string_view label) {
    if (label != "main") return fail("WINDOW_CONTROL_FAILED", "no window entry for " + std::string(label));
    return open_window(window::main_window_spec());
}

// Passes the event name and the JSON text as two string arguments, so neither is spliced into
// script source. Main thread only.
void GtkShell::deliver(Window& w, const std::string& event, const std::string& payload_json) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // WebKit only reads the arguments and never takes the floating reference,
    // so it is taken and dropped here; otherwise every payload stays in memory.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&b));
    // No callback is given, so delivery is not confirmed and a failure inside the page goes
    // unreported.
    webkit_web_view_call_async_javascript_function(w.view, kDeliverEventCall, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
}

// The name is copied and the payload turned into text before the hand-over, since the caller's
// views may be gone when the lambda runs. The text is made once and shared by all windows.
void GtkShell::emit_all(std::string_view event, const json& payload) {
    on_main_thread([this, e = std::string(event), p = payload_text(payload)] {
        for (auto& [label, w] : windows_) deliver(*w, e, p);
    });
}

// If no window has this label by the time the lambda runs, the event is dropped without an error.
void GtkShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    on_main_thread([this, l = std::string(window_label), e = std::string(event), p = payload_text(payload)] {
        if (Window* w = find(l)) deliver(*w, e, p);
    });
}

// Success means the window was found and the request made. Window managers carry out several of
// these later or not at all, so window_maximized() can still give the old state right after
// Maximize.
Status GtkShell::window_op(std::string_view label_view, WindowOp op) {
    Status result;
    on_main_thread_sync([&] {
        Window* w = find(label_view);
        if (w == nullptr) {
            result = missing(label_view);
            return;
        }
        GtkWindow* win = GTK_WINDOW(w->window);
        switch (op) {
            case WindowOp::Show: gtk_widget_show(w->window); break;
            case WindowOp::Hide: gtk_widget_hide(w->window); break;
            // gtk_window_present() also shows a hidden window and restores a minimized one.
            case WindowOp::Focus: gtk_window_present(win); break;
            case WindowOp::Minimize: gtk_window_iconify(win); break;
            case WindowOp::Unminimize: gtk_window_deiconify(win); break;
            case WindowOp::Maximize: gtk_window_maximize(win); break;
            case WindowOp::Unmaximize: gtk_window_unmaximize(win); break;
            case WindowOp::ToggleMaximize:
                // Decides by the last reported state, so two toggles in quick succession may both
                // see the same value and ask for the same thing.
                if (w->maximized) gtk_window_unmaximize(win);
                else gtk_window_maximize(win);
                break;
            case WindowOp::Close:
                // The page's own close control: like the window manager's close, the window
                // waits for its page to finish its work (see hold_close).
                gtk_window_close(win);
                break;
            // Skips delete-event: the page is not asked and CloseRequested is not sent, only
            // Destroyed. The record is freed during this call, so `w` must not be used after it.
            case WindowOp::Destroy: gtk_widget_destroy(w->window); break;
            case WindowOp::StartDragging: start_dragging(*w); break;
            case WindowOp::Reload:
                if (w->view) webkit_web_view_reload(w->view);
                break;
        }
    });
    return result;
}

// The window manager needs the button, screen position and time of the press that began the drag.
// A page command carries none of these, so the last press recorded for the view is used; button 0
// means there is none, and nothing happens.
void GtkShell::start_dragging(Window& w) {
    const PointerPress press = last_press(w.view);
    if (press.button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(press.button), press.root_x, press.root_y,
                               press.time);
}

// Empty when the label is unknown, which is different from false for a window that is not
// maximized.
std::optional<bool> GtkShell::window_maximized(std::string_view label) {
    std::optional<bool> out;
    on_main_thread_sync([&] {
        if (Window* w = find(label)) out = w->maximized;
    });
    return out;
}

std::optional<bool> GtkShell::window_minimized(std::string_view label) {
    std::optional<bool> out;
    on_main_thread_sync([&] {
        Window* w = find(label);
        if (w == nullptr) return;
        // Read from GDK directly, as the record keeps no minimized flag. A window not yet realized
        // has no GdkWindow and counts as not minimized.
        GdkWindow* gw = gtk_widget_get_window(w->window);
        out = gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
    return out;
}

Status GtkShell::set_window_title(std::string_view label, const std::string& title) {
    Status result;
    on_main_thread_sync([&] {
        if (Window* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
        else result = missing(label);
    });
    return result;
}

// Keeping a window above others is a request to the window manager, so success does not prove that
// it was honoured.
Status GtkShell::set_window_always_on_top(std::string_view label, bool on) {
    Status result;
    on_main_thread_sync([&] {
        if (Window* w = find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
        else result = missing(label);
    });
    return result;
}

// Carries out a command sent by the page in window `label`. Each case ends in one reply, null when
// done or an error, so the page is not left waiting. It touches windows directly and therefore
// runs on the main thread.
void GtkShell::page_command(const std::string& label, const std::string& command, const json& args,
                            const PageReply& page_reply) {
    WebKitScriptMessageReply* reply = page_reply.reply;
    auto answer = [&page_reply](const json& value) { reply_value(page_reply, value.dump()); };
    switch (classify_page_command(command)) {
        case PageCommand::Emit:
        case PageCommand::EmitTo: {
            // contains() has to come first: operator[] on a const object is undefined for a
            // missing key.
            const json* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
            if (event == nullptr || !event->is_string()) {
                reply_error(reply, command + ": missing event name");
                return;
            }
            // value() throws on anything but an object, but the event check above has already
            // established that `args` is one.
            const json payload = args.value("payload", json(nullptr));
            const json target = args.value("target", json(nullptr));
            // A target with kind "AnyLabel" and label "main" reaches that window alone. EmitTo
            // with another kind of target, or without a text label, goes to all windows just as
            // Emit does.
            if (classify_page_command(command) == PageCommand::EmitTo && target.is_object() &&
                target.value("kind", "") == "AnyLabel" && target.contains("label") && target["label"].is_string())
                emit_to(target["label"].get<std::string>(), event->get<std::string>(), payload);
            else
                emit_all(event->get<std::string>(), payload);
            answer(nullptr);
            return;
        }
        case PageCommand::StartDragging:
            if (Window* w = find(label)) start_dragging(*w);
            answer(nullptr);
            return;
        case PageCommand::ToggleMaximize:
            if (Window* w = find(label)) {
                if (w->maximized) gtk_window_unmaximize(GTK_WINDOW(w->window));
                else gtk_window_maximize(GTK_WINDOW(w->window));
            }
            answer(nullptr);
            return;
        case PageCommand::Refused:
            spdlog::warn("[shell] refused page command {} from window {}", command, label);
            reply_error(reply, command + " not allowed");
            return;
    }
}

// Returns success once the text is handed over, without waiting for the clipboard. The lambda
// keeps its own copy of the text, as the caller's string may be gone by then.
Status GtkShell::set_clipboard(const std::string& text) {
    on_main_thread([text] {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
    });
    return {};
}

void GtkShell::exit_process(int code) {
    on_main_thread([code] {
        // std::_Exit() runs no destructors or exit handlers and need not flush streams, so the log
        // and stdout are flushed by hand first; otherwise their last lines could be lost.
        spdlog::default_logger()->flush();
        std::fflush(stdout);
        std::_Exit(code);
    });
}

}  // namespace ravu2::gtk
