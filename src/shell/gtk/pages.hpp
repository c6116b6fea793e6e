#pragma once
// The page files the executable carries inside itself.
#include <optional>
#include <string>
#include <string_view>

namespace ravu2::gtk {

struct PageAsset {
    std::string_view data;
    std::string mime;
};

// Looks up "/index.html" and friends; "/" means the main page.
std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace ravu2::gtk
