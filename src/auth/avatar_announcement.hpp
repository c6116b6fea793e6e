#pragma once
// The signed-in user's picture as a data URL (cached per e-mail and size) and
// the maker's client announcement with this installation's shown counter.

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::auth {

std::optional<std::string> normalize_avatar_email(const json* value);
std::uint64_t normalize_avatar_size(const json* value);
std::string avatar_hash(std::string_view email);
std::string avatar_url(std::string_view email, std::uint64_t size);
std::string data_url(std::string_view bytes, const std::optional<std::string>& content_type);
// False for an empty file or an image whose format shows it was cut short.
bool cached_image_complete(std::string_view bytes);

// "app:getAvatar": {"dataUrl": text or null, "url": text}.
Task<Result<json>> get_avatar(App& app, const json& payload);
// "app:getClientAnnouncement": {"id","message","notifyTimes","shownTimes"}.
Task<Result<json>> get_client_announcement(App& app);
// "app:markClientAnnouncementShown": {"id","shownTimes"}.
Result<json> mark_client_announcement_shown(App& app, const json& payload);

}  // namespace ravu2::auth
