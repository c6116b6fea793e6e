#pragma once
// What the two diagnostic exports share: the file-name slug, the time texts,
// the pretty JSON form and the desktop folder they write to.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::diagnostics {

inline constexpr std::string_view kAppNameSlug = "ravu2";

// Current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_now_utc();
// Current local time in the pattern "%Y%m%d_%H%M%S".
std::string local_file_stamp();
// Two-space indentation, ": ", keys in byte order, no trailing line break.
std::string pretty_json(const json& value);
// The desktop folder, or the lookup's error text.
std::expected<std::filesystem::path, std::string> desktop_folder(App& app);
// The details of an export failure that the pages word for the user: {"reason": a word such
// as "noDesktopFolder"} and, when the system said why, {"detail": its text}. The message
// beside them is the log's English sentence, which the pages never read for the cause.
json export_failure_cause(std::string_view cause, std::optional<std::string> detail = std::nullopt);
// Where `text` holds `credential` as a whole token, at or after `from`: no
// letter, digit or non-ASCII byte joins on to either end, so "demo" is found in
// "demo-hk" and "user demo", never in "demography"; npos when nowhere.
std::size_t find_credential_token(std::string_view text, std::string_view credential, std::size_t from = 0);
// Writes (creating or replacing) a file readable by its owner only; an error text on failure.
std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ravu2::diagnostics
