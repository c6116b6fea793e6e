/*
 * Finds an embedded page file by its path and pairs the bytes with a content type chosen from the
 * file extension.
 */
#include "shell/gtk/pages.hpp"

#include <map>

namespace ravu2::gtk {

// Generated: the embedded page files as (path, bytes).
struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    unsigned long size;
};
extern const EmbeddedFile kEmbeddedPages[];
extern const unsigned long kEmbeddedPageCount;

namespace {
std::string mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".ttf")) return "font/ttf";
    if (ends(".json")) return "application/json";
    // Extensions are compared with case, so "LOGO.PNG" gets this generic type too.
    return "application/octet-stream";
}
}  // namespace

std::optional<PageAsset> find_page_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // Table paths are matched without the leading slash: "/" becomes "/index.html" and then
    // "index.html". One slash is removed, no more.
    if (path.front() == '/') path.remove_prefix(1);
    for (unsigned long i = 0; i < kEmbeddedPageCount; ++i) {
        if (path == kEmbeddedPages[i].path) {
            // The view points into the embedded table and copies nothing; `size` bounds it, as the
            // bytes need no terminating zero.
            return PageAsset{std::string_view(reinterpret_cast<const char*>(kEmbeddedPages[i].data), kEmbeddedPages[i].size),
                             mime_for(path)};
        }
    }
    return std::nullopt;
}

}  // namespace ravu2::gtk
