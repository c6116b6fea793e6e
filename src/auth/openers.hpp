#pragma once
// Desktop openers: a web address in the default browser, the date-and-time
// settings. Programs are started with an argument list, never through a shell.

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::auth {

// Validates (http/https only) and opens the normalised address; waits for the
// opener. "INTERNAL_ERROR" "Failed to open external URL" {"reason", "url"} when no
// opener could be started or it exited unsuccessfully; the opener's words go to
// the log. `shown` is the address the log line and "url" name instead of the one
// opened (an automatic-login link's plain page); by default the normalised address.
// Blocking.
Status open_external_url(std::string_view url, const std::optional<std::string>& shown = std::nullopt);

// The page an automatic-login link leads to, named without the link's sign-in
// token: the redirect path taken against the link's address, with the link's own
// query, fragment and credentials left out ("https://billing.example/dologin.php?token=..."
// and "supporttickets.php" give "https://billing.example/supporttickets.php"; without a
// redirect path the link's folder). Only the link's host when that cannot be built.
std::string auto_login_page_address(std::string_view link, const std::optional<std::string>& redirect_path);

// Opens a local file with the desktop's default application for it and waits
// for the opener. The error text of the failure, or nothing. Blocking.
std::optional<std::string> open_with_default_app(const std::string& path);

// Starts the first settings program that can be started, without waiting. Never fails.
void open_time_settings();

}  // namespace ravu2::auth
