#pragma once
// The web context the windows share (the page scheme, website data under the
// application's folders, automation for end-to-end tests) and the views.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace ravu2::gtk {

class GtkShell;

inline constexpr std::string_view kPageScheme = "ravu2";
inline constexpr std::string_view kPageOrigin = "ravu2://app";

// "ravu2://app/<page>" for a page path with its query ("connections.html?tab=chain").
std::string page_uri(std::string_view page);

WebKitWebContext* create_web_context(GtkShell& shell, bool automation);
// A view showing application pages only, with the bridge installed for the window `label`.
WebKitWebView* create_web_view(GtkShell& shell, const std::string& label, bool automation);

// The last primary-button press a view received (what a window move starts from).
struct PointerPress {
    guint button = 0;
    gint root_x = 0;
    gint root_y = 0;
    guint32 time = 0;
};
PointerPress last_press(WebKitWebView* view);

// A page command waiting for its answer: the reply and the script context of
// the message it answers (owned by WebKit; main thread only).
struct PageReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Answers a page command with JSON text (a string of the message's own
// context), or rejects it.
void reply_value(const PageReply& answer, const std::string& json_text);
void reply_error(WebKitScriptMessageReply* reply, const std::string& message);

}  // namespace ravu2::gtk
