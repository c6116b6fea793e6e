#pragma once
// Standard base64 with "=" padding.

#include <optional>
#include <string>
#include <string_view>

namespace ravu2 {

std::string base64_encode(std::string_view bytes);
// The canonical form only: a length that is a multiple of four, padding only at
// the end of the last group, and no stray bits below it. The empty text is the
// empty value.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ravu2
