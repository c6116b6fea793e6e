#pragma once
// The core's own short texts (tray menu and tooltip, routing-mode names, the
// disconnecting status) in "en-US", "zh-CN" and "ru-RU".

#include <string>
#include <string_view>

namespace ravu2::shared_i18n {

// The text of `key` in the column of `locale`: exactly "zh-CN" or "ru-RU"
// select those columns, anything else English; an unknown key gives "".
std::string shared_i18n_message(std::string_view locale, std::string_view key);

// The locale rule: the language setting when not empty, else LANG (cut at its
// first ".", "_" -> "-"), else "en-US"; then "zh*" -> "zh-CN", "ru*" -> "ru-RU",
// anything else "en-US" (compared after lower-casing).
std::string resolve_locale(std::string_view language);

// shared_i18n_message(resolve_locale(language), key). Never fails.
std::string shared_message(std::string_view language, std::string_view key);

}  // namespace ravu2::shared_i18n
