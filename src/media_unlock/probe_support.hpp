#pragma once
// Pieces the probes share: item construction, the two common outcomes and
// small text tests.

#include <string>
#include <string_view>

#include "media_unlock/media_unlock.hpp"

namespace ravu2::media_unlock::detail {

MediaUnlockItem make_item(std::string_view id, std::string_view name, std::string_view category);
// "https://{host}{path}".
std::string https_url(std::string_view host, std::string_view path);
void set(MediaUnlockItem& item, MediaUnlockStatus status, std::string details);
// Request failure: "failed" with the client's error text.
void request_failure(MediaUnlockItem& item, const std::string& error);
// HTTP status outcome: "failed" with "HTTP {status}".
void http_status_outcome(MediaUnlockItem& item, long status);
bool contains(std::string_view text, std::string_view needle);
std::string ascii_lower(std::string_view text);
// The quoted value of key K: between "\"K\":\"" and the next double quote.
std::optional<std::string_view> quoted_value(std::string_view text, std::string_view key);
std::string key_marker(std::string_view key);
// Only tab and visible ASCII.
bool is_visible_ascii(std::string_view text);
bool in_range(long status, long lo, long hi);

}  // namespace ravu2::media_unlock::detail
