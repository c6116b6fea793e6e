#pragma once
// Desktop openers: a web address in the default browser, the date-and-time
// settings. Programs are started with an argument list, never through a shell.

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::auth {

// Validates (http/https only) and opens the normalised address; waits for the
// opener. "INTERNAL_ERROR" "Failed to open external URL" {"reason"} when no
// opener could be started or it exited unsuccessfully. Blocking.
Status open_external_url(std::string_view url);

// Opens a local file with the desktop's default application for it and waits
// for the opener. The error text of the failure, or nothing. Blocking.
std::optional<std::string> open_with_default_app(const std::string& path);

// Starts the first settings program that can be started, without waiting. Never fails.
void open_time_settings();

}  // namespace ravu2::auth
