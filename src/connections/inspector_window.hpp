#pragma once
// The connections inspector window: one window labelled "connections_inspector"
// on "connections.html?tab=<tab>", opened on demand or brought to the front and
// told the tab through "inspector:navigate".

#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::connections {

inline constexpr std::string_view kInspectorLabel = "connections_inspector";

// Opens the inspector on `tab` ("connections" when none), trimmed; the tab must
// be one of connections, process, chain, diagnostics, media_unlock.
Status open_inspector_window(App& app, std::optional<std::string> tab);

// The last tab an open request accepted ("connections" until one did).
Result<std::string> inspector_target_tab(App& app);

// The inspector's title for a language setting value.
std::string inspector_title(std::string_view language);

}  // namespace ravu2::connections
