#pragma once
// The page side of the shell: the script every page of the application gets
// before its own scripts run, and the commands a page may send.

#include <string_view>

namespace ravu2::gtk {

// The script message handler (with reply) every view registers.
inline constexpr const char* kBridgeHandler = "tovan";

// Defines `__TOVAN_INTERNALS__` {invoke, transformCallback},
// `__TOVAN_EVENT_PLUGIN_INTERNALS__` {unregisterListener}, the event entry the
// shell calls with (event name, payload JSON text), and the drag region.
extern const char* const kBridgeScript;

// The page function the shell calls to hand over one event: its arguments are
// data (the event name and the payload's JSON text), never script text.
inline constexpr const char* kDeliverEventCall =
    "if (window.__TOVAN_DELIVER__) window.__TOVAN_DELIVER__(event, payload);";

// The page function the shell awaits before the main window closes (the window manager's
// close, the page's own close control) or the program quits: the page finishes its work (the
// settings screen saves) and answers "stay" when the window should stay open. Pages without
// the entry close at once.
inline constexpr const char* kBeforeCloseCall =
    "return window.__TOVAN_BEFORE_CLOSE__ ? await window.__TOVAN_BEFORE_CLOSE__() : 'close';";

// How long the shell waits for that answer, the only bound on it: a page that never answers
// does not keep the window.
inline constexpr unsigned kBeforeCloseBoundMs = 5000;

// The shell commands a page may send besides ipc_invoke. Every other command
// is refused: the pages need nothing else of the shell.
enum class PageCommand { Emit, EmitTo, StartDragging, ToggleMaximize, Refused };
PageCommand classify_page_command(std::string_view command);

}  // namespace ravu2::gtk
