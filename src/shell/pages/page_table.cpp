/*
 * Answers page requests from a compiled-in table of compressed files. serve drives the work:
 * resolve turns the request path into a table entry through a chain of exact look-ups, decompress
 * unpacks the body, and mime_for picks the type from the entry's path. HTML bodies also get one
 * nonce, written both into the markup and into the policy string that goes with it. There is no
 * state here beyond the table passed in, and a failure comes back as an empty optional.
 */
#include "shell/pages/page_table.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

namespace ravu2::pages {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a shorter string the subtraction would wrap around and
    // substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const PageFile* find(const PageTable& table, std::string_view key) {
    // Matching is exact and case-sensitive, and the returned pointer refers into the table's own
    // storage.
    for (const auto& f : table.files)
        if (f.path == key) return &f;
    return nullptr;
}

std::optional<std::string> decompress(const PageFile& file) {
    std::string out(file.size, '\0');
    // The decoder reads size as the room available and overwrites it with the bytes produced. A
    // body larger than file.size fails for lack of room; a shorter one is caught by the comparison
    // below.
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                      &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" has size
        // 3 and passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F" this gives 2 * 16 + 15 = 47, a slash. Output is not decoded again, so "%2541"
        // ends as "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string_view mime_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".webp")) return "image/webp";
    if (ends_with(path, ".ico")) return "image/x-icon";
    if (ends_with(path, ".woff2")) return "font/woff2";
    if (ends_with(path, ".woff")) return "font/woff";
    if (ends_with(path, ".ttf")) return "font/ttf";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".txt")) return "text/plain";
    return "application/octet-stream";
}

const PageFile* resolve(const PageTable& table, std::string_view request_path) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    // A malformed escape does not fail the request; the undecoded text is looked up instead.
    std::string path = percent_decode(raw).value_or(std::string(raw));
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    if (const PageFile* f = find(table, "/" + path)) return f;
    if (const PageFile* f = find(table, "/" + path + ".html")) {
        spdlog::debug("Asset `{}` not found; fallback to {}.html", path, path);
        return f;
    }
    if (const PageFile* f = find(table, "/" + path + "/index.html")) {
        spdlog::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
        return f;
    }
    spdlog::debug("Asset `{}` not found; fallback to index.html", path);
    return find(table, "/index.html");
}

std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view nonce) {
    std::string script_src = "'self'";
    for (auto h : script_hashes) {
        script_src += ' ';
        script_src += h;
    }
    // No HTTP form of the invoke exists in this shell: pages reach it through the
    // web view's message handler only.
    return "base-uri 'none'; connect-src 'self' ipc:; default-src 'self'; font-src 'self' data:; "
           "form-action 'none'; frame-src 'none'; img-src 'self' data: blob: https:; object-src 'none'; "
           "script-src " + script_src + "; style-src 'self' 'nonce-" + std::string(nonce) + "'; worker-src 'none'";
}

std::optional<PageResponse> serve(const PageTable& table, std::string_view request_path,
                                  const std::function<std::string()>& nonce) {
    const PageFile* file = resolve(table, request_path);
    if (file == nullptr) return std::nullopt;
    auto body = decompress(*file);
    if (!body) {
        spdlog::error("[pages] the embedded file {} cannot be decompressed", file->path);
        return std::nullopt;
    }
    // Path and type come from the entry found, not from the request: a missing script that falls
    // back to "/index.html" is sent as text/html with a policy.
    PageResponse r{std::string(file->path), std::string(mime_for(file->path)), std::move(*body), std::nullopt};
    if (ends_with(file->path, ".html")) {
        const std::string n = nonce();
        if (n.empty()) return std::nullopt;
        std::string& b = r.body;
        // The search resumes after the inserted nonce, so replaced text is not scanned again.
        for (auto pos = b.find(kStyleNoncePlaceholder); pos != std::string::npos;
             pos = b.find(kStyleNoncePlaceholder, pos + n.size()))
            b.replace(pos, kStyleNoncePlaceholder.size(), n);
        // This must be the same nonce as in the body, or the browser would refuse the inline
        // style.
        r.content_security_policy = content_security_policy(table.script_hashes, n);
    }
    return r;
}

std::string random_nonce() {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        // Never a guessable nonce: the page is not served instead.
        spdlog::error("[pages] random generator failed; no style nonce");
        return {};
    }
    // At most 20 digits, and "0" for zero, so an empty string can only mean failure.
    return std::to_string(v);
}

}  // namespace ravu2::pages
