#pragma once
// The page files the executable carries: Brotli-compressed bodies under
// "/index.html", "/connections.html" and "/assets/<name>-<hash>.<ext>", the
// SHA-256 sources of every script file, and the rules by which the custom
// scheme serves them. Nothing here knows about GTK; the table itself is
// generated at build time (make_page_table.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravu2::pages {

struct PageFile {
    std::string_view path;     // "/index.html", "/assets/index-1a2b3c4d.js"
    std::string_view brotli;   // the compressed body
    std::size_t size;          // the body's size once decompressed
};

struct PageTable {
    std::span<const PageFile> files;
    // "'sha256-<base64>'" of every script file in `files`, in table order.
    std::span<const std::string_view> script_hashes;
};

// The table compiled into this executable.
const PageTable& embedded_pages();

// The placeholder the pages carry as the nonce of their inline style element.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOVAN_STYLE_NONCE__";

struct PageResponse {
    std::string path;          // the table entry served
    std::string mime;
    std::string body;          // decompressed; the nonce filled in for HTML
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// The entry a request path resolves to: one trailing "/" dropped, percent-decoded,
// empty meaning index.html; then the path, path + ".html", path + "/index.html"
// and finally "/index.html". Each fallback is logged at debug level.
const PageFile* resolve(const PageTable& table, std::string_view request_path);

// The policy of one HTML response: the fixed directives, the script hashes after
// 'self' in script-src and the response's style nonce in style-src.
std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view nonce);

// Serves one request path (its query already removed): none when not even
// "/index.html" exists or a body cannot be decompressed. `nonce` gives the fresh
// style nonce of an HTML response (decimal text).
std::optional<PageResponse> serve(const PageTable& table, std::string_view request_path,
                                  const std::function<std::string()>& nonce);

// A fresh random style nonce: a 64-bit number from the system's generator, in decimal.
std::string random_nonce();

// Content type by file extension.
std::string_view mime_for(std::string_view path);

// Percent-decodes a path; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace ravu2::pages
